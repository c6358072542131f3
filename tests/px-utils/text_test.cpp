// UTF-8 decoding, Unicode case mapping and white space, and the ASCII
// letter-case helpers.
#include "px/utils/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace px {
namespace {

TEST(DecodeUtf8, StepsAgreeWithLossyUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Utf8Char> steps;
  };
  const Case cases[] = {
      {"ASCII", "a", {{U'a', 1, true}}},
      {"two, three and four bytes",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x87\xAD",
       {{0xE9, 2, true}, {0x20AC, 3, true}, {0x1F1ED, 4, true}}},
      {"a lone continuation byte", "\x80x", {{0xFFFD, 1, false}, {U'x', 1, true}}},
      {"an overlong form is two ill-formed bytes",
       "\xC0\x80",
       {{0xFFFD, 1, false}, {0xFFFD, 1, false}}},
      {"a sequence cut by another character", "\xE2\x82x", {{0xFFFD, 2, false}, {U'x', 1, true}}},
      {"a sequence cut by the end of the input",
       "a\xF0\x9F\x87",
       {{U'a', 1, true}, {0xFFFD, 3, false}}},
      {"a surrogate", "\xED\xA0\x80", {{0xFFFD, 1, false}, {0xFFFD, 1, false}, {0xFFFD, 1, false}}},
      {"past U+10FFFF",
       "\xF4\x90\x80\x80",
       {{0xFFFD, 1, false}, {0xFFFD, 1, false}, {0xFFFD, 1, false}, {0xFFFD, 1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Utf8Char> steps;
    std::string rebuilt;
    for (std::size_t i = 0; i < c.bytes.size();) {
      const Utf8Char step = decode_utf8(c.bytes, i);
      steps.push_back(step);
      append_utf8(rebuilt, step.code_point);
      i += step.length;
    }
    ASSERT_EQ(steps.size(), c.steps.size());
    for (std::size_t k = 0; k < steps.size(); ++k) {
      EXPECT_EQ(steps[k].code_point, c.steps[k].code_point) << k;
      EXPECT_EQ(steps[k].length, c.steps[k].length) << k;
      EXPECT_EQ(steps[k].well_formed, c.steps[k].well_formed) << k;
    }
    // One step per replacement: the decoder and lossy_utf8 cut alike.
    EXPECT_EQ(rebuilt, lossy_utf8(c.bytes));
    EXPECT_EQ(utf8_length(c.bytes), c.steps.size());
  }
}

TEST(LossyUtf8, ReplacesEachIllFormedPartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/home/ünï/€", "/home/ünï/€"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r},                      // cut short at the end
      {"\xe2\x82z", r + "z"},               // cut short before another character
      {"\xc0\xaf", r + r},                  // overlong lead is never valid
      {"\xf0\x80\x80", r + r + r},          // overlong four-byte form
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf0\x9f\x98\x80\xf0\x9f", "\xf0\x9f\x98\x80" + r},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(AppendUtf8, EncodesEveryLengthAndReplacesWhatIsNoScalar) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [cp, bytes] : cases) {
    std::string out;
    append_utf8(out, cp);
    EXPECT_EQ(out, bytes) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

// The inputs on which the earlier copies disagreed: the C library's
// towupper/towlower with a few long forms added by hand, and a partial table
// of the Latin, Greek and Cyrillic blocks that read overlong forms as
// characters. The full mapping stays, as the callers' rules ask.
TEST(UnicodeCase, FullMappingIndependentOfTheLocale) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"MiXeD 01", "mixed 01", "MIXED 01"},
      {"香港 🇭🇰", "香港 🇭🇰", "香港 🇭🇰"},
      {"ÖsTERREICH", "österreich", "ÖSTERREICH"},
      // Long forms.
      {"straße", "straße", "STRASSE"},
      {"ﬁ", "ﬁ", "FI"},
      {"İ", "i\u0307", "İ"},
      {"ŉ", "ŉ", "\u02BCN"},
      {"ǰ", "ǰ", "J\u030C"},
      {"ᾳ", "ᾳ", "ΑΙ"},
      {"ﬓ", "ﬓ", "ՄՆ"},
      // Simple mappings beyond the blocks a partial table covered.
      {"Ά", "ά", "Ά"},
      {"Ѡ", "ѡ", "Ѡ"},
      {"Ǆ ǅ", "ǆ ǆ", "Ǆ Ǆ"},
      {"ẞ", "ß", "ẞ"},
      {"ı ſ", "ı ſ", "I S"},
      {"Ÿ ÿ", "ÿ ÿ", "Ÿ Ÿ"},
      {"\u212A \u212B", "k å", "\u212A \u212B"},
      {"Ａｂ", "ａｂ", "ＡＢ"},
      // No context: a final sigma lowers like any other.
      {"ΟΔΟΣ", "οδοσ", "ΟΔΟΣ"},
      // Ill-formed bytes, an overlong "A" among them, stay as they are.
      {"\xC1\x81 \xFF A", "\xC1\x81 \xFF a", "\xC1\x81 \xFF A"},
      {"a\xE2\x82", "a\xE2\x82", "A\xE2\x82"},
      // Whole node names.
      {"straße ﬁ österreich 香港", "straße ﬁ österreich 香港", "STRASSE FI ÖSTERREICH 香港"},
      {"DİRECT Ö", "di\u0307rect ö", "DİRECT Ö"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
  }
}

TEST(UnicodeCase, LoweringALoweredTextChangesNothing) {
  // Every scalar value: the callers compare lowered texts with lowered ones.
  std::string all;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) append_utf8(all, cp);
  }
  const std::string once = unicode_lower(all);
  EXPECT_EQ(unicode_lower(once), once);
  EXPECT_EQ(simple_lower(U'Σ'), U'σ');
  EXPECT_EQ(simple_upper(U'ǆ'), U'Ǆ');
  EXPECT_EQ(simple_upper(U'ß'), U'ß');  // its upper form is two characters
}

TEST(TrimUnicode, RemovesWhiteSpaceCharactersOnlyAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xE3\x80\x80\xC2\xA0x y\xE2\x80\x89", "x y"},
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9Fz", "z"},
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},               // a zero-width space is no White_Space
      {"a\xC2", "a\xC2"},  // an ill-formed end is kept
      {"\x80\x80\x80 ", "\x80\x80\x80"},
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode(text), trimmed) << text;
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("HTTPS://Ä.Example"), "https://Ä.example");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("ÄB", "äb"));
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
}

}  // namespace
}  // namespace px
