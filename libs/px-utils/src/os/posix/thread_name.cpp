// Thread names on POSIX systems (pthread_setname_np).
#include "os/thread_name.h"

#include <pthread.h>

namespace px::os {

void set_thread_name(std::jthread& t, const std::string& name) {
  const std::string kept = name.substr(0, 15);  // the kernel's limit
  pthread_setname_np(t.native_handle(), kept.c_str());
}

}  // namespace px::os
