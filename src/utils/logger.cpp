#include "utils/logger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/local_time.h"
#include "px/utils/base64.h"
#include "px/utils/masked.h"
#include "px/utils/paths.h"

namespace pexora::utils {
namespace {

constexpr std::string_view kLoggerLog = "pexora_lib::utils::logger";

std::chrono::system_clock::time_point system_now() {
  return std::chrono::system_clock::now();
}

std::string file_name_for(std::chrono::sys_days day) {
  const std::chrono::year_month_day date(day);
  return log_file_name(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

// The user looks at the day's file by its local date, so a fresh start
// clears that file; every failure here is harmless and ignored.
void remove_local_day_file(const std::filesystem::path& dir,
                           std::chrono::system_clock::time_point now) {
  const auto local = platform::local_date(now);
  if (!local) return;
  const std::string name =
      log_file_name(static_cast<int>(local->year()), static_cast<unsigned>(local->month()),
                    static_cast<unsigned>(local->day()));
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string() == name) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

px::log::Filter make_filter(px::log::Level level) {
  const std::string variable(kLogFilterEnv);
  if (const char* value = std::getenv(variable.c_str())) {
    if (*value == '\0') return px::log::Filter();
    if (auto parsed = px::log::Filter::parse_strict(value)) return std::move(*parsed);
  }
  const std::string fallback =
      fmt::format("{},{}=info", px::log::level_name(level), kShellLogTarget);
  return px::log::Filter::parse_lenient(fallback, [](std::string_view piece, std::string_view why) {
    fmt::print(stderr, "ignoring `{}`: {}\n", piece, why);
  });
}

// Human-readable lines on standard output, rendered back from the JSON
// records the file gets.
class ConsoleSink final : public px::log::Sink {
 public:
  explicit ConsoleSink(bool colour) : colour_(colour) {}

  void write(std::string_view bytes) override {
    std::string out;
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      render(bytes.substr(0, end), out);
      if (end == std::string_view::npos) break;
      bytes.remove_prefix(end + 1);
    }
    if (out.empty()) return;
    std::lock_guard lock(mutex_);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

 private:
  static std::string_view level_colour(std::string_view level) {
    if (level == "ERROR") return "\x1b[31m";
    if (level == "WARN") return "\x1b[33m";
    if (level == "INFO") return "\x1b[32m";
    if (level == "DEBUG") return "\x1b[34m";
    return "\x1b[35m";
  }

  static std::string text_of(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }

  void render(std::string_view line, std::string& out) const {
    if (line.empty()) return;
    const auto record = nlohmann::ordered_json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return;
    const std::string level = text_of(record.value("level", nlohmann::ordered_json("")));
    const std::string target = text_of(record.value("target", nlohmann::ordered_json("")));
    const std::string stamp = text_of(record.value("timestamp", nlohmann::ordered_json("")));
    if (colour_) {
      out += fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m", stamp,
                         level_colour(level), level, target);
    } else {
      out += fmt::format("{} {:>5} {}:", stamp, level, target);
    }
    if (const auto fields = record.find("fields"); fields != record.end() && fields->is_object()) {
      for (const auto& [name, value] : fields->items()) {
        if (name == "message") {
          out += ' ';
          out += text_of(value);
        } else {
          out += fmt::format(" {}={}", name, text_of(value));
        }
      }
    }
    out += '\n';
  }

  bool colour_;
  std::mutex mutex_;
};

class FanOutSink final : public px::log::Sink {
 public:
  explicit FanOutSink(std::vector<std::shared_ptr<px::log::Sink>> sinks)
      : sinks_(std::move(sinks)) {}

  void write(std::string_view bytes) override {
    for (const auto& sink : sinks_) sink->write(bytes);
  }

 private:
  std::vector<std::shared_ptr<px::log::Sink>> sinks_;
};

bool console_colour() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

}  // namespace

ScrambleKey builtin_log_scramble_key() {
  static constexpr std::uint8_t kStored[32] = {0xA8, 0x6A, 0x28, 0xD7, 0xDA, 0x38, 0xA3, 0x4B,
                                               0xE0, 0x6B, 0x14, 0x11, 0x99, 0x7E, 0x5C, 0x53,
                                               0xD9, 0x38, 0x93, 0x1D, 0xF9, 0xB1, 0x63, 0xE1,
                                               0x11, 0x49, 0x1D, 0x76, 0xF6, 0x18, 0x3D, 0x31};
  static constexpr std::uint8_t kMask[32] = {0x22, 0xA9, 0x53, 0xA1, 0x3F, 0x9B, 0x63, 0x88,
                                             0x9C, 0x7E, 0xCC, 0xF7, 0x59, 0x32, 0x64, 0x8C,
                                             0x1A, 0x11, 0x9C, 0xD9, 0x4D, 0x4D, 0x43, 0xF5,
                                             0x98, 0x2F, 0x8B, 0x68, 0x4E, 0xA5, 0xDE, 0x7D};
  return px::unmask(kStored, kMask);
}

std::string log_file_name(int year, unsigned month, unsigned day) {
  return fmt::format("{}.{:04}-{:02}-{:02}.log", kLogDisplayName, year, month, day);
}

bool surely_within_day(std::chrono::system_clock::time_point coarse, std::chrono::sys_days day) {
  using namespace std::chrono;
  return coarse >= day + kCoarseClockLag && coarse < day + days(1) - kCoarseClockLag;
}

namespace {

// The system clock as it stood at its last tick: read without the time
// stamp counter, a few milliseconds behind at most. Empty where the system
// has no such clock.
std::optional<std::chrono::system_clock::time_point> coarse_system_now() {
#if defined(CLOCK_REALTIME_COARSE)
  timespec t{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &t) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<
      std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                           std::chrono::nanoseconds(t.tv_nsec)));
#else
  return std::nullopt;
#endif
}

// Each thread encodes its lines into a buffer that keeps its capacity. A
// line written after that buffer is destroyed, at the thread's or the
// process's exit, is encoded into the caller's.
struct EncodedLine {
  std::string text;
  ~EncodedLine();
};
constinit thread_local bool t_encoded_gone = false;
thread_local EncodedLine t_encoded;
EncodedLine::~EncodedLine() { t_encoded_gone = true; }

std::string& encoded_line_buffer(std::string& own) {
  if (t_encoded_gone) return own;
  std::string& text = t_encoded.text;
  if (text.capacity() > 64 * 1024) std::string().swap(text);  // after a huge line
  text.clear();
  return text;
}

}  // namespace

