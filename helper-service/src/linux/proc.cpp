/*
 * Reads process facts from /proc and keeps a process's identity as text. A service stores
 * pid_file_text(self_id()); a later reader takes that through parse_pid_file and asks is_alive,
 * which looks up the start time again and compares.
 */
#include "linux/proc.h"

#include <unistd.h>

#include <charconv>
#include <sstream>
#include <system_error>
#include <vector>

#include "linux/files.h"

namespace pexora::helper::linux_os {

std::optional<std::uint64_t> live_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields follow
  // the last ")".
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::vector<std::string> rest;
  for (std::string field; fields >> field;) rest.push_back(field);
  // rest[0] is the state (field 3), rest[19] the start time (field 22).
  if (rest.size() < 20) return std::nullopt;
  // Z is a zombie and X or x a dead process: their entries can still be read although the program
  // has ended.
  if (rest[0] == "Z" || rest[0] == "X" || rest[0] == "x") return std::nullopt;
  std::uint64_t start = 0;
  const std::string& text = rest[19];
  if (std::from_chars(text.data(), text.data() + text.size(), start).ec != std::errc{})
    return std::nullopt;
  return start;
}

// If the file says "812 5000" and pid 812 now started at 9000, the id was reused and the recorded
// process counts as gone.
bool is_alive(const ProcessId& id) {
  const auto start = live_start_time(id.pid);
  return start && *start == id.start_time;
}

std::optional<std::filesystem::path> process_executable(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return target;
}

std::string pid_file_text(const ProcessId& id) {
  return std::to_string(id.pid) + " " + std::to_string(id.start_time) + "\n";
}

std::optional<ProcessId> parse_pid_file(const std::string& text) {
  std::istringstream in(text);
  long long pid = 0;
  std::uint64_t start = 0;
  // Zero and negative ids mean process groups to kill(), so they are refused, as is anything above
  // the largest 32-bit pid_t. Text after the two numbers is ignored.
  if (!(in >> pid >> start) || pid <= 0 || pid > 0x7FFFFFFF) return std::nullopt;
  return ProcessId{static_cast<pid_t>(pid), start};
}

ProcessId self_id() {
  const pid_t pid = ::getpid();
  return {pid, live_start_time(pid).value_or(0)};
}

}  // namespace pexora::helper::linux_os
