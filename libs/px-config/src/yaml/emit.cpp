#include <algorithm>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "px/config/yaml/node.h"
#include "px/utils/text.h"

namespace px::yaml {
namespace {

// Implicit keys must fit in 1024 characters; longer ones are written as
// explicit "? key" entries.
constexpr std::size_t kMaxImplicitKey = 1000;

// Null: an empty plain scalar where the empty text cannot stand (a key, a
// whole document), written "~" so that it stays null.
enum class Form { Empty, Null, Plain, Single, Double, Literal };

// The code point at s[i], advancing i; -1 when the bytes there are not
// UTF-8 (advancing over the ill-formed part, as lossy_utf8 replaces it).
std::int32_t next_code_point(std::string_view s, std::size_t& i) {
  const px::Utf8Char c = px::decode_utf8(s, i);
  i += c.length;
  return c.well_formed ? static_cast<std::int32_t>(c.code_point) : -1;
}

// Characters that only double quotes can carry: controls, the line breaks
// other than a line feed (readers fold them), the byte order mark and
// non-characters. Tabs and line feeds are judged separately.
bool needs_escape(std::int32_t cp) {
  if (cp < 0) return true;
  if (cp < 0x20) return cp != '\t' && cp != '\n';
  if (cp < 0x7F) return false;
  if (cp <= 0x9F) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

struct Scan {
  bool line_feed = false;
  bool tab = false;
  bool escape = false;
};

Scan scan_text(std::string_view t) {
  Scan s;
  for (std::size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    if (c == '\n') {
      s.line_feed = true;
    } else if (c == '\t') {
      s.tab = true;
    }
    if (needs_escape(next_code_point(t, i))) s.escape = true;
  }
  return s;
}

// Whether a reader takes the text, written plain, back as the same text.
bool plain_ok(std::string_view t, const Scan& scan) {
  if (t.empty() || scan.line_feed || scan.tab || scan.escape) return false;
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  const char c = t.front();
  if (kIndicators.find(c) != std::string_view::npos) {
    // "-x", "?x" and ":x" start plain scalars in block context.
    const bool may_lead = c == '-' || c == '?' || c == ':';
    if (!may_lead || t.size() < 2 || t[1] == ' ') return false;
  }
  if (t.starts_with("---") || t.starts_with("...")) return false;
  if (t.front() == ' ' || t.back() == ' ' || t.back() == ':') return false;
  return t.find(": ") == std::string_view::npos && t.find(" #") == std::string_view::npos;
}

bool is_decimal(char c) {
  return c >= '0' && c <= '9';
}

// Numbers as YAML 1.1 and 1.2 readers see them: digits with underscores,
// base prefixes, sexagesimal parts, fractions and exponents. The text has
// no sign here.
bool looks_numeric(std::string_view t) {
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'o' || t[1] == 'x')) {
    const std::string_view digits = t[1] == 'b'   ? "01_"
                                    : t[1] == 'o' ? "01234567_"
                                                  : "0123456789abcdefABCDEF_";
    if (t.find_first_not_of(digits, 2) == std::string_view::npos) return true;
  }
  std::size_t i = 0;
  bool any_digit = false;
  const auto run = [&] {
    while (i < t.size() && (is_decimal(t[i]) || t[i] == '_')) {
      any_digit = any_digit || t[i] != '_';
      ++i;
    }
  };
  if (i < t.size() && is_decimal(t[i])) {
    run();
    while (i + 1 < t.size() && t[i] == ':' && is_decimal(t[i + 1])) {
      i += 2;
      if (i < t.size() && is_decimal(t[i])) ++i;
    }
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    run();
  }
  if (!any_digit) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t from = i;
    while (i < t.size() && is_decimal(t[i])) ++i;
    if (i == from) return false;
  }
  return i == t.size();
}

