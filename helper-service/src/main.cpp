// Trovadex-service: installs, removes and reports the helper service, and
// runs as it.
#include <iostream>
#include <string>
#include <vector>

#include "os/system.h"
#include "service.h"

int main(int argc, char** argv) {
  pexora::helper::os::use_binary_standard_streams();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return pexora::helper::helper_main(args, std::cout, std::cerr);
}