RollingFileWriter::RollingFileWriter(std::filesystem::path dir, Clock clock)
    : dir_(std::move(dir)),
      system_clock_(!clock),
      clock_(clock ? std::move(clock) : Clock(system_now)) {}

RollingFileWriter::~RollingFileWriter() = default;

std::expected<std::unique_ptr<RollingFileWriter>, std::string> RollingFileWriter::open(
    std::filesystem::path dir, Clock clock) {
  std::unique_ptr<RollingFileWriter> writer(
      new RollingFileWriter(std::move(dir), std::move(clock)));
  writer->day_ = std::chrono::floor<std::chrono::days>(writer->clock_());
  writer->path_ = writer->dir_ / file_name_for(writer->day_);
  auto file = platform::open_append_file(writer->path_);
  if (!file) {
    return std::unexpected(
        fmt::format("{}: {}", "failed to create initial log file", file.error().message()));
  }
  writer->file_ = std::move(*file);
  return writer;
}

std::error_code RollingFileWriter::roll_if_needed() {
  // On the system clock, the coarse clock settles most lines: more than its
  // lag away from both ends of the file's day, the day has not changed.
  if (system_clock_) {
    if (const auto coarse = coarse_system_now(); coarse && surely_within_day(*coarse, day_)) {
      return {};
    }
  }
  const auto today = std::chrono::floor<std::chrono::days>(clock_());
  if (today == day_) return {};
  // Tried once per new day; on failure the old file goes on.
  day_ = today;
  std::filesystem::path next = dir_ / file_name_for(today);
  auto file = platform::open_append_file(next);
  if (!file) {
    fmt::print(stderr, "Couldn't create writer for logs: {}\n", file.error().message());
    return file.error();
  }
  file_ = std::move(*file);
  path_ = std::move(next);
  return {};
}

std::error_code RollingFileWriter::write_all(std::string_view bytes) {
  (void)roll_if_needed();
  return file_->write_all(bytes);
}

