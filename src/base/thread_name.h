#pragma once
// Names the calling thread, so that top, perf and /proc show which of the bridge's threads
// spends the time and wakes how often. Linux keeps at most 15 characters. Elsewhere nothing
// is done: the names are for looking at the process, never for its behaviour.

#if defined(__linux__)
#include <pthread.h>
#endif

namespace vorna::base {

inline void name_this_thread(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace vorna::base
