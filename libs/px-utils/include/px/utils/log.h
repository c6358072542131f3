// The one logging facade of the program. A record has a level, a target (the
// module path of the logging statement), a message and named fields; it is
// filtered, formatted as one JSON line and handed to the installed sink in the
// calling thread. Before a pipeline is installed, records go nowhere.
//
// Usage: every source file that logs declares its target once, under a name
// of its own (the program's libraries are compiled in unity batches, where
// the file-local names of one file meet those of the next),
//   namespace { constexpr std::string_view kDispatcherLog = "pexora_lib::app::dispatcher"; }
// and names it in each statement:
//   PX_INFO(kDispatcherLog, "[Cache] refreshed {}", key);
//   PX_INFO_F(kDispatcherLog, ({{"log_dir", dir}, {"level", "INFO"}}), "Logger initialized");
// The target may be any string_view expression: a class's member, a
// function's constant.
#pragma once

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace px::log {

// Most to least severe. Off only appears in filters.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level) noexcept;

// A field value: texts (and values shown through their text form) are JSON
// strings, integers numbers, booleans true or false.
using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string name;
  FieldValue value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v) {}
  Field(std::string n, double v) : name(std::move(n)), value(v) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Field(std::string n, I v)
      : name(std::move(n)) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

using Fields = std::vector<Field>;

// One directive: a target prefix (empty for all targets) and the most verbose
// level admitted for it.
struct Directive {
  std::string target;
  Level level = Level::Trace;
};

// A filter made of directives: the directive with the longest target that is a
// text prefix of the record's target decides (so "pexora" covers
// "pexora_lib::app"); a record that no directive covers is not admitted.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Every comma-separated piece must parse; empty pieces are dropped.
  static std::expected<Filter, std::string> parse_strict(std::string_view text);
  // A piece that fails is reported through on_error(piece, reason) and skipped.
  static Filter parse_lenient(
      std::string_view text,
      const std::function<void(std::string_view, std::string_view)>& on_error);
  // One directive: "level", "target" or "target=level".
  static std::expected<Directive, std::string> parse_directive(std::string_view piece);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive admits (Off when there are none).
  Level max_level() const noexcept;
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Receives the bytes of formatted records, each ending with a line feed.
// Errors are the sink's business; the facade never reports them.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view bytes) = 0;
};

struct Pipeline {
  Filter filter;
  std::shared_ptr<Sink> sink;
};

// Installs the process-wide pipeline; false when one is installed already.
bool install(Pipeline pipeline);
// Swaps the pipeline in force for another, or with an empty sink removes it;
// a record being written finishes on the old one, kept until exit. The
// program installs once; a capture of the records swaps.
void replace(Pipeline pipeline);

// The cheap check made before a record is formatted.
bool enabled(Level level, std::string_view target) noexcept;

// Makes a record. The message comes first among the fields.
void write(Level level, std::string_view target, const std::source_location& where,
           std::string_view message, std::span<const Field> fields = {});

// Formats the JSON line of one record (without the line feed); for the
// pipeline and for tests. timestamp_us is microseconds since the Unix epoch.
std::string format_record(Level level, std::string_view target, const char* file,
                          std::uint32_t line, std::string_view message,
                          std::span<const Field> fields, std::int64_t timestamp_us);

// The second, simpler interface that knows only a level, a target and a
// message: bridges from libraries (GLib, curl) use it. Records above
// simple_max_level() are skipped before any work.
Level simple_max_level() noexcept;
void simple(Level level, std::string_view target, std::string_view message);

// A span's time as a close record shows it: three significant digits and
// the unit ns, µs, ms or s, e.g. "15.2µs", "1.23ms", "2.00s".
std::string format_duration(std::chrono::nanoseconds duration);

// A span: records made while it is entered carry it ("span" and "spans"), and
// closing it writes a "close" record with its busy and idle time.
class Span {
 public:
  Span(std::string_view target, std::string name, Fields fields = {}, Level level = Level::Info,
       const std::source_location& where = std::source_location::current());
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace px::log

namespace px::log::detail {

// The installed pipeline, as the macros hold it between the filter's check
// and the record's write.
struct Admitted;

// The most verbose level the installed filter admits (Off before install).
extern std::atomic<Level> g_max_level;

const Admitted* admit_target(Level level, std::string_view target) noexcept;

// The filter's check made once per statement: the pipeline that admits the
// record, or null. A level above every directive's costs one load here.
inline const Admitted* admit(Level level, std::string_view target) noexcept {
  if (level > g_max_level.load(std::memory_order_relaxed)) return nullptr;
  return admit_target(level, target);
}

// What a call site works out once: the record's end for the site's target
// (target, file name, line number, escaped), and its message format split
// into literal pieces around plain "{}" fields. Built by the first record of
// the site, then shared by all its threads; never freed.
struct SiteText;
struct SiteFormat;

// One logging statement: its place in the source and its fixed parts.
// Constant-initialised, so a statement costs no guard.
struct CallSite {
  const char* file;
  std::uint32_t line;
  std::atomic<const SiteText*> text{nullptr};
  std::atomic<const SiteFormat*> format{nullptr};

  constexpr explicit CallSite(const std::source_location& where) noexcept
      : file(where.file_name()), line(where.line()) {}
};

// A record of a logging statement while it is made: its line is assembled in
// the thread's buffer (a buffer of its own when that one is in use, by a
// formatter that logs), the message formatted into it where it goes. A
// record that is not finished (its formatter threw) is dropped.
// A message argument that a plain "{}" shows as its own bytes or decimal
// digits, exactly as fmt would: the standard strings and the integers other
// than bool and the character types. Anything else (and any format with
// more than "{}") goes through fmt.
template <typename T>
inline constexpr bool kPlainArg = std::is_same_v<T, std::string> ||
                                  std::is_same_v<T, std::string_view> ||
                                  std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                                  (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                   !std::is_same_v<T, char> && !std::is_same_v<T, signed char> &&
                                   !std::is_same_v<T, unsigned char> &&
                                   !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                                   !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>);

// The text of one such argument.
struct PlainArg {
  std::string_view text;
  char digits[24];

