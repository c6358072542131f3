// The heap of glibc's allocator (mallinfo2, malloc_trim, mallopt).
#include "os/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace px::os {

std::size_t heap_free_bytes() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = ::mallinfo2();
  return info.fordblks;
#else
  return 0;
#endif
}

void trim_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void use_one_heap_arena() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace px::os
