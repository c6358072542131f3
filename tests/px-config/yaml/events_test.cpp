// The event reader run ahead on a thread of its own gives the handler what
// the plain one gives, in the same order, and the same result.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "px/config/yaml/events.h"

namespace px::yaml {
namespace {

// Every event as one line, with its texts and place.
class Transcript final : public EventHandler {
 public:
  // A throw_at of 0 means the handler does not throw; 3 means it throws on the third event.
  explicit Transcript(std::size_t throw_at = 0) : throw_at_(throw_at) {}

  void scalar(const ScalarEvent& e) override {
    // The style goes in as its number, so two readings that differ in nothing but the quoting of a
    // scalar give different lines.
    add(fmt::format("scalar {} {} !{} &{} {}:{}", e.text, static_cast<int>(e.style), e.tag,
                    e.anchor, e.mark.line, e.mark.column));
  }
  void sequence_start(const CollectionEvent& e) override { add("seq " + collection(e)); }
  void mapping_start(const CollectionEvent& e) override { add("map " + collection(e)); }
  void collection_end() override { add("end"); }

  std::vector<std::string> lines;

 private:
  static std::string collection(const CollectionEvent& e) {
    return fmt::format("!{} &{} {}:{}", e.tag, e.anchor, e.mark.line, e.mark.column);
  }
  // The line is stored before the throw, so right after it lines.size() equals throw_at_. The test
  // is for equality, so a reader that went on calling the handler would add further lines without
  // another throw, and a check of the size shows it.
  void add(std::string line) {
    lines.push_back(std::move(line));
    if (throw_at_ != 0 && lines.size() == throw_at_) throw std::runtime_error("handler gave up");
  }
  std::size_t throw_at_;
};

// Doubled braces are fmt's escape for single ones: item 7 reads {name: "节点 7", type: ss, port: 7,
// tag: !x t7}. Each item gives ten lines in a Transcript, a start, eight scalars and an end, and
// the root and list around them add five.
std::string large_list(int items) {
  std::string text = "proxies:\n";
  for (int i = 0; i < items; ++i) {
    text += fmt::format("  - {{name: \"节点 {0}\", type: ss, port: {0}, tag: !x t{0}}}\n", i);
  }
  return text;
}

TEST(YamlEvents, ReadingAheadGivesTheSameEventsAndResult) {
  const std::string large = large_list(5000);  // many batches of events
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'g'; ++level) {
    // The cast matters: level - 1 is an int and would be printed as a number. For 'b' the line is
    // "b: &b [*a, *a, ...]". List a is 11 nodes, b 111, c 1111 and d 11111, so ten aliases to d in
    // line e pass the limit of 50000 set below.
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        level, static_cast<char>(level - 1));
  }
  const std::string cases[] = {
      "a: 1\n",
      "",
      "just text\n",
      "base: &b {type: ss, port: 1}\nproxies: [*b, {<<: *b, name: n}]\nlast: *b\n",
      "k: |\n  block\n  text\n'q': \"d\\tq\"\n? [x]\n: y\n",
      large,
      // Failures, early and late, after events were handed on.
      "rules: [a\n",
      large + "broken: [\n",
      large + "a: *nowhere\n",
      large + "---\nsecond: 1\n",
      bomb,
      std::string("a: \"\xFF\"\n"),
  };
  ParseOptions options;
  options.max_alias_nodes = 50'000;
  for (const std::string& text : cases) {
    // Just the first 60 bytes, as some cases run to hundreds of kilobytes. The empty case is
    // allowed, since substr accepts a start equal to the size.
    SCOPED_TRACE(text.substr(0, 60));
    Transcript plain;
    Transcript ahead;
    // The plain reader's outcome is the reference, so the cases carry no flag saying which of them
    // fail. Both readers need the same options, or the alias limit would strike at different
    // places.
    const auto expected = read_document_events(text, plain, options);
    const auto got = read_document_events_ahead(text, ahead, options);
    // An ASSERT, since got.error() below may be asked for only when got holds no value.
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(got.error().to_string(), expected.error().to_string());
    }
    // Compared for failing texts too: the events handed on before the error must also agree.
    EXPECT_EQ(ahead.lines, plain.lines);
  }
}

