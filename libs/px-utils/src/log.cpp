#include "px/utils/log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <mutex>
#include <vector>

#include "px/utils/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace px::log {

// The installed pipeline with its filter's max level worked out once.
struct detail::Admitted {
  Filter filter;
  std::shared_ptr<Sink> sink;
  Level max_level;
};

// A format of literal text and plain "{}" fields: the literal pieces' bytes
// (escaped braces undone) end to end, and where each piece ends. A format
// with anything else is kept with `plain` false, so it is not split again.
struct detail::SiteFormat {
  std::string format;
  bool plain = false;
  std::string literals;
  std::vector<std::uint32_t> ends;  // one more than the fields
};

struct detail::SiteText {
  std::string target;
  // From the fields' closing brace to the line number.
  std::string tail;
};

// Checked before anything else, so a disabled statement costs one load.
std::atomic<Level> detail::g_max_level{Level::Off};

namespace {

using State = detail::Admitted;
using detail::g_max_level;

// Once installed a state is never freed: a reader may still hold it.
std::atomic<const State*> g_state{nullptr};

// States replaced by tests stay here, reachable, for the readers above.
void retire(const State* state) {
  static std::mutex mutex;
  static auto* retired = new std::vector<std::unique_ptr<const State>>();
  std::lock_guard lock(mutex);
  retired->emplace_back(state);
}

struct SpanData {
  std::string target;
  std::string name;
  Fields fields;
  Level level;
  std::source_location where;
  std::chrono::steady_clock::time_point entered;
};

// What each thread keeps between its records. A record can come after
// these are destroyed, at the thread's or the process's exit (from the
// destructor of another thread-local or static object); it then works
// without them: no spans, a buffer of its own.
struct ThreadState {
  // The entered spans, outermost first.
  std::vector<const SpanData*> spans;
  // The record being assembled; it keeps its capacity. A record made while
  // it is in use (by a formatter or a sink that logs) gets a buffer of its
  // own.
  fmt::memory_buffer buffer;
  bool busy = false;
  // A copy of a message that needs escaping.
  std::string message;
  ~ThreadState();
};

constinit thread_local bool t_state_gone = false;
thread_local ThreadState t_state;

ThreadState::~ThreadState() { t_state_gone = true; }

// The thread's state, or null once it is gone.
ThreadState* thread_state() noexcept { return t_state_gone ? nullptr : &t_state; }

// The record's text, written into a buffer through a cursor: the room for
// each piece is checked inline, and the buffer is cut to what was written
// when this ends (also when a piece throws).
class TextOut {
 public:
  explicit TextOut(fmt::memory_buffer& text) : text_(text), used_(text.size()) {
    grow(std::max<std::size_t>(text.capacity(), used_ + 256));
  }
  ~TextOut() { text_.resize(used_); }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  void push_back(char c) {
    if (used_ == size_) grow(2 * size_);
    data_[used_++] = c;
  }
  void append(const char* bytes, std::size_t n) {
    if (size_ - used_ < n) grow(std::max(2 * size_, used_ + n));
    copy(data_ + used_, bytes, n);
    used_ += n;
  }
  void append(const char* begin, const char* end) {
    append(begin, static_cast<std::size_t>(end - begin));
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  // Drops what was written from `at` on.
  void cut_to(std::size_t at) { used_ = std::min(used_, at); }
  // Room for n bytes, written by the caller and then taken with advance(n).
  char* room(std::size_t n) {
    if (size_ - used_ < n) grow(std::max(2 * size_, used_ + n));
    return data_ + used_;
  }
  void advance(std::size_t n) { used_ += n; }
  // The short-copy step below, for pieces written through room().
  static void copy_short(char* to, const char* from, std::size_t n) { copy(to, from, n); }

 private:
  // Most pieces are short: up to 16 bytes are moved as two words (or two
  // half words, or bytes) that may overlap, without a call; the words never
  // reach past either end.
  static void copy(char* to, const char* from, std::size_t n) {
    if (n > 16) {
      std::memcpy(to, from, n);
    } else if (n >= 8) {
      copy_ends<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
      copy_ends<std::uint32_t>(to, from, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }
  // n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as the first and the
  // last word (overlapping when n is less than two words).
  template <typename Word>
  static void copy_ends(char* to, const char* from, std::size_t n) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
  }

  // The buffer's bytes past what was written are never read (fmt's resize
  // leaves them as they are).
  void grow(std::size_t size) {
    text_.resize(size);
    data_ = text_.data();
    size_ = size;
  }

  fmt::memory_buffer& text_;
  char* data_ = nullptr;
  std::size_t used_;
  std::size_t size_ = 0;
};

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The high bit of each byte of v that is below 0x20, is 0x80 or above, or is
// the quote or the backslash (exact for each byte: no borrow crosses from
// one byte into the next in these tests).
[[gnu::always_inline]] inline std::uint64_t special_bytes(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t low = (v & ~kHigh) + kOnes * (0x80 - 0x20);  // high bit: low 7 bits >= 0x20
  const std::uint64_t q = (v & ~kHigh) ^ (kOnes * '"');
  const std::uint64_t b = (v & ~kHigh) ^ (kOnes * '\\');
  const std::uint64_t is_q = ~((q + kOnes * 0x7F) | q) & kHigh;  // low 7 bits are the quote
  const std::uint64_t is_b = ~((b + kOnes * 0x7F) | b) & kHigh;
  return (v | ~low | is_q | is_b) & kHigh;
}

std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t load_half(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether all n bytes (n < 16) are plain: read as two words that may
// overlap (two half words below eight bytes), never past the text's end.
[[gnu::always_inline]] inline bool short_text_plain(const unsigned char* p, std::size_t n) {
  if (n >= 8) return special_bytes(load_word(p)) == 0 && special_bytes(load_word(p + n - 8)) == 0;
  if (n >= 4) return special_bytes(load_half(p) | load_half(p + n - 4) << 32) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!plain_byte(p[i])) return false;
  }
  return true;
}

// How many bytes from p on stand in a JSON string as they are: printable
// ASCII other than the quote and the backslash. Sixteen bytes at a time
// (SSE2 is part of x86-64), eight elsewhere; a shorter text is checked
// whole first, as words.
std::size_t plain_run(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  if (n < 16 && short_text_plain(p, n)) return n;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const auto first_special = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      // Signed: bytes from 0x80 on are negative, so below the space too.
      const __m128i special = _mm_or_si128(
          _mm_cmplt_epi8(v, space),
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      return static_cast<unsigned>(_mm_movemask_epi8(special));
    };
    for (; i + 16 <= n; i += 16) {
      if (const unsigned mask = first_special(i); mask != 0) {
        return i + static_cast<std::size_t>(__builtin_ctz(mask));
      }
    }
    // The rest as the last sixteen bytes: those read before are plain.
    if (i < n) {
      const unsigned mask = first_special(n - 16);
      return mask != 0 ? n - 16 + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
    }
    return n;
  }
#else
  for (; i + 8 <= n; i += 8) {
    if (special_bytes(load_word(p + i)) != 0) break;
  }
#endif
  while (i < n && plain_byte(p[i])) ++i;
  return i;
}

// How many bytes from p on stand in a JSON string as they are: plain ASCII
// and well-formed UTF-8 sequences.
std::size_t as_is_run(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (plain_byte(p[i])) {
      i += plain_run(p + i, n - i);
    } else if (p[i] >= 0x80) {
      const std::string_view rest(reinterpret_cast<const char*>(p + i), n - i);
      const Utf8Char c = decode_utf8(rest, 0);
      if (!c.well_formed) break;
      i += c.length;
    } else {
      break;
    }
  }
  return i;
}

