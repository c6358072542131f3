/*
 * Checks a log pipeline from the bytes of one encoded line up to the files and console text that a
 * started logger leaves behind. Encoding tests compare the scramblers with a plain XOR followed by
 * base64. File tests drive the writers in a temporary directory, with a clock set by hand to cross
 * midnight. Logger tests start the logger, send records, then read the day's file back through
 * unscrambling and JSON parsing. The installed logger and the environment belong to the whole
 * process, so the fixture resets both around a test, and loops over cases drop the logger before
 * starting it again.
 */
#include "utils/logger.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "px/utils/base64.h"
#include "support/temp_files.h"

namespace pexora::utils {
namespace {

// The console test spells this target out inside its expected lines, so a change here must be made
// there too.
constexpr std::string_view log_target = "pexora_lib::tests::logger";

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;

// The factor 37 is odd, so the key's bytes all differ and a wrong key index shows up in the
// output. Values wrap at 256: byte 0 is 11, byte 1 is 48, byte 7 is 270 - 256 = 14.
ScrambleKey test_key() {
  ScrambleKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return key;
}

// A clock that stands still until a test assigns now. The function from clock() keeps a pointer to
// this object, so later changes are seen through it, and the object must outlive whatever holds
// the function.
struct ManualClock {
  system_clock::time_point now = sys_days{2025y / 3 / 7} + 8h + 30min;
  Clock clock() {
    return [this] { return now; };
  }
};

// Sets or unsets a variable for the scope of a test.
class ScopedEnv {
 public:
  // The old value is copied because the text getenv points to may change once the variable is set
  // again.
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
  }
  ~ScopedEnv() { set(old_); }
  // nullopt removes the variable, which is not the same as setting it to an empty text. tzset runs
  // after each change so that a new TZ takes effect for local time conversions.
  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    ::tzset();
  }

 private:
  std::string name_;
  // Stays nullopt when the variable was not set, so the destructor unsets it again instead of
  // leaving it empty.
  std::optional<std::string> old_;
};

using pexora::test_support::read_text;

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text can be read back at once.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The file's lines; each must end with a line feed.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  const std::string text = read_text(path);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << path;
  std::vector<std::string> lines;
  // Text after the last line feed is left out of the result, though the check above reports it.
  // For example "a\n\nb\n" gives "a", "" and "b".
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A line that cannot be decoded fails the test but keeps its place in the result, so the indexes
// of later lines still match.
std::vector<std::string> decoded_lines(const std::filesystem::path& path, const ScrambleKey& key) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(path)) {
    auto plain = unscramble_line(line, key);
    EXPECT_TRUE(plain.has_value()) << line;
    out.push_back(plain.value_or("<undecodable>"));
  }
  return out;
}

// The messages of a log file's records; nullopt when the file is absent.
std::optional<std::vector<std::string>> messages_in(const std::filesystem::path& path,
                                                    const ScrambleKey& key) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::vector<std::string> messages;
  for (const auto& line : decoded_lines(path, key)) {
    // With exceptions switched off, a bad line parses to a discarded value. The raw line then
    // takes the message's place and appears in the failed comparison.
    const Json record = Json::parse(line, nullptr, false);
    messages.push_back(record.is_discarded() ? line
                                             : record["fields"]["message"].get<std::string>());
  }
  return messages;
}

