// The event reader run ahead on a thread of its own gives the handler what
// the plain one gives, in the same order, and the same result.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "px/config/yaml/events.h"

namespace px::yaml {
namespace {

// Every event as one line, with its texts and place.
class Transcript final : public EventHandler {
 public:
  // Zero means the handler never throws; any other value is the count of recorded events at which
  // it gives up.
  explicit Transcript(std::size_t throw_at = 0) : throw_at_(throw_at) {}

  void scalar(const ScalarEvent& e) override {
    // The style goes in as its number, so a plain and a quoted scalar with the same text still
    // give different lines.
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
  void add(std::string line) {
    lines.push_back(std::move(line));
    // The line is stored before the throw, so the transcript then holds exactly throw_at_ lines. A
    // later event would not throw again, only lengthen it.
    if (throw_at_ != 0 && lines.size() == throw_at_) throw std::runtime_error("handler gave up");
  }
  std::size_t throw_at_;
};

// Each item is a flow mapping of ten events: a start, four keys, four values and an end. With five
// more for the outer mapping and list, 5000 items give 50,005 events. Doubled braces are fmt's
// escape for literal ones.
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
    // Each level holds ten aliases of the one before, so a has 10 scalars, b stands for 100 and g
    // for 10,000,000. The cast is needed because level - 1 is an int and would print as a number.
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
  // The bomb passes this limit at e, which stands for 100,000 scalars.
  options.max_alias_nodes = 50'000;
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    Transcript plain;
    Transcript ahead;
    const auto expected = read_document_events(text, plain, options);
    const auto got = read_document_events_ahead(text, ahead, options);
    // A mismatch must stop the test here, since the next check reads the error of both results.
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(got.error().to_string(), expected.error().to_string());
    }
    EXPECT_EQ(ahead.lines, plain.lines);
  }
}

TEST(YamlEvents, AHandlerThatThrowsEndsTheReadAhead) {
  const std::string large = large_list(5000);
  // The first event, an early one and a late one; the largest must stay below the list's 50,005
  // events, or the handler would never throw.
  for (const std::size_t at : {std::size_t{1}, std::size_t{3000}, std::size_t{40000}}) {
    SCOPED_TRACE(at);
    Transcript handler(at);
    EXPECT_THROW((void)read_document_events_ahead(large, handler), std::runtime_error);
    // A greater size would mean events still reached the handler after its exception.
    EXPECT_EQ(handler.lines.size(), at);
  }
}

}  // namespace
}  // namespace px::yaml
