#include "px/utils/strict_json.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace px::json {
namespace {

using Json = nlohmann::ordered_json;

// The parser does not tell its handler where it is, so the input is read
// through this iterator, which records how far the lexer has got. At a key
// event the lexer has just read the key's closing quote; at the start of a
// container, its opening bracket.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *furthest_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// The line and column of the byte that ends at offset end (the last byte
// read); end == 0 stands for the first byte.
ParseError error_at(std::string_view text, std::size_t end, std::string message) {
  const std::size_t index = std::min(end > 0 ? end - 1 : 0, text.size());
  const std::string_view before = text.substr(0, index);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  return {std::move(message), line, index - line_start + 1};
}

std::string_view token_phrase(std::string_view token) {
  if (token == "string literal") return "a string";
  if (token == "number literal") return "a number";
  if (token == "true literal" || token == "false literal") return "a boolean";
  if (token == "null literal") return "null";
  return token;  // a punctuation mark, already quoted
}

// The parser's exceptions read "[json.exception.parse_error.101] parse error
// at line 1, column 2: syntax error while parsing CONTEXT - DETAIL"; this
// keeps the detail in plain words and drops the echo of the input ("last
// read: ..."), which may hold secrets.
std::string describe(const Json::exception& error) {
  if (error.id == 406) return "number out of range";
  std::string_view text = error.what();
  if (const auto colon = text.find(": ");
      text.starts_with("[json.exception.") && colon != std::string_view::npos) {
    text.remove_prefix(colon + 2);
  }
  std::string_view context;
  if (text.starts_with("syntax error")) {
    const auto dash = text.find("- ");
    if (dash == std::string_view::npos) return std::string(text);
    std::string_view head = text.substr(0, dash);
    constexpr std::string_view kWhile = "while parsing ";
    if (const auto w = head.find(kWhile); w != std::string_view::npos) {
      context = head.substr(w + kWhile.size());
      while (context.ends_with(' ')) context.remove_suffix(1);
    }
    text.remove_prefix(dash + 2);
  }
  if (const auto echo = text.find("; last read: '"); echo != std::string_view::npos) {
    return std::string(text.substr(0, echo));  // the lexer's own words
  }
  constexpr std::string_view kUnexpected = "unexpected ";
  if (!text.starts_with(kUnexpected)) return std::string(text);
  text.remove_prefix(kUnexpected.size());
  std::string_view found = text;
  std::string_view expected;
  constexpr std::string_view kExpected = "; expected ";
  if (const auto e = text.find(kExpected); e != std::string_view::npos) {
    found = text.substr(0, e);
    expected = text.substr(e + kExpected.size());
  }
  if (found == "end of input") return "unexpected end of input";
  if (expected == "end of input") return "unexpected content after the document";
  std::string_view wanted = "a value";
  if (context == "object key") wanted = "an object key (a string)";
  if (context == "object separator") wanted = "':'";
  if (context == "array") wanted = "',' or ']'";
  if (context == "object") wanted = "',' or '}'";
  return fmt::format("expected {}, found {}", wanted, token_phrase(found));
}

// Builds the document from the parser's events, refusing what the strict
// reading forbids.
class Builder {
 public:
  Builder(std::string_view text, const char** furthest, std::size_t max_depth,
          std::optional<std::string_view> repeatable = std::nullopt)
      : text_(text), furthest_(furthest), max_depth_(max_depth), repeatable_(repeatable) {}

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return place(Json(value)) != nullptr; }
  bool number_integer(std::int64_t value) { return place(Json(value)) != nullptr; }
  bool number_unsigned(std::uint64_t value) { return place(Json(value)) != nullptr; }
  bool number_float(double value, const std::string& raw) {
    // The lexer turns an integer that does not fit 64 bits into a float;
    // that would silently change the value.
    if (raw.find_first_of(".eE") == std::string::npos) {
      std::size_t end = consumed();
      if (end > 0 && (text_[end - 1] < '0' || text_[end - 1] > '9')) --end;  // lookahead byte
      return fail(end, "integer out of range");
    }
    return place(Json(value)) != nullptr;
  }
  bool string(std::string& value) { return place(Json(std::move(value))) != nullptr; }
  bool binary(Json::binary_t&) { return fail(consumed(), "binary values are not JSON"); }