// Goes through log_file_name, so the file tests do not depend on how names are spelled;
// LogFileName below pins the spelling.
std::string day_file(sys_days day) {
  const std::chrono::year_month_day date(day);
  return log_file_name(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

// Built with the logger's own formatter and encoder, so messages_in reads it like a real record.
// The key must be the one the file is later decoded with. The line feed is added here because
// scramble_line does not append one.
std::string old_record(std::string_view message, const ScrambleKey& key) {
  return scramble_line(
             px::log::format_record(px::log::Level::Info, "old", nullptr, 0, message, {}, 0), key) +
         "\n";
}

TEST(LogFileName, UsesTheDisplayNameAndPaddedDate) {
  EXPECT_EQ(log_file_name(2025, 3, 7), "Qelvolink.2025-03-07.log");
  EXPECT_EQ(log_file_name(1999, 12, 31), "Qelvolink.1999-12-31.log");
}

// The Logger tests encode old records and decode files with the default LogConfig's key, so it
// must be the same at each call.
TEST(ScrambleKeyTest, BuiltinKeyIsTheDefaultAndNotTrivial) {
  const ScrambleKey key = builtin_log_scramble_key();
  EXPECT_EQ(LogConfig{}.scramble_key, key);
  EXPECT_EQ(builtin_log_scramble_key(), key);
  EXPECT_NE(key, ScrambleKey{});
}

// Each encoder the machine runs, for every length up to several of its
// blocks and key periods, against the plain steps; appended after text that
// is already there.
TEST(ScrambleLine, IsTheXorThenStandardBase64ForEveryLengthAndEncoder) {
  const ScrambleKey key = test_key();
  const auto codes = runnable_scramble_codes();
  ASSERT_EQ(codes.front(), ScrambleCode::Portable);
  for (const ScrambleCode code : codes) {
    // Lengths up to 400 cover each remainder modulo 3, which decides the base64 padding, together
    // with each position in the 32-byte key; that pairing repeats after 96 bytes.
    for (std::size_t length = 0; length <= 400; ++length) {
      std::string line;
      // Wraps at 256 and so mixes bytes below and above 127: the first is 200, the third is 274 -
      // 256 = 18.
      for (std::size_t i = 0; i < length; ++i) line.push_back(static_cast<char>(i * 37 + 200));
      std::string mixed = line;
      for (std::size_t i = 0; i < mixed.size(); ++i) {
        mixed[i] = static_cast<char>(static_cast<std::uint8_t>(mixed[i]) ^ key[i % key.size()]);
      }
      std::string out = "kept";
      append_scrambled(out, line, key, code);
      ASSERT_EQ(out, "kept" + px::base64_encode(mixed))
          << "length " << length << ", encoder " << static_cast<int>(code);
    }
  }
  // scramble_line takes no encoder argument, so it is held against the last one in the list; the
  // loop above has shown that the listed ones agree.
  EXPECT_EQ(scramble_line("same", key), [&] {
    std::string out;
    append_scrambled(out, "same", key, codes.back());
    return out;
  }());
}

// Every value of each 6-bit group reaches its own character, in each
// position of the encoders' blocks.
TEST(ScrambleLine, EveryCharacterOfTheAlphabetInEveryPosition) {
  const ScrambleKey zero{};
  std::string line;
  for (int round = 0; round < 3; ++round) {
    // As 7 is odd, v * 7 takes each byte value once while v runs to 255, so a round holds all 256
    // values and the line has 768 bytes.
    for (int v = 0; v < 256; ++v) line.push_back(static_cast<char>(v * 7 + round));
  }
  for (const ScrambleCode code : runnable_scramble_codes()) {
    // Dropping 0 to 31 leading bytes moves the same data to other offsets in a block, and still
    // leaves at least 737 bytes to encode.
    for (std::size_t skip = 0; skip < 32; ++skip) {
      const std::string_view part = std::string_view(line).substr(skip);
      std::string out;
      append_scrambled(out, part, zero, code);
      ASSERT_EQ(out, px::base64_encode(part)) << skip << ", encoder " << static_cast<int>(code);
    }
  }
}

TEST(ScrambleLine, XorsWithTheKeyFromEachLineStartThenEncodes) {
  const ScrambleKey key = test_key();
  // A zero byte XORed with a key byte gives that key byte, so the decoded line shows the key
  // itself. 70 bytes run through it twice and six bytes into a third pass, which proves that it
  // repeats after 32.
  const std::string zeros(70, '\0');
  const auto raw = px::base64_decode(scramble_line(zeros, key));
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), zeros.size());
  for (std::size_t i = 0; i < raw->size(); ++i) {
    EXPECT_EQ(static_cast<std::uint8_t>((*raw)[i]), key[i % 32]) << i;
  }

  // Base64 turns each started group of three bytes into four characters: "abc" gives 4, while
  // "abcd" gives 8, the last two being padding.
  const std::pair<std::string, std::size_t> lengths[] = {{"", 0}, {"abc", 4}, {"abcd", 8}};
  for (const auto& [line, size] : lengths) EXPECT_EQ(scramble_line(line, key).size(), size);
  EXPECT_TRUE(scramble_line("abcd", key).ends_with("=="));

  const std::string record = R"({"fields":{"message":"grüße \"x\""}})";
  EXPECT_EQ(unscramble_line(scramble_line(record, key), key), record);
  EXPECT_FALSE(unscramble_line("not base64!", key).has_value());
}

