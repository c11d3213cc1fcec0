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
//   oversize_threshold:0     large blocks (a long column, an Arrow file) decay like the others,
//                            instead of going to an arena that gives them back the moment they are
//                            freed and faults them in again on the next answer
//   thp:always               the allocator's memory may be backed by transparent huge pages where
//                            the system allows it on request: a large answer takes 2 MB pages
//                            instead of faulting in 4 kB at a time
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:20000,muzzy_decay_ms:0,narenas:1,oversize_threshold:0,"
    "thp:always";
}
