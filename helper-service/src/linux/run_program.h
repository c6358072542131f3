// Runs a program to its end by absolute path with its arguments (never
// through a shell), output captured, bounded in time.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pexora::helper::linux_os {

struct ProgramResult {
  int exit_code = -1;  // -1 unless it exited
  std::string out;
  std::string err;
};

std::expected<ProgramResult, std::string> run_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit);

}  // namespace pexora::helper::linux_os