TEST(YamlEvents, AHandlerThatThrowsEndsTheReadAhead) {
  const std::string large = large_list(5000);
  // large_list(5000) gives 50005 events, so all three counts are reached: the first event, one in
  // item 299 and one far into the list.
  for (const std::size_t at : {std::size_t{1}, std::size_t{3000}, std::size_t{40000}}) {
    SCOPED_TRACE(at);
    Transcript handler(at);
    EXPECT_THROW((void)read_document_events_ahead(large, handler), std::runtime_error);
    // The exception has to come out of the call on the caller's side, and no event may reach the
    // handler after it.
    EXPECT_EQ(handler.lines.size(), at);
  }
}

// The list cut into pieces read on several threads gives what one pass
// gives, marks included, or is refused and read again in one pass.
std::string filler_list(std::string_view key_line, std::string_view indent,
                        std::string_view odd_item, int items = 3000, int every = 97) {
  // The anchor b stands before the list, so that odd items can refer to it with *b from whichever
  // piece they land in.
  std::string text = "mixed-port: 7890\nbase: &b {type: ss, cipher: aes-128-gcm}\n";
  text += key_line;
  text += '\n';
  for (int i = 0; i < items; ++i) {
    // With every at 97 the odd item goes in before items 48, 145, 242 and so on, 31 times in 3000.
    // With every above twice the number of items it is not added here at all.
    if (i % every == every / 2) text += odd_item;
    // Numbered arguments let the indent be repeated on each line of the item. Number 7 is named
    // "节点 0007" and has server n7.example.net and port 7.
    text += fmt::format("{0}- name: \"节点 {1:04}\"\n{0}  server: n{1}.example.net\n{0}  port: {1}\n",
                        indent, i);
  }
  // Added once more whatever every is, so the list ends in the odd item and the next root key
  // follows it directly.
  text += odd_item;
  // Root keys after the list make the reader find where the list ends and carry on with right
  // marks behind it.
  text += "proxy-groups:\n  - name: All\n    type: select\n    proxies: [\"节点 0001\", DIRECT]\n"
          "rules:\n  - MATCH,All\n";
  return text;
}

// Puts a CR before each line feed without looking for one already there, so the text passed in
// should have plain line feeds.
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct SplitCase {
  std::string name;
  std::string text;
  bool splits;  // read in pieces; otherwise refused (or failed and read again)
};

