// The program's one YAML layer: an ordered document model read through
// libyaml's event parser and written by our own block-style emitter. Mapping
// entries keep their order (and repeated keys, for readers that refuse them),
// scalars keep their style and tag, and aliases are expanded into copies with
// a cap on how much they may expand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace px::yaml {

// A position in the text, counted from 1.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

enum class ScalarStyle : std::uint8_t {
  Any,  // written plain when that reads back as the same text, else quoted
  Plain,
  SingleQuoted,
  DoubleQuoted,
  Literal,
  Folded,
};

// What a scalar means under the YAML 1.2 core schema (plain scalars without a
// tag are resolved; quoted and block scalars are strings; explicit tags such
// as !!str or !!int are honoured).
enum class Resolved : std::uint8_t { Null, Bool, Int, Float, String };

class Node {
 public:
  enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };
  using Entry = std::pair<Node, Node>;

  Node() = default;  // an empty plain scalar

  static Node scalar(std::string text, ScalarStyle style = ScalarStyle::Any, std::string tag = {});
  static Node null();  // written null
  static Node boolean(bool value);
  static Node integer(std::int64_t value);
  static Node unsigned_integer(std::uint64_t value);
  static Node floating(double value);
  static Node text(std::string value) { return scalar(std::move(value)); }
  static Node sequence();
  static Node mapping();

  Kind kind() const noexcept { return kind_; }
  bool is_scalar() const noexcept { return kind_ == Kind::Scalar; }
  bool is_sequence() const noexcept { return kind_ == Kind::Sequence; }
  bool is_mapping() const noexcept { return kind_ == Kind::Mapping; }

  const std::string& tag() const noexcept { return tag_; }
  const std::string& anchor() const noexcept { return anchor_; }
  Mark mark() const noexcept { return mark_; }
  void set_mark(Mark m) noexcept { mark_ = m; }
  void set_anchor(std::string a) { anchor_ = std::move(a); }
  void set_tag(std::string t) { tag_ = std::move(t); }

  // Scalars.
  const std::string& scalar_text() const noexcept { return text_; }
  ScalarStyle style() const noexcept { return style_; }
  // A plain scalar with no text, as after "key:" with nothing following.
  bool is_empty_plain() const noexcept;
  Resolved resolve() const;
  bool is_null() const { return is_scalar() && resolve() == Resolved::Null; }
  std::optional<bool> as_bool() const;
  // Decimal, 0x and 0o integers; none when the scalar is not an integer or
  // does not fit.
  std::optional<std::int64_t> as_int() const;
  std::optional<std::uint64_t> as_uint() const;
  std::optional<double> as_float() const;  // floats and integers

  // Sequences.
  std::vector<Node>& items() noexcept { return items_; }
  const std::vector<Node>& items() const noexcept { return items_; }
  Node& push_back(Node item);

  // Mappings: entries in document order; a key may occur more than once.
  // set, insert and push_back on a node of another kind first make it an
  // empty collection of the needed kind.
  std::vector<Entry>& entries() noexcept { return entries_; }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // The value of the first entry whose key is a scalar with this text.
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);
  // Replaces the value of the first entry with this key, or appends one.
  Node& set(std::string_view key, Node value);
  // Inserts an entry at position index (clamped to the end).
  Node& insert(std::size_t index, std::string_view key, Node value);
  // Removes every entry with this key; the number removed.
  std::size_t erase(std::string_view key);

  std::size_t size() const noexcept;  // items or entries; 0 for a scalar

  // Structural equality: kind, texts, items and entries (styles, tags,
  // anchors and marks are not compared; the spellings of null are equal).
  bool operator==(const Node& other) const;

 private:
  Kind kind_ = Kind::Scalar;
  ScalarStyle style_ = ScalarStyle::Plain;
  std::string text_;
  std::string tag_;
  std::string anchor_;
  Mark mark_;
  std::vector<Node> items_;
  std::vector<Entry> entries_;
};

// What a plain, untagged scalar with this text means under the core schema.
Resolved resolve_plain_scalar(std::string_view text);

struct Error {
  std::string message;  // the reader's description, e.g. "did not find expected key"
  std::optional<Mark> mark;

  // "message at line L column C" (or the message alone).
  std::string to_string() const;
};

struct ParseOptions {
  // Nodes that alias expansion may add to a document in all; a document
  // beyond it is refused (a billion-laughs document stops here).
  std::size_t max_alias_nodes = 100'000;
  std::size_t max_depth = 512;
};

// Every document of the text (none for an empty text).
std::expected<std::vector<Node>, Error> parse_documents(std::string_view text,
                                                        const ParseOptions& options = {});
// Exactly one document; no document or a second one is an error.
std::expected<Node, Error> parse_document(std::string_view text, const ParseOptions& options = {});

struct EmitOptions {
  int indent = 2;
  // Quote also the scalar values that only a strict YAML 1.1 reader would
  // take for something else (y and n, timestamps), for files that any reader
  // may read; keys are left to the file's layout. Texts typed by the YAML 1.2
  // core schema or by the common YAML 1.1 readers (yes, off, 0b101, 1_000,
  // 1:20) are quoted either way.
  bool any_reader = false;
};

// Block-style text of the node, every line ending with a line feed:
// mappings as "key: value" lines, nested collections indented by `indent`,
// sequences inside a mapping at the key's own indentation ("- item"), empty
// collections as [] and {}, texts plain where that reads back as the same
// text, otherwise quoted or as a literal block. Tags are written with their
// nodes ("key: !!str 123", "key: !tag" above a collection's lines, a root
// collection's behind "--- "), so what a node reads back as stays the same.
std::string emit(const Node& root, const EmitOptions& options = {});

// emit()'s output a piece at a time, appended to out: the entries of a
// block mapping or the items of a block sequence, each exactly as emit()
// writes it at that place, for a document too large to hold as one tree.
// col is the column the mapping's keys or the sequence's "-" stand at (0 at
// the root; a mapping under a root key has its keys at indent(), a sequence
// there its items at 0).
class PieceWriter {
 public:
  explicit PieceWriter(std::string& out, const EmitOptions& options = {});

  std::size_t indent() const noexcept;
  // What emit() writes before the entries of a non-empty root mapping or
  // the items of a root sequence: the line with the root's tag, or nothing
  // for an untagged root.
  void root_properties(const Node& root);
  // One "key: value" entry with its lines.
  void entry(const Node& key, const Node& value, std::size_t col);
  // One "- item" with its lines.
  void item(const Node& item, std::size_t col);
  // The start of an entry up to its colon, so that its value can follow
  // written by parts: "\n" and its entries or items, or " {}\n" / " []\n"
  // when it is empty. False, with nothing written, for a key that emit()
  // writes in the explicit form ("? key"); such an entry goes through
  // entry().
  bool key(const Node& key, std::size_t col);

 private:
  std::string& out_;
  EmitOptions options_;
};

// How a text scalar of style Any is written, as a whole value on one line
// (quoted or plain; a text with a line feed comes back double-quoted here).
std::string format_text_scalar(std::string_view text);

}  // namespace px::yaml
