// Names the calling thread, so that the threads the project starts can be told apart from the
// libraries' own (in /proc/<pid>/task/<tid>/comm, in a debugger, in a profile). Every thread the
// project starts is named "ov-<role>"; the kernel keeps at most 15 characters.
#pragma once

#include <pthread.h>

namespace ovrt {

inline void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace ovrt
