// Processes as /proc shows them: a process is named by its id and its start
// time together, so that a reused id never passes for the service.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pexora::helper::linux_os {

struct ProcessId {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
};

// The process's start time; none when it is gone or has ended (a zombie
// counts as ended).
std::optional<std::uint64_t> live_start_time(pid_t pid);

bool is_alive(const ProcessId& id);

// The file the process runs, when this user may see it.
std::optional<std::filesystem::path> process_executable(pid_t pid);

// The pid file's text for this process: "PID START\n".
std::string pid_file_text(const ProcessId& id);
std::optional<ProcessId> parse_pid_file(const std::string& text);

ProcessId self_id();

}  // namespace pexora::helper::linux_os
