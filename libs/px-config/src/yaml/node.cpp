/*
 * Keeps a YAML node as text plus style and tag, and works out the type of a scalar anew whenever
 * it is asked for. resolve() looks at the tag first, then the style, then the spelling of plain
 * text, and the as_ readers parse the text once resolve() gives a type they accept. The factories
 * go the other way and write plain text that resolves back to the type they were given. Mappings
 * are ordered lists of entries, searched from the front by key text.
 */
#include "px/config/yaml/node.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace px::yaml {
namespace {

constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_octal(char c) {
  return c >= '0' && c <= '7';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// std::all_of is true for an empty range, so without the empty test a bare "0x" or "-" would pass
// as an integer.
template <typename Pred>
bool all_of_nonempty(std::string_view s, Pred pred) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// Takes off one sign at most: "+-1" becomes "-1", which then fails the digit tests.
std::string_view drop_sign(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return s;
}

bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// An empty result means the text is not a boolean, which differs from a result holding false.
std::optional<bool> bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Checks the shape and not the size, so a number too large for 64 bits still counts as an integer.
// Signs go with decimals alone: "-0x1F" fails at the "x". A leading zero does not mean octal, so
// "010" is ten.
bool is_int_text(std::string_view s) {
  if (s.starts_with("0o")) return all_of_nonempty(s.substr(2), is_octal);
  if (s.starts_with("0x")) return all_of_nonempty(s.substr(2), is_hex);
  return all_of_nonempty(drop_sign(s), is_digit);
}

bool is_inf_word(std::string_view s) {
  return s == ".inf" || s == ".Inf" || s == ".INF";
}
bool is_nan_word(std::string_view s) {
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the inf/nan words.
bool is_float_text(std::string_view s) {
  // Tested before the sign is dropped, because "-.inf" is a float but "-.nan" is not.
  if (is_nan_word(s)) return true;
  const std::string_view t = drop_sign(s);
  if (is_inf_word(t)) return true;
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i - from;
  };
  const std::size_t whole = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    // Digits are needed on one side of the dot at least: "1." and ".5" pass, "." does not.
    if (digits() == 0 && whole == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Anything left over makes it a text: "1.2.3" stops at the second dot, with i at 3 of 5.
  return i == t.size();
}

// Empty when there is no tag, which leaves the choice to the style and the text.
std::optional<Resolved> resolved_by_tag(std::string_view tag) {
  if (tag.empty()) return std::nullopt;
  if (tag == kTagNull) return Resolved::Null;
  if (tag == kTagBool) return Resolved::Bool;
  if (tag == kTagInt) return Resolved::Int;
  if (tag == kTagFloat) return Resolved::Float;
  // !!str, the non-specific "!" and tags we do not know are all texts.
  return Resolved::String;
}

// The sign is held apart from the value so that both the full unsigned range and the lowest signed
// number fit.
struct Magnitude {
  bool negative = false;
  std::uint64_t value = 0;
};

// Prefix and sign are taken off by hand because std::from_chars accepts neither "0x" nor "+", and
// no "-" for an unsigned value.
std::optional<Magnitude> parse_magnitude(std::string_view s) {
  int base = 10;
  Magnitude m;
  if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    m.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), m.value, base);
  // Overflow sets ec. The end test matters for tagged scalars, whose text has not been through
  // is_int_text: "12ab" tagged as an integer stops after "12" and is refused.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return m;
}

std::string float_text(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  char buf[64];
  // Without a format argument this gives the shortest text that reads back to the same double, 24
  // characters at most. 3.0 comes out as "3" and 1e21 as "1e+21".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc{} ? end : buf);
  // An integral double keeps a fraction so that it reads back as a float.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// The null test comes first, as it also catches the empty text on which front() would be
// undefined. Integers come before floats because "12" fits both patterns.
Resolved resolve_plain_scalar(std::string_view text) {
  if (is_null_word(text)) return Resolved::Null;
  // Cheap rejection: every other typed form starts with a sign, digit, dot or t/f.
  const char c = text.front();
  if (!(is_digit(c) || c == '+' || c == '-' || c == '.' || c == 't' || c == 'T' || c == 'f' ||
        c == 'F')) {
    return Resolved::String;
  }
  // Tests whether there is a value, so "false" is taken as a boolean too.
  if (bool_word(text)) return Resolved::Bool;
  if (is_int_text(text)) return Resolved::Int;
  if (is_float_text(text)) return Resolved::Float;
  return Resolved::String;
}

// Text and tag are not checked against each other here; a mismatch shows up later, when an as_
// reader returns nothing.
Node Node::scalar(std::string text, ScalarStyle style, std::string tag) {
  Node n;
  n.text_ = std::move(text);
  n.style_ = style;
  n.tag_ = std::move(tag);
  return n;
}

Node Node::null() {
  return scalar("null", ScalarStyle::Plain);
}
Node Node::boolean(bool value) {
  return scalar(value ? "true" : "false", ScalarStyle::Plain);
}
Node Node::integer(std::int64_t value) {
  return scalar(fmt::to_string(value), ScalarStyle::Plain);
}
// Values above the signed 64-bit maximum can be read back with as_uint but not with as_int.
Node Node::unsigned_integer(std::uint64_t value) {
  return scalar(fmt::to_string(value), ScalarStyle::Plain);
}
Node Node::floating(double value) {
  return scalar(float_text(value), ScalarStyle::Plain);
}

Node Node::sequence() {
  Node n;
  n.kind_ = Kind::Sequence;
  return n;
}

Node Node::mapping() {
  Node n;
  n.kind_ = Kind::Mapping;
  return n;
}

// True for a value that was left out, as after "key:". A quoted "" or a written "null" or "~" is
// not empty in this sense.
bool Node::is_empty_plain() const noexcept {
  return kind_ == Kind::Scalar && style_ == ScalarStyle::Plain && text_.empty() && tag_.empty();
}

Resolved Node::resolve() const {
  if (kind_ != Kind::Scalar) return Resolved::String;
  // A tag outweighs quotes: "12" in quotes with the integer tag is an Int, while untagged it is a
  // String.
  if (const auto by_tag = resolved_by_tag(tag_)) return *by_tag;
  if (style_ != ScalarStyle::Plain) return Resolved::String;
  return resolve_plain_scalar(text_);
}

std::optional<bool> Node::as_bool() const {
  if (!is_scalar() || resolve() != Resolved::Bool) return std::nullopt;
  // Still empty if a tag forces Bool on a text such as "yes".
  return bool_word(text_);
}

std::optional<std::int64_t> Node::as_int() const {
  if (!is_scalar() || resolve() != Resolved::Int) return std::nullopt;
  const auto m = parse_magnitude(text_);
  if (!m) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (m->negative) {
    // The negative side reaches one further than the positive. For -9223372036854775808 the
    // magnitude is kMax + 1, which does not fit a positive int64_t to be negated, so the minimum
    // is returned directly.
    if (m->value > kMax + 1) return std::nullopt;
    if (m->value == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(m->value);
  }
  if (m->value > kMax) return std::nullopt;
  return static_cast<std::int64_t>(m->value);
}

std::optional<std::uint64_t> Node::as_uint() const {
  if (!is_scalar() || resolve() != Resolved::Int) return std::nullopt;
  const auto m = parse_magnitude(text_);
  // "-0" is accepted as zero; other negative numbers are refused.
  if (!m || (m->negative && m->value != 0)) return std::nullopt;
  return m->value;
}

std::optional<double> Node::as_float() const {
  if (!is_scalar()) return std::nullopt;
  const Resolved r = resolve();
  std::string_view s = text_;
  // Prefixed integers go through parse_magnitude, since std::from_chars would read the "0" of
  // "0x1F" and stop. Decimal integers take the path below, so one beyond 64 bits still gives a
  // rounded double.
  if (r == Resolved::Int && (s.starts_with("0o") || s.starts_with("0x"))) {
    const auto m = parse_magnitude(s);
    if (!m) return std::nullopt;
    return static_cast<double>(m->value);
  }
  if (r != Resolved::Int && r != Resolved::Float) return std::nullopt;
  if (is_nan_word(s)) return std::numeric_limits<double>::quiet_NaN();
  const bool negative = s.starts_with('-');
  if (is_inf_word(drop_sign(s))) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // std::from_chars takes a leading "-" but not a "+".
  if (s.starts_with('+')) s.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value out of range, such as "1e999", gives no result rather than infinity.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

Node& Node::push_back(Node item) {
  // A node of another kind is replaced as a whole, losing its text, tag and anchor. The returned
  // reference holds until items_ next reallocates.
  if (kind_ != Kind::Sequence) *this = sequence();
  return items_.emplace_back(std::move(item));
}

// Returns the first match and skips keys that are collections. Style and tag are ignored, so 1 and
// "1" name the same key. The pointer may dangle once entries are added or removed.
const Node* Node::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k.is_scalar() && k.text_ == key) return &v;
  }
  return nullptr;
}

Node* Node::find(std::string_view key) {
  return const_cast<Node*>(std::as_const(*this).find(key));
}

Node& Node::set(std::string_view key, Node value) {
  if (kind_ != Kind::Mapping) *this = mapping();
  // An existing entry keeps its place and its key node; a new one goes to the end.
  if (Node* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return entries_.emplace_back(text(std::string(key)), std::move(value)).second;
}

// Does not look for an existing key, so a key already present gets a second entry and find returns
// the earlier one. An index past the end appends.
Node& Node::insert(std::size_t index, std::string_view key, Node value) {
  if (kind_ != Kind::Mapping) *this = mapping();
  const auto at = entries_.begin() + static_cast<std::ptrdiff_t>(std::min(index, entries_.size()));
  return entries_.emplace(at, text(std::string(key)), std::move(value))->second;
}

// Removes duplicates of the key as well and returns how many entries went.
std::size_t Node::erase(std::string_view key) {
  return std::erase_if(entries_,
                       [&](const Entry& e) { return e.first.is_scalar() && e.first.text_ == key; });
}

std::size_t Node::size() const noexcept {
  switch (kind_) {
    case Kind::Sequence:
      return items_.size();
    case Kind::Mapping:
      return entries_.size();
    case Kind::Scalar:
      break;
  }
  return 0;
}

// Anchors and marks are not compared, and scalars of equal text are equal whatever their style or
// tag.
bool Node::operator==(const Node& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Scalar:
      // "", "~" and "null" are spellings of one null.
      return text_ == other.text_ ||
             (resolve() == Resolved::Null && other.resolve() == Resolved::Null);
    case Kind::Sequence:
      return items_ == other.items_;
    case Kind::Mapping:
      // Order counts: {a: 1, b: 2} differs from {b: 2, a: 1}.
      return entries_ == other.entries_;
  }
  return false;
}

std::string Error::to_string() const {
  if (!mark) return message;
  return fmt::format("{} at line {} column {}", message, mark->line, mark->column);
}

}  // namespace px::yaml