// A YAML 1.1 timestamp's start: a date of four, one or two and one or two
// digits, alone or followed by its time.
bool looks_like_timestamp(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&](std::size_t least, std::size_t most) {
    const std::size_t from = i;
    while (i < t.size() && i - from < most && is_decimal(t[i])) ++i;
    return i - from >= least;
  };
  if (!digits(4, 4) || i >= t.size() || t[i++] != '-') return false;
  if (!digits(1, 2) || i >= t.size() || t[i++] != '-') return false;
  if (!digits(1, 2)) return false;
  return i == t.size() || t[i] == 'T' || t[i] == 't' || t[i] == ' ' || t[i] == '\t';
}

// Texts some reader would take as something other than a string when
// written plain: the core schema's values, YAML 1.1 booleans and numbers
// (older readers) and the merge key; for any_reader also what only the
// strict YAML 1.1 readers type, the one-letter booleans and timestamps.
bool looks_typed(std::string_view t, bool any_reader) {
  if (resolve_plain_scalar(t) != Resolved::String) return true;
  // The one-letter y/n stay plain for the common readers (PyYAML and the
  // libyaml based ones do not take them as booleans), and keys such as x/y
  // are common.
  constexpr std::string_view kWords[] = {"yes", "Yes", "YES", "no",  "No",  "NO", "on",
                                         "On",  "ON",  "off", "Off", "OFF", "<<", "="};
  if (std::find(std::begin(kWords), std::end(kWords), t) != std::end(kWords)) return true;
  if (any_reader && (t == "y" || t == "Y" || t == "n" || t == "N" || looks_like_timestamp(t))) {
    return true;
  }
  std::string_view u = t;
  if (u.front() == '+' || u.front() == '-') u.remove_prefix(1);
  if (u.empty() || !(is_decimal(u.front()) || u.front() == '.')) return false;
  if (u == ".inf" || u == ".Inf" || u == ".INF" || u == ".nan" || u == ".NaN" || u == ".NAN") {
    return true;
  }
  return looks_numeric(u);
}

struct Block {
  bool ok = false;
  bool indicator = false;  // the first line starts with a blank
};

// Whether the text can be a literal block scalar: printable, something
// before its final line feeds, and no line ending in a blank (editors strip
// those).
Block block_form(std::string_view t, const Scan& scan) {
  Block b;
  if (scan.escape) return b;
  const std::size_t end = t.find_last_not_of('\n');
  if (end == std::string_view::npos) return b;
  const std::string_view body = t.substr(0, end + 1);
  bool first_seen = false;
  for (std::size_t pos = 0; pos <= body.size();) {
    std::size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    const std::string_view line = body.substr(pos, nl - pos);
    if (!line.empty()) {
      if (line.back() == ' ' || line.back() == '\t') return b;
      if (!first_seen) b.indicator = line.front() == ' ' || line.front() == '\t';
      first_seen = true;
    }
    pos = nl + 1;
  }
  b.ok = true;
  return b;
}

Form choose_any(std::string_view t, const Scan& scan, bool single_line, bool any_reader) {
  if (scan.line_feed) return !single_line && block_form(t, scan).ok ? Form::Literal : Form::Double;
  if (scan.escape) return Form::Double;
  if (plain_ok(t, scan) && !looks_typed(t, any_reader)) return Form::Plain;
  return Form::Single;
}

std::optional<Resolved> core_tag(std::string_view tag) {
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Resolved::String;
  if (tag == "tag:yaml.org,2002:null") return Resolved::Null;
  if (tag == "tag:yaml.org,2002:bool") return Resolved::Bool;
  if (tag == "tag:yaml.org,2002:int") return Resolved::Int;
  if (tag == "tag:yaml.org,2002:float") return Resolved::Float;
  return std::nullopt;
}