// Three helpers place the odd text: list repeats it through the filler items, dense makes the
// whole list of it, and once puts it at the end of the list alone.
std::vector<SplitCase> split_cases() {
  const std::string two = "  ";
  auto list = [&](std::string_view odd) { return filler_list("proxies:", two, odd); };
  auto dense = [](std::string_view indent, std::string_view item) {
    std::string t = "a: 1\nproxies:\n";
    // The item text is a parameter, which fmt cannot check at compile time, hence fmt::runtime. In
    // it {0} is the indent and {1} the number.
    for (int i = 0; i < 20000; ++i) t += fmt::format(fmt::runtime(item), indent, i);
    return t + "b: 2\n";
  };
  // Half of 1 << 30 is far above 3000, so the loop in filler_list adds no odd item and the one
  // after the loop remains.
  auto once = [&](std::string_view odd) { return filler_list("proxies:", two, odd, 3000, 1 << 30); };
  // Lines that look like items of the list but are mere content once a quote or bracket is open
  // before them. They come to some 83 kB.
  std::string item_lines;
  for (int i = 0; i < 4000; ++i) item_lines += fmt::format("  - not an item {}\n", i);
  std::vector<SplitCase> cases = {
      {"plain items", list(""), true},
      {"empty values ending items", list("  - name: e\n    udp:\n  -\n  - a:\n    b:\n"), true},
      // Each item ends in one, so that every cut follows one; the value of
      // an explicit key left without one is placed at the token after it.
      {"every item ending in an empty value", dense("  ", "{0}- name: e{1}\n{0}  udp:\n{0}-\n"), true},
      {"every item ending in a key without a value", dense("  ", "{0}- ? k{1}\n"), true},
      {"every item ending in a key without a value, deeper",
       dense("    ", "{0}- a{1}:\n{0}  ? b\n"), true},
      {"every item ending in a key without a value, at the root's column",
       dense("", "{0}- ? k{1}\n"), true},
      {"block scalars and nested lists",
       list("  - name: b\n    opts: |\n      line1\n\n      line2\n    alpn:\n      - h2\n"
            "      -\n    folded: >-\n      x\n  - - nested\n    - seq\n"),
       true},
      {"comments and blank lines, at any column",
       list("# a comment at the root's column\n\n    # deeper\n  - x # after\n   \n"), true},
      {"anchors before the list, in it, aliases across pieces",
       list("  - {<<: *b, name: m}\n  - &p1 {name: p1}\n  - *p1\n  - *b\n"), true},
      {"multi-line scalars inside one item",
       list("  - name: \"two\n      lines\"\n    plain: first\n      second\n"
            "    flow: {a: 1,\n      b: [2,\n       3]}\n    single: 'x\n\n      y'\n"),
       true},
      {"tags, explicit keys, odd spacing",
       list("  - !x {name: t}\n  - !!str 5\n  - ? complex\n    : value\n  -   spaced: 1\n"), true},
      {"a comment after the key", filler_list("proxies:   # the list", two, ""), true},
      {"items at the root's column", filler_list("proxies:", "", "- name: e\n  udp:\n-\n"), true},
      {"deeper items", filler_list("proxies:", "      ", "      - name: e\n        udp:\n"), true},
      {"CRLF line breaks", crlf(list("  - name: e\n    udp:\n")), true},
      {"the list at the end, no last line feed",
       [] {
         // The last item is a key with neither a value nor a line feed, so the list is ended by
         // the end of the text.
         std::string t = "proxies:\n";
         for (int i = 0; i < 6000; ++i) t += fmt::format("  - name: n{0}\n    port: {0}\n", i);
         return t + "  - last:";
       }(),
       true},
      // Refused, or failed in pieces and read again: the one pass decides.
      // Longer than a piece: some cut falls inside.
      {"a quoted scalar across item lines", once("  - name: \"start\n" + item_lines + "  end\"\n"),
       false},
      {"a flow list across item lines", once("  - [a,\n" + item_lines + "  b]\n"), false},
      {"a quoted scalar across item lines, closed on one", once("  - \"a\n" + item_lines + "  - b\"\n"),
       false},
      {"a line between the root's and the items' column", list("  - a\n b: c\n"), false},
      {"a tab in the indentation", list("  - a:\n\t  b\n"), false},
      {"a lone CR", list("  - a\r  - b\n"), false},
      {"NEL as a line break", list("  - a\xC2\x85  - b\n"), false},
      {"a directive", "%TAG ! tag:example.com,2000:\n---\n" + list("  - !x y\n"), false},
      {"the key inside a flow root",
       [&] {
         // The key begins its line just as a block key would, but the brace opened before it makes
         // the root a flow mapping.
         std::string t = "{a: 1,\nproxies:\n";
         for (int i = 0; i < 6000; ++i) t += fmt::format("  - n{}\n", i);
         return t + "}\n";
       }(),
       false},
      {"the key inside a quoted scalar",
       "a: \"open\n" + list("") + "\"\n", false},
      {"an anchored list", filler_list("proxies: &all", two, ""), false},
      {"an unclosed flow list in an item", list("  - [unclosed\n"), false},
      {"an undefined alias in an item", list("  - *nowhere\n"), false},
      {"a second document after the list", list("") + "---\nsecond: 1\n", false},
      {"a broken item in the middle", list("  - a: b: c\n"), false},
      {"a tab after an item's dash", list("  -\tname: tab\n"), false},
      {"invalid UTF-8 in an item", list("  - \"\xFF\"\n"), false},
      {"a duplicate key line later",
       list("") + "proxies:\n  - again\n", true},
  };
  return cases;
}

