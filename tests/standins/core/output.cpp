#include "core/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "px/utils/atomic_file.h"

namespace standin {
namespace {

std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

void append_line(const std::filesystem::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

}  // namespace

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::system_clock::to_time_t(now);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
      1'000'000'000;
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:09}Z", buffer, nanos);
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string format_log_line(std::string_view level, std::string_view message) {
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c == '\n' ? ' ' : c);
  }
  return fmt::format("time=\"{}\" level={} msg=\"{}\"\n", rfc3339_now(), level, escaped);
}

void log_line(std::string_view level, std::string_view message) {
  const std::string line = format_log_line(level, message);
  std::lock_guard lock(stdout_mutex());
  write_all(STDOUT_FILENO, line);
}

std::string random_uuid() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t high = engine();
  std::uint64_t low = engine();
  high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
  low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF,
                     high & 0xFFFF, low >> 48, low & 0xFFFFFFFFFFFFull);
}

RequestLog::RequestLog(std::optional<std::filesystem::path> state_dir) {
  if (!state_dir) return;
  fd_ = ::open((*state_dir / "requests.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
               0600);
}

RequestLog::~RequestLog() {
  if (fd_ >= 0) ::close(fd_);
}

void RequestLog::append(const nlohmann::json& record) {
  if (fd_ < 0) return;
  // One write per line, so a reader never sees half a record.
  const std::string line =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  write_all(fd_, line);
}

void record_invocation(const std::filesystem::path& state_dir, int argc, char** argv) {
  if (!px::ensure_private_dir(state_dir)) return;
  nlohmann::json record = {{"argv", nlohmann::json::array()}, {"pid", ::getpid()}};
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  std::error_code ec;
  record["cwd"] = std::filesystem::current_path(ec).string();
  record["time"] = rfc3339_now();
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)px::write_file_atomic(state_dir / "argv.json", text + "\n", 0600);
  append_line(state_dir / "invocations.jsonl", text + "\n");
}

}  // namespace standin
