// The C library's heap: its free bytes, the return of free pages to the
// system, one arena for every thread. One implementation per system:
// posix/heap.cpp today (glibc's allocator; other C libraries answer 0 and do
// nothing).
#pragma once

#include <cstddef>

namespace px::os {

std::size_t heap_free_bytes();
void trim_heap();
void use_one_heap_arena();

}  // namespace px::os
