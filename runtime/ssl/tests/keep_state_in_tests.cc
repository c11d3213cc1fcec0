// Linked into every test executable: tests run gRPC in process, as the plugin does, so they keep
// the TLS library's state until the process ends, as the plugin does.
#include "runtime/ssl/keep_state.h"

namespace {

const bool kKept = (ovrt::ssl::KeepStateUntilExit(), true);

}  // namespace
