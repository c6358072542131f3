// The readers of values in documents other programs wrote, and their one tag
// policy: foreign tags looked through, core-schema tags honoured.
#include "px/config/yaml/read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace px::yaml {
namespace {

// The earlier readers disagreed on the tagged and typed rows: one read the
// text whatever the tag and kind, two honoured every tag (a foreign one made
// a text), one looked foreign tags through. The last policy stays, as the
// core's configuration and subscriptions ask ("tags are looked through").
TEST(YamlRead, OneTagPolicyForEveryKind) {
  struct Case {
    const char* value;
    std::optional<std::uint16_t> port;
    std::optional<std::int64_t> integer;
    std::optional<std::string> text;
    std::optional<bool> flag;
  };
  const Case cases[] = {
      {"7890", 7890, 7890, {}, {}},
      {"+7890", 7890, 7890, {}, {}},
      {"0x1ED2", 7890, 7890, {}, {}},
      {"0o17", 15, 15, {}, {}},
      {"'7890'", {}, {}, "7890", {}},
      {"\"7890\"", {}, {}, "7890", {}},
      {"!custom 7890", 7890, 7890, {}, {}},
      {"!custom '7890'", {}, {}, "7890", {}},
      {"!<tag:example.com,2024:port> 7890", 7890, 7890, {}, {}},
      {"!!str 7890", {}, {}, "7890", {}},
      {"! 7890", {}, {}, "7890", {}},
      {"!!int '7890'", 7890, 7890, {}, {}},
      {"70000", {}, 70000, {}, {}},
      {"-1", {}, -1, {}, {}},
      {"7890.0", {}, {}, {}, {}},
      {"true", {}, {}, {}, true},
      {"!custom false", {}, {}, {}, false},
      {"!!str true", {}, {}, "true", {}},
      {"text", {}, {}, "text", {}},
      {"!custom text", {}, {}, "text", {}},
      {"~", {}, {}, {}, {}},
      {"[7890]", {}, {}, {}, {}},
      {"{a: 1}", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto doc = parse_document(std::string("v: ") + c.value + "\n");
    ASSERT_TRUE(doc) << doc.error().to_string();
    const Node* v = doc->find("v");
    EXPECT_EQ(read_port(v), c.port);
    EXPECT_EQ(read_int(v), c.integer);
    EXPECT_EQ(read_uint(v), c.integer && *c.integer >= 0 ? std::optional<std::uint64_t>(*c.integer)
                                                         : std::nullopt);
    const std::string* text = read_text(v);
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.text);
    EXPECT_EQ(read_bool(v), c.flag);
  }
  EXPECT_EQ(read_port(nullptr), std::nullopt);
  EXPECT_EQ(read_text(nullptr), nullptr);
}

}  // namespace
}  // namespace px::yaml
