// The fast reading of large JSON replies: simdjson's document, accepted only
// where parse_strict (strict_json.h) would accept the same text, so a reader
// built on it gives the same values. A text it does not accept is not
// necessarily wrong; the caller then reads it with parse_strict, which also
// words the fault.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace px::json {

enum class DomRefusal {
  NotUtf8,  // the text is not UTF-8
  Other,    // anything else parse_strict might refuse, or that simdjson reads differently
};

class StrictDom {
 public:
  // One document, white space around it allowed; no key twice in one object
  // (except in the object that is the value of the root's member
  // `repeatable`, where readers take the later entry), nesting no deeper than
  // max_depth, no byte order mark, integers within 64 bits.
  static std::optional<StrictDom> parse(const std::string& text, DomRefusal* why = nullptr,
                                        std::optional<std::string_view> repeatable = std::nullopt,
                                        std::size_t max_depth = 128);
  static std::optional<StrictDom> parse(std::string_view text, DomRefusal* why = nullptr,
                                        std::optional<std::string_view> repeatable = std::nullopt,
                                        std::size_t max_depth = 128);

  // A parser and a padded copy of the text; kept for the next read.
  struct Reader;

  StrictDom(StrictDom&&) noexcept;
  StrictDom& operator=(StrictDom&&) noexcept;
  ~StrictDom();

  // Valid while this object lives.
  simdjson::dom::element root() const noexcept { return root_; }

 private:
  StrictDom() = default;
  // Owns the document's memory. Readers are kept for the next reads (at most
  // kSpareParsers of them, each with the buffers of the largest reply it
  // read, up to kMaxSpareCapacity, and dropped once the replies it reads are
  // under a quarter of that): a fresh parser's first touch of its buffers
  // costs many times the reading itself. One larger than kKeptSpareCapacity
  // goes once no read has taken it for kSpareIdle (release_idle_readers).
  std::unique_ptr<Reader> reader_;
  simdjson::dom::element root_;
};

// Two readers poll the connection list every second (the traffic and status
// emitters) while a view may read it too.
inline constexpr std::size_t kSpareParsers = 2;
inline constexpr std::size_t kMaxSpareCapacity = 40u << 20;
// A reader's buffers hold some 13 bytes for each byte of its capacity, three
// or four of them touched by a read: a reader for a reply of a megabyte keeps
// several megabytes. Those for small replies are kept for good; a larger one
// only while reads keep taking it (a view polling every few seconds).
inline constexpr std::size_t kKeptSpareCapacity = 64u << 10;
inline constexpr std::chrono::seconds kSpareIdle{10};

// Drops the kept readers over kKeptSpareCapacity that no read has taken for
// kSpareIdle by `now`; returns when the next of those left would be idle that
// long, nullopt when none is left.
std::optional<std::chrono::steady_clock::time_point> release_idle_readers(
    std::chrono::steady_clock::time_point now);
// The readers kept now, for tests.
std::size_t spare_reader_count();

// Readers of one member value, as the strict readers take them: nothing for
// another JSON type.
std::optional<std::uint64_t> dom_unsigned(simdjson::dom::element value) noexcept;
inline std::optional<std::string_view> dom_text(simdjson::dom::element value) noexcept {
  std::string_view out;
  if (value.get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}

}  // namespace px::json
