/*
 * Builds a table of every package's predefined error values together with the text each is
 * expected to carry. At the earliest initialisation priority it records those texts and the
 * results of decoding two row batches, before any default-priority initialiser runs. It also
 * registers an exit handler, first in order. Once CheckAtTheEnd has armed it, that handler checks
 * at process exit that each error value is still present with its expected text, and otherwise
 * reports the failure on standard error and exits with status 3.
 */
#include "ovapi/proto/tests/early/early_error_table.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/tamrikconfigpb/tamrik_types.ov.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/proto/uuidpb/uuid.ov.h"
#include "ovapi/proto/vispb/vis.ov.h"
#include "runtime/no_destructor.h"
#include "runtime/registry.h"
#include "runtime/room.h"
#include "runtime/wire.h"
#include "runtime/wkt.h"

namespace early {
namespace {

// Each of these texts is shared by the matching entries of all six packages.
constexpr const char* kNegative = "proto: negative length found during unmarshaling";
constexpr const char* kOverflow = "proto: integer overflow";
constexpr const char* kEndGroup = "proto: unexpected end of group";

// Expands to three entries for one package, each holding the qualified name, the address of the
// error variable and its expected text; six packages plus four runtime values make the 22 entries.
#define OV_PACKAGE_ERRORS(pkg)                                        \
  Entry{#pkg "::ErrNegativeLength", &pkg::ErrNegativeLength, kNegative}, \
      Entry{#pkg "::ErrIntegerOverflow", &pkg::ErrIntegerOverflow, kOverflow}, \
      Entry{#pkg "::ErrUnexpectedEndOfGroup", &pkg::ErrUnexpectedEndOfGroup, kEndGroup}

// Initialised before every initialiser of default priority, the library's among them.
__attribute__((init_priority(101))) const std::array<Entry, 22> kTable{
    OV_PACKAGE_ERRORS(tamrikpb),
    OV_PACKAGE_ERRORS(uuidpb),
    OV_PACKAGE_ERRORS(vispb),
    OV_PACKAGE_ERRORS(tamrikconfigpb),
    OV_PACKAGE_ERRORS(cloudpb),
    OV_PACKAGE_ERRORS(types),
    Entry{"ovrt::ErrUnexpectedEnd", &ovrt::ErrUnexpectedEnd, "unexpected EOF"},
    Entry{"ovrt::ErrShortBuffer", &ovrt::ErrShortBuffer, "proto: buffer too short for the encoding"},
    Entry{"ovrt::ErrNoRoom", &ovrt::ErrNoRoom, "decoding stopped: the memory it needs was refused"},
    Entry{"ovrt::ErrMergeMismatch", &ovrt::ErrMergeMismatch, "proto: merge of records of different types"},
};

#undef OV_PACKAGE_ERRORS

// Captures the texts of the errors in table order and the errors from decoding the two batches, at
// a point in time before default-priority initialisers have run.
EarlyView Look() {
  EarlyView v;
  for (const Entry& e : kTable) v.texts.push_back(ovrt::Text(*e.error));
  v.truncated = DecodeRowBatch(kTruncated);
  v.overlong = DecodeRowBatch(kOverlong);
  return v;
}

// Made right after the table, still before every initialiser of default priority.
__attribute__((init_priority(101))) const ovrt::NoDestructor<EarlyView> early(Look());

// Stays false until CheckAtTheEnd, so an unarmed process skips the exit check.
std::atomic<bool> armed{false};

// Writes straight to file descriptor 2 without using any stream object, and ignores the results of
// the write calls.
void Say(const char* a, const char* b) {
  (void)!::write(2, a, std::strlen(a));
  (void)!::write(2, b, std::strlen(b));
  (void)!::write(2, "\n", 1);
}

// Registered by the first initialiser, so it runs after every static object made later is destroyed.
void AtTheEnd() {
  if (!armed.load()) return;
  for (const Entry& e : kTable) {
    // Fails if the entry has no address, the error is empty, or its message no longer matches the
    // recorded text; _exit then ends the process without running the remaining exit handlers or
    // destructors.
    if (e.error == nullptr || !*e.error || (*e.error)->Message() != e.text) {
      Say("a predefined error did not last to the end of the process: ", e.name);
      ::_exit(3);
    }
  }
}

struct Registration {
  Registration() { std::atexit(AtTheEnd); }
};
__attribute__((init_priority(101))) const Registration registration;

}  // namespace

std::span<const Entry> Table() { return kTable; }

// Decodes into a fresh message on each call and returns only the error.
ovrt::Error DecodeRowBatch(std::span<const uint8_t> data) {
  tamrikpb::RowBatchData m;
  return m.Unmarshal(data);
}

// Returns the view captured during early initialisation, not a fresh one.
const EarlyView& Early() { return *early; }

// Arms the check that runs at process exit.
void CheckAtTheEnd() { armed.store(true); }

}  // namespace early
