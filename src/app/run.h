// The desktop program's entry.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/operator_config.h"
#include "shell/shell.h"

namespace pexora::app {

struct CommandLine {
  bool headless = false;
  std::optional<std::string> bridge;           // --bridge HOST:PORT
  std::optional<std::string> operator_config;  // --operator-config PATH
  bool minimized = false;                      // --minimized (start with the session)
  std::vector<std::string> links;              // other arguments (deep links)
};

// Reads the arguments after the program name; the error text names the
// offending argument.
std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args);

// The setup that every start runs before the first command: the application
// handle, the path provider and the log.
void app_setup(std::shared_ptr<shell::Shell> shell, const OperatorConfig& config);

// Runs the program; returns the process's exit code.
int run_application(int argc, char** argv);

}  // namespace pexora::app