  bool start_object(std::size_t) {
    return open(Json::object(), repeatable_ && stack_.size() == 1 && root_key_ == *repeatable_);
  }
  bool start_array(std::size_t) { return open(Json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Frame& frame = stack_.back();
    if (stack_.size() == 1) root_key_ = name;
    auto& members =
        static_cast<Json::object_t::Container&>(frame.value->get_ref<Json::object_t&>());
    if (!frame.keys.insert(name).second) {
      if (!frame.later_wins) return fail(consumed(), fmt::format("duplicate field `{}`", name));
      for (auto& member : members) {
        if (member.first != name) continue;
        member.second = Json();
        pending_ = &member.second;
        return true;
      }
    }
    // The set above has ruled out an existing member, so append directly
    // rather than through the map's linear lookup.
    members.emplace_back(std::move(name), Json());
    pending_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const Json::exception& error) {
    return fail(position, describe(error));
  }

  Json take_root() { return std::move(root_); }
  std::optional<ParseError> take_error() { return std::move(error_); }

 private:
  struct Frame {
    Json* value;
    std::unordered_set<std::string> keys;  // objects only
    bool later_wins = false;               // a repeated key replaces the earlier entry
  };

  std::size_t consumed() const { return static_cast<std::size_t>(*furthest_ - text_.data()); }

  bool fail(std::size_t end, std::string message) {
    error_ = error_at(text_, end, std::move(message));
    return false;
  }

  // Puts a value where the parser is: the root, the end of the open array or
  // the member whose key came last. Pointers into a container stay valid
  // because nothing is added to it while a child is open.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = stack_.back().value;
    if (parent->is_array()) {
      auto& items = parent->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *pending_ = std::move(value);
    return pending_;
  }

  bool open(Json&& empty, bool later_wins) {
    if (stack_.size() >= max_depth_) {
      return fail(consumed(), fmt::format("nesting deeper than {} levels", max_depth_));
    }
    Json* value = place(std::move(empty));
    stack_.push_back({value, {}, later_wins});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const char** furthest_;
  std::size_t max_depth_;
  std::optional<std::string_view> repeatable_;
  std::string root_key_;  // the root's member being read
  Json root_;
  std::vector<Frame> stack_;
  Json* pending_ = nullptr;
  std::optional<ParseError> error_;
};

}  // namespace

std::string ParseError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

std::expected<nlohmann::ordered_json, ParseError> parse_with(
    std::string_view text, std::size_t max_depth, std::optional<std::string_view> repeatable) {
  // The usual reader skips a byte order mark; a strict one does not.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(ParseError{"unexpected byte order mark", 1, 1});
  }
  const char* furthest = text.data();
  Builder builder(text, &furthest, max_depth, repeatable);
  CountingIterator first(text.data(), &furthest);
  CountingIterator last(text.data() + text.size(), &furthest);
  const bool ok = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (auto error = builder.take_error()) return std::unexpected(std::move(*error));
  if (!ok) return std::unexpected(error_at(text, furthest - text.data(), "invalid JSON"));
  return builder.take_root();
}

// Follows the parser's events to the value at one pointer and notes where
// it begins: between the end of the token before it and the value there is
// only white space and the ':' or ',' that separates them.
class Locator {
 public:
  Locator(std::string_view text, const char** furthest, std::vector<std::string> target)
      : text_(text), furthest_(furthest), target_(std::move(target)) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(std::int64_t) { return value(); }
  bool number_unsigned(std::uint64_t) { return value(); }
  bool number_float(double, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    stack_.back().token = std::move(name);
    mark();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  std::optional<Place> found() const { return found_; }

 private:
  struct Frame {
    bool array = false;
    std::size_t next_index = 0;
    std::string token;  // the member's key, or the item's index
  };

  void mark() { after_previous_ = static_cast<std::size_t>(*furthest_ - text_.data()); }

  // Whether the value that begins now is the one looked for; then its place
  // is noted and the parse ends.
  bool here() {
    if (stack_.size() != target_.size()) return false;
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      if (stack_[i].token != target_[i]) return false;
    }
    std::size_t at = after_previous_;
    while (at < text_.size() &&
           std::string_view(" \t\r\n:,").find(text_[at]) != std::string_view::npos) {
      ++at;
    }
    const ParseError place = error_at(text_, at + 1, {});
    found_ = Place{place.line, place.column};
    return true;
  }

  void number_item() {
    if (!stack_.empty() && stack_.back().array) {
      stack_.back().token = std::to_string(stack_.back().next_index++);
    }
  }

  bool value() {
    number_item();
    if (here()) return false;
    mark();
    return true;
  }
  bool open(bool array) {
    number_item();
    if (here()) return false;
    stack_.push_back({array, 0, {}});
    mark();
    return true;
  }
  bool close() {
    stack_.pop_back();
    mark();
    return true;
  }

  std::string_view text_;
  const char** furthest_;
  std::vector<std::string> target_;
  std::vector<Frame> stack_;
  std::size_t after_previous_ = 0;
  std::optional<Place> found_;
};

}  // namespace

std::optional<Place> value_place(std::string_view text,
                                 const nlohmann::ordered_json::json_pointer& where) {
  std::vector<std::string> target;
  for (auto p = where; !p.empty(); p.pop_back()) target.push_back(p.back());
  std::reverse(target.begin(), target.end());
  const char* furthest = text.data();
  Locator locator(text, &furthest, std::move(target));
  CountingIterator first(text.data(), &furthest);
  CountingIterator last(text.data() + text.size(), &furthest);
  Json::sax_parse(first, last, &locator, nlohmann::json::input_format_t::json, /*strict=*/false,
                  /*ignore_comments=*/false);
  return locator.found();
}

std::expected<nlohmann::ordered_json, ParseError> parse_strict(std::string_view text,
                                                               std::size_t max_depth) {
  return parse_with(text, max_depth, std::nullopt);
}

std::expected<nlohmann::ordered_json, ParseError> parse_strict_later_wins_in(
    std::string_view text, std::string_view repeatable, std::size_t max_depth) {
  return parse_with(text, max_depth, repeatable);
}

}  // namespace px::json
