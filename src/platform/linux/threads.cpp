// Threads of a chosen stack size through pthread attributes.
#include "platform/threads.h"

#include <pthread.h>

#include <cstring>

namespace pexora::platform {

// Runs work to its end before returning, so work may refer to the caller's locals.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number rather than setting errno; work has not run then.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // The thread holds only work's address, so returning before it ends could leave that dangling.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace pexora::platform