// The coarse clock settles a line's day only well inside the day: near
// either end (or on another day) the system clock is read.
TEST(CoarseDayCheck, TrustsTheCoarseClockOnlyAwayFromTheDaysEnds) {
  using namespace std::chrono;
  // The offsets count from this midnight. The accepted span starts at exactly one second and stops
  // just short of 23:59:59: 999 ms is refused and 1 s accepted, and one millisecond before
  // 23:59:59 is still accepted.
  const sys_days day = sys_days(year(2025) / 3 / 7);
  const std::pair<system_clock::duration, bool> cases[] = {
      {-hours(1), false},
      {milliseconds(0), false},
      {milliseconds(999), false},
      {seconds(1), true},
      {hours(12), true},
      {days(1) - seconds(1) - milliseconds(1), true},
      {days(1) - seconds(1), false},
      {days(1) - milliseconds(1), false},
      {days(1), false},
      {days(2), false},
  };
  for (const auto& [offset, within] : cases) {
    EXPECT_EQ(surely_within_day(day + offset, day), within)
        << duration_cast<milliseconds>(offset).count() << " ms";
  }
}

class LogFiles : public ::testing::Test {
 protected:
  // Returns null after recording the failure, so callers assert on the pointer before using it.
  // The error text is read only when the expectation fails.
  std::unique_ptr<RollingFileWriter> open_writer() {
    auto writer = RollingFileWriter::open(dir_.path(), clock_.clock());
    EXPECT_TRUE(writer.has_value()) << writer.error();
    return writer ? std::move(*writer) : nullptr;
  }
  std::filesystem::path day_path(sys_days day) const { return dir_.path() / day_file(day); }

  test_support::TempDir dir_{"logger_test"};
  ManualClock clock_;
  // The day on which clock_ starts, so a writer opened without touching the clock writes to this
  // day's file.
  const sys_days day1_ = sys_days{2025y / 3 / 7};
  const sys_days day2_ = sys_days{2025y / 3 / 8};
};

TEST_F(LogFiles, WriterAppendsToThePrivateFileOfTheUtcDay) {
  write_file(day_path(day1_), "before\n");
  auto writer = open_writer();
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->current_path(), day_path(day1_));
  // A false result means success: the returned error is set only on failure. The same holds for
  // write_bytes below.
  EXPECT_FALSE(writer->write_all("after\n"));
  EXPECT_EQ(read_text(day_path(day1_)), "before\nafter\n");

  // The file is removed first so that the writer has to create it; otherwise the mode would be the
  // one write_file left.
  std::filesystem::remove(day_path(day1_));
  writer = open_writer();
  struct stat info {};
  ASSERT_EQ(::stat(day_path(day1_).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogFiles, OpenFailureNamesTheReason) {
  // Opening does not create a missing directory. The error is a fixed prefix followed by the
  // system's own text.
  auto writer = RollingFileWriter::open(dir_.path() / "missing", clock_.clock());
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error(), "failed to create initial log file: No such file or directory");
}

