// The pipe protocol on its own: request texts, the START checks' order and
// the Base64 fields' error texts, with the core runner replaced by a fake.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/service_log.h"
#include "base/text.h"
#include "core_runner.h"
#include "ipc/base64_field.h"
#include "ipc/protocol.h"

namespace {

using namespace pexora::helper;

// Stands in for the process runner: it launches nothing and keeps what it was asked to do, so a
// test can check the calls as well as the reply text.
class FakeCore : public CoreControl {
 public:
  std::string start(const std::string& config, const std::string& core, os::Caller&) override {
    starts.push_back({config, core});
    return "OK|Started";
  }
  void stop() override { ++stops; }
  std::optional<std::uint32_t> running_pid() override { return pid; }

  // Config and core texts in the order the protocol passed them; an empty list after a START shows
  // that the request was refused before it got here.
  std::vector<std::pair<std::string, std::string>> starts;
  int stops = 0;
  // Left empty, STATUS answers "OK|Stopped"; set to 4242, it answers "OK|Running|4242". Neither
  // start() nor stop() changes it, so a test sets it by hand.
  std::optional<std::uint32_t> pid;
};

// The protocol hands the caller on and never reads through it itself.
class NoCaller : public os::Caller {
 public:
  std::expected<std::string, os::ReadFailure> read_as_caller(const std::filesystem::path&,
                                                             std::size_t) override {
    // ADD_FAILURE marks the test failed without leaving the function, so a value must still be
    // returned below.
    ADD_FAILURE() << "the protocol read a file";
    return std::unexpected(os::ReadFailure{});
  }
};

// Takes raw pipe bytes through both steps, cleaning the text first and then dispatching it. The
// core belongs to the test, which can inspect it after the reply.
std::string reply(std::string_view bytes, FakeCore& core) {
  NoCaller caller;
  return reply_to(request_text(bytes), core, caller);
}

struct RequestCase {
  std::string bytes;
  std::string reply;
};

// The START rows pin the order of checks: too few fields first, then the config field, then the
// core field. In "START|Zm9vYg|!!" both fields are bad and only the config error is reported.
// "START||" passes, as two empty fields are present and decode to empty texts.
TEST(HelperProtocol, AnswersEachRequestByItsCommandWord) {
  const RequestCase cases[] = {
      {"VERSION", "OK|0.1.0"},
      {"VERSION  \r\n", "OK|0.1.0"},
      // Unicode white space, not only ASCII blanks, is trimmed.
      {"\xE3\x80\x80VERSION\xC2\xA0", "OK|0.1.0"},
      {"status", "ERR|Unknown command: status"},
      {"   ", "ERR|Unknown command: "},
      {"VERSION|extra", "OK|0.1.0"},
      {"STOP", "OK|Stopped"},
      {"STATUS", "OK|Stopped"},
      // Bytes that are not UTF-8 are replaced, and the request answered.
      {"VERS\xFFION", "ERR|Unknown command: VERS\xEF\xBF\xBDION"},
      {"\xF0\x9F\x98", "ERR|Unknown command: \xEF\xBF\xBD"},
      {"START", "ERR|Invalid START command"},
      {"START|Zm9v", "ERR|Invalid START command"},
      {"START|Zm9vYg|!!", "ERR|Invalid config path: Invalid base64: Invalid padding"},
      {"START|Zm9v|Zm9vYg", "ERR|Invalid core path: Invalid base64: Invalid padding"},
      {"START||", "OK|Started"},
  };
  for (const RequestCase& c : cases) {
    // A new fake for each row, so no row depends on what an earlier STOP or START left behind.
    FakeCore core;
    EXPECT_EQ(reply(c.bytes, core), c.reply) << c.bytes;
  }
}

TEST(HelperProtocol, StartHandsOnTheDecodedSecondAndThirdFields) {
  FakeCore core;
  EXPECT_EQ(reply("START|L2Evbi55YW1s|L2Jpbi9taWhvbW8=|ignored|", core), "OK|Started");
  // ASSERT, not EXPECT: the next lines index starts[0], which would be out of range on an empty
  // list.
  ASSERT_EQ(core.starts.size(), 1u);
  EXPECT_EQ(core.starts[0].first, "/a/n.yaml");
  EXPECT_EQ(core.starts[0].second, "/bin/mihomo");

  // A field that does not decode stops the request before the core runner.
  FakeCore refused;
  // "/w==" is valid Base64 for the single byte 0xFF, so this gets past the Base64 check and fails
  // on UTF-8, after the config field has already decoded.
  EXPECT_EQ(reply("START|L2Evbi55YW1s|/w==", refused),
            "ERR|Invalid core path: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_TRUE(refused.starts.empty());
}

TEST(HelperProtocol, StatusNamesTheHeldCoresProcess) {
  FakeCore core;
  core.pid = 4242;
  EXPECT_EQ(reply("STATUS", core), "OK|Running|4242");
  EXPECT_EQ(reply("STOP", core), "OK|Stopped");
  EXPECT_EQ(core.stops, 1);
}

struct FieldCase {
  std::string field;
  // An empty optional means an error is expected; an optional holding "" means the field decodes
  // to an empty text, as the first row does.
  std::optional<std::string> text;  // the decoded text, or
  std::string error;                // the error
};

// Unused bits of the last symbol must be zero. "Zg==" ends in g, 100000, whose top two bits finish
// the byte; h is 100001, so "Zh==" is refused with its ASCII code, 104. Among the UTF-8 rows,
// "4oI=" gives E2 82, a good start cut short, hence "incomplete", while "8IA=" gives F0 80, which
// no continuation could make valid.
TEST(HelperBase64Field, DecodesCanonicalBase64OfUtf8Only) {
  const FieldCase cases[] = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9vYmFy", "foobar", ""},
      {"Zg", std::nullopt, "Invalid base64: Invalid padding"},
      {"Zg=", std::nullopt, "Invalid base64: Invalid padding"},
      {"Zm9vYg", std::nullopt, "Invalid base64: Invalid padding"},
      {"Z", std::nullopt, "Invalid base64: Invalid input length: 1"},
      {"Zm9vZ", std::nullopt, "Invalid base64: Invalid input length: 5"},
      {"Zm9v!A==", std::nullopt, "Invalid base64: Invalid symbol 33, offset 4."},
      // A stray last byte of an impossible length is named before an
      // earlier bad symbol.
      {"!m9v\n", std::nullopt, "Invalid base64: Invalid symbol 10, offset 4."},
      {"=", std::nullopt, "Invalid base64: Invalid symbol 61, offset 0."},
      {"Zm9v====", std::nullopt, "Invalid base64: Invalid symbol 61, offset 4."},
      {"Zm9vZ===", std::nullopt, "Invalid base64: Invalid symbol 61, offset 5."},
      {"Zg=a", std::nullopt, "Invalid base64: Invalid symbol 61, offset 2."},
      {"Zm=v", std::nullopt, "Invalid base64: Invalid symbol 61, offset 2."},
      {"Zh==", std::nullopt, "Invalid base64: Invalid last symbol 104, offset 1."},
      {"Zm9=", std::nullopt, "Invalid base64: Invalid last symbol 57, offset 2."},
      {"Zm9vZh==", std::nullopt, "Invalid base64: Invalid last symbol 104, offset 5."},
      {"/w==", std::nullopt, "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"YeKCQQ==", std::nullopt, "Invalid UTF-8: invalid utf-8 sequence of 2 bytes from index 1"},
      {"8IA=", std::nullopt, "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"4oI=", std::nullopt, "Invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {"8J+Y", std::nullopt, "Invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
  };
  for (const FieldCase& c : cases) {
    auto decoded = decode_base64_field(c.field);
    if (c.text) {
      // The message after << is evaluated only when the assertion fails, so error() is not read
      // from a decoded value.
      ASSERT_TRUE(decoded) << c.field << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.text) << c.field;
    } else {
      ASSERT_FALSE(decoded) << c.field;
      EXPECT_EQ(decoded.error(), c.error) << c.field;
    }
  }
}

TEST(HelperBase64Field, EveryByteStringEncodesToATextThatDecodesBack) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    // The string grows by one byte a turn, so lengths 1 to 256 go through all three padding forms
    // and every byte value appears.
    bytes.push_back(static_cast<char>(i));
    auto back = base64_decode_standard(base64_encode_standard(bytes));
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(HelperText, LossyUtf8ReplacesEachIllFormedPartOnce) {
  // E2 82 is the start of a three-byte character and becomes one U+FFFD; ED A0 80 encodes a
  // surrogate, where A0 cannot follow ED, so its bytes become three. The literals are split
  // because a hex escape would otherwise swallow the A or b after it.
  EXPECT_EQ(lossy_utf8("a\xE2\x82"
                       "A\xED\xA0\x80"
                       "b"),
            "a\xEF\xBF\xBD"
            "A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

// A bare file name gives an empty text, whereas "/", which has no file name to strip, gives ".".
TEST(HelperCoreRunner, ConfigDirIsTheParentAsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/config.yaml", "/a/b"}, {"config.yaml", ""}, {"/", "."},
      {"/config.yaml", "/"},        {"a/b.yaml", "a"},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(config_dir_of(path), dir) << path;
}

// The core's output as the log gets it: lines without their ends, and a
// line that never ends cut at the limit once, so that the reader holds no
// more than that of it.
TEST(HelperCoreRunner, OutputLinesAreCutAtTheLimit) {
  const std::size_t limit = kMaxCoreLineBytes;
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // In "split", the \r arrives a chunk before its \n and must still be dropped. In "exactly the
  // limit", the newline after a full line must not add an empty one. In "never ends", everything
  // past the limit is discarded up to the next newline. The euro sign takes three bytes where one
  // is left, so it is dropped whole.
  const Case cases[] = {
      {"ends", {"a\r\nb\n", "c"}, {"a", "b", "c"}},
      {"split", {"ab", "c\n\n", "d\r", "\n"}, {"abc", "", "d"}},
      {"exactly the limit",
       {std::string(limit, 'x') + "\nnext\n"},
       {std::string(limit, 'x'), "next"}},
      {"never ends",
       {std::string(limit, 'x'), std::string(3 * limit, 'y'), "z\nnext\n", "last"},
       {std::string(limit, 'x'), "next", "last"}},
      {"cut inside a character",
       {std::string(limit - 1, 'x') + euro + "\n"},
       {std::string(limit - 1, 'x')}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    OutputLines splitter([&](std::string_view line) { lines.emplace_back(line); });
    for (const std::string& chunk : c.chunks) splitter.feed(chunk);
    // Hands over a last line that has no newline, such as "c" or "last"; when the text ended in a
    // newline it adds nothing.
    splitter.finish();
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(HelperServiceLog, LinesCarryTheirFormsTag) {
  // The Service form carries no tag of its own, unlike the other two; the line end is added by the
  // formatter.
  EXPECT_EQ(format_log_line(LogForm::Service, 17, "started"), "[17] started\n");
  EXPECT_EQ(format_log_line(LogForm::Ipc, 17, "Client connected"), "[17] [IPC] Client connected\n");
  EXPECT_EQ(format_log_line(LogForm::Core, 0, "x"), "[0] [CORE] x\n");
}

}  // namespace