TEST(YamlEvents, ReadingInPiecesGivesTheSinglePassEventsOrIsRefused) {
  ParseOptions options;
  options.max_alias_nodes = 50'000;
  for (const SplitCase& c : split_cases()) {
    SCOPED_TRACE(c.name);
    Transcript plain;
    Transcript pieces;
    const auto expected = read_document_events(c.text, plain, options);
    const SplitRead got = read_document_events_split(c.text, "proxies", pieces, options);
    // For a case that should not split it is enough that the result is something other than Read;
    // which of the other results it is stays open.
    if (c.splits) {
      ASSERT_TRUE(expected.has_value()) << expected.error().to_string();
      ASSERT_EQ(got, SplitRead::Read);
    } else {
      EXPECT_NE(got, SplitRead::Read);
    }
    if (got == SplitRead::Read) {
      EXPECT_TRUE(expected.has_value());
      // The sizes are checked first so that the loop can index both lists. Comparing event by
      // event stops at the first difference instead of printing two lists of many thousand lines.
      ASSERT_EQ(pieces.lines.size(), plain.lines.size());
      for (std::size_t i = 0; i < plain.lines.size(); ++i) {
        ASSERT_EQ(pieces.lines[i], plain.lines[i]) << "event " << i;
      }
    }
    // NotSplit promises an untouched handler, so a caller can give the same one to the single
    // pass.
    if (got == SplitRead::NotSplit) {
      EXPECT_TRUE(pieces.lines.empty());
    }
  }
}

// A handler that takes pieces built on the parsing threads: each builder
// keeps the transcript of its piece, which the handler appends in order;
// every third piece it declines, and gets that piece's events instead.
class BuiltTranscript final : public SplitHandler {
 public:
  // Passes its events on to a Transcript of its own, so built pieces and events received directly
  // have the same line format.
  class Piece final : public PieceBuilder {
   public:
    void scalar(const ScalarEvent& e) override { lines.scalar(e); }
    void sequence_start(const CollectionEvent& e) override { lines.sequence_start(e); }
    void mapping_start(const CollectionEvent& e) override { lines.mapping_start(e); }
    void collection_end() override { lines.collection_end(); }
    Transcript lines;
  };

  // A new builder for each call, so no two pieces share a list of lines.
  std::unique_ptr<PieceBuilder> piece_builder() const override {
    return std::make_unique<Piece>();
  }
  // The third, sixth and later third offers are declined before anything is copied; otherwise the
  // events that then arrive for that piece would be recorded twice.
  bool built_piece(PieceBuilder& built) override {
    if (++offered % 3 == 0) return false;
    ++taken;
    // The cast holds because piece_builder makes nothing but Piece objects.
    const auto& piece = static_cast<Piece&>(built).lines.lines;
    all.lines.insert(all.lines.end(), piece.begin(), piece.end());
    return true;
  }
  // Takes what does not come as a built piece, into the same transcript that built_piece appends
  // to, so its order shows the order of both.
  void scalar(const ScalarEvent& e) override { all.scalar(e); }
  void sequence_start(const CollectionEvent& e) override { all.sequence_start(e); }
  void mapping_start(const CollectionEvent& e) override { all.mapping_start(e); }
  void collection_end() override { all.collection_end(); }

  Transcript all;
  int offered = 0;
  int taken = 0;
};

TEST(YamlEvents, PiecesBuiltOnTheParsingThreadsComeInDocumentOrder) {
  // Anchors and aliases in some pieces: those come as events.
  const std::string with_aliases =
      filler_list("proxies:", "  ", "  - &p {name: p}\n  - *p\n  - *b\n", 3000, 2000);
  // In the second text every is 2000, so the anchored items come before item 1000 and at the end
  // of the list, and not elsewhere.
  for (const std::string& text : {filler_list("proxies:", "  ", ""), with_aliases}) {
    Transcript plain;
    BuiltTranscript pieces;
    ASSERT_TRUE(read_document_events(text, plain).has_value());
    ASSERT_EQ(read_document_events_split(text, "proxies", pieces), SplitRead::Read);
    // More than one piece taken shows that the list was really cut; more offered than taken shows
    // that at least one was declined and came as events.
    EXPECT_GT(pieces.taken, 1);
    EXPECT_GT(pieces.offered, pieces.taken);
    EXPECT_EQ(pieces.all.lines, plain.lines);
  }
}

TEST(YamlEvents, ReadingInPiecesStopsWhenTheHandlerThrows) {
  const std::string text = filler_list("proxies:", "  ", "");
  // Twelve events come before the first item and each item gives eight, so event 20 ends the first
  // item and event 20000 lies in item 2498 of 3000.
  for (const std::size_t at : {std::size_t{1}, std::size_t{20}, std::size_t{20000}}) {
    SCOPED_TRACE(at);
    Transcript handler(at);
    EXPECT_THROW((void)read_document_events_split(text, "proxies", handler), std::runtime_error);
    EXPECT_EQ(handler.lines.size(), at);
  }
}

}  // namespace
}  // namespace px::yaml
