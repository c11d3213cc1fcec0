/*
 * Registers each schema package that is compiled in, chosen by its OVPROTO_HAS_ macro, and uses a
 * function-local once_flag so the registrations run a single time per process.
 */
#include "ovapi/proto/register.h"

#include <mutex>

#ifdef OVPROTO_HAS_TAMRIKPB
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#endif
#ifdef OVPROTO_HAS_UUIDPB
#include "ovapi/proto/uuidpb/uuid.ov.h"
#endif
#ifdef OVPROTO_HAS_VISPB
#include "ovapi/proto/vispb/vis.ov.h"
#endif
#ifdef OVPROTO_HAS_TAMRIKCONFIGPB
#include "ovapi/proto/tamrikconfigpb/tamrik_types.ov.h"
#endif
#ifdef OVPROTO_HAS_CLOUDPB
#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#endif

namespace ovproto {

void RegisterAll() {
  static std::once_flag once;
  // call_once also makes concurrent callers wait until the first run is done.
  std::call_once(once, [] {
#ifdef OVPROTO_HAS_TAMRIKPB
    tamrikpb::Register();
#endif
#ifdef OVPROTO_HAS_UUIDPB
    uuidpb::Register();
#endif
#ifdef OVPROTO_HAS_VISPB
    vispb::Register();
#endif
#ifdef OVPROTO_HAS_TAMRIKCONFIGPB
    tamrikconfigpb::Register();
#endif
#ifdef OVPROTO_HAS_CLOUDPB
    cloudpb::Register();
#endif
  });
}

}  // namespace ovproto
