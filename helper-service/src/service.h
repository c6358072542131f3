// The helper's command line and its life as a service: the verbs install,
// uninstall, status and run, and the service main with its stop sequence.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <vector>

namespace pexora::helper {

// The whole program: args without the program name; output and errors go
// to out and err. The process's exit code.
int helper_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// What the system's dispatcher runs: the service until its stop control.
void service_main();

}  // namespace pexora::helper
