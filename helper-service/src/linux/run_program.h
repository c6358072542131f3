// Runs a program to its end by absolute path with its arguments (never
// through a shell), output captured, bounded in time.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pexora::helper::linux_os {

// A started child whose standard output and error come through pipes; this
// side holds the reading ends.
struct SpawnedChild {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

struct SpawnOptions {
  bool null_stdin = false;  // standard input from /dev/null
};

// Why a start failed: the errno, and whether the pipes or the start itself.
struct SpawnFailure {
  int error = 0;
  bool at_spawn = false;
};

// Starts the program by its path with its arguments, with no signal blocked
// and every signal at its default (the service's own mask and handlers are
// not inherited).
std::expected<SpawnedChild, SpawnFailure> spawn_with_pipes(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           SpawnOptions options);

struct ProgramResult {
  int exit_code = -1;  // -1 unless it exited
  std::string out;
  std::string err;
};

std::expected<ProgramResult, std::string> run_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit);

}  // namespace pexora::helper::linux_os
