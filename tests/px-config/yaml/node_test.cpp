/*
 * Checks the YAML node tree from text to tree and back. Texts are parsed and the tree's keys,
 * styles, tags, marks and errors compared with expected ones; trees are also built by hand, edited
 * and written with emit. The writing tests mostly close the circle by parsing the output again and
 * comparing it with the tree they began with. Node equality ignores style, tag, anchor and mark,
 * so tests that care about those compare them separately, same_with_tags doing so for tags.
 * Hand-picked awkward texts, random trees from a fixed seed and one large document put the same
 * round trip under strain.
 */
#include "px/config/yaml/node.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace px::yaml {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A failed parse is recorded and an empty node returned, so the test runs on; a find on that node
// then gives no child.
Node parse_ok(std::string_view text, const ParseOptions& options = {}) {
  auto doc = parse_document(text, options);
  EXPECT_TRUE(doc.has_value()) << text << "\n-> " << doc.error().to_string();
  return doc ? std::move(*doc) : Node();
}

// If the text parses after all, the empty Error returned makes the caller's check of the message
// fail as well.
Error parse_error(std::string_view text, const ParseOptions& options = {}) {
  auto doc = parse_document(text, options);
  EXPECT_FALSE(doc.has_value()) << text;
  return doc ? Error{} : doc.error();
}

// Walks the entries instead of looking keys up, so repeated keys show up as often as they occur
// and in their order.
std::vector<std::string> keys_of(const Node& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.entries()) keys.push_back(k.scalar_text());
  return keys;
}

Node texts(std::initializer_list<const char*> items) {
  Node s = Node::sequence();
  for (const char* t : items) s.push_back(Node::text(t));
  return s;
}

// --- Reading ---------------------------------------------------------------

TEST(YamlParse, KeepsKeyOrderAndRepeatedKeys) {
  const Node doc = parse_ok("zeta: 1\nalpha: 2\nzeta: 3\nmid: {b: 1, a: 2}\n");
  EXPECT_THAT(keys_of(doc), ElementsAre("zeta", "alpha", "zeta", "mid"));
  EXPECT_EQ(doc.find("zeta")->scalar_text(), "1");  // the first of the repeated keys
  EXPECT_THAT(keys_of(*doc.find("mid")), ElementsAre("b", "a"));
}

TEST(YamlParse, KeepsStyleTagAnchorAndMark) {
  const Node doc = parse_ok(
      "plain: abc\n"
      "single: 'it''s'\n"
      "double: \"a\\tb\\u00e9\"\n"
      "literal: |\n"
      "  one\n"
      "  two\n"
      "folded: >-\n"
      "  a\n"
      "  b\n"
      "tagged: !!str 123\n"
      "custom: !thing x\n"
      "base: &anchor\n"
      "  k: v\n");
  // What one key's value should carry; an empty tag means that none was written.
  struct Want {
    const char* key;
    ScalarStyle style;
    const char* text;
    const char* tag;
  };
  const Want wants[] = {
      {"plain", ScalarStyle::Plain, "abc", ""},
      {"single", ScalarStyle::SingleQuoted, "it's", ""},
      {"double", ScalarStyle::DoubleQuoted, "a\tb\xc3\xa9", ""},
      {"literal", ScalarStyle::Literal, "one\ntwo\n", ""},
      {"folded", ScalarStyle::Folded, "a b", ""},
      {"tagged", ScalarStyle::Plain, "123", "tag:yaml.org,2002:str"},
      {"custom", ScalarStyle::Plain, "x", "!thing"},
  };
  for (const auto& w : wants) {
    const Node* n = doc.find(w.key);
    // An ASSERT, since the lines below go through the pointer.
    ASSERT_NE(n, nullptr) << w.key;
    EXPECT_EQ(n->style(), w.style) << w.key;
    EXPECT_EQ(n->scalar_text(), w.text) << w.key;
    EXPECT_EQ(n->tag(), w.tag) << w.key;
  }
  EXPECT_EQ(doc.find("base")->anchor(), "anchor");
  EXPECT_EQ(doc.find("base")->find("k")->scalar_text(), "v");
  // Marks count from 1. The key starts its line at column 1; its value comes after the eight
  // characters of "single: " and so is at column 9.
  const Node& single_key = doc.entries()[1].first;
  EXPECT_EQ(single_key.mark().line, 2u);
  EXPECT_EQ(single_key.mark().column, 1u);
  EXPECT_EQ(doc.find("single")->mark().line, 2u);
  EXPECT_EQ(doc.find("single")->mark().column, 9u);
}

TEST(YamlParse, EmptyValueIsAnEmptyPlainNull) {
  const Node doc = parse_ok("a:\nb: ''\n");
  // A missing value and a quoted empty one have the same text, but just the first is null.
  EXPECT_TRUE(doc.find("a")->is_empty_plain());
  EXPECT_TRUE(doc.find("a")->is_null());
  EXPECT_FALSE(doc.find("b")->is_empty_plain());
  EXPECT_FALSE(doc.find("b")->is_null());
}

TEST(YamlParse, ExpandsAliasesIntoCopies) {
  Node doc = parse_ok("base: &b {x: 1, list: [1, 2]}\ncopy: *b\nitem: &s one\nagain: *s\n");
  EXPECT_EQ(*doc.find("copy"), *doc.find("base"));
  EXPECT_EQ(doc.find("again")->scalar_text(), "one");
  // Changing the copy must leave the anchored node as it was, which would fail if an alias were a
  // reference to it.
  doc.find("copy")->set("x", Node::integer(2));
  EXPECT_EQ(doc.find("base")->find("x")->scalar_text(), "1");
}