TEST_F(LogFiles, RollsOverAtUtcMidnightAndKeepsOldFiles) {
  // The last microsecond of the first day. This write must stay in the old file, and the one at
  // exactly midnight must go to the new file.
  clock_.now = day2_ - 1us;
  auto writer = open_writer();
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(writer->write_all("late\n"));
  clock_.now = day2_;
  EXPECT_FALSE(writer->write_all("early\n"));
  EXPECT_EQ(writer->current_path(), day_path(day2_));
  EXPECT_EQ(read_text(day_path(day1_)), "late\n");
  EXPECT_EQ(read_text(day_path(day2_)), "early\n");
}

TEST_F(LogFiles, FailedRolloverKeepsWritingToThePreviousFile) {
  auto writer = open_writer();
  ASSERT_NE(writer, nullptr);
  // A directory under the next day's file name cannot be opened for writing, so the switch at the
  // next write fails.
  std::filesystem::create_directories(day_path(day2_) / "blocker");
  clock_.now = day2_ + 1h;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(writer->write_all("still day one\n"));
  EXPECT_FALSE(writer->write_all("again\n"));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  // Two writes but one message: the second write on the same day does not report the failed switch
  // again.
  EXPECT_EQ(stderr_text, "Couldn't create writer for logs: Is a directory\n");
  EXPECT_EQ(writer->current_path(), day_path(day1_));
  EXPECT_EQ(read_text(day_path(day1_)), "still day one\nagain\n");
}

TEST_F(LogFiles, EachCompleteLineBecomesOneScrambledLine) {
  const ScrambleKey key = test_key();
  LogFileWriter writer(open_writer(), key);
  const auto path = day_path(day1_);

  EXPECT_FALSE(writer.write_bytes("first\nsecond\n"));
  EXPECT_THAT(decoded_lines(path, key), ElementsAre("first", "second"));

  // Bytes without a line feed are held back, so the file still has two lines after both pieces.
  // The next call starts with the line feed that completes "partial"; its "tail" stays pending and
  // is not in the file.
  EXPECT_FALSE(writer.write_bytes("par"));
  EXPECT_FALSE(writer.write_bytes("tial"));
  EXPECT_EQ(lines_of(path).size(), 2u);
  EXPECT_FALSE(writer.write_bytes("\n\nsame\nsame\ntail"));
  EXPECT_THAT(decoded_lines(path, key),
              ElementsAre("first", "second", "partial", "", "same", "same"));

  // The key restarts with every line, so equal lines look the same.
  const auto lines = lines_of(path);
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], lines[5]);
  EXPECT_EQ(lines[4], scramble_line("same", key));
}

TEST_F(LogFiles, UnscrambledModeWritesLinesAsTheyAre) {
  // The false turns scrambling off but not the buffering by line: the unfinished third record does
  // not reach the file.
  LogFileWriter writer(open_writer(), test_key(), false);
  writer.write("{\"a\":1}\n{\"b\":2}\n{\"c\"");
  EXPECT_EQ(read_text(day_path(day1_)), "{\"a\":1}\n{\"b\":2}\n");
}

TEST_F(LogFiles, WriteFailureLosesTheLineTakenAndKeepsThePending) {
  // On Linux /dev/full opens normally but fails each write for lack of space, so the error arises
  // in the write and not in the opening.
  std::filesystem::create_symlink("/dev/full", day_path(day1_));
  const ScrambleKey key = test_key();
  LogFileWriter writer(open_writer(), key);

  // Writing stops at the first failure. "lost" had already been taken from the buffer and is gone,
  // while "kept" and the unfinished "also" stay pending.
  EXPECT_EQ(writer.write_bytes("lost\nkept\nalso"), std::errc::no_space_on_device);

  // The new day leads the next write to an ordinary file. There the pending "kept" comes out
  // first, then "also" joined with " kept".
  clock_.now = day2_;
  EXPECT_FALSE(writer.write_bytes(" kept\n"));
  EXPECT_THAT(decoded_lines(day_path(day2_), key), ElementsAre("kept", "also kept"));
}