Form choose(const Node& n, const Scan& scan, bool single_line, bool allow_empty, bool any_reader) {
  const std::string& t = n.scalar_text();
  // The tag is written with the scalar, so any form that reads back as the
  // same text keeps its meaning; a text of a core type the tag names may
  // then stand plain.
  if (n.style() == ScalarStyle::Any && !n.tag().empty()) {
    const auto tagged = core_tag(n.tag());
    if (tagged && *tagged != Resolved::String && plain_ok(t, scan) &&
        resolve_plain_scalar(t) == *tagged) {
      return Form::Plain;
    }
  }
  switch (n.style()) {
    case ScalarStyle::Plain:
      if (t.empty() && n.resolve() == Resolved::Null) return allow_empty ? Form::Empty : Form::Null;
      if (plain_ok(t, scan)) return Form::Plain;
      break;
    case ScalarStyle::SingleQuoted:
      if (!scan.line_feed && !scan.escape) return Form::Single;
      break;
    case ScalarStyle::DoubleQuoted:
      return Form::Double;
    case ScalarStyle::Literal:
      if (!single_line && block_form(t, scan).ok) return Form::Literal;
      break;
    case ScalarStyle::Folded:
    case ScalarStyle::Any:
      break;
  }
  return choose_any(t, scan, single_line, any_reader);
}

// Characters a tag may carry as they are: in a "!!suffix" or "!suffix"
// shorthand, and besides those in a verbatim "!<...>" tag.
bool shorthand_tag_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_decimal(c)) return true;
  return std::string_view("-_;/?:@&=+$.~*'()").find(c) != std::string_view::npos;
}
bool verbatim_tag_char(char c) {
  return shorthand_tag_char(c) || c == '!' || c == ',' || c == '[' || c == ']';
}

bool all_of_chars(std::string_view t, bool (*ok)(char)) {
  return !t.empty() && std::all_of(t.begin(), t.end(), ok);
}

// The tag as the reader gave it (the "!!" handle expanded to the core
// schema's prefix), written in a form that reads back as the same tag: the
// "!!" or "!" shorthand where its characters allow, else verbatim with
// every other byte %-escaped.
std::string tag_text(std::string_view tag) {
  constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kCorePrefix) &&
      all_of_chars(tag.substr(kCorePrefix.size()), shorthand_tag_char)) {
    return fmt::format("!!{}", tag.substr(kCorePrefix.size()));
  }
  if (tag == "!" || (tag.starts_with('!') && all_of_chars(tag.substr(1), shorthand_tag_char))) {
    return std::string(tag);
  }
  std::string out = "!<";
  for (const char c : tag) {
    if (verbatim_tag_char(c)) {
      out += c;
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
  out += '>';
  return out;
}

void append_single(std::string& out, std::string_view t) {
  out += '\'';
  for (const char c : t) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void append_double(std::string& out, std::string_view t) {
  out += '"';
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t start = i;
    const std::int32_t cp = next_code_point(t, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (cp < 0) {
      // Bytes that are not UTF-8 cannot be carried; mark where they were.
      out += "\\uFFFD";
    } else if (!needs_escape(cp)) {
      out.append(t.substr(start, i - start));
    } else if (cp <= 0xFF) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", cp);
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04X}", cp);
    }
  }
  out += '"';
}

class Writer {
 public:
  Writer(std::string& out, int indent, bool any_reader)
      : indent_(static_cast<std::size_t>(std::clamp(indent, 1, 9))),
        any_reader_(any_reader),
        out_(out) {}

  std::size_t indent() const noexcept { return indent_; }

  void root(const Node& n) {
    const bool block = (n.is_mapping() || n.is_sequence()) && n.size() > 0;
    if (block) {
      // A tag on a line of its own before the collection, behind the
      // document's start marker.
      root_properties(n);
      if (n.is_mapping()) {
        mapping(n, 0, false);
      } else {
        sequence(n, 0, false);
      }
    } else if (!n.tag().empty()) {
      out_ += tag_text(n.tag());
      collection_or_scalar_text(n, 0, false);
    } else if (n.is_mapping()) {
      out_ += "{}\n";
    } else if (n.is_sequence()) {
      out_ += "[]\n";
    } else {
      scalar(n, 0, false, false, false);
    }
  }