std::error_code RollingFileWriter::write_line(std::string_view text) {
  // One rollover check per line, so that a line never straddles two files.
  (void)roll_if_needed();
  std::error_code error = file_->write_all(text);
  if (!error) error = file_->write_all("\n");
  return error;
}

LogFileWriter::LogFileWriter(std::unique_ptr<RollingFileWriter> file, ScrambleKey key,
                             bool scramble)
    : file_(std::move(file)), key_(key), scramble_(scramble) {
  pending_.reserve(4096);
}

void LogFileWriter::write(std::string_view bytes) {
  (void)write_bytes(bytes);
}

std::error_code LogFileWriter::write_bytes(std::string_view bytes) {
  std::unique_lock lock(mutex_, std::defer_lock);
  // One whole line, as the facade hands each record over, is encoded into
  // the thread's buffer before the lock is taken: the lock covers the file
  // (its day and its write) alone. Bytes that complete a waiting line go the
  // general way below.
  if (!bytes.empty() && bytes.back() == '\n' &&
      bytes.substr(0, bytes.size() - 1).find('\n') == std::string_view::npos) {
    std::string own;
    std::string& encoded = encoded_line_buffer(own);
    encode_line(encoded, bytes.substr(0, bytes.size() - 1));
    lock.lock();
    if (pending_.empty()) return file_->write_all(encoded);
  } else {
    lock.lock();
  }
  // With nothing waiting, whole lines are written from the caller's bytes.
  const bool direct = pending_.empty();
  if (!direct) pending_.append(bytes);
  std::string_view rest = direct ? bytes : std::string_view(pending_);
  std::error_code error;
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);  // taken out even when the write below fails
    error = write_line_locked(line);
    if (error) break;
  }
  // What is left (after a failure, the later lines too) waits for the next
  // write.
  if (direct) {
    if (!rest.empty()) pending_.assign(rest);  // else still empty: whole lines came
  } else {
    pending_.erase(0, pending_.size() - rest.size());
  }
  return error;
}

void LogFileWriter::encode_line(std::string& out, std::string_view line) const {
  // The line and its break go out in one write: half the system calls,
  // and a reader never sees a line without its end.
  if (scramble_) {
    append_scrambled(out, line, key_);
  } else {
    out.append(line);
  }
  out.push_back('\n');
}

std::error_code LogFileWriter::write_line_locked(std::string_view line) {
  out_.clear();
  encode_line(out_, line);
  return file_->write_all(out_);
}

std::expected<std::string, std::string> unscramble_line(std::string_view line,
                                                        const ScrambleKey& key) {
  auto bytes = px::base64_decode(line);
  if (!bytes) return bytes;
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    (*bytes)[i] = static_cast<char>(static_cast<std::uint8_t>((*bytes)[i]) ^ key[i % key.size()]);
  }
  return bytes;
}

std::expected<void, px::AppError> init_logger(LogConfig config, Clock clock) {
  // An empty clock stays empty: the file writer then knows it runs on the
  // system clock.

  std::error_code ec;
  std::filesystem::create_directories(config.log_dir, ec);
  if (ec) return std::unexpected(px::app_error_from_io(ec));

  remove_local_day_file(config.log_dir, clock ? clock() : system_now());

  auto file = RollingFileWriter::open(config.log_dir, clock);
  if (!file) {
    return std::unexpected(px::AppError::e5001("Failed to create log appender: " + file.error()));
  }

  px::log::Filter filter = make_filter(config.level);
  std::shared_ptr<px::log::Sink> sink =
      std::make_shared<LogFileWriter>(std::move(*file), config.scramble_key, config.scramble_file);
  if (config.console_output) {
    sink = std::make_shared<FanOutSink>(std::vector<std::shared_ptr<px::log::Sink>>{
        std::move(sink), std::make_shared<ConsoleSink>(console_colour())});
  }
  if (!px::log::install({std::move(filter), std::move(sink)})) {
    px::fatal("Logger already initialized: a log pipeline is installed");
  }

  PX_INFO_F(kLoggerLog,
            ({{"log_dir", config.log_dir.string()},
              {"level", std::string(px::log::level_name(config.level))}}),
            "Logger initialized");
  return {};
}

}  // namespace pexora::utils