class Logger : public LogFiles {
 protected:
  // Clears what an earlier test or the caller's environment may have set. With TZ at UTC the local
  // day equals the UTC day, unless a test chooses another zone.
  void SetUp() override {
    px::log::replace({});
    filter_env_.set(std::nullopt);
    no_color_env_.set(std::nullopt);
    tz_env_.set("UTC");
  }
  // Runs before the fixture's members are destroyed, so the installed logger is replaced while the
  // clock it was given still exists.
  void TearDown() override { px::log::replace({}); }

  LogConfig config() const {
    LogConfig c;
    c.log_dir = dir_.path();
    return c;
  }
  // Decodes with the default key; a test that sets its own key has to call decoded_lines with that
  // key instead.
  std::optional<std::vector<std::string>> messages(sys_days day) const {
    return messages_in(day_path(day), LogConfig{}.scramble_key);
  }

  ScopedEnv filter_env_{std::string(kLogFilterEnv)};
  ScopedEnv no_color_env_{"NO_COLOR"};
  ScopedEnv tz_env_{"TZ"};
};

using LoggerDeathTest = Logger;

// The statement runs in a child process, so the logger it installs does not reach the other tests.
// GoogleTest runs suites whose names end in DeathTest first.
TEST_F(LoggerDeathTest, SecondInitialisationIsFatal) {
  EXPECT_DEATH(
      {
        (void)init_logger(config(), clock_.clock());
        (void)init_logger(config(), clock_.clock());
      },
      "already");
}