// Bytes that stand as they are are copied a run at a time; only an escape
// or a replacement ends a run.
void append_json_string_general(TextOut& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // where the bytes not yet copied start
  std::size_t i = 0;
  while (true) {
    i += as_is_run(p + i, n - i);
    if (i == n) break;
    const unsigned char c = p[i];
    // An ill-formed part (its maximal ill-formed subsequence) stands as one
    // U+FFFD.
    const std::size_t valid = c >= 0x80 ? decode_utf8(text, i).length : 1;
    out.append(text.data() + run, i - run);
    if (c >= 0x80) {
      out.append(kReplacement);
    } else {
      out.push_back('\\');
      switch (c) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.append("u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
    }
    i += valid;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

// Short plain texts (field names, most short values) are the common case:
// checked as words and copied with their quotes in one step.
inline void append_json_string(TextOut& out, std::string_view text) {
  const std::size_t n = text.size();
  if (n < 16 && short_text_plain(reinterpret_cast<const unsigned char*>(text.data()), n)) {
    char* to = out.room(n + 2);
    to[0] = '"';
    TextOut::copy_short(to + 1, text.data(), n);
    to[n + 1] = '"';
    out.advance(n + 2);
    return;
  }
  append_json_string_general(out, text);
}

template <typename T>
void append_number(TextOut& out, T value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// A text longer than this is logged up to it, at a character boundary, with
// the cut marked: an outside value (a command's argument, a peer's answer)
// must not grow the log by its own size.
constexpr std::size_t kMaxLoggedText = 16 * 1024;

void append_logged_text(TextOut& out, std::string_view text) {
  if (text.size() <= kMaxLoggedText) return append_json_string(out, text);
  std::size_t keep = kMaxLoggedText;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string cut(text.substr(0, keep));
  cut += "…[cut " + std::to_string(text.size() - keep) + " bytes]";
  append_json_string(out, cut);
}

void append_value(TextOut& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          append_logged_text(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, double>) {
          // JSON has no infinities or NaN.
          if (std::isfinite(v)) {
            append_number(out, v);
          } else {
            out.append("null");
          }
        } else {
          append_number(out, v);
        }
      },
      value);
}

void append_members(TextOut& out, std::span<const Field> fields) {
  for (const Field& field : fields) {
    const std::size_t n = field.name.size();
    if (n < 16 && short_text_plain(reinterpret_cast<const unsigned char*>(field.name.data()), n)) {
      char* to = out.room(n + 4);
      to[0] = ',';
      to[1] = '"';
      TextOut::copy_short(to + 2, field.name.data(), n);
      to[n + 2] = '"';
      to[n + 3] = ':';
      out.advance(n + 4);
    } else {
      out.push_back(',');
      append_json_string_general(out, field.name);
      out.push_back(':');
    }
    append_value(out, field.value);
  }
}

void append_span(TextOut& out, const SpanData& span) {
  out.append("{\"name\":");
  append_json_string(out, span.name);
  append_members(out, span.fields);
  out.push_back('}');
}

void append_digits(TextOut& out, long long value, int width) {
  char buffer[24];
  char* end = buffer + sizeof buffer;
  char* p = end;
  const bool negative = value < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (end - p < width) *--p = '0';
  if (negative) out.push_back('-');
  out.append(p, end);
}

// "YYYY-MM-DDTHH:MM:SS" of a second since the Unix epoch.
void append_second(TextOut& out, std::int64_t second) {
  using namespace std::chrono;
  const sys_seconds time{seconds(second)};
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  append_digits(out, static_cast<int>(date.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_digits(out, clock.hours().count(), 2);
  out.push_back(':');
  append_digits(out, clock.minutes().count(), 2);
  out.push_back(':');
  append_digits(out, clock.seconds().count(), 2);
}

void append_timestamp(TextOut& out, std::int64_t timestamp_us) {
  // Records come many a second: the date and time of the second are worked
  // out once per thread and second, with the quote before them.
  struct SecondText {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local SecondText last;
  std::int64_t second = timestamp_us / 1'000'000;
  std::int64_t micros = timestamp_us % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --second;
  }
  if (second != last.second) {
    fmt::memory_buffer text;
    {
      TextOut to(text);
      to.push_back('"');
      append_second(to, second);
      to.push_back('.');
    }
    last.size = std::min(text.size(), sizeof last.text);
    std::copy_n(text.data(), last.size, last.text);
    last.second = second;
  }
  out.append(last.text, last.size);
  char digits[8] = {0, 0, 0, 0, 0, 0, 'Z', '"'};
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out.append(digits, sizeof digits);
}

std::int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The record up to its message: {"timestamp":"…","level":"INFO","fields":{"message":
void append_head(TextOut& out, Level level, std::int64_t timestamp_us) {
  out.append("{\"timestamp\":");
  append_timestamp(out, timestamp_us);
  static constexpr std::string_view kLevels[] = {
      ",\"level\":\"OFF\",\"fields\":{\"message\":",
      ",\"level\":\"ERROR\",\"fields\":{\"message\":",
      ",\"level\":\"WARN\",\"fields\":{\"message\":",
      ",\"level\":\"INFO\",\"fields\":{\"message\":",
      ",\"level\":\"DEBUG\",\"fields\":{\"message\":",
      ",\"level\":\"TRACE\",\"fields\":{\"message\":",
  };
  const auto index = static_cast<std::size_t>(level);
  out.append(kLevels[index < std::size(kLevels) ? index : 0]);
}

// From the fields' closing brace to the line number.
void append_site(TextOut& out, std::string_view target, const char* file, std::uint32_t line) {
  out.append("},\"target\":");
  append_json_string(out, target);
  if (file != nullptr && *file != '\0') {
    out.append(",\"filename\":");
    append_json_string(out, file);
  }
  if (line > 0) {
    out.append(",\"line_number\":");
    append_number(out, line);
  }
}

// The thread's spans, if any, and the record's closing brace.
void append_end(TextOut& out) {
  const ThreadState* thread = thread_state();
  if (thread != nullptr && !thread->spans.empty()) {
    const auto& spans = thread->spans;
    out.append(",\"span\":");
    append_span(out, *spans.back());
    out.append(",\"spans\":[");
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_span(out, *spans[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

void append_record(TextOut& out, Level level, std::string_view target, const char* file,
                   std::uint32_t line, std::string_view message, std::span<const Field> fields,
                   std::int64_t timestamp_us) {
  append_head(out, level, timestamp_us);
  append_logged_text(out, message);
  append_members(out, fields);
  append_site(out, target, file, line);
  append_end(out);
}

// Takes the thread's buffer, emptied, when it is there and free.
fmt::memory_buffer* take_thread_buffer() noexcept {
  ThreadState* thread = thread_state();
  if (thread == nullptr || thread->busy) return nullptr;
  thread->busy = true;
  fmt::memory_buffer& buffer = thread->buffer;
  if (buffer.capacity() > 64 * 1024) buffer = fmt::memory_buffer();  // after a huge record
  buffer.clear();
  return &buffer;
}

// Gives back what take_thread_buffer() took.
void release_thread_buffer() noexcept { t_state.busy = false; }

void emit(const State& state, Level level, std::string_view target, const char* file,
          std::uint32_t line, std::string_view message, std::span<const Field> fields) noexcept {
  try {
    fmt::memory_buffer* thread_buffer = take_thread_buffer();
    struct Release {
      bool owner;
      ~Release() {
        if (owner) release_thread_buffer();
      }
    } release{thread_buffer != nullptr};
    std::unique_ptr<fmt::memory_buffer> own;
    if (thread_buffer == nullptr) own = std::make_unique<fmt::memory_buffer>();
    fmt::memory_buffer& record = thread_buffer != nullptr ? *thread_buffer : *own;
    {
      TextOut out(record);
      append_record(out, level, target, file, line, message, fields, now_us());
      out.push_back('\n');
    }
    state.sink->write(std::string_view(record.data(), record.size()));
  } catch (...) {
    // Logging never fails its caller.
  }
}

const State* admitting_state(Level level, std::string_view target) noexcept {
  if (level > g_max_level.load(std::memory_order_relaxed)) return nullptr;
  const State* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr || !state->filter.enabled(level, target)) return nullptr;
  return state;
}

const State* make_state(Pipeline&& pipeline) {
  const Level max = pipeline.filter.max_level();
  return new State{std::move(pipeline.filter), std::move(pipeline.sink), max};
}

// The site's escaped parts for this target: built by the site's first
// record; a site whose target changes (a target held in a variable) builds
// them again for each record of another target.
const detail::SiteText* site_text(detail::CallSite& site, std::string_view target) {
  const detail::SiteText* text = site.text.load(std::memory_order_acquire);
  if (text == nullptr) {
    auto fresh = std::make_unique<detail::SiteText>();
    fresh->target.assign(target);
    fmt::memory_buffer tail;
    {
      TextOut out(tail);
      append_site(out, target, site.file, site.line);
    }
    fresh->tail.assign(tail.data(), tail.size());
    const detail::SiteText* expected = nullptr;
    if (site.text.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      text = fresh.release();  // the site keeps it for the rest of the process
    } else {
      text = expected;
    }
  }
  return text->target == target ? text : nullptr;
}

std::unique_ptr<detail::SiteFormat> split_format(std::string_view format) {
  auto split = std::make_unique<detail::SiteFormat>();
  split->format.assign(format);
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    const char next = i + 1 < format.size() ? format[i + 1] : '\0';
    if ((c == '{' && next == '{') || (c == '}' && next == '}')) {
      split->literals.push_back(c);
      ++i;
    } else if (c == '{' && next == '}') {
      split->ends.push_back(static_cast<std::uint32_t>(split->literals.size()));
      ++i;
    } else if (c == '{' || c == '}') {
      return split;  // an index, a spec or a stray brace: fmt's business
    } else {
      split->literals.push_back(c);
    }
  }
  split->ends.push_back(static_cast<std::uint32_t>(split->literals.size()));
  split->plain = true;
  return split;
}

// The site's split of this format: built by the site's first record; a site
// whose format changes (a runtime format) is formatted by fmt.
const detail::SiteFormat* site_format(detail::CallSite& site, std::string_view format) {
  const detail::SiteFormat* split = site.format.load(std::memory_order_acquire);
  if (split == nullptr) {
    auto fresh = split_format(format);
    const detail::SiteFormat* expected = nullptr;
    if (site.format.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      split = fresh.release();  // the site keeps it for the rest of the process
    } else {
      split = expected;
    }
  }
  return split->plain && split->format == format ? split : nullptr;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Off:
      return "OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "OFF";
}

bool install(Pipeline pipeline) {
  if (!pipeline.sink) return false;
  const State* state = make_state(std::move(pipeline));
  const State* expected = nullptr;
  if (!g_state.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) {
    delete state;
    return false;
  }
  g_max_level.store(state->max_level, std::memory_order_release);
  return true;
}

void replace(Pipeline pipeline) {
  const State* state = pipeline.sink ? make_state(std::move(pipeline)) : nullptr;
  g_max_level.store(Level::Off, std::memory_order_release);
  const State* old = g_state.exchange(state, std::memory_order_acq_rel);
  if (state != nullptr) g_max_level.store(state->max_level, std::memory_order_release);
  if (old != nullptr) retire(old);
}

bool enabled(Level level, std::string_view target) noexcept {
  return admitting_state(level, target) != nullptr;
}

void write(Level level, std::string_view target, const std::source_location& where,
           std::string_view message, std::span<const Field> fields) {
  if (const State* state = admitting_state(level, target)) {
    emit(*state, level, target, where.file_name(), where.line(), message, fields);
  }
}

std::string format_record(Level level, std::string_view target, const char* file,
                          std::uint32_t line, std::string_view message,
                          std::span<const Field> fields, std::int64_t timestamp_us) {
  fmt::memory_buffer text;
  {
    TextOut out(text);
    append_record(out, level, target, file, line, message, fields, timestamp_us);
  }
  return std::string(text.data(), text.size());
}

namespace detail {

const Admitted* admit_target(Level level, std::string_view target) noexcept {
  return admitting_state(level, target);
}

Record::Record(const Admitted& admitted, CallSite& site, Level level, std::string_view target)
    : admitted_(admitted), site_(site), target_(target), buffer_(take_thread_buffer()) {
  owner_ = buffer_ != nullptr;
  try {
    if (!owner_) {
      own_ = std::make_unique<fmt::memory_buffer>();
      buffer_ = own_.get();
    }
    TextOut out(*buffer_);
    append_head(out, level, now_us());
    out.push_back('"');  // the message's quote: fmt writes the text after it
  } catch (...) {
    if (owner_) release_thread_buffer();
    throw;
  }
  message_at_ = buffer_->size();
}

Record::~Record() {
  if (owner_) release_thread_buffer();
}

bool Record::append_split(std::string_view format, const PlainArg* const* args, std::size_t count) {
  const SiteFormat* split = site_format(site_, format);
  if (split == nullptr || split->ends.size() != count + 1) return false;
  TextOut out(*buffer_);
  const char* literals = split->literals.data();
  std::uint32_t at = 0;
  for (std::size_t k = 0; k < count; ++k) {
    out.append(literals + at, split->ends[k] - at);
    at = split->ends[k];
    out.append(args[k]->text);
  }
  out.append(literals + at, split->ends[count] - at);
  return true;
}

void Record::finish(std::span<const Field> fields) noexcept {
  try {
    const std::size_t size = buffer_->size() - message_at_;
    const bool plain =
        size <= kMaxLoggedText &&
        as_is_run(reinterpret_cast<const unsigned char*>(buffer_->data() + message_at_), size) ==
            size;
    {
      TextOut out(*buffer_);
      if (plain) {
        out.push_back('"');  // the message stands as fmt wrote it
      } else {
        // Escaped from a copy: the escaped text replaces it in the buffer.
        // The thread's copy serves while the record holds the thread's
        // buffer, which keeps it from any record inside this one.
        std::string own_copy;
        std::string& message = owner_ ? t_state.message : own_copy;
        message.assign(buffer_->data() + message_at_, size);
        out.cut_to(message_at_ - 1);
        append_logged_text(out, message);
        if (message.capacity() > 64 * 1024) std::string().swap(message);
      }
      append_members(out, fields);
      if (const SiteText* text = site_text(site_, target_)) {
        out.append(text->tail);
      } else {
        append_site(out, target_, site_.file, site_.line);
      }
      append_end(out);
      out.push_back('\n');
    }
    admitted_.sink->write(std::string_view(buffer_->data(), buffer_->size()));
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace detail

Level simple_max_level() noexcept {
  return g_max_level.load(std::memory_order_relaxed);
}

void simple(Level level, std::string_view target, std::string_view message) {
  if (const State* state = admitting_state(level, target)) {
    emit(*state, level, target, nullptr, 0, message, {});
  }
}

std::string format_duration(std::chrono::nanoseconds duration) {
  const std::int64_t n = std::max<std::int64_t>(0, duration.count());
  if (n < 1000) return fmt::format("{}ns", n);
  struct Unit {
    std::int64_t scale;
    std::string_view name;
  };
  static constexpr Unit kUnits[] = {{1'000, "µs"}, {1'000'000, "ms"}, {1'000'000'000, "s"}};
  std::size_t u = n < 1'000'000 ? 0 : n < 1'000'000'000 ? 1 : 2;
  for (;; ++u) {
    const auto [scale, name] = kUnits[u];
    // Rounded half up; when rounding reaches the next power of ten, one
    // decimal less keeps three significant digits.
    if (n < 10 * scale) {
      const std::int64_t q = (n * 100 + scale / 2) / scale;
      if (q < 1000) return fmt::format("{}.{:02}{}", q / 100, q % 100, name);
    }
    if (n < 100 * scale) {
      const std::int64_t q = (n * 10 + scale / 2) / scale;
      if (q < 1000) return fmt::format("{}.{}{}", q / 10, q % 10, name);
    }
    const std::int64_t q = n / scale + ((n % scale) * 2 >= scale ? 1 : 0);
    if (q < 1000 || u + 1 == std::size(kUnits)) return fmt::format("{}{}", q, name);
  }
}

struct Span::State {
  SpanData data;
};

Span::Span(std::string_view target, std::string name, Fields fields, Level level,
           const std::source_location& where) {
  // A span the filter rejects is never entered: records inside it do not carry it.
  if (!enabled(level, target)) return;
  state_ = std::make_unique<State>(
      State{SpanData{std::string(target), std::move(name), std::move(fields), level, where,
                     std::chrono::steady_clock::now()}});
  if (ThreadState* thread = thread_state()) thread->spans.push_back(&state_->data);
}

Span::~Span() {
  if (!state_) return;
  const SpanData& span = state_->data;
  if (const auto* pipeline = admitting_state(span.level, span.target)) {
    const auto busy = std::chrono::steady_clock::now() - span.entered;
    try {
      const Field close_fields[] = {{"time.busy", format_duration(busy)},
                                    {"time.idle", format_duration({})}};
      emit(*pipeline, span.level, span.target, span.where.file_name(), span.where.line(), "close",
           close_fields);
    } catch (...) {
    }
  }
  // Spans close in reverse order of entry; search anyway, from the top.
  if (ThreadState* thread = thread_state()) {
    auto& spans = thread->spans;
    for (auto it = spans.end(); it != spans.begin();) {
      --it;
      if (*it == &span) {
        spans.erase(it);
        break;
      }
    }
  }
}

}  // namespace px::log
