// Settings of the plugin executable's allocator (jemalloc), which it reads before its first
// allocation. Linked only where that allocator is (cmake/allocator.cmake); docs/memory.md has the
// figures behind the values.
//
//   background_thread:true  the allocator's own threads (named jemalloc_bg_thd) give freed pages
//                           back to the system on a timer, also while no call runs, so memory a
//                           burst of calls freed goes back without another call to trigger it
//   dirty_decay_ms:2000     freed pages stay for reuse for about two seconds: the next large call
//                           of a dashboard refresh finds them without faulting them in again
//   muzzy_decay_ms:0        pages given back leave the resident size at once (MADV_DONTNEED),
//                           instead of lingering until the kernel is short of memory
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:2000,muzzy_decay_ms:0";
}
