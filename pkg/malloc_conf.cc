// Settings of the plugin executable's allocator (jemalloc), which it reads before its first
// allocation. Linked only where that allocator is (cmake/allocator.cmake); docs/memory.md has the
// figures behind the values.
//
//   background_thread:true   the allocator's own threads (named jemalloc_bg_thd) give freed pages
//                            back to the system on a timer, also while no call runs, so memory a
//                            burst of calls freed goes back without another call to trigger it
//   dirty_decay_ms:20000     freed pages go back gradually over twenty seconds: the panels of a
//                            dashboard refresh, and the next refresh of a busy one, find them
//                            without faulting them in again, and a burst's memory is back well
//                            within half a minute of its end
//   muzzy_decay_ms:0         pages given back leave the resident size at once (MADV_DONTNEED),
//                            instead of lingering until the kernel is short of memory
//   narenas:1                one arena: a block freed by one thread (the stream's reader, a
//                            decryption worker, the reply's writer) is reused by any other, instead
//                            of each thread's arena keeping its own; the per-thread caches keep
//                            small allocations off the arena's lock
//   oversize_threshold:0     no second arena for blocks of 8 MiB and more: they come from the one
//                            arena too, whose free runs serve blocks of every size
//   thp:always               the allocator's memory may be backed by transparent huge pages where
//                            the system allows it on request: a large answer takes 2 MB pages
//                            instead of faulting in 4 kB at a time
//
// One setting is a property of the arena rather than an option, so it is set at start:
//
//   arena.0.oversize_threshold  4 MiB: a freed run of at least this size (once merged with the
//                            free runs beside it) goes back to the system at once instead of
//                            decaying. The one arena is made before the options apply and keeps
//                            8 MiB otherwise. The runs between 4 and 8 MiB that a large answer
//                            frees while it streams (its receive buffers at their fullest, its
//                            columns' copies as they grew) would still be resident at its peak,
//                            a third of a 25 MB answer; the smaller runs, which the stream
//                            reuses batch after batch, still decay.
//
// An allocator that refuses it (a build of jemalloc without the property) leaves the plugin working
// with more memory resident at a large answer's peak; LogAllocatorSetUp says so in the log.
#include "pkg/malloc_conf.h"

#include <cstddef>
#include <cstring>

#include "runtime/error.h"

extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

namespace {

constexpr const char* kGiveBackAtOnceSetting = "arena.0.oversize_threshold";
constexpr size_t kGiveBackAtOnce = size_t{4} << 20;

// What the allocator answered: 0 when the setting holds, else an errno value.
const int kGiveBackAtOnceResult = [] {
  size_t threshold = kGiveBackAtOnce;
  return mallctl(kGiveBackAtOnceSetting, nullptr, nullptr, &threshold, sizeof threshold);
}();

}  // namespace

namespace pkg {

void LogAllocatorSetUp(host::log::Logger& log) {
  if (kGiveBackAtOnceResult == 0) return;
  // Like every line of the data source, the line carries only its message.
  log.Warn(ovrt::Sprintf("Allocator setting refused: %s = %zu: %s; freed runs of 4 MiB and more decay instead of "
                         "going back at once",
                         kGiveBackAtOnceSetting, kGiveBackAtOnce, std::strerror(kGiveBackAtOnceResult)));
}

}  // namespace pkg

extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:20000,muzzy_decay_ms:0,narenas:1,oversize_threshold:0,"
    "thp:always";
}