TEST(YamlParse, CapsAliasExpansion) {
  // Each alias adds the nodes of what it names: [1, 2] is three nodes.
  ParseOptions small;
  // One alias to [1, 2] uses up the limit of three exactly and passes. The second would bring the
  // total to six and is refused, with the mark on the alias itself.
  small.max_alias_nodes = 3;
  parse_ok("a: &a [1, 2]\nb: *a\n", small);
  const Error over = parse_error("a: &a [1, 2]\nb: *a\nc: *a\n", small);
  EXPECT_EQ(over.message, "document expands aliases beyond the limit of 3 nodes");
  ASSERT_TRUE(over.mark.has_value());
  EXPECT_EQ(over.mark->line, 3u);
  EXPECT_EQ(over.mark->column, 4u);

  // Each level names the one before it ten times: l0 is 11 nodes, l1 111, l2 1111 and l3 11111.
  // The aliases up to l3 add 12330 nodes, so the eighth alias in l4 takes the total to 101218,
  // past the default limit.
  std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += fmt::format("l{0}: &l{0} [", i);
    for (int j = 0; j < 10; ++j) laughs += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    laughs += "]\n";
  }
  EXPECT_THAT(parse_error(laughs).message, HasSubstr("beyond the limit of 100000 nodes"));
}

TEST(YamlParse, RefusesAliasToUnknownAnchor) {
  const Error e = parse_error("a: *nope\n");
  EXPECT_EQ(e.to_string(), "found undefined alias \"nope\" at line 1 column 4");
  // An anchor cannot name the collection it sits in.
  EXPECT_THAT(parse_error("a: &x [*x]\n").message, HasSubstr("undefined alias"));
}