  // "--- !tag" for a tagged root collection; nothing otherwise.
  void root_properties(const Node& n) {
    if (n.tag().empty()) return;
    out_ += "--- ";
    out_ += tag_text(n.tag());
    out_ += '\n';
  }

  void pad(std::size_t col) { out_.append(col, ' '); }

  // "key:" when the key is a scalar short enough to stand as it is; else
  // nothing is written.
  bool implicit_key(const Node& key, std::size_t col) {
    if (!key.is_scalar()) return false;
    const std::size_t key_start = out_.size();
    const Scan scan = scan_text(key.scalar_text());
    if (!key.tag().empty()) {
      out_ += tag_text(key.tag());
      out_ += ' ';
    }
    // Keys are written for the common readers even for any_reader: a file's
    // own keys (the x and y of a geometry) are fixed by its layout.
    scalar_text(key, col, scan, choose(key, scan, true, false, false));
    if (out_.size() - key_start > kMaxImplicitKey) {
      out_.resize(key_start);
      return false;
    }
    out_ += ':';
    return true;
  }

  // One entry of a mapping whose keys stand at col, from the key on.
  void entry(const Node& key, const Node& value, std::size_t col) {
    if (!implicit_key(key, col)) {
      explicit_entry(key, value, col);
      return;
    }
    if (value.is_mapping() && value.size() > 0) {
      end_line_with_tag(value);
      mapping(value, col + indent_, false);
    } else if (value.is_sequence() && value.size() > 0) {
      end_line_with_tag(value);
      sequence(value, col, false);
    } else {
      collection_or_scalar(value, col, false);
    }
  }

  // An entry introduced by an indicator ("- ", "? ", ": "); collections
  // start on the same line, their later lines aligned after the indicator.
  // A tagged collection starts on the next line instead: after "- !tag"
  // its first key would take the tag.
  void item(char indicator, const Node& n, std::size_t col, bool single_line) {
    out_ += indicator;
    const bool inline_first = n.tag().empty();
    const bool block = (n.is_mapping() || n.is_sequence()) && n.size() > 0;
    if (block) {
      if (inline_first) {
        out_ += ' ';
      } else {
        end_line_with_tag(n);
      }
    }
    if (n.is_mapping() && n.size() > 0) {
      mapping(n, col + 2, inline_first);
    } else if (n.is_sequence() && n.size() > 0) {
      sequence(n, col + 2, inline_first);
    } else {
      collection_or_scalar(n, col, single_line);
    }
  }

 private:
  void mapping(const Node& m, std::size_t col, bool inline_first) {
    bool first = true;
    for (const auto& [key, value] : m.entries()) {
      if (!first || !inline_first) pad(col);
      first = false;
      entry(key, value, col);
    }
  }

  void explicit_entry(const Node& key, const Node& value, std::size_t col) {
    item('?', key, col, true);
    pad(col);
    item(':', value, col, false);
  }

  void sequence(const Node& s, std::size_t col, bool inline_first) {
    bool first = true;
    for (const Node& it : s.items()) {
      if (!first || !inline_first) pad(col);
      first = false;
      item('-', it, col, false);
    }
  }

  // The end of the line before a block collection's entries or items, with
  // the collection's tag when it has one.
  void end_line_with_tag(const Node& n) {
    if (!n.tag().empty()) {
      out_ += ' ';
      out_ += tag_text(n.tag());
    }
    out_ += '\n';
  }

  // An empty collection or a scalar after a key or an indicator, its tag
  // first.
  void collection_or_scalar(const Node& n, std::size_t col, bool single_line) {
    if (!n.tag().empty()) {
      out_ += ' ';
      out_ += tag_text(n.tag());
    }
    collection_or_scalar_text(n, col, single_line);
  }