TEST_F(Logger, StartClearsTheLocalDayFileAndAppendsToTheUtcDayFile) {
  using Files = std::map<std::string, std::optional<std::vector<std::string>>>;
  const sys_days d5{2025y / 3 / 5}, d6{2025y / 3 / 6}, d7{2025y / 3 / 7}, d8{2025y / 3 / 8};
  const struct {
    std::string name;
    // POSIX zone strings count hours west of Greenwich, so "CST-8" is UTC+8 and "EST5" is UTC-5.
    std::string tz;
    // In the first case 17:00 UTC on the 6th is 01:00 on the 7th locally: the file of the 7th is
    // deleted, the record is appended to that of the 6th, and that of the 5th is untouched.
    system_clock::time_point now;
    std::vector<sys_days> existing;
    // nullopt stands for a file that must be gone. Only the names listed here are looked up, so a
    // case has to list each file it cares about.
    Files expected;
  } cases[] = {
      {"01:00 at UTC+8 is the previous UTC day",
       "CST-8",
       d6 + 17h,
       {d5, d6, d7},
       {{day_file(d5), {{"earlier"}}},
        {day_file(d6), {{"earlier", "Logger initialized"}}},
        {day_file(d7), std::nullopt}}},
      {"12:00 at UTC+8 is the same UTC day",
       "CST-8",
       d7 + 4h,
       {d6, d7},
       {{day_file(d6), {{"earlier"}}}, {day_file(d7), {{"Logger initialized"}}}}},
      {"22:00 at UTC-5 is the next UTC day",
       "EST5",
       d8 + 3h,
       {d7, d8},
       {{day_file(d7), std::nullopt}, {day_file(d8), {{"earlier", "Logger initialized"}}}}},
      {"UTC", "UTC", d7 + 23h + 59min, {d7}, {{day_file(d7), {{"Logger initialized"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second start with a logger in place is fatal, so the last case's logger is removed first.
    px::log::replace({});
    test_support::TempDir dir("logger_test");
    for (const sys_days day : c.existing) {
      write_file(dir.path() / day_file(day), old_record("earlier", LogConfig{}.scramble_key));
    }
    tz_env_.set(c.tz);
    clock_.now = c.now;
    LogConfig cfg = config();
    cfg.log_dir = dir.path();
    ASSERT_TRUE(init_logger(cfg, clock_.clock()).has_value());

    Files found;
    for (const auto& [name, expected] : c.expected) {
      found[name] = messages_in(dir.path() / name, cfg.scramble_key);
    }
    EXPECT_EQ(found, c.expected);
  }
}

TEST_F(Logger, FilterComesFromTheEnvironmentOrTheDefault) {
  using px::log::Level;
  const struct {
    // A malformed list is dropped as a whole: "info,bad dir" still lets "app debug" through,
    // because the default filter with the configured Debug level applies.
    std::optional<std::string> env;
    Level level;
    // By default the shell's target stays at info even when the level is Trace. With "app=debug"
    // the start-up record is missing, since its target does not begin with app; in the last case a
    // target named without a level lets it through.
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, Level::Info, {"Logger initialized", "app info", "shell info"}},
      {std::nullopt,
       Level::Trace,
       {"Logger initialized", "app info", "app debug", "app trace", "shell info"}},
      {"", Level::Trace, {}},
      {"info,bad dir", Level::Debug, {"Logger initialized", "app info", "app debug", "shell info"}},
      {"app=", Level::Info, {"Logger initialized", "app info", "shell info"}},
      {"app=debug", Level::Info, {"app info", "app debug"}},
      {"warn,webview_shell=TRACE,pexora_lib::utils::logger",
       Level::Info,
       {"Logger initialized", "shell info", "shell debug"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " / " + std::string(px::log::level_name(c.level)));
    px::log::replace({});
    std::filesystem::remove(day_path(day1_));
    filter_env_.set(c.env);
    LogConfig cfg = config();
    cfg.level = c.level;
    ASSERT_TRUE(init_logger(cfg, clock_.clock()).has_value());

    px::log::simple(Level::Info, "app::cache", "app info");
    px::log::simple(Level::Debug, "app::cache", "app debug");
    px::log::simple(Level::Trace, "app::cache", "app trace");
    px::log::simple(Level::Info, kShellLogTarget, "shell info");
    px::log::simple(Level::Debug, kShellLogTarget, "shell debug");
    // The placeholder keeps a missing file apart from one that exists but holds no records.
    EXPECT_EQ(messages(day1_).value_or(std::vector<std::string>{"<no file>"}), c.expected);
  }
}

TEST_F(Logger, RecordLineDecodesToTheExactRecord) {
  LogConfig cfg = config();
  cfg.scramble_key = test_key();
  ASSERT_TRUE(init_logger(cfg, clock_.clock()).has_value());

  // The logging call must stay on the very next line, since its number is worked out as this one
  // plus one.
  const std::uint32_t line = std::source_location::current().line() + 1;
  PX_WARN_F(log_target, ({{"attempt", 3}, {"fatal", false}, {"note", "grüße \"q\"\n"}}),
            "peer {} down", "10.0.0.1");

  const auto decoded = decoded_lines(day_path(day1_), cfg.scramble_key);
  ASSERT_EQ(decoded.size(), 2u);

  const Json first = Json::parse(decoded[0]);
  // Json keeps keys in insertion order, so comparing the dumped text also checks the order of the
  // fields.
  EXPECT_EQ(first["fields"].dump(), Json({{"message", "Logger initialized"},
                                          {"log_dir", dir_.path().string()},
                                          {"level", "INFO"}})
                                        .dump());
  EXPECT_EQ(first["target"], "pexora_lib::utils::logger");
  EXPECT_EQ(first["level"], "INFO");

  const Json record = Json::parse(decoded[1]);
  // The time is taken from the record and checked only for its shape, then put into the expected
  // object so that the whole line can be compared as exact text.
  const std::string timestamp = record["timestamp"].get<std::string>();
  EXPECT_THAT(timestamp, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                      "\\.[0-9]{6}Z"));
  const Json expected = {
      {"timestamp", timestamp},
      {"level", "WARN"},
      {"fields",
       {{"message", "peer 10.0.0.1 down"},
        {"attempt", 3},
        {"fatal", false},
        {"note", "grüße \"q\"\n"}}},
      {"target", log_target},
      {"filename", std::source_location::current().file_name()},
      {"line_number", line},
  };
  EXPECT_EQ(decoded[1], expected.dump());
}

TEST_F(Logger, RecordsFollowTheClockIntoTheNextDaysFile) {
  ASSERT_TRUE(init_logger(config(), clock_.clock()).has_value());
  // Changed after the start: the writer asks the clock again when a record arrives, so no restart
  // is needed to reach the new file.
  clock_.now = day2_ + 1s;
  PX_INFO(log_target, "after midnight");
  EXPECT_EQ(messages(day1_), std::vector<std::string>{"Logger initialized"});
  EXPECT_EQ(messages(day2_), std::vector<std::string>{"after midnight"});
}

TEST_F(Logger, DirectoryFailureIsAnIoError) {
  write_file(dir_.path() / "file", "x");
  LogConfig cfg = config();
  // A path below a regular file cannot be created as a directory, whatever the user's rights.
  cfg.log_dir = dir_.path() / "file" / "logs";
  const auto result = init_logger(cfg, clock_.clock());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), px::ErrorCode::E3003);
  EXPECT_EQ(result.error().text(), "Not a directory");
  // SetUp left no logger in place, and a failed start must keep it that way.
  EXPECT_EQ(px::log::simple_max_level(), px::log::Level::Off);
}

TEST_F(Logger, AppenderFailureIsAConfigErrorAndInstallsNothing) {
  // A non-empty directory in the file's place survives the start-up delete.
  std::filesystem::create_directories(day_path(day1_) / "blocker");
  // The failed delete does not end the start; the error comes from opening the file afterwards,
  // hence the two nested prefixes in its text.
  const auto result = init_logger(config(), clock_.clock());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), px::ErrorCode::E5001);
  EXPECT_EQ(result.error().text(),
            "Failed to create log appender: failed to create initial log file: Is a directory");
  EXPECT_EQ(result.error().line(), std::nullopt);
  EXPECT_EQ(px::log::simple_max_level(), px::log::Level::Off);
}

