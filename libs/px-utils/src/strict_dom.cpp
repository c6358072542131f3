#include "px/utils/strict_dom.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace px::json {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Small objects are checked pairwise; a map keyed by name (thousands of
// proxies) through a set.
constexpr std::size_t kPairwiseKeys = 24;

bool keys_unique(simdjson::dom::object object) {
  const std::size_t n = object.size();
  if (n < 2) return true;
  if (n <= kPairwiseKeys) {
    std::string_view seen[kPairwiseKeys];
    std::size_t count = 0;
    for (auto field : object) {
      for (std::size_t i = 0; i < count; ++i) {
        if (seen[i] == field.key) return false;
      }
      seen[count++] = field.key;
    }
    return true;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (auto field : object) {
    if (!seen.insert(field.key).second) return false;
  }
  return true;
}

class Walk {
 public:
  Walk(std::optional<std::string_view> repeatable, std::size_t max_depth)
      : repeatable_(repeatable), max_depth_(max_depth) {}

  // depth: containers open around `value`.
  bool accept(element value, std::size_t depth, bool later_wins) const {
    switch (value.type()) {
      case element_type::OBJECT: {
        if (depth >= max_depth_) return false;
        simdjson::dom::object object = value.get_object().value_unsafe();
        if (!later_wins && !keys_unique(object)) return false;
        for (auto field : object) {
          const bool repeatable = depth == 0 && repeatable_ && field.key == *repeatable_;
          if (!accept(field.value, depth + 1, repeatable)) return false;
        }
        return true;
      }
      case element_type::ARRAY: {
        if (depth >= max_depth_) return false;
        const simdjson::dom::array array = value.get_array().value_unsafe();
        for (element item : array) {
          if (!accept(item, depth + 1, false)) return false;
        }
        return true;
      }
      default:
        return true;
    }
  }

 private:
  std::optional<std::string_view> repeatable_;
  std::size_t max_depth_;
};

}  // namespace

struct StrictDom::Reader {
  simdjson::dom::parser parser;
  std::vector<char> padded;  // the text with simdjson's padding after it
  std::size_t last = 0;      // the length of the text last read
  std::chrono::steady_clock::time_point returned;  // when it was last given back
};

namespace {

// Never destroyed: the memory trimmer's thread, and a reader given back by
// a task that ends while the process exits, may reach them after static
// destruction has begun.
struct SpareReaders {
  std::mutex mutex;
  std::vector<std::unique_ptr<StrictDom::Reader>> readers;
};

SpareReaders& spare_readers() {
  static auto* spares = new SpareReaders;
  return *spares;
}

std::unique_ptr<StrictDom::Reader> take_reader() {
  {
    SpareReaders& spares = spare_readers();
    std::lock_guard lock(spares.mutex);
    if (!spares.readers.empty()) {
      auto reader = std::move(spares.readers.back());
      spares.readers.pop_back();
      return reader;
    }
  }
  return std::make_unique<StrictDom::Reader>();
}

void give_back(std::unique_ptr<StrictDom::Reader> reader) {
  if (!reader) return;
  // Buffers far larger than the replies now read go back to the system.
  const std::size_t capacity = reader->parser.capacity();
  if (capacity > kMaxSpareCapacity || (capacity > (1u << 20) && reader->last < capacity / 4)) {
    return;
  }
  reader->returned = std::chrono::steady_clock::now();
  SpareReaders& spares = spare_readers();
  std::lock_guard lock(spares.mutex);
  if (spares.readers.size() < kSpareParsers) spares.readers.push_back(std::move(reader));
}

bool parse_with(std::string_view text, DomRefusal* why, std::optional<std::string_view> repeatable,
                std::size_t max_depth, StrictDom::Reader& reader, element& root) {
  if (why) *why = DomRefusal::Other;
  // parse_strict refuses a byte order mark, which simdjson might skip.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  // Copied into the reader's own buffer, which a kept reader already has:
  // simdjson would otherwise make a new padded copy for every read.
  if (reader.padded.size() < text.size() + simdjson::SIMDJSON_PADDING) {
    reader.padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  }
  std::copy(text.begin(), text.end(), reader.padded.begin());
  reader.last = text.size();
  const simdjson::error_code error =
      reader.parser.parse(reader.padded.data(), text.size(), false).get(root);
  if (error != simdjson::SUCCESS) {
    if (why && error == simdjson::UTF8_ERROR) *why = DomRefusal::NotUtf8;
    return false;
  }
  return Walk(repeatable, max_depth).accept(root, 0, false);
}

}  // namespace

StrictDom::StrictDom(StrictDom&& other) noexcept
    : reader_(std::move(other.reader_)), root_(other.root_) {}

StrictDom& StrictDom::operator=(StrictDom&& other) noexcept {
  if (this != &other) {
    give_back(std::move(reader_));
    reader_ = std::move(other.reader_);
    root_ = other.root_;
  }
  return *this;
}

StrictDom::~StrictDom() {
  give_back(std::move(reader_));
}

std::optional<StrictDom> StrictDom::parse(const std::string& text, DomRefusal* why,
                                          std::optional<std::string_view> repeatable,
                                          std::size_t max_depth) {
  return parse(std::string_view(text), why, repeatable, max_depth);
}

std::optional<StrictDom> StrictDom::parse(std::string_view text, DomRefusal* why,
                                          std::optional<std::string_view> repeatable,
                                          std::size_t max_depth) {
  StrictDom out;
  out.reader_ = take_reader();
  if (!parse_with(text, why, repeatable, max_depth, *out.reader_, out.root_)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> release_idle_readers(
    std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<StrictDom::Reader>> idle;  // freed outside the lock
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    SpareReaders& spares = spare_readers();
    std::lock_guard lock(spares.mutex);
    for (auto it = spares.readers.begin(); it != spares.readers.end();) {
      if ((*it)->parser.capacity() <= kKeptSpareCapacity) {
        ++it;
        continue;
      }
      const auto expires = (*it)->returned + kSpareIdle;
      if (expires <= now) {
        idle.push_back(std::move(*it));
        it = spares.readers.erase(it);
        continue;
      }
      if (!next || expires < *next) next = expires;
      ++it;
    }
  }
  return next;
}

std::size_t spare_reader_count() {
  SpareReaders& spares = spare_readers();
  std::lock_guard lock(spares.mutex);
  return spares.readers.size();
}

std::optional<std::uint64_t> dom_unsigned(element value) noexcept {
  switch (value.type()) {
    case element_type::UINT64:
      return value.get_uint64().value_unsafe();
    case element_type::INT64: {
      const std::int64_t n = value.get_int64().value_unsafe();
      if (n >= 0) return static_cast<std::uint64_t>(n);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace px::json