  void collection_or_scalar_text(const Node& n, std::size_t col, bool single_line) {
    if (n.is_mapping()) {
      out_ += " {}\n";
    } else if (n.is_sequence()) {
      out_ += " []\n";
    } else {
      scalar(n, col, true, single_line, true);
    }
  }

  void scalar(const Node& n, std::size_t col, bool after_indicator, bool single_line,
              bool allow_empty) {
    const Scan scan = scan_text(n.scalar_text());
    const Form form = choose(n, scan, single_line, allow_empty, any_reader_);
    if (form != Form::Empty && after_indicator) out_ += ' ';
    scalar_text(n, col, scan, form);
    if (form != Form::Literal) out_ += '\n';
  }

  // The scalar in the chosen form; a literal block brings its own lines.
  void scalar_text(const Node& n, std::size_t col, const Scan& scan, Form form) {
    const std::string& t = n.scalar_text();
    switch (form) {
      case Form::Empty:
        break;
      case Form::Null:
        out_ += '~';
        break;
      case Form::Plain:
        out_ += t;
        break;
      case Form::Single:
        append_single(out_, t);
        break;
      case Form::Double:
        append_double(out_, t);
        break;
      case Form::Literal:
        literal(t, col, block_form(t, scan));
        break;
    }
  }

  void literal(std::string_view t, std::size_t col, const Block& block) {
    const std::size_t end = t.find_last_not_of('\n');
    const std::size_t breaks = t.size() - end - 1;
    const std::string_view body = t.substr(0, end + 1);
    out_ += '|';
    if (block.indicator) out_ += static_cast<char>('0' + indent_);
    if (breaks == 0) out_ += '-';
    if (breaks > 1) out_ += '+';
    out_ += '\n';
    for (std::size_t pos = 0; pos <= body.size();) {
      std::size_t nl = body.find('\n', pos);
      if (nl == std::string_view::npos) nl = body.size();
      if (nl > pos) {
        pad(col + indent_);
        out_.append(body.substr(pos, nl - pos));
      }
      out_ += '\n';
      pos = nl + 1;
    }
    if (breaks > 1) out_.append(breaks - 1, '\n');
  }

  std::size_t indent_;
  bool any_reader_;
  std::string& out_;
};

}  // namespace

std::string emit(const Node& root, const EmitOptions& options) {
  std::string out;
  Writer(out, options.indent, options.any_reader).root(root);
  return out;
}

PieceWriter::PieceWriter(std::string& out, const EmitOptions& options)
    : out_(out), options_(options) {}

std::size_t PieceWriter::indent() const noexcept {
  return Writer(out_, options_.indent, options_.any_reader).indent();
}

void PieceWriter::entry(const Node& key, const Node& value, std::size_t col) {
  Writer w(out_, options_.indent, options_.any_reader);
  w.pad(col);
  w.entry(key, value, col);
}

void PieceWriter::item(const Node& item, std::size_t col) {
  Writer w(out_, options_.indent, options_.any_reader);
  w.pad(col);
  w.item('-', item, col, false);
}

void PieceWriter::root_properties(const Node& root) {
  Writer(out_, options_.indent, options_.any_reader).root_properties(root);
}

bool PieceWriter::key(const Node& key, std::size_t col) {
  Writer w(out_, options_.indent, options_.any_reader);
  const std::size_t start = out_.size();
  w.pad(col);
  if (w.implicit_key(key, col)) return true;
  out_.resize(start);
  return false;
}

std::string format_text_scalar(std::string_view text) {
  std::string out;
  switch (choose_any(text, scan_text(text), true, false)) {
    case Form::Plain:
      out = text;
      break;
    case Form::Single:
      append_single(out, text);
      break;
    default:
      append_double(out, text);
      break;
  }
  return out;
}

}  // namespace px::yaml
