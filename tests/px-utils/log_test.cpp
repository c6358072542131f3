#include <functional>
#include <limits>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "px/utils/log.h"

namespace {

constexpr std::string_view log_target = "pexora_lib::tests::log";

struct Throwing {};

// Logs a record of its own while it is being formatted into another one.
struct LogsWhileFormatted {};

}  // namespace

template <>
struct fmt::formatter<Throwing> : fmt::formatter<std::string_view> {
  auto format(const Throwing&, fmt::format_context&) const -> fmt::format_context::iterator {
    throw std::runtime_error("cannot format");
  }
};

template <>
struct fmt::formatter<LogsWhileFormatted> : fmt::formatter<std::string_view> {
  auto format(const LogsWhileFormatted&, fmt::format_context& ctx) const
      -> fmt::format_context::iterator {
    PX_INFO(log_target, "inner {}", 1);
    return fmt::format_to(ctx.out(), "outer's text");
  }
};

namespace px::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using Json = nlohmann::ordered_json;

constexpr std::int64_t k20250307 = 1741336205123456;  // 2025-03-07T08:30:05.123456Z

class CaptureSink : public Sink {
 public:
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(bytes);
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Each write parsed as one record.
  std::vector<Json> records() const {
    std::vector<Json> out;
    for (const auto& w : writes()) {
      EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
      out.push_back(Json::parse(w));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

class ThrowingSink : public Sink {
 public:
  void write(std::string_view) override { throw std::runtime_error("disk gone"); }
};

std::string format_message(std::string_view message) {
  return format_record(Level::Info, "t", nullptr, 0, message, {}, 0);
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(LogFormat, RecordIsOneCompactObjectInFixedOrder) {
  const Field fields[] = {{"peer", "10.0.0.1"},
                          {"count", 3},
                          {"big", std::numeric_limits<std::uint64_t>::max()},
                          {"neg", std::numeric_limits<std::int64_t>::min()},
                          {"ok", true},
                          {"no", false},
                          {"ratio", 0.25},
                          {"nan", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(
      format_record(Level::Warn, "pexora_lib::app", "src/app/run.cpp", 42, "started", fields,
                    k20250307),
      R"({"timestamp":"2025-03-07T08:30:05.123456Z","level":"WARN","fields":{"message":"started",)"
      R"("peer":"10.0.0.1","count":3,"big":18446744073709551615,"neg":-9223372036854775808,)"
      R"("ok":true,"no":false,"ratio":0.25,"nan":null},"target":"pexora_lib::app",)"
      R"("filename":"src/app/run.cpp","line_number":42})");
}

// An outside value of any size adds a bounded amount to the log, cut at a
// character boundary with the cut marked.
TEST(LogFormat, LongTextsAreCutAndMarked) {
  const std::string huge(7 << 20, 'a');
  const std::string han = std::string(16 * 1024 - 1, 'x') + "汉字";
  for (const std::string& text : {huge, han}) {
    const Field fields[] = {{"arg", text}};
    auto record = Json::parse(format_record(Level::Info, "t", nullptr, 0, text, fields, 0));
    for (const char* key : {"message", "arg"}) {
      const std::string got = record["fields"][key].get<std::string>();
      EXPECT_LT(got.size(), 17u * 1024) << key;
      EXPECT_NE(got.find("…[cut "), std::string::npos) << key;
    }
  }
  const std::string cut = Json::parse(format_message(han))["fields"]["message"].get<std::string>();
  EXPECT_EQ(cut, std::string(16 * 1024 - 1, 'x') + "…[cut 6 bytes]");
  EXPECT_EQ(Json::parse(format_message("short"))["fields"]["message"], "short");
}

TEST(LogFormat, FileAndLineAppearOnlyWhenKnown) {
  const struct {
    const char* file;
    std::uint32_t line;
    std::string tail;
  } cases[] = {
      {nullptr, 0, R"("target":"t"})"},
      {"", 0, R"("target":"t"})"},
      {"a.cpp", 0, R"("target":"t","filename":"a.cpp"})"},
      {nullptr, 7, R"("target":"t","line_number":7})"},
      {"", 7, R"("target":"t","line_number":7})"},
  };
  for (const auto& c : cases) {
    const std::string record = format_record(Level::Error, "t", c.file, c.line, "m", {}, 0);
    EXPECT_TRUE(record.ends_with(c.tail)) << record;
  }
}

TEST(LogFormat, TimestampIsUtcWithMicroseconds) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {k20250307, "2025-03-07T08:30:05.123456Z"},
      {951782400000000, "2000-02-29T00:00:00.000000Z"},
      {1709164800000001, "2024-02-29T00:00:00.000001Z"},
      {4102444799999999, "2099-12-31T23:59:59.999999Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& [us, text] : cases) {
    const Json record = Json::parse(format_record(Level::Info, "t", nullptr, 0, "m", {}, us));
    EXPECT_EQ(record["timestamp"], text) << us;
  }
}

TEST(LogFormat, LevelNames) {
  EXPECT_EQ(level_name(Level::Error), "ERROR");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
}

TEST(LogFormat, TextsAreEscapedAndInvalidUtf8Replaced) {
  const std::pair<std::string, std::string> cases[] = {
      {"line\nbreak\r", R"("line\nbreak\r")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\t\b\f\x01\x1f\x7f", "\"\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"cut \xe6\x97", "\"cut \xef\xbf\xbd\""},
      {"\xe6\x97"
       "x",
       "\"\xef\xbf\xbd"
       "x\""},
      {"overlong \xc0\xaf", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"too high \xf4\x90\x80\x80",
       "\"too high \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {std::string("nul\0!", 5), R"("nul\u0000!")"},
  };
  for (const auto& [message, json] : cases) {
    const std::string record = format_message(message);
    EXPECT_THAT(record, HasSubstr(R"("message":)" + json + "}")) << json;
    EXPECT_EQ(record.find('\n'), std::string::npos);
    EXPECT_TRUE(Json::accept(record)) << record;
  }
}

// Texts are read in blocks of bytes that go out as they are: a byte that
// needs escaping or checking is caught in every position of a block and of
// the shorter rest after the last block.
TEST(LogFormat, EscapesAreFoundInEveryPositionOfALongText) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", R"(\")"},        {"\\", R"(\\)"},   {"\n", R"(\n)"},
      {"\x1f", R"(\u001f)"},  {"\xff", "\xef\xbf\xbd"}, {"\xc3\xa9", "\xc3\xa9"},
      {"\x80", "\xef\xbf\xbd"}, {std::string(1, '\0'), R"(\u0000)"},
  };
  for (const std::size_t length : {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40}) {
    for (const auto& [special, escaped] : specials) {
      for (std::size_t at = 0; at + special.size() <= length; ++at) {
        std::string text(length, '\x7f');  // 0x7f and 0x20: the edges of the plain bytes
        for (std::size_t i = 1; i < length; i += 3) text[i] = ' ';
        std::string expected = text.substr(0, at) + escaped + text.substr(at + special.size());
        text.replace(at, special.size(), special);
        EXPECT_THAT(format_message(text), HasSubstr("\"message\":\"" + expected + "\"}"))
            << "length " << length << ", at " << at << ", " << escaped;
      }
    }
  }
}

TEST(LogFormat, FieldNamesAndTargetsAreEscapedToo) {
  const Field fields[] = {{"k\"ey\xff", "v\n"}};
  const std::string record = format_record(Level::Info, "t\x80", nullptr, 0, "m", fields, 0);
  const Json parsed = Json::parse(record);
  EXPECT_EQ(parsed["fields"]["k\"ey\xef\xbf\xbd"], "v\n");
  EXPECT_EQ(parsed["target"], "t\xef\xbf\xbd");
}

TEST(LogFormat, DurationsKeepThreeSignificantDigits) {
  using std::chrono::nanoseconds;
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1'000, "1.00µs"},
      {1'234, "1.23µs"},
      {1'235, "1.24µs"},
      {9'994, "9.99µs"},
      {9'995, "10.0µs"},
      {15'200, "15.2µs"},
      {99'950, "100µs"},
      {999'499, "999µs"},
      {999'500, "1.00ms"},
      {1'230'000, "1.23ms"},
      {2'000'000'000, "2.00s"},
      {75'500'000'000, "75.5s"},
      {1'234'000'000'000, "1234s"},
      {-5, "0ns"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(format_duration(nanoseconds(ns)), text) << ns;
}

class LogPipeline : public ::testing::Test {
 protected:
  void SetUp() override { replace({}); }
  void TearDown() override { replace({}); }

  std::shared_ptr<CaptureSink> install_capture(std::string_view filter_text) {
    auto sink = std::make_shared<CaptureSink>();
    auto filter = Filter::parse_strict(filter_text);
    EXPECT_TRUE(filter.has_value());
    EXPECT_TRUE(install({std::move(*filter), sink}));
    return sink;
  }
};

TEST_F(LogPipeline, NothingIsEnabledBeforeInstall) {
  EXPECT_FALSE(enabled(Level::Error, log_target));
  EXPECT_EQ(simple_max_level(), Level::Off);
  PX_ERROR(log_target, "dropped");  // must not crash
}

TEST_F(LogPipeline, InstallOnlyOnce) {
  auto first = install_capture("info");
  EXPECT_FALSE(install({Filter({{"", Level::Trace}}), std::make_shared<CaptureSink>()}));
  PX_DEBUG(log_target, "the first pipeline still filters");
  PX_INFO(log_target, "to the first sink");
  ASSERT_EQ(first->writes().size(), 1u);
  EXPECT_EQ(simple_max_level(), Level::Info);
}

TEST_F(LogPipeline, WriteDeliversOneLineWithCallSite) {
  auto sink = install_capture("info");
  const auto where = std::source_location::current();
  write(Level::Info, log_target, where, "hello \"x\"\nworld", std::vector<Field>{{"n", 5}});
  const auto writes = sink->writes();
  ASSERT_EQ(writes.size(), 1u);
  const Json record = Json::parse(writes[0]);
  EXPECT_EQ(writes[0].back(), '\n');
  EXPECT_THAT(keys_of(record),
              ElementsAre("timestamp", "level", "fields", "target", "filename", "line_number"));
  EXPECT_THAT(record["timestamp"].get<std::string>(),
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z)"));
  EXPECT_EQ(record["fields"], Json::parse(R"({"message":"hello \"x\"\nworld","n":5})"));
  EXPECT_EQ(record["target"], log_target);
  EXPECT_EQ(record["filename"], where.file_name());
  EXPECT_EQ(record["line_number"], where.line());
}

TEST_F(LogPipeline, MacrosFilterBeforeFormatting) {
  auto sink = install_capture("warn,pexora_lib::tests=debug,pexora_lib::tests::log=error");
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  PX_WARN(log_target, "{}", count());  // this target admits errors only
  PX_ERROR_F(log_target, ({{"evaluated", count()}}), "kept {}", "error");
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(sink->writes().size(), 1u);
  EXPECT_EQ(sink->records()[0]["fields"], Json::parse(R"({"message":"kept error","evaluated":1})"));
  EXPECT_TRUE(enabled(Level::Debug, "pexora_lib::tests::other"));
  EXPECT_FALSE(enabled(Level::Trace, "pexora_lib::tests::other"));
  EXPECT_FALSE(enabled(Level::Info, "curl"));
}

TEST_F(LogPipeline, FormattingAndSinkFailuresAreDropped) {
  auto sink = install_capture("trace");
  EXPECT_NO_THROW(PX_INFO(log_target, "{}", Throwing{}));
  EXPECT_THAT(sink->writes(), IsEmpty());

  replace({Filter({{"", Level::Trace}}), std::make_shared<ThrowingSink>()});
  EXPECT_NO_THROW(PX_INFO(log_target, "lost"));
  EXPECT_NO_THROW(simple(Level::Info, "x", "lost"));
}

TEST_F(LogPipeline, ReplaceSwapsOrRemovesThePipeline) {
  auto first = install_capture("info");
  auto second = std::make_shared<CaptureSink>();
  replace({Filter({{"", Level::Debug}}), second});
  PX_DEBUG(log_target, "to second");
  EXPECT_THAT(first->writes(), IsEmpty());
  EXPECT_EQ(second->writes().size(), 1u);
  EXPECT_EQ(simple_max_level(), Level::Debug);

  replace({});
  EXPECT_FALSE(enabled(Level::Error, log_target));
  EXPECT_EQ(simple_max_level(), Level::Off);
  EXPECT_TRUE(install({Filter({{"", Level::Info}}), first}));
}

TEST_F(LogPipeline, SimpleInterfaceHasNoCallSiteAndSameFilter) {
  auto sink = install_capture("warn,glib=debug");
  EXPECT_EQ(simple_max_level(), Level::Debug);
  simple(Level::Debug, "glib::gio", "from glib");
  simple(Level::Info, "curl", "filtered out");
  simple(Level::Error, "curl", "line\nbreak");
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].dump(), Json({{"timestamp", records[0]["timestamp"]},
                                     {"level", "DEBUG"},
                                     {"fields", {{"message", "from glib"}}},
                                     {"target", "glib::gio"}})
                                   .dump());
  EXPECT_EQ(records[1]["fields"]["message"], "line\nbreak");
}

TEST_F(LogPipeline, RecordsInsideSpansCarryThem) {
  auto sink = install_capture("info");
  {
    Span outer(log_target, "request", {{"id", 7}});
    {
      Span inner(log_target, "fetch", {{"url", "https://x"}, {"try", 1}});
      PX_INFO(log_target, "inside");
    }
    PX_INFO(log_target, "between");
  }
  PX_INFO(log_target, "after");

  const auto records = sink->records();
  ASSERT_EQ(records.size(), 5u);
  const Json outer = Json::parse(R"({"name":"request","id":7})");
  const Json inner = Json::parse(R"({"name":"fetch","url":"https://x","try":1})");

  EXPECT_EQ(records[0]["fields"]["message"], "inside");
  EXPECT_EQ(records[0]["span"], inner);
  EXPECT_EQ(records[0]["spans"], Json::array({outer, inner}));
  EXPECT_THAT(keys_of(records[0]), ElementsAre("timestamp", "level", "fields", "target", "filename",
                                               "line_number", "span", "spans"));
  // The inner span's key order survives.
  EXPECT_THAT(keys_of(records[0]["span"]), ElementsAre("name", "url", "try"));

  EXPECT_EQ(records[1]["fields"]["message"], "close");
  EXPECT_EQ(records[1]["span"], inner);
  EXPECT_EQ(records[1]["spans"], Json::array({outer, inner}));

  EXPECT_EQ(records[2]["fields"]["message"], "between");
  EXPECT_EQ(records[2]["spans"], Json::array({outer}));

  EXPECT_EQ(records[3]["fields"]["message"], "close");
  EXPECT_EQ(records[3]["span"], outer);
  EXPECT_EQ(records[3]["level"], "INFO");
  EXPECT_EQ(records[3]["target"], log_target);

  EXPECT_EQ(records[4]["fields"]["message"], "after");
  EXPECT_FALSE(records[4].contains("span"));
  EXPECT_FALSE(records[4].contains("spans"));
}

TEST_F(LogPipeline, CloseRecordShowsBusyAndIdleTime) {
  auto sink = install_capture("info");
  { Span span(log_target, "work"); }
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  const Json& fields = records[0]["fields"];
  EXPECT_THAT(keys_of(fields), ElementsAre("message", "time.busy", "time.idle"));
  EXPECT_THAT(fields["time.busy"].get<std::string>(),
              MatchesRegex(R"([0-9]+(\.[0-9]+)?(ns|µs|ms|s))"));
  EXPECT_EQ(fields["time.idle"], "0ns");
}

TEST_F(LogPipeline, FilteredSpanIsNeitherCarriedNorClosed) {
  auto sink = install_capture("info");
  {
    Span quiet(log_target, "quiet", {}, Level::Debug);
    PX_INFO(log_target, "inside");
  }
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].contains("span"));
}

TEST_F(LogPipeline, SpansBelongToTheirThread) {
  auto sink = install_capture("info");
  Span span(log_target, "main-only");
  std::thread([] { PX_INFO(log_target, "other thread"); }).join();
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].contains("span"));
}

// Each statement's record is the one format_record makes of the same
// message and fields: whether the message is split once per site, goes
// through fmt, or needs escaping afterwards.
TEST_F(LogPipeline, StatementsWriteWhatFormatRecordWrites) {
  auto sink = install_capture("info");
  const std::string long_text(20 * 1024, 'y');
  const std::string_view view = "view";
  const char* c_text = "c text";
  const struct {
    std::function<void()> log;
    std::string message;
    std::vector<Field> fields;
  } cases[] = {
      {[] { PX_INFO(log_target, "no fields at all"); }, "no fields at all", {}},
      {[&] { PX_INFO(log_target, "{} and {} and {}", std::string("text"), view, c_text); },
       "text and view and c text",
       {}},
      {[] { PX_INFO(log_target, "{}{}{}", -5, 7u, std::uint64_t{18446744073709551615ULL}); },
       "-5718446744073709551615",
       {}},
      {[] { PX_INFO(log_target, "{{braces}} {} }}{{", 1); }, "{braces} 1 }{", {}},
      {[] { PX_INFO(log_target, "{:>4}|{:.2f}|{}", 7, 0.5, 'c'); }, "   7|0.50|c", {}},
      {[] { PX_INFO(log_target, "{} {}", true, 'x'); }, "true x", {}},
      {[] { PX_INFO(log_target, "quote \"{}\"\n", "\\"); }, "quote \"\\\"\n", {}},
      {[] { PX_INFO(log_target, "切换 {}", "节点"); }, "切换 节点", {}},
      {[] { PX_INFO(log_target, "bad {} byte", "\xff"); }, "bad \xff byte", {}},
      {[&] { PX_INFO(log_target, "{}", long_text); }, long_text, {}},
      {[] {
         PX_WARN_F(log_target, ({{"node", "香港 01"}, {"delay", 100001}, {"k\"ey", "v\n"}}),
                   "done {}", 3);
       },
       "done 3",
       {{"node", "香港 01"}, {"delay", 100001}, {"k\"ey", "v\n"}}},
  };
  for (const auto& c : cases) c.log();
  const auto writes = sink->writes();
  ASSERT_EQ(writes.size(), std::size(cases));
  for (std::size_t i = 0; i < writes.size(); ++i) {
    ASSERT_TRUE(writes[i].ends_with('\n')) << i;
    const std::string line = writes[i].substr(0, writes[i].size() - 1);
    const Json record = Json::parse(line);
    const std::string expected = format_record(
        i + 1 == writes.size() ? Level::Warn : Level::Info, log_target,
        record["filename"].get<std::string>().c_str(), record["line_number"].get<std::uint32_t>(),
        cases[i].message, cases[i].fields, 0);
    // Everything after the time stamp, which format_record was given.
    const auto after_time = [](const std::string& text) {
      return text.substr(text.find(",\"level\":"));
    };
    EXPECT_EQ(after_time(line), after_time(expected)) << i;
  }
}

// A site split once must not stand for another format (a runtime one) or
// another target (one held in a variable) that the same statement logs.
struct RuntimeSite {
  std::string_view log_target;  // as a member, the way a class may hold its target
  void log(const std::string& format, int n) const { PX_INFO(log_target, fmt::runtime(format), n); }
};

TEST_F(LogPipeline, ASiteFollowsItsRuntimeFormatAndTarget) {
  auto sink = install_capture("info");
  const RuntimeSite first{"first::target"};
  const RuntimeSite second{"second::target"};
  first.log("first {}", 1);
  second.log("second {} {{}}", 2);
  first.log("{:03}", 3);
  first.log("first {}", 4);
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"first::target", "first 1"},
      {"second::target", "second 2 {}"},
      {"first::target", "003"},
      {"first::target", "first 4"},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["target"], expected[i].first) << i;
    EXPECT_EQ(records[i]["fields"]["message"], expected[i].second) << i;
  }
}

// A record made while another is being formatted gets a buffer of its own:
// both arrive whole, the inner one first.
TEST_F(LogPipeline, ARecordMadeWhileFormattingAnotherIsWholeToo) {
  auto sink = install_capture("info");
  PX_INFO_F(log_target, ({{"n", 2}}), "{} and {}", LogsWhileFormatted{}, "more");
  PX_INFO(log_target, "{}", static_cast<const char*>(nullptr));  // fmt refuses it: dropped
  PX_INFO(log_target, "after");
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["fields"]["message"], "inner 1");
  EXPECT_EQ(records[1]["fields"], Json::parse(R"({"message":"outer's text and more","n":2})"));
  EXPECT_EQ(records[2]["fields"]["message"], "after");
}

TEST_F(LogPipeline, ConcurrentWritersEachDeliverWholeRecords) {
  auto sink = install_capture("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) PX_INFO_F(log_target, ({{"thread", t}, {"i", i}}), "tick");
    });
  }
  for (auto& th : threads) th.join();
  const auto records = sink->records();
  EXPECT_EQ(records.size(), 800u);
  for (const auto& r : records) EXPECT_THAT(r.dump(), Not(HasSubstr("\n")));
}

}  // namespace
}  // namespace px::log