  template <typename T>
  explicit PlainArg(const T& value) {
    if constexpr (std::is_integral_v<T>) {
      const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
      text = std::string_view(digits, static_cast<std::size_t>(end - digits));
    } else if constexpr (std::is_pointer_v<T>) {
      if (value == nullptr) throw fmt::format_error("string pointer is null");
      text = std::string_view(value);
    } else {
      text = std::string_view(value);
    }
  }
  PlainArg(const PlainArg&) = delete;
  PlainArg& operator=(const PlainArg&) = delete;
};

class Record {
 public:
  Record(const Admitted& admitted, CallSite& site, Level level, std::string_view target);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Formats the message into the record, as fmt::format_to would.
  template <typename... T>
  void format(fmt::format_string<T...> text, T&&... args) {
    if constexpr ((kPlainArg<std::remove_cvref_t<T>> && ...)) {
      const PlainArg* held[sizeof...(T) + 1] = {};
      [[maybe_unused]] std::size_t k = 0;
      // Each argument's text lives until the pieces are written.
      const auto write = [&](const auto&... plain) {
        ((held[k++] = &plain), ...);
        const fmt::string_view format = text;
        return append_split(std::string_view(format.data(), format.size()), held, sizeof...(T));
      };
      if (write(PlainArg(args)...)) return;
    }
    fmt::format_to(fmt::appender(*buffer_), text, std::forward<T>(args)...);
  }
  // Escapes the message, adds the fields and the site's parts and writes
  // the line. Never throws: logging never fails its caller.
  void finish(std::span<const Field> fields) noexcept;

 private:
  // Writes the site's split format with these arguments; false when the
  // format is not made of literal text and plain "{}" fields alone (or is
  // not the one the site split).
  bool append_split(std::string_view format, const PlainArg* const* args, std::size_t count);

  const Admitted& admitted_;
  CallSite& site_;
  std::string_view target_;
  fmt::memory_buffer* buffer_;
  std::size_t message_at_;
  bool owner_;
  std::unique_ptr<fmt::memory_buffer> own_;
};

}  // namespace px::log::detail

// The filter is checked once; the message is formatted straight into the
// record's line, and the fields are an array on the stack: a record
// allocates nothing before it is written. declare_fields is empty or the
// statement's array of fields; fields is what the record is finished with.
#define PX_LOG_RECORD_(level, target, declare_fields, fields, ...)                                \
  do {                                                                                            \
    const ::px::log::Level px_log_level_ = (level);                                               \
    const ::std::string_view px_log_target_ = (target);                                           \
    if (const auto* px_log_admitted_ = ::px::log::detail::admit(px_log_level_, px_log_target_)) { \
      static constinit ::px::log::detail::CallSite px_log_site_{                                  \
          ::std::source_location::current()};                                                     \
      try { /* a failing formatter drops the record */                                            \
        declare_fields ::px::log::detail::Record px_log_record_(*px_log_admitted_, px_log_site_,  \
                                                                px_log_level_, px_log_target_);   \
        px_log_record_.format(__VA_ARGS__);                                                       \
        px_log_record_.finish(fields);                                                            \
      } catch (...) {                                                                             \
      }                                                                                           \
    }                                                                                             \
  } while (false)

#define PX_LOG_AT(level, target, ...) PX_LOG_RECORD_(level, target, , {}, __VA_ARGS__)

#define PX_LOG_UNPAREN_(...) __VA_ARGS__

// fields: a parenthesised braced list, e.g. ({{"key", value}, {"n", 3}})
#define PX_LOG_AT_F(level, target, fields, ...)                                                   \
  PX_LOG_RECORD_(level, target, const ::px::log::Field px_log_fields_[] = PX_LOG_UNPAREN_ fields; \
                 , px_log_fields_, __VA_ARGS__)

#define PX_ERROR(target, ...) PX_LOG_AT(::px::log::Level::Error, target, __VA_ARGS__)
#define PX_WARN(target, ...) PX_LOG_AT(::px::log::Level::Warn, target, __VA_ARGS__)
#define PX_INFO(target, ...) PX_LOG_AT(::px::log::Level::Info, target, __VA_ARGS__)
#define PX_DEBUG(target, ...) PX_LOG_AT(::px::log::Level::Debug, target, __VA_ARGS__)
#define PX_TRACE(target, ...) PX_LOG_AT(::px::log::Level::Trace, target, __VA_ARGS__)
#define PX_ERROR_F(target, fields, ...) \
  PX_LOG_AT_F(::px::log::Level::Error, target, fields, __VA_ARGS__)
#define PX_WARN_F(target, fields, ...) \
  PX_LOG_AT_F(::px::log::Level::Warn, target, fields, __VA_ARGS__)
#define PX_INFO_F(target, fields, ...) \
  PX_LOG_AT_F(::px::log::Level::Info, target, fields, __VA_ARGS__)
#define PX_DEBUG_F(target, fields, ...) \
  PX_LOG_AT_F(::px::log::Level::Debug, target, fields, __VA_ARGS__)
#define PX_TRACE_F(target, fields, ...) \
  PX_LOG_AT_F(::px::log::Level::Trace, target, fields, __VA_ARGS__)
