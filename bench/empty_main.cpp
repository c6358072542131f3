// The start-up references: a program that does nothing but print a line,
// linked to a given set of shared libraries (bench/CMakeLists.txt).
#include <cstdio>

int main() {
  std::puts("ready");
  return 0;
}
