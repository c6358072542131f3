// The program's log: one file per UTC day in the "logs" directory, one
// scrambled line per record (XOR with a repeating 32-byte key, then Base64).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/append_file.h"
#include "px/utils/app_error.h"
#include "px/utils/log.h"

namespace pexora::utils {

using ScrambleKey = std::array<std::uint8_t, 32>;

// The key the program has built in; the operator configuration may replace it.
ScrambleKey builtin_log_scramble_key();

inline constexpr std::string_view kLogDisplayName = "Qelvolink";
// The environment variable that holds the log filter directives.
inline constexpr std::string_view kLogFilterEnv = "TROVADEX_LOG";
// The web-view shell's own target; the default filter keeps it at info.
inline constexpr std::string_view kShellLogTarget = "webview_shell";

struct LogConfig {
  px::log::Level level = px::log::Level::Info;
  std::filesystem::path log_dir;
  bool console_output = false;
  bool scramble_file = true;
  ScrambleKey scramble_key = builtin_log_scramble_key();
};

// The clock the logger reads; tests replace it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// "Qelvolink.2025-03-07.log" for the given civil date.
std::string log_file_name(int year, unsigned month, unsigned day);

// How far the system's coarse clock (its time at the last tick) may be
// behind the system clock, with a wide margin: ticks come every few
// milliseconds.
inline constexpr std::chrono::seconds kCoarseClockLag{1};
// Whether the true time is surely within the UTC day `day` when a coarse
// clock that lags it by less than kCoarseClockLag reads `coarse`: true
// only more than that lag from both ends of the day.
bool surely_within_day(std::chrono::system_clock::time_point coarse, std::chrono::sys_days day);

// A file per UTC day, opened for appending; rolls over at UTC midnight and
// keeps every old file.
class RollingFileWriter {
 public:
  // An empty clock is the system clock; the day of each line is then
  // checked on the coarse clock first and on the system clock only near
  // the day's ends.
  static std::expected<std::unique_ptr<RollingFileWriter>, std::string> open(
      std::filesystem::path dir, Clock clock);
  ~RollingFileWriter();

  // Writes all bytes (repeating on EINTR); the current file follows the clock.
  std::error_code write_all(std::string_view bytes);
  // Writes the text and a line feed (two writes) into the same day's file.
  std::error_code write_line(std::string_view text);
  const std::filesystem::path& current_path() const noexcept { return path_; }

 private:
  RollingFileWriter(std::filesystem::path dir, Clock clock);
  std::error_code roll_if_needed();

  std::filesystem::path dir_;
  bool system_clock_;
  Clock clock_;
  std::filesystem::path path_;
  std::unique_ptr<platform::AppendFile> file_;
  std::chrono::sys_days day_{};
};

// Takes formatted records, scrambles each complete line and writes it as one
// Base64 line; bytes after the last line feed wait for the next write.
class LogFileWriter final : public px::log::Sink {
 public:
  LogFileWriter(std::unique_ptr<RollingFileWriter> file, ScrambleKey key, bool scramble = true);
  void write(std::string_view bytes) override;
  // As write(), reporting the first failure of the file.
  std::error_code write_bytes(std::string_view bytes);

 private:
  std::error_code write_line_locked(std::string_view line);
  // The line as written: scrambled (or as it is) with its line feed.
  void encode_line(std::string& out, std::string_view line) const;

  std::mutex mutex_;
  std::unique_ptr<RollingFileWriter> file_;
  std::string pending_;
  std::string out_;  // the line as written, kept for its capacity
  ScrambleKey key_;
  bool scramble_;
};

// XOR with the key restarting at each line, then standard Base64.
std::string scramble_line(std::string_view line, const ScrambleKey& key);
// The same, appended to out.
void append_scrambled(std::string& out, std::string_view line, const ScrambleKey& key);

// The encoders of the XOR and Base64 pass, slowest first; each writes the
// same text. append_scrambled uses the fastest the processor runs.
enum class ScrambleCode : std::uint8_t { Portable, Ssse3, Avx2 };
// Those this machine runs, Portable first; tests compare them.
std::vector<ScrambleCode> runnable_scramble_codes();
// append_scrambled with the given encoder (or the fastest runnable one
// below it).
void append_scrambled(std::string& out, std::string_view line, const ScrambleKey& key,
                      ScrambleCode code);
// The reverse, for tests and tools: Base64-decode and XOR.
std::expected<std::string, std::string> unscramble_line(std::string_view line,
                                                        const ScrambleKey& key);

// Installs the process-wide pipeline (once per process). clock defaults to the
// system clock.
std::expected<void, px::AppError> init_logger(LogConfig config, Clock clock = {});

}  // namespace pexora::utils
