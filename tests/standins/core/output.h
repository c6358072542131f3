// What the stand-in core writes: log lines on stdout in the real core's
// format, and the records a test reads back from the state directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace standin {

// time="..." level=LEVEL msg="MESSAGE" and a line feed.
std::string format_log_line(std::string_view level, std::string_view message);
// format_log_line written to stdout at once (stdout is usually a pipe).
void log_line(std::string_view level, std::string_view message);
// Writes the whole text to a descriptor, retrying short writes.
void write_all(int fd, std::string_view bytes);

// RFC 3339 with nanoseconds, UTC, as the controller writes times.
std::string rfc3339_now();
std::int64_t unix_ms_now();

// Random version-4 UUID text, the form of connection ids.
std::string random_uuid();

// requests.jsonl: one JSON object per controller request, appended whole.
class RequestLog {
 public:
  explicit RequestLog(std::optional<std::filesystem::path> state_dir);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void append(const nlohmann::json& record);

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

// argv.json (this invocation) and invocations.jsonl (every invocation).
void record_invocation(const std::filesystem::path& state_dir, int argc, char** argv);

}  // namespace standin