TEST_F(Logger, ConsoleOutputIsReadableAndColouredUnlessNoColor) {
  const struct {
    std::optional<std::string> no_color;
    // The escape codes are the usual terminal ones: 33 for yellow, 2 for dim, 0 to reset. The
    // space before WARN is part of the expected text.
    std::string warn_line;
  } cases[] = {
      {"1", " WARN pexora_lib::tests::logger: careful n=2\n"},
      {"", "\x1b[33m WARN\x1b[0m \x1b[2mpexora_lib::tests::logger:\x1b[0m careful n=2\n"},
  };
  for (const auto& c : cases) {
    px::log::replace({});
    std::filesystem::remove(day_path(day1_));
    no_color_env_.set(c.no_color);
    LogConfig cfg = config();
    cfg.console_output = true;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(init_logger(cfg, clock_.clock()).has_value());
    PX_WARN_F(log_target, ({{"n", 2}}), "careful");
    // Ends the capture before the checks, so it covers both the start-up record and the warning.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out,
                HasSubstr("Logger initialized log_dir=" + dir_.path().string() + " level=INFO\n"));
    EXPECT_THAT(out, HasSubstr(c.warn_line));
    if (c.no_color == "1") {
      EXPECT_THAT(out, Not(HasSubstr("\x1b[")));
    }
    // Console output comes in addition to the file, which must hold the same two messages.
    EXPECT_EQ(messages(day1_), (std::vector<std::string>{"Logger initialized", "careful"}));
  }
}

}  // namespace
}  // namespace pexora::utils