TEST(YamlParse, LimitsNesting) {
  ParseOptions shallow;
  // Collections count and scalars do not: the root, a's mapping and b's mapping make the three
  // levels. In the alias case below, the anchored value fits where it is written, but inside the
  // list of d its two mappings would be levels three and four.
  shallow.max_depth = 3;
  parse_ok("a: {b: {c: 1}}\n", shallow);
  EXPECT_THAT(parse_error("a: {b: {c: {d: 1}}}\n", shallow).message,
              HasSubstr("deeper than the limit of 3 levels"));
  // An alias may not carry a document past the limit either.
  EXPECT_THAT(parse_error("a: &x {b: {c: 1}}\nd: [*x]\n", shallow).message,
              HasSubstr("deeper than the limit"));
  // The limit has to strike before the end of the text is reached, or the error would be about the
  // missing brackets.
  EXPECT_THAT(parse_error(std::string(100'000, '[')).message, HasSubstr("deeper than the limit"));
}

TEST(YamlParse, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t line;
    std::size_t column;
  };
  // An unclosed list or quote is reported where the text ends, not where it was opened. The case
  // with a NUL byte gives its length, as a plain literal would stop at that byte.
  const Case cases[] = {
      {"a:\n\tb: 1\n",
       "while scanning for the next token: found character that cannot start any token", 2, 1},
      {"a: [1, 2\n", "while parsing a flow sequence: did not find expected ',' or ']'", 2, 1},
      {"a: 1\n b: 2\n", "mapping values are not allowed in this context", 2, 3},
      {"key: x\n- y\n", "while parsing a block mapping: did not find expected key", 2, 1},
      {"a: \"open\n", "while scanning a quoted scalar: found unexpected end of stream", 2, 1},
      {"a: \xff\n", "invalid leading UTF-8 octet", 1, 4},
      {std::string("a: \0\n", 5), "control characters are not allowed", 1, 4},
  };
  for (const auto& c : cases) {
    const Error e = parse_error(c.text);
    EXPECT_EQ(e.message, c.message) << c.text;
    // The mark is optional and is read through below, so the test stops here if there is none.
    ASSERT_TRUE(e.mark.has_value()) << c.text;
    EXPECT_EQ(e.mark->line, c.line) << c.text;
    EXPECT_EQ(e.mark->column, c.column) << c.text;
  }
  EXPECT_EQ(parse_error("a: 1\n b: 2\n").to_string(),
            "mapping values are not allowed in this context at line 2 column 3");
  // Without a mark the text is the message alone, with no place added.
  EXPECT_EQ((Error{"no mark", std::nullopt}).to_string(), "no mark");
}

TEST(YamlParse, CountsDocuments) {
  // A text without content is no error to parse_documents, which returns an empty list, but
  // parse_document needs exactly one document and refuses it.
  for (const char* none : {"", "# only a comment\n", "\n\n"}) {
    const auto docs = parse_documents(none);
    ASSERT_TRUE(docs.has_value()) << none;
    EXPECT_TRUE(docs->empty()) << none;
    const Error e = parse_error(none);
    EXPECT_THAT(e.message, HasSubstr("no document"));
  }
  const auto two = parse_documents("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].find("b")->scalar_text(), "2");

  // The mark is that of the "---" which opens the second document, not of its first key.
  const Error second = parse_error("a: 1\n---\nb: 2\n");
  EXPECT_THAT(second.message, HasSubstr("more than one document"));
  ASSERT_TRUE(second.mark.has_value());
  EXPECT_EQ(second.mark->line, 2u);
  EXPECT_EQ(second.mark->column, 1u);

  // The markers alone do not make further documents. A bare "---" does count as one, whose root is
  // null.
  EXPECT_EQ(parse_ok("---\na: 1\n...\n").find("a")->scalar_text(), "1");
  EXPECT_TRUE(parse_ok("---\n").is_null());
}

// --- Scalar meaning ----------------------------------------------------------

TEST(YamlScalar, ResolvesByCoreSchema) {
  struct Case {
    const char* text;
    ScalarStyle style;
    const char* tag;
    Resolved want;
  };
  constexpr auto P = ScalarStyle::Plain;
  // Spelling decides for plain scalars: null and NULL are null but nULL is text, and 0x or 1e
  // without further digits are text. Quoted scalars, and those of style Any, are text unless a tag
  // says otherwise. A tag wins over both style and spelling, so a quoted 42 can be an Int and even
  // "x" a Null.
  const Case cases[] = {
      {"", P, "", Resolved::Null},
      {"~", P, "", Resolved::Null},
      {"null", P, "", Resolved::Null},
      {"NULL", P, "", Resolved::Null},
      {"nULL", P, "", Resolved::String},
      {"true", P, "", Resolved::Bool},
      {"FALSE", P, "", Resolved::Bool},
      {"yes", P, "", Resolved::String},
      {"42", P, "", Resolved::Int},
      {"-0", P, "", Resolved::Int},
      {"+17", P, "", Resolved::Int},
      {"0o17", P, "", Resolved::Int},
      {"0x1F", P, "", Resolved::Int},
      {"0x", P, "", Resolved::String},
      {"0b101", P, "", Resolved::String},
      {"1_000", P, "", Resolved::String},
      {"1.5", P, "", Resolved::Float},
      {".5", P, "", Resolved::Float},
      {"1.", P, "", Resolved::Float},
      {"-1e3", P, "", Resolved::Float},
      {"1e", P, "", Resolved::String},
      {".", P, "", Resolved::String},
      {"-.inf", P, "", Resolved::Float},
      {".NaN", P, "", Resolved::Float},
      {"-.nan", P, "", Resolved::String},
      {"1.2.3", P, "", Resolved::String},
      {"true", ScalarStyle::SingleQuoted, "", Resolved::String},
      {"42", ScalarStyle::DoubleQuoted, "", Resolved::String},
      {"42", ScalarStyle::Any, "", Resolved::String},
      {"42", P, "tag:yaml.org,2002:str", Resolved::String},
      {"42", P, "!", Resolved::String},
      {"42", ScalarStyle::DoubleQuoted, "tag:yaml.org,2002:int", Resolved::Int},
      {"x", ScalarStyle::SingleQuoted, "tag:yaml.org,2002:null", Resolved::Null},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Node::scalar(c.text, c.style, c.tag).resolve(), c.want)
        << c.text << " style " << static_cast<int>(c.style) << " tag " << c.tag;
  }
  // A node that is no scalar has no type of its own to give and resolves to String.
  EXPECT_EQ(Node::sequence().resolve(), Resolved::String);
}

TEST(YamlScalar, ConvertsNumbersAndBooleans) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> i;
    std::optional<std::uint64_t> u;
    std::optional<double> f;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The limits are tried from both sides: 9223372036854775808 is one too many for the signed type
  // but fits the unsigned one, and 18446744073709551616 fits neither and is left with its float
  // value. Negative numbers have no unsigned value, and a float form such as 1.5 is not cut down
  // to an integer.
  const Case cases[] = {
      {"42", 42, 42u, 42.0},
      {"-42", -42, std::nullopt, -42.0},
      {"+7", 7, 7u, 7.0},
      {"0x1F", 31, 31u, 31.0},
      {"0o17", 15, 15u, 15.0},
      {"9223372036854775807", kMax, 9223372036854775807u, 9223372036854775807.0},
      {"-9223372036854775808", kMin, std::nullopt, -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {"0xFFFFFFFFFFFFFFFF", std::nullopt, 18446744073709551615u, 18446744073709551615.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1.5", std::nullopt, std::nullopt, 1.5},
      {".5", std::nullopt, std::nullopt, 0.5},
      {"+1.", std::nullopt, std::nullopt, 1.0},
      {"-2.5e-3", std::nullopt, std::nullopt, -0.0025},
      {".inf", std::nullopt, std::nullopt, std::numeric_limits<double>::infinity()},
      {"-.Inf", std::nullopt, std::nullopt, -std::numeric_limits<double>::infinity()},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Node n = Node::scalar(c.text, ScalarStyle::Plain);
    EXPECT_EQ(n.as_int(), c.i) << c.text;
    EXPECT_EQ(n.as_uint(), c.u) << c.text;
    EXPECT_EQ(n.as_float(), c.f) << c.text;
  }
  // NaN is unequal to itself, so it cannot go into the table above.
  EXPECT_TRUE(std::isnan(*Node::scalar(".nan", ScalarStyle::Plain).as_float()));
  EXPECT_EQ(Node::scalar("True", ScalarStyle::Plain).as_bool(), true);
  EXPECT_EQ(Node::scalar("false", ScalarStyle::Plain).as_bool(), false);
  EXPECT_EQ(Node::scalar("yes", ScalarStyle::Plain).as_bool(), std::nullopt);
  // Node::text makes a string whatever the text looks like, so neither of these converts; the tag
  // in the last check turns a quoted 42 into a number.
  EXPECT_EQ(Node::text("true").as_bool(), std::nullopt);
  EXPECT_EQ(Node::text("42").as_int(), std::nullopt);
  EXPECT_EQ(Node::scalar("42", ScalarStyle::DoubleQuoted, "tag:yaml.org,2002:int").as_int(), 42);
}

TEST(YamlScalar, BuiltValuesReadAsTheirType) {
  EXPECT_TRUE(Node::null().is_null());
  EXPECT_EQ(Node::boolean(true).as_bool(), true);
  EXPECT_EQ(Node::integer(-5).as_int(), -5);
  // The largest unsigned 64-bit value, which would not survive a detour through a signed one.
  EXPECT_EQ(Node::unsigned_integer(18446744073709551615u).as_uint(), 18446744073709551615u);
  EXPECT_EQ(Node::text("null").resolve(), Resolved::String);
  EXPECT_TRUE(Node().is_empty_plain());
  EXPECT_TRUE(Node().is_null());
}

TEST(YamlScalar, FloatsKeepAFloatForm) {
  struct Case {
    double value;
    const char* text;
  };
  // A whole number keeps its ".0", as a bare 2 would read back as an Int.
  const Case cases[] = {
      {1.5, "1.5"},
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
      {std::numeric_limits<double>::quiet_NaN(), ".nan"},
  };
  for (const auto& c : cases) {
    const Node n = Node::floating(c.value);
    EXPECT_EQ(n.scalar_text(), c.text);
    const Node back = parse_ok(emit(n));
    EXPECT_EQ(back.resolve(), Resolved::Float) << c.text;
    // NaN cannot be compared with itself. For -0.0 the comparison also holds with 0.0, so its sign
    // is checked by the text above alone.
    if (!std::isnan(c.value)) {
      EXPECT_EQ(back.as_float(), c.value) << c.text;
    }
  }
}

// --- Mapping edits -----------------------------------------------------------

TEST(YamlNode, EditsMappings) {
  Node m = Node::mapping();
  m.set("a", Node::integer(1));
  m.set("b", Node::integer(2));
  m.set("a", Node::integer(3));  // replaces in place
  EXPECT_THAT(keys_of(m), ElementsAre("a", "b"));
  EXPECT_EQ(m.find("a")->scalar_text(), "3");

  // Unlike set, insert does not look for the key: the second "b" goes in before the first. A
  // position past the end, such as 99, appends.
  m.insert(0, "first", Node::text("x"));
  m.insert(99, "last", Node::text("y"));
  m.insert(2, "b", Node::text("again"));
  EXPECT_THAT(keys_of(m), ElementsAre("first", "a", "b", "b", "last"));

  // Both entries named "b" go at once, and the count returned tells how many there were.
  EXPECT_EQ(m.erase("b"), 2u);
  EXPECT_EQ(m.erase("missing"), 0u);
  EXPECT_THAT(keys_of(m), ElementsAre("first", "a", "last"));
  EXPECT_EQ(m.find("b"), nullptr);
  EXPECT_EQ(m.size(), 3u);

  m.find("a")->set("nested", Node::boolean(true));  // a scalar becomes a mapping
  EXPECT_EQ(m.find("a")->find("nested")->as_bool(), true);
  // Lookups on a scalar give no child and a size of 0, so callers need not check the kind first.
  EXPECT_EQ(Node::text("x").find("x"), nullptr);
  EXPECT_EQ(Node::text("x").size(), 0u);
}

TEST(YamlNode, EqualityIgnoresPresentation) {
  // Differs from Node::text("x") in quoting, tag, anchor and mark, none of which count for
  // equality.
  Node a = Node::scalar("x", ScalarStyle::DoubleQuoted, "tag:yaml.org,2002:str");
  a.set_anchor("n");
  a.set_mark({3, 4});
  EXPECT_EQ(a, Node::text("x"));
  EXPECT_NE(Node::text("x"), Node::text("y"));
  EXPECT_NE(Node::sequence(), Node::mapping());
  // Both are empty but of different kinds, so the kind has to be compared as well as the content.
  EXPECT_NE(Node::text(""), Node::sequence());
  Node m1 = Node::mapping();
  m1.set("a", Node::text("1"));
  m1.set("b", Node::text("2"));
  Node m2 = Node::mapping();
  m2.set("b", Node::text("2"));
  m2.set("a", Node::text("1"));
  EXPECT_NE(m1, m2);  // order matters
}

// --- Writing -----------------------------------------------------------------

TEST(YamlEmit, WritesBlockLayout) {
  Node root = Node::mapping();
  root.set("mixed-port", Node::integer(7890));
  root.set("allow-lan", Node::boolean(false));
  root.set("mode", Node::text("rule"));
  // The reference that set returns is finished with before the next entry goes into the same
  // parent, here and for the nodes below; nothing relies on it staying valid after that.
  Node& tun = root.set("tun", Node::mapping());
  tun.set("enable", Node::boolean(true));
  tun.set("stack", Node::text("gvisor"));
  tun.set("dns-hijack", texts({"any:53"}));
  root.set("system_proxy", Node::mapping()).set("bypass_list", texts({"localhost", "127.*"}));
  Node& proxies = root.set("proxies", Node::sequence());
  Node& hk = proxies.push_back(Node::mapping());
  hk.set("name", Node::text("香港 01"));
  hk.set("port", Node::integer(443));
  hk.set("opts", Node::mapping()).set("mode", Node::text("websocket"));
  Node& b = proxies.push_back(Node::mapping());
  b.set("name", Node::text("b"));
  b.set("ports", texts({"1", "2"}));
  Node& matrix = root.set("matrix", Node::sequence());
  matrix.push_back(texts({"p", "q"}));
  matrix.push_back(texts({"r"}));
  root.set("empty_list", Node::sequence());
  root.set("empty_map", Node::mapping());
  root.set("note", Node::text("line1\nline2\n"));
  // An empty node is written as nothing after the colon, Node::null() as the word null; both read
  // back as null.
  root.set("unset", Node());
  root.set("gone", Node::null());

  // Dashes stand at the column of the key that holds the list, while the keys of a nested mapping
  // move in by one step. The texts '1' and '2' are quoted so that they do not read back as
  // numbers, and empty collections use the flow form.
  const std::string want =
      "mixed-port: 7890\n"
      "allow-lan: false\n"
      "mode: rule\n"
      "tun:\n"
      "  enable: true\n"
      "  stack: gvisor\n"
      "  dns-hijack:\n"
      "  - any:53\n"
      "system_proxy:\n"
      "  bypass_list:\n"
      "  - localhost\n"
      "  - 127.*\n"
      "proxies:\n"
      "- name: 香港 01\n"
      "  port: 443\n"
      "  opts:\n"
      "    mode: websocket\n"
      "- name: b\n"
      "  ports:\n"
      "  - '1'\n"
      "  - '2'\n"
      "matrix:\n"
      "- - p\n"
      "  - q\n"
      "- - r\n"
      "empty_list: []\n"
      "empty_map: {}\n"
      "note: |\n"
      "  line1\n"
      "  line2\n"
      "unset:\n"
      "gone: null\n";
  EXPECT_EQ(emit(root), want);
  EXPECT_EQ(parse_ok(want), root);

  // A wider step moves nested mappings but not the dashes. Inside an item the keys start two
  // columns in, after the dash, so mode stands at 2 + 4 = 6.
  const std::string wide = emit(root, EmitOptions{4});
  EXPECT_THAT(
      wide,
      HasSubstr("tun:\n    enable: true\n    stack: gvisor\n    dns-hijack:\n    - any:53\n"));
  EXPECT_THAT(wide, HasSubstr("  opts:\n      mode: websocket\n"));
  EXPECT_EQ(parse_ok(wide), root);
}

TEST(YamlEmit, WritesRootsOfEveryKind) {
  Node nested = Node::sequence();
  nested.push_back(Node::mapping()).set("a", Node::integer(1));
  nested.push_back(Node::sequence());
  struct Case {
    Node node;
    const char* want;
  };
  // An empty node needs a visible form where nothing else marks its place: as the root or as a key
  // it is written "~".
  const Case cases[] = {
      {Node::mapping(), "{}\n"},
      {Node::sequence(), "[]\n"},
      {Node::text("abc"), "abc\n"},
      {Node::text("true"), "'true'\n"},
      {Node::text("a\nb"), "|-\n  a\n  b\n"},
      {Node::integer(3), "3\n"},
      {Node(), "~\n"},  // a null stays null, never the empty text
      {parse_ok("? \n: x\n"), "~: x\n"},
      {texts({"a", "b"}), "- a\n- b\n"},
      {nested, "- a: 1\n- []\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emit(c.node), c.want);
    EXPECT_EQ(parse_ok(c.want), c.node) << c.want;
  }
}

TEST(YamlEmit, QuotesOnlyWhereNeeded) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Quoting goes beyond what this reader needs: yes, 0b101, 1_000 and 10:30 are text in the core
  // schema, but YAML 1.1 readers take them for a boolean or numbers. Signs inside a text, as in
  // "a#b" or "any:53", need no quotes; "a #b" and "a: b" do, as they would start a comment or a
  // mapping. Ill-formed UTF-8 is replaced, so those texts do not read back as they were.
  const Case cases[] = {
      // Plain.
      {"zh-CN", "zh-CN"},
      {"en-US", "en-US"},
      {"any:53", "any:53"},
      {"127.*", "127.*"},
      {"<local>", "<local>"},
      {"172.16.*", "172.16.*"},
      {"Mihomo", "Mihomo"},
      {"top-right", "top-right"},
      {"香港 01", "香港 01"},
      {"🚀 fast", "🚀 fast"},
      {"http://a.b/c?d=1", "http://a.b/c?d=1"},
      {"a#b", "a#b"},
      {"it's", "it's"},
      {"say \"hi\"", "say \"hi\""},
      {"C:\\dir", "C:\\dir"},
      {"-x", "-x"},
      {"1.2.3", "1.2.3"},
      {"+", "+"},
      {"y", "y"},
      {"N", "N"},
      // Single quotes: typed, reserved or empty.
      {"", "''"},
      {"true", "'true'"},
      {"False", "'False'"},
      {"yes", "'yes'"},
      {"off", "'off'"},
      {"null", "'null'"},
      {"~", "'~'"},
      {"1", "'1'"},
      {"-7", "'-7'"},
      {"0123", "'0123'"},
      {"-007", "'-007'"},
      {"0x1F", "'0x1F'"},
      {"0b101", "'0b101'"},
      {"1_000", "'1_000'"},
      {"10:30", "'10:30'"},
      {"1.5", "'1.5'"},
      {"+1.0", "'+1.0'"},
      {"1e3", "'1e3'"},
      {".5", "'.5'"},
      {".inf", "'.inf'"},
      {"-.inf", "'-.inf'"},
      {".nan", "'.nan'"},
      {"<<", "'<<'"},
      {"*.example", "'*.example'"},
      {"&a", "'&a'"},
      {"!tag", "'!tag'"},
      {"- x", "'- x'"},
      {"-", "'-'"},
      {"? x", "'? x'"},
      {":", "':'"},
      {"[a]", "'[a]'"},
      {"{a}", "'{a}'"},
      {"#c", "'#c'"},
      {"|", "'|'"},
      {">", "'>'"},
      {"%x", "'%x'"},
      {"@x", "'@x'"},
      {"`x", "'`x'"},
      {"'q'", "'''q'''"},
      {"\"q\"", "'\"q\"'"},
      {"---", "'---'"},
      {"...", "'...'"},
      {"a: b", "'a: b'"},
      {"a #b", "'a #b'"},
      {"key:", "'key:'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"a\tb", "'a\tb'"},
      // Double quotes: what single quotes cannot carry.
      {"a\nb", "\"a\\nb\""},
      {"bell\a", "\"bell\\a\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x01", "\"\\x01\""},
      {"x\x7f", "\"x\\x7F\""},
      {"\r", "\"\\r\""},
      {"\xef\xbb\xbf"
       "bom",
       "\"\\uFEFFbom\""},
      {"ls\xe2\x80\xa8", "\"ls\\L\""},
      {"nel\xc2\x85", "\"nel\\N\""},
      {"\x1b[0m", "\"\\e[0m\""},
      {"q\"\\\n", "\"q\\\"\\\\\\n\""},
      {"bad\xff", "\"bad\\uFFFD\""},
      // One mark per ill-formed part, as lossy_utf8 replaces it.
      {"cut\xe2\x82!", "\"cut\\uFFFD!\""},
      {"two\xc0\x80", "\"two\\uFFFD\\uFFFD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_text_scalar(c.text), c.want) << c.text;
}

TEST(YamlEmit, WritesMultiLineTextsAsLiteralBlocks) {
  struct Case {
    std::string text;
    std::string want;  // the value after "k:"
  };
  // The sign after the bar tells how the text ends: "-" for no line feed, none for one, "+" for
  // more. A first line that starts with a space or tab also needs the digit 2, or its own space
  // would be taken for the block's indentation. Texts with blanks before a line feed, a CR, or
  // nothing but a line feed fall back to double quotes.
  const Case cases[] = {
      {"a\nb", " |-\n  a\n  b\n"},
      {"a\nb\n", " |\n  a\n  b\n"},
      {"a\n\n", " |+\n  a\n\n"},
      {"a\n\n\n", " |+\n  a\n\n\n"},
      {"a\n\nb", " |-\n  a\n\n  b\n"},
      {"\nlead", " |-\n\n  lead\n"},
      {"a\n  deeper\n", " |\n  a\n    deeper\n"},
      {"  first\nx", " |2-\n    first\n  x\n"},
      {"\tfirst\nx", " |2-\n  \tfirst\n  x\n"},
      {"-----BEGIN X-----\nabc==\n-----END X-----\n",
       " |\n  -----BEGIN X-----\n  abc==\n  -----END X-----\n"},
      {"# not a comment\n- not an item", " |-\n  # not a comment\n  - not an item\n"},
      // No block can carry these.
      {"trailing \nx", " \"trailing \\nx\"\n"},
      {"a\n  \nb", " \"a\\n  \\nb\"\n"},
      {"tab\t\nx", " \"tab\\t\\nx\"\n"},
      {"\n", " \"\\n\"\n"},
      {"a\r\nb", " \"a\\r\\nb\"\n"},
  };
  for (const auto& c : cases) {
    Node m = Node::mapping();
    m.set("k", Node::text(c.text));
    EXPECT_EQ(emit(m), "k:" + c.want) << c.text;
    EXPECT_EQ(parse_ok(emit(m)), m) << c.text;
  }

  // Inside sequences the block is indented past the dash and the key.
  Node s = Node::sequence();
  // Directly under a dash the block is two columns in; under a key within an item it is four, two
  // for the item and two for the block.
  s.push_back(Node::text("a\nb"));
  s.push_back(Node::mapping()).set("k", Node::text("c\nd\n"));
  EXPECT_EQ(emit(s), "- |-\n  a\n  b\n- k: |\n    c\n    d\n");
  EXPECT_EQ(parse_ok(emit(s)), s);

  // A key stays on one line.
  Node m = Node::mapping();
  m.set("two\nlines", Node::integer(1));
  EXPECT_EQ(emit(m), "\"two\\nlines\": 1\n");
  EXPECT_EQ(format_text_scalar("a\nb\n"), "\"a\\nb\\n\"");
}

TEST(YamlEmit, KeepsParsedStyles) {
  // The number 0123 stays plain here, although format_text_scalar would quote it: a parsed scalar
  // keeps its own style.
  const std::string text =
      "plain: true\n"
      "number: 0123\n"
      "single: 'x'\n"
      "double: \"y\"\n"
      "literal: |\n"
      "  a\n"
      "  b\n";
  EXPECT_EQ(emit(parse_ok(text)), text);

  // Presentation that cannot be kept still reads back the same.
  const char* changed[] = {
      "folded: >\n  a\n  b\n", "s: 'multi\n\n  line'\n", "lit: |-\n  trailing \n  x\n",
      "t: !!str 123\n",        "p: plain\n  folded\n",
  };
  for (const char* t : changed) {
    const Node doc = parse_ok(t);
    const Node back = parse_ok(emit(doc));
    EXPECT_EQ(back, doc) << t << "->\n" << emit(doc);
    // Equality does not see a change from plain to quoted, which could turn a number into text, so
    // the resolved type is compared too.
    EXPECT_EQ(back.entries()[0].second.resolve(), doc.entries()[0].second.resolve()) << t;
  }
  EXPECT_EQ(emit(parse_ok("t: !!str 123\n")), "t: !!str 123\n");
  // Folding has already joined the lines, so the text is "a b" with a line feed, and the literal
  // form is what can show that line feed.
  EXPECT_EQ(emit(parse_ok("folded: >\n  a\n  b\n")), "folded: |\n  a b\n");
}

// Equal as operator== has it, and with the same tags throughout.
bool same_with_tags(const Node& a, const Node& b) {
  // Equality comes first because it settles that both have the same number of children; the loops
  // below index into b by the size of a.
  if (!(a == b) || a.tag() != b.tag()) return false;
  for (std::size_t i = 0; i < a.items().size(); ++i) {
    if (!same_with_tags(a.items()[i], b.items()[i])) return false;
  }
  for (std::size_t i = 0; i < a.entries().size(); ++i) {
    if (!same_with_tags(a.entries()[i].first, b.entries()[i].first) ||
        !same_with_tags(a.entries()[i].second, b.entries()[i].second)) {
      return false;
    }
  }
  return true;
}

TEST(YamlEmit, WritesTagsWithTheirNodes) {
  // Written back as they were read.
  const char* kept[] = {
      "t: !!str 123\nf: !!float 1\nc: !thing x\nn: !!null\ne: ! ''\n",
      "m: !!map\n  a: 1\ns: !!seq\n- a\n- !!binary aGk=\nempty: !set {}\nnone: !list []\n",
      "- !point\n  x: 1\n  y: 2\n- !!seq\n  - a\n- - !inner\n    k: v\n",
      "--- !config\n!k key: v\n",
      "--- !!seq\n- a\n",
      "!!str 5\n",
      "!tag {}\n",
      "l: !note |\n  a\n  b\n",
      "v: !<tag:example.com,2000:app/x> x\nw: !<!a!b> y\n",
      "? !k\n  - a\n: v\n",
  };
  for (const char* text : kept) {
    // The exact text shows that the tags are written in the same form; the second check is there
    // because equality of nodes leaves tags out.
    const Node doc = parse_ok(text);
    EXPECT_EQ(emit(doc), text);
    EXPECT_TRUE(same_with_tags(parse_ok(emit(doc)), doc)) << text;
  }
  // Tags that no shorthand can carry read back the same from their written
  // form.
  const char* changed[] = {
      "%TAG ! tag:example.com,2000:\n---\nv: !foo x\n",
      "v: !<tag:example.com,2000:%C3%A9%20x> x\n",
      "v: !<tag:example.com,2000:a%25b> x\n",
      "v: !<tag:x.example,2000:[a]> x\n",
  };
  for (const char* text : changed) {
    const Node doc = parse_ok(text);
    const std::string out = emit(doc);
    EXPECT_TRUE(same_with_tags(parse_ok(out), doc)) << text << "->\n" << out;
  }
  EXPECT_EQ(emit(parse_ok("v: !<tag:example.com,2000:%C3%A9%20x> x\n")),
            "v: !<tag:example.com,2000:%C3%A9%20x> x\n");

  // Built nodes: a tag on any node, the text in any style.
  Node m = Node::mapping();
  // A number with a tag and no fixed style is written plain, since the tag already gives the type;
  // the quoted one keeps its quotes.
  m.set("n", Node::scalar("5", ScalarStyle::Any, "tag:yaml.org,2002:int"));
  m.set("q", Node::scalar("5", ScalarStyle::DoubleQuoted, "tag:yaml.org,2002:int"));
  Node tagged_list = texts({"a"});
  tagged_list.set_tag("!list");
  m.set("list", tagged_list);
  // The root's tag gets a line of its own after "---". On the line of the first key it would
  // belong to that key.
  m.set_tag("!root");
  EXPECT_EQ(emit(m), "--- !root\nn: !!int 5\nq: !!int \"5\"\nlist: !list\n- a\n");
}

TEST(YamlEmit, WritesCollectionAndLongKeysExplicitly) {
  Node m = Node::mapping();
  // Goes through entries(), as the key is a list and set is given texts for keys.
  m.entries().emplace_back(texts({"a", "b"}), Node::text("v"));
  // YAML limits a key without "?" to 1024 characters, so 1500 of them need the explicit form,
  // while "short" returns to the plain one.
  const std::string long_key(1500, 'k');
  m.set(long_key, texts({"x"}));
  m.set("short", Node::text("s"));
  EXPECT_EQ(emit(m), "? - a\n  - b\n: v\n? " + long_key + "\n: - x\nshort: s\n");
  EXPECT_EQ(parse_ok(emit(m)), m);
}

// Built once and shared by reference. The texts are valid UTF-8 throughout: ill-formed bytes would
// be replaced in writing and could not read back equal.
const std::vector<std::string>& awkward_texts() {
  static const std::vector<std::string> texts = {
      "",
      "true",
      "0123",
      "1",
      "1.5",
      "null",
      "~",
      "*.example",
      "- x",
      "a: b",
      "yes",
      "No",
      "-",
      "?",
      ":",
      "-x",
      "?x",
      ":x",
      "x:",
      "a:b",
      "#",
      "a #b",
      "a# b",
      "'",
      "''",
      "\"",
      "\\",
      "\\n",
      "it's \"quoted\"",
      " lead",
      "trail ",
      "  ",
      "\t",
      "a\tb",
      "香港 01",
      "😀",
      "é",
      "\xc2\xa0nbsp",
      "---",
      "--- x",
      "...",
      "%TAG",
      "@at",
      "`tick",
      "[",
      "]",
      "{",
      "}",
      ",",
      "&",
      "*",
      "!",
      "|",
      ">",
      "<<",
      "=",
      "0x",
      "0o8",
      "1e",
      "1e5",
      "+.inf",
      ".NaN",
      "1:20",
      "2001-12-14",
      "a\nb",
      "a\nb\n",
      "a\n\n",
      "\nx",
      "\n\n",
      "\n",
      "line \nx",
      "x\n \ny",
      " first\nsecond",
      "\tfirst\nsecond",
      "a\r\nb",
      "\r",
      std::string("\0", 1),
      "\x7f",
      "\xef\xbb\xbf",
      "\xe2\x80\xa9",
      "\xc2\x85",
      "tab\n\tindent",
      "- item\n- item",
      "key: v\nk2: v2\n",
      std::string(2000, 'x'),
  };
  return texts;
}

TEST(YamlRoundTrip, AwkwardTextsReadBackEqual) {
  for (const std::string& t : awkward_texts()) {
    Node m = Node::mapping();
    // Each text is tried as a value, a key, an item, both sides of a mapping within a list, and an
    // item of a nested list, since the rules for quoting and indenting differ by place. None of
    // the texts is "value" or "items", so setting it as a key replaces nothing.
    m.set("value", Node::text(t));
    m.set(t, Node::text("as key"));
    Node& s = m.set("items", Node::sequence());
    s.push_back(Node::text(t));
    s.push_back(Node::mapping()).set(t, Node::text(t));
    s.push_back(Node::sequence()).push_back(Node::text(t));
    const std::string out = emit(m);
    EXPECT_EQ(parse_ok(out), m) << "text: [" << t << "]\n" << out;
    EXPECT_EQ(parse_ok(emit(Node::text(t))), Node::text(t)) << "root text: [" << t << "]";
    // format_text_scalar stays on one line, so its result can be put straight after a key.
    EXPECT_EQ(parse_ok("k: " + format_text_scalar(t) + "\n").find("k")->scalar_text(), t)
        << "format_text_scalar: [" << t << "]";
  }
}

// Random trees from risky fragments; a fixed seed keeps failures repeatable.
class TreeMaker {
 public:
  explicit TreeMaker(std::uint32_t seed, bool tagged = false) : rng_(seed), tagged_(tagged) {}

  Node make(int depth) {
    Node n = make_untagged(depth);
    // Drawn without regard to the node, so a mapping may well carry an int tag; writing must keep
    // even that. The last one has characters that must be escaped in a written tag.
    static const char* const kTags[] = {
        "tag:yaml.org,2002:str",
        "tag:yaml.org,2002:int",
        "tag:yaml.org,2002:null",
        "tag:yaml.org,2002:map",
        "!",
        "!x",
        "!a!b",
        "tag:example.com,2000:\xc3\xa9 [x]%",
    };
    // About one node in three gets a tag. tagged_ is tested first, so a maker without tags spends
    // no random number here.
    if (tagged_ && next(3) == 0) n.set_tag(kTags[next(std::size(kTags))]);
    return n;
  }

 private:
  Node make_untagged(int depth) {
    // At depth 0 the picks stop at 5, which leaves scalars alone and ends the recursion. Above
    // that 6 to 9 make collections, four picks in ten, and 3 to 5 fall to the default and make
    // texts.
    const unsigned pick = next(depth > 0 ? 10 : 6);
    switch (pick) {
      case 0:
        // Widened to 64 bits before the subtraction, so the result runs from -2000000000 to
        // 2294967295 instead of wrapping round.
        return Node::integer(static_cast<std::int64_t>(rng_()) - 2'000'000'000);
      case 1:
        return Node::boolean(next(2) == 0);
      case 2:
        // The two nulls are written differently, one as a word and one as nothing or "~", so both
        // are made.
        return next(2) ? Node::null() : Node();
      case 6:
      case 7: {
        Node s = Node::sequence();
        // From none to three children; none gives the empty flow form.
        for (unsigned n = next(4); n > 0; --n) s.push_back(make(depth - 1));
        return s;
      }
      case 8:
      case 9: {
        Node m = Node::mapping();
        // Added straight to the entries, since set would replace an earlier entry with the same
        // key and repeated keys should come up too.
        for (unsigned n = next(4); n > 0; --n) m.entries().emplace_back(key(), make(depth - 1));
        return m;
      }
      default:
        return text();
    }
  }

  // Keys are texts here and may hold line feeds or be empty; with tags on, about one in four gets
  // one.
  Node key() {
    Node k = text();
    if (tagged_ && next(4) == 0) k.set_tag("!k");
    return k;
  }

  // Gives 0 to n - 1, so n must not be 0.
  unsigned next(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  Node text() {
    // Pieces that mean little alone but join into trouble: "-" and " " make a list item, "0x" and
    // "1" a number, ":" and " " a mapping, and " " before "\n" a text that no literal block can
    // carry.
    static const char* const kParts[] = {
        "a",
        "Z",
        "0",
        "1",
        ".",
        "-",
        " ",
        "  ",
        "\n",
        "\t",
        ":",
        "#",
        "'",
        "\"",
        "\\",
        "?",
        "!",
        "&",
        "*",
        "|",
        ">",
        "[",
        "}",
        ",",
        "%",
        "@",
        "~",
        "e",
        "x",
        "true",
        "null",
        "yes",
        "香",
        "é",
        "\x01",
        "\r",
        "\xef\xbb\xbf",
        "---",
        "0x",
    };
    std::string t;
    // Up to five pieces; with none the text is empty.
    for (unsigned n = next(6); n > 0; --n) t += kParts[next(std::size(kParts))];
    return Node::text(std::move(t));
  }

  // The standard fixes the numbers this generator gives for a seed, so they are the same on each
  // platform.
  std::mt19937 rng_;
  bool tagged_;
};

TEST(YamlRoundTrip, RandomTreesReadBackEqual) {
  for (const bool tagged : {false, true}) {
    SCOPED_TRACE(tagged ? "with tags" : "without tags");
    // Made anew for each round, so the round with tags does not depend on how many numbers the
    // other one used.
    TreeMaker maker(20240611, tagged);
    for (int i = 0; i < 2000; ++i) {
      const Node tree = maker.make(4);
      const std::string out = emit(tree);
      // Parsed directly and not through parse_ok, so that the first failure ends the test and
      // shows the text that caused it.
      const auto back = parse_document(out);
      ASSERT_TRUE(back.has_value()) << out << "\n-> " << back.error().to_string();
      ASSERT_TRUE(same_with_tags(*back, tree)) << out;
      // Reading keeps the styles chosen, so writing again is stable.
      ASSERT_EQ(emit(*back), out);
      ASSERT_EQ(out.back(), '\n');
      // No line may end in a blank: a missing value leaves "k:" without a space, and texts with a
      // blank before a line feed go into double quotes.
      ASSERT_EQ(out.find(" \n"), std::string::npos) << out;
    }
  }
}

TEST(YamlRoundTrip, LargeConfiguration) {
  Node root = Node::mapping();
  Node& proxies = root.set("proxies", Node::sequence());
  for (int i = 0; i < 6000; ++i) {
    Node& p = proxies.push_back(Node::mapping());
    p.set("name", Node::text(fmt::format("节点 {:04}", i)));
    p.set("type", Node::text("vmess"));
    p.set("server", Node::text(fmt::format("s{}.example.com", i)));
    p.set("port", Node::integer(10000 + i));
    p.set("uuid", Node::text("0123e4567-e89b-12d3-a456-426614174000"));
    p.set("tls", Node::boolean(i % 2 == 0));
    // set returns the mapping just added, so its path can be filled in on the same line.
    p.set("ws-opts", Node::mapping()).set("path", Node::text("/ws?ed=2048"));
  }
  const std::string out = emit(root);
  // Makes sure that the document is still over a million bytes, so that the test keeps covering a
  // large text if the items above change.
  EXPECT_GT(out.size(), 1'000'000u);
  EXPECT_EQ(parse_ok(out), root);
}

}  // namespace
}  // namespace px::yaml
