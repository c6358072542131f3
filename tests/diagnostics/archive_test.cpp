// The diagnostic archive: its entries and their selection, the redaction of
// the settings and of every secret the program knows, the obfuscated form's
// restore and the recent logs of the commands around them. Archives go to a temporary
// folder of the test's own; the core's controller is a fake one.
#include "diagnostics/archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "commands/diagnostics/archive_commands.h"
#include "core/controller_secret.h"
#include "diagnostics/obfuscated_file.h"
#include "px/utils/base64.h"
#include "px/utils/paths.h"
#include "state/app_data.h"
#include "support/child_process.h"
#include "support/fake_controller.h"
#include "support/temp_files.h"
#include "support/test_paths.h"
#include "utils/logger.h"

namespace pexora::diagnostics {
namespace {

namespace fs = std::filesystem;
using commands::diagnostics::copy_recent_logs;
using commands::diagnostics::decrypt_diagnostic_file;
using test_support::TempDir;

// Returns the entries by name. The map sorts them, so callers can compare name lists without
// depending on the order in the archive. ZIP_CHECKCONS makes libzip compare the headers with each
// other while opening. The deflate expectation applies to each archive read through here, so an
// archive from small_zip(), which is stored, would fail it.
std::map<std::string, std::string> read_zip(const fs::path& path) {
  std::map<std::string, std::string> out;
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (za == nullptr) {
    ADD_FAILURE() << "not a ZIP: " << path << " (" << code << ")";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::string bytes(st.size, '\0');
    if (st.size > 0) zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    // st.name points into memory owned by the open archive. Indexing the map copies the name into
    // a key, which therefore outlives zip_close().
    out[st.name] = std::move(bytes);
  }
  zip_close(za);
  return out;
}

// The fixture deletes the whole log folder in SetUp(), so the first log written by a test has to
// create it again.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A ZIP with one stored entry, as bytes.
std::string small_zip(std::string_view content) {
  TempDir dir("small-zip");
  const fs::path path = dir.path() / "a.zip";
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_NE(za, nullptr);
  // The last argument leaves ownership of the buffer with the caller. libzip reads it only on
  // closing, so content has to stay alive until zip_close() below.
  zip_source_t* source = zip_source_buffer(za, content.data(), content.size(), 0);
  const zip_int64_t index = zip_file_add(za, "a.txt", source, 0);
  // Without compression the content stands in the archive byte for byte, which lets a test find it
  // there and change a single byte.
  zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  // Closing is what writes the file, so it has to come before the read.
  EXPECT_EQ(zip_close(za), 0);
  return test_support::read_text(path);
}

// A second opinion from a reader other than libzip. The -t option checks the data of the entries
// without extracting them, and an exit code of 0 means no problem was found. The tool has to be
// installed where the tests run.
bool unzip_accepts(const fs::path& path) {
  auto run = test_support::run_to_end({.argv = {"unzip", "-tq", path.string()},
                                       .out = test_support::ChildOptions::Output::Capture,
                                       .err = test_support::ChildOptions::Output::Capture});
  return run.exit_code == 0;
}

TEST(ZipProblemTest, OnlyAnArchiveThatReadsBackWholePasses) {
  const std::string content(300, 'A');
  const std::string zip = small_zip(content);
  std::string flipped = zip;
  // Offset 150 lies in the middle of the 300 stored bytes, so the headers stay intact and the
  // damage shows only when the data itself is read and checked.
  flipped[flipped.find(content) + 150] = 'B';  // the CRC no longer matches
  std::string xored = zip;
  // This spoils the signatures too: 'P' is 0x50 and 'x' is 0x78, so the file then begins with
  // 0x28.
  for (char& ch : xored) ch ^= 'x';
  // An archive without entries is just its end record: 4 signature bytes and 18 zero bytes, 22 in
  // all. The explicit length keeps the literal to its four signature bytes.
  const std::string empty_zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    bool is_zip;
  };
  const Case cases[] = {
      {"an archive", zip, true},
      {"an archive without entries", empty_zip, true},
      {"nothing", "", false},
      {"cut short", zip.substr(0, zip.size() - 1), false},
      {"a byte of data changed", flipped, false},
      {"the archive XORed with a byte", xored, false},
  };
  for (const Case& c : cases) {
    // zip_problem() returns a value when something is wrong, so an empty result means the bytes
    // passed.
    EXPECT_EQ(!zip_problem(c.bytes).has_value(), c.is_zip) << c.name;
  }
}

// Text that is not JSON comes back unchanged. JSON is written anew with sorted keys and an indent
// of two, whatever its outer type. In the object, the top-level token disappears and the url of a
// subscription is replaced, while the nested api_key, the subscription without a url and the bare
// number 3 come through as they were.
TEST(RedactSettingsTest, JsonLosesItsSecretsOtherTextStays) {
  EXPECT_EQ(redact_settings_json("general:\n  language: zh-CN\n"), "general:\n  language: zh-CN\n");
  EXPECT_EQ(
      redact_settings_json(
          R"({"token":"t","z":{"api_key":"k"},"subscriptions":[{"url":"u","n":1},{"n":2},3]})"),
      "{\n  \"subscriptions\": [\n    {\n      \"n\": 1,\n      \"url\": \"[REDACTED]\"\n    },\n"
      "    {\n      \"n\": 2\n    },\n    3\n  ],\n  \"z\": {\n    \"api_key\": \"k\"\n  }\n}");
  EXPECT_EQ(redact_settings_json("[1,{\"b\":1,\"a\":2}]"),
            "[\n  1,\n  {\n    \"a\": 2,\n    \"b\": 1\n  }\n]");
}

TEST(ConnectionsSnapshotTest, HeaderLinesAndTheMessagingSection) {
  core::api::ConnectionsResponse empty;
  // An unset memory value prints as None, while the 1024 set further down prints as Some(1024).
  // With no match, the last section is a single notice instead of a counted heading.
  EXPECT_EQ(connections_snapshot_text(empty),
            "=== Mihomo Connections Snapshot ===\nTotal: 0\nUpload: 0 bytes\nDownload: 0 bytes\n"
            "Memory: None\n\n\n[!] No Telegram connections found\n");

  core::api::ConnectionsResponse reply;
  reply.upload_total = 5;
  reply.download_total = 6;
  reply.memory = 1024;
  auto conn = [](std::string ip, std::string host) {
    core::api::Connection c;
    c.metadata.network = "tcp";
    c.metadata.type = "HTTP";
    c.metadata.source_ip = "127.0.0.1";
    c.metadata.source_port = "5000";
    c.metadata.destination_ip = std::move(ip);
    c.metadata.destination_port = "443";
    c.metadata.host = std::move(host);
    c.metadata.dns_mode = "normal";
    c.rule = "Match";
    c.chains = {"Proxy", "node"};
    c.upload = 1;
    c.download = 2;
    return c;
  };
  reply.connections = {conn("91.108.56.1", ""), conn("149.15.0.1", "TELEGRAM.org"),
                       conn("1.1.1.1", "web.telegram.org")};
  const std::string text = connections_snapshot_text(reply);
  EXPECT_TRUE(
      text.starts_with("=== Mihomo Connections Snapshot ===\nTotal: 3\nUpload: 5 bytes\n"
                       "Download: 6 bytes\nMemory: Some(1024)\n\n"));
  // Both blanks after "Match" belong to the expected text; the shorter line in the messaging
  // section has only one.
  EXPECT_NE(text.find("[tcp] HTTP 127.0.0.1:5000 -> 91.108.56.1:443 host= | rule: Match  | chains: "
                      "Proxy -> node | up/down: 1/2 | dns: normal\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n=== 2 Telegram connections ===\n  TG:  -> 91.108.56.1:443 | rule: Match | "
                      "proxy: Proxy -> node\n  TG: web.telegram.org -> 1.1.1.1:443"),
            std::string::npos);
}

// Points TMPDIR at a folder of the test's own before anything is built, so archives land under
// work() and a test can list that folder to see exactly what was left behind. Logs and settings
// live in the shared test paths instead, which is why SetUp() clears them: a leftover file would
// add an entry and upset the counts.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    temp_env_.emplace("TMPDIR", tmp_.path().string());
    logs_ = *px::logs_dir();
    config_ = *px::config_dir();
    fs::remove_all(logs_);
    fs::remove(config_ / "settings.yaml");
    // The default answer has no connections. A test that needs some sets its own reply for the
    // same route before building.
    controller_.reply("GET /connections", 200,
                      R"({"downloadTotal":1,"uploadTotal":2,"connections":[],"memory":3})");
  }
  fs::path work() const { return tmp_.path() / "qelvolink-diagnostic"; }

  // Declared before temp_env_, so it is destroyed after it: the folder still exists while TMPDIR
  // points to it.
  TempDir tmp_{"archive"};
  std::optional<test_support::ScopedEnv> temp_env_;
  test_support::AimedController controller_;
  fs::path logs_;
  fs::path config_;
};

TEST_F(ArchiveTest, EntriesFollowTheOptionsAndTheLogSelection) {
  // Only a.log qualifies. The others have an extension in capitals, a different last extension, or
  // a bare ".log", which the filesystem library treats as a name without an extension.
  for (const char* name : {"a.log", "b.LOG", "c.log.txt", "d.txt", ".log"})
    write_file(logs_ / name, "x\n");
  write_file(logs_ / "old.log", "old\n");
  // Eight days is one more than the default of seven, which the metadata reports as logDays
  // further down.
  fs::last_write_time(logs_ / "old.log",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  write_file(config_ / "settings.yaml", "general:\n  language: zh-CN\n");

  auto result = build_diagnostic_archive({});
  ASSERT_TRUE(result) << result.error().reason();
  EXPECT_FALSE(result->encrypted);
  EXPECT_EQ(fs::path(result->file_path).parent_path(), work());
  EXPECT_TRUE(fs::path(result->file_path).filename().string().starts_with("qelvolink-diagnostic-"));
  EXPECT_EQ(result->file_size, fs::file_size(result->file_path));
  EXPECT_TRUE(unzip_accepts(result->file_path));
  const auto entries = read_zip(result->file_path);
  std::vector<std::string> names;
  // Five entries are expected: one log, the settings, the connections, the diagnostic data and the
  // metadata. The map has already sorted the names.
  for (const auto& [name, bytes] : entries) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"config/settings.yaml", "connections.txt",
                                             "diagnostic.json", "logs/a.log", "metadata.json"}));
  EXPECT_EQ(result->file_count, 5u);
  EXPECT_EQ(entries.at("config/settings.yaml"), "general:\n  language: zh-CN\n");
  EXPECT_TRUE(
      entries.at("connections.txt").starts_with("=== Mihomo Connections Snapshot ===\nTotal: 0\n"));
  EXPECT_NE(entries.at("diagnostic.json").find("\"coreVersion\": null,\n  \"uptime\": null\n}"),
            std::string::npos);
  const auto meta = nlohmann::ordered_json::parse(entries.at("metadata.json"));
  // ordered_json keeps the keys in the order it read them, so equal text means the entry is
  // compact JSON without extra blanks or line breaks.
  EXPECT_EQ(meta.dump(), entries.at("metadata.json"));
  EXPECT_EQ(meta["encrypted"], false);
  EXPECT_EQ(meta["logDays"], 7);
  EXPECT_TRUE(meta["exportTime"].get<std::string>().ends_with("+00:00"));

  // With all three groups switched off one entry remains, so the archive is not empty even then.
  DiagnosticExportOptions none;
  none.include_logs = none.include_config = none.include_system_info = false;
  auto bare = build_diagnostic_archive(none);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->file_count, 1u);
  EXPECT_EQ(read_zip(bare->file_path).size(), 1u);

  // Four billion days are about 3.5e23 nanoseconds, while a signed 64-bit count ends near 9.2e18.
  // The cutoff can therefore not be found by plain subtraction in nanoseconds, and old.log, left
  // out above, has to appear now.
  DiagnosticExportOptions long_ago;
  long_ago.log_days = 4'000'000'000u;  // before any representable time: every file
  auto all = build_diagnostic_archive(long_ago);
  ASSERT_TRUE(all);
  EXPECT_EQ(read_zip(all->file_path).count("logs/old.log"), 1u);
}

// Plants five secrets in each source the archive draws on, builds it with a password, restores it
// and searches the entries. The secrets become known in different ways: token and auth as stored
// credentials, the controller secret from the program, the password from the options. The
// subscription token is not registered anywhere and appears only as a query value in a link.
TEST_F(ArchiveTest, NoSecretEntersTheArchive) {
  const std::string token = "tok-3f9a7c1e55d04b2a";
  const std::string auth = "Bearer auth-8d2b6e4f0a1c9735";
  const std::string sub_token = "subtok-0c4e8a2f6b1d3957";
  const std::string password = "pass-word-4242";
  ASSERT_TRUE(state::set_credentials(state::auth_credentials_new(token, auth)));
  const std::string controller = core::controller_secret();
  const std::string link = "https://panel.example/api/v1/client/subscribe?token=" + sub_token;
  const std::string planted = fmt::format("token={} auth={} link {} secret={} password={}", token,
                                          auth, link, controller, password);

  const auto key = utils::builtin_log_scramble_key();
  // Three kinds of line: a scrambled record with the secrets, a scrambled one without, and an
  // unscrambled one with them. A search through the raw bytes would miss the first, so it has to
  // be readable before anything can be removed from it.
  write_file(logs_ / "Qelvolink.2026-01-01.log",
             utils::scramble_line("{\"fields\":{\"message\":\"" + planted + "\"}}", key) + "\n" +
                 utils::scramble_line("plain record", key) + "\nnot scrambled " + planted + "\n");
  write_file(config_ / "settings.yaml", "note: " + planted + "\n");
  controller_.reply(
      "GET /connections", 200,
      nlohmann::json({{"downloadTotal", 0},
                      {"uploadTotal", 0},
                      {"connections",
                       {{{"id", "1"},
                         {"metadata", {{"host", planted}, {"destinationIP", "1.2.3.4"}}},
                         {"chains", {"x"}},
                         {"rule", "Match"},
                         {"rulePayload", link}}}}})
          .dump());

  DiagnosticExportOptions options;
  options.password = password;
  auto result = build_diagnostic_archive(options);
  ASSERT_TRUE(result) << result.error().reason();
  const fs::path restored = tmp_.path() / "restored.zip";
  // The archive was built with a password, so it has to be restored before its entries can be
  // listed.
  ASSERT_TRUE(decrypt_diagnostic_file(result->file_path, password, restored.string()));
  const auto entries = read_zip(restored);
  ASSERT_EQ(entries.size(), 5u);
  for (const auto& [name, bytes] : entries) {
    std::string readable = bytes;
    // Log lines are unscrambled before the search, as a secret inside a scrambled line would go
    // unnoticed. A line that does not unscramble is searched as it stands.
    if (name.starts_with("logs/")) {
      readable.clear();
      std::istringstream lines(bytes);
      for (std::string line; std::getline(lines, line);) {
        auto plain = utils::unscramble_line(line, key);
        readable += (plain ? *plain : line) + "\n";
      }
      // The harmless record has to survive. Without this check, the searches below would also
      // succeed on dropped or unreadable logs.
      EXPECT_NE(readable.find("plain record"), std::string::npos);
    }
    for (const std::string& secret : {token, auth, sub_token, controller, password}) {
      EXPECT_EQ(readable.find(secret), std::string::npos) << name << " holds " << secret;
    }
    // The stored value begins with a scheme word. Searching for the part behind it catches a
    // redaction that removed the word alone, which the search for the full value would miss.
    EXPECT_EQ(bytes.find("auth-8d2b6e4f0a1c9735"), std::string::npos) << name;
  }
  // Credentials are program state that the fixture does not reset, so they are cleared here for
  // the tests that follow.
  ASSERT_TRUE(state::clear_credentials());
}

// ZIP numbers are little-endian: the bytes 21 00 give 0x0021. The casts to unsigned char come
// first because char may be signed, and a byte such as 0xFF would then turn into -1 and fill the
// upper bits.
std::uint16_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
// The upper half is widened before the shift. A 16-bit value would be promoted to int, where
// shifting 0xFFFF by 16 does not fit.
std::uint32_t u32_at(std::string_view b, std::size_t at) {
  return u16_at(b, at) | static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16;
}
// The IDs of the extra fields in b[at, at + length).
std::vector<std::uint16_t> extra_ids(std::string_view b, std::size_t at, std::size_t length) {
  std::vector<std::uint16_t> ids;
  // A field is a 2-byte ID, a 2-byte size and then that many bytes, hence the step of 4 plus the
  // size. The condition asks for a complete header: with length 9 and one field of size 5, the
  // next position is at + 9 and the loop ends.
  for (std::size_t i = at; i + 4 <= at + length; i += 4 + u16_at(b, i + 2)) {
    ids.push_back(u16_at(b, i));
  }
  return ids;
}

// Reads the raw records instead of asking libzip, because versions, dates and extra fields are
// what matters here. The walk goes from the end record to the central directory, and from each
// central header to the local header it points to.
TEST_F(ArchiveTest, EveryEntryIsDatedAtTheDosEpochWithoutTheLargeFileExtension) {
  write_file(logs_ / "a.log", std::string(70'000, 'x') + "\n");
  write_file(config_ / "settings.yaml", "general:\n  language: zh-CN\n");
  auto result = build_diagnostic_archive({});
  ASSERT_TRUE(result) << result.error().reason();
  const std::string b = test_support::read_text(result->file_path);

  constexpr std::uint16_t kZip64Extra = 0x0001;
  // The low five bits hold the day, the next four the month, the rest the years since 1980: 0x0021
  // is 1 << 5 | 1, the first of January 1980.
  constexpr std::uint16_t kDate19800101 = 0x0021;
  EXPECT_EQ(b.find("PK\x06\x06"), std::string::npos) << "a ZIP64 end record";
  EXPECT_EQ(b.find("PK\x06\x07"), std::string::npos) << "a ZIP64 end locator";
  // Searched from the back, since the record stands at the end and compressed data could contain
  // the same four bytes earlier.
  const std::size_t end = b.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  const std::uint16_t count = u16_at(b, end + 10);
  EXPECT_EQ(count, 5u);
  // The end record holds the entry count at offset 10 and the start of the central directory at
  // offset 16.
  std::size_t at = u32_at(b, end + 16);
  for (std::uint16_t i = 0; i < count; ++i) {
    // Fatal, because after a wrong position the remaining offsets would be read from arbitrary
    // bytes.
    ASSERT_EQ(b.compare(at, 4, "PK\x01\x02"), 0) << "central header " << i;
    const std::string name = b.substr(at + 46, u16_at(b, at + 28));
    SCOPED_TRACE(name);
    EXPECT_LT(u16_at(b, at + 6), 45u) << "needs the ZIP64 version to extract";
    EXPECT_EQ(u16_at(b, at + 12), 0u) << "time";
    EXPECT_EQ(u16_at(b, at + 14), kDate19800101) << "date";
    // In a ZIP64 archive these two size fields may hold all ones, with the real sizes moved to the
    // extra field.
    EXPECT_NE(u32_at(b, at + 20), 0xFFFFFFFFu);
    EXPECT_NE(u32_at(b, at + 24), 0xFFFFFFFFu);
    EXPECT_EQ(u16_at(b, at + 10), ZIP_CM_DEFLATE);
    const std::vector<std::uint16_t> central =
        extra_ids(b, at + 46 + u16_at(b, at + 28), u16_at(b, at + 30));
    EXPECT_EQ(std::count(central.begin(), central.end(), kZip64Extra), 0);

    // The local header repeats version, date and extra fields in its own copy, which can differ
    // from the central one, so it is checked as well. Its fixed part is 30 bytes, against 46 in
    // the central header.
    const std::size_t local = u32_at(b, at + 42);
    ASSERT_EQ(b.compare(local, 4, "PK\x03\x04"), 0);
    EXPECT_LT(u16_at(b, local + 4), 45u);
    EXPECT_EQ(u16_at(b, local + 10), 0u) << "local time";
    EXPECT_EQ(u16_at(b, local + 12), kDate19800101) << "local date";
    const std::vector<std::uint16_t> local_extra =
        extra_ids(b, local + 30 + u16_at(b, local + 26), u16_at(b, local + 28));
    EXPECT_EQ(std::count(local_extra.begin(), local_extra.end(), kZip64Extra), 0);
    // Name, extra fields and comment follow the fixed part. An entry named logs/a.log with neither
    // of the latter two takes 46 + 10 = 56 bytes.
    at += 46 + u16_at(b, at + 28) + u16_at(b, at + 30) + u16_at(b, at + 32);
  }
}

TEST(LogCutoffTest, AFileChangedExactlyTheGivenDaysBeforeTheExportIsTaken) {
  using namespace std::chrono;
  // The odd fraction of a second matters: a cutoff rounded to whole seconds would give different
  // answers in the cases below.
  const px::SysNanos moment = sys_days{year{2025} / 3 / 10} + hours(12) + nanoseconds(345'678'901);
  struct Case {
    std::uint32_t days;
    px::SysNanos changed;
    bool left_out;
  };
  const auto week = moment - days(7);
  // The cutoff itself is still taken and one nanosecond earlier is not. Subtracting the whole
  // fraction lands on 12:00:00 exactly, which a cutoff rounded down to the second would wrongly
  // keep. With 0 days the export's own moment is the cutoff, and a file changed after it is taken
  // too. The huge day count puts the cutoff before even the 1970 file.
  const Case cases[] = {
      {7, week, false},
      {7, week + nanoseconds(1), false},
      {7, week - nanoseconds(1), true},
      {7, week - seconds(1), true},
      {7, week - nanoseconds(345'678'901), true},  // the second of the cutoff, before it
      {7, moment, false},
      {0, moment, false},
      {0, moment - nanoseconds(1), true},
      {0, moment + seconds(1), false},
      {1, moment - days(1), false},
      {1, moment - days(1) - nanoseconds(1), true},
      {4'000'000'000u, sys_days{year{1970} / 1 / 1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(changed_before_log_cutoff(c.changed, moment, c.days), c.left_out)
        << c.days << " days, changed " << (moment - c.changed).count() << " ns before";
  }
}

TEST_F(ArchiveTest, PasswordLeavesOnlyTheObfuscatedFile) {
  DiagnosticExportOptions options;
  options.password = "pw";
  auto result = build_diagnostic_archive(options);
  ASSERT_TRUE(result) << result.error().reason();
  EXPECT_TRUE(result->encrypted);
  EXPECT_TRUE(result->file_path.ends_with(".zip.enc"));
  EXPECT_EQ(result->file_size, fs::file_size(result->file_path));
  // Listing the whole folder shows that no plain archive remains next to the protected one.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(work())) files.push_back(e.path());
  EXPECT_EQ(files, std::vector<fs::path>{result->file_path});

  // Restored beside it, under the plain name; unzip accepts it.
  auto restored = decrypt_diagnostic_file(result->file_path, "pw", std::nullopt);
  ASSERT_TRUE(restored) << restored.error().reason();
  // Dropping the extension removes only the last part, so a name ending in .zip.enc becomes one
  // ending in .zip.
  EXPECT_EQ(fs::path(*restored), fs::path(result->file_path).replace_extension(""));
  EXPECT_TRUE(unzip_accepts(*restored));
  EXPECT_EQ(read_zip(*restored).count("metadata.json"), 1u);
  EXPECT_NE(read_zip(*restored).at("metadata.json").find("\"encrypted\":true"), std::string::npos);

  // An empty password is an error, unlike no password at all, which gives a plain archive.
  options.password = "";
  auto empty = build_diagnostic_archive(options);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().reason(), "Password must not be empty");
}

TEST_F(ArchiveTest, AFailedProtectionLeavesNoPlainArchive) {
  // The protected file's place is taken by a folder for every name of this
  // minute, so writing it fails.
  DiagnosticExportOptions options;
  options.password = "pw";
  fs::create_directories(work());
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The file name carries the time to the second, so a single blocked name could be missed. From
  // -2 to 119 this blocks 122 names and leaves the build two minutes to start.
  for (int s = -2; s < 120; ++s) {
    const auto t = now + std::chrono::seconds(s);
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{t - day};
    // The inner "x" keeps each folder from being empty, so a plain remove cannot clear the way.
    fs::create_directories(
        work() /
        fmt::format("qelvolink-diagnostic-{:04}{:02}{:02}_{:02}{:02}{:02}.zip.enc",
                    static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                    static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                    hms.seconds().count()) /
        "x");
  }
  auto result = build_diagnostic_archive(options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().reason().starts_with("Failed to create output file: "))
      << result.error().reason();
  for (const auto& e : fs::directory_iterator(work())) {
    // The blocking folders end in .enc, so they do not trip this check.
    EXPECT_NE(e.path().extension(), ".zip") << e.path();
  }
}

TEST_F(ArchiveTest, RestoreChoosesItsOutputAndRefusesBadInput) {
  const std::string file = obfuscate_archive(small_zip("zip bytes"), "pw");
  // All four names lead to x.zip, the last one by losing both of its .zip parts. The output of one
  // round is still there in the next, so this also shows that an existing x.zip is overwritten.
  for (const char* name : {"x.zip.enc", "x.enc", "x", "x.zip.zip.enc"}) {
    write_file(tmp_.path() / name, file);
    auto out = decrypt_diagnostic_file((tmp_.path() / name).string(), "pw", std::nullopt);
    ASSERT_TRUE(out) << name;
    EXPECT_EQ(*out, (tmp_.path() / "x.zip").string()) << name;
    // The input goes, while x.zip stays for the next round.
    fs::remove(tmp_.path() / name);
  }
  // x.zip would be its own output: it is left alone.
  write_file(tmp_.path() / "x.zip", file);
  auto beside = decrypt_diagnostic_file((tmp_.path() / "x.zip").string(), "pw", std::nullopt);
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, (tmp_.path() / "x-restored.zip").string());
  EXPECT_EQ(test_support::read_text(tmp_.path() / "x.zip"), file);

  // Returns the reason, or "ok" after an unexpected success, so one comparison covers both and a
  // failure prints what happened.
  auto wrong = [&](std::string content, std::string password) {
    write_file(tmp_.path() / "bad.enc", content);
    auto r = decrypt_diagnostic_file((tmp_.path() / "bad.enc").string(), password, std::nullopt);
    return r ? std::string("ok") : r.error().reason();
  };
  EXPECT_EQ(wrong("short", "pw"), "Invalid obfuscated file format");
  // Nothing behind the magic line is no archive either.
  EXPECT_EQ(wrong("PEXORANE-OBF-V1\n", "pw"),
            "Wrong password or damaged file: the restored data is not a ZIP archive");
  EXPECT_EQ(wrong(file, ""), "Password must not be empty");
  // One blank at the end is enough: the decoder does not skip it.
  EXPECT_TRUE(wrong(file + " ", "pw").starts_with("Failed to decode base64: "));
  // The bytes FF and FE do not occur in UTF-8 text. They are reported as a failed read, before any
  // base64 decoding.
  EXPECT_TRUE(
      wrong("PEXORANE-OBF-V1\n\xff\xfe", "pw").starts_with("Failed to read obfuscated file: "));
  auto missing = decrypt_diagnostic_file((tmp_.path() / "none.enc").string(), "pw", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().reason().starts_with("Failed to open obfuscated file: "));
  // A folder opens for reading; the read is what fails.
  fs::create_directories(tmp_.path() / "folder.enc");
  auto folder = decrypt_diagnostic_file((tmp_.path() / "folder.enc").string(), "pw", std::nullopt);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().reason().starts_with("Failed to read obfuscated file: "))
      << folder.error().reason();
}

TEST_F(ArchiveTest, RestoreTellsAnOutputNeverCreatedFromAFailedWrite) {
  const std::string zip = small_zip(std::string(4096, 'z'));
  write_file(tmp_.path() / "in.enc", obfuscate_archive(zip, "pw"));
  const std::string input = (tmp_.path() / "in.enc").string();
  auto restore_to = [&](const fs::path& out) {
    auto r = decrypt_diagnostic_file(input, "pw", out.string());
    return r ? std::string("ok") : r.error().reason();
  };
  fs::create_directories(tmp_.path() / "folder");
  fs::create_directories(tmp_.path() / "locked");
  // Without the write permission nothing can be created inside.
  fs::permissions(tmp_.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<fs::path> never_created = {tmp_.path() / "folder",
                                         tmp_.path() / "missing" / "out.zip"};
  // Root is not held back by permission bits, so the locked folder is a valid case only for other
  // users.
  if (::geteuid() != 0) never_created.push_back(tmp_.path() / "locked" / "out.zip");
  for (const fs::path& out : never_created) {
    EXPECT_TRUE(restore_to(out).starts_with("Failed to create output file: ")) << out;
  }
  fs::permissions(tmp_.path() / "locked", fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "folder"));

  // Bytes refused after the file was made: the process may write no more
  // than a few bytes to any file.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered. The hard one stays, so the process may raise the limit again
  // without special rights.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked later, because the limit applies to all files the process
  // writes, including a test report.
  const std::string cut_short = restore_to(tmp_.path() / "out.zip");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(cut_short.starts_with("Failed to write output file: ")) << cut_short;
  EXPECT_FALSE(fs::exists(tmp_.path() / "out.zip"));

  // The same call succeeds once the limit is back, so the limit was what made it fail.
  EXPECT_EQ(restore_to(tmp_.path() / "out.zip"), "ok");
  EXPECT_EQ(test_support::read_text(tmp_.path() / "out.zip"), zip);
}

TEST_F(ArchiveTest, AWrongPasswordFailsAndWritesNothing) {
  const std::string password = "a password of some thirty-odd chars";
  DiagnosticExportOptions options;
  options.password = password;
  auto result = build_diagnostic_archive(options);
  ASSERT_TRUE(result) << result.error().reason();
  const fs::path chosen = tmp_.path() / "chosen.zip";
  // Wrong in every byte, and in one byte of the password only (at the start
  // and at the end).
  const std::string wrong_ones[] = {"pw", "A" + password.substr(1),
                                    password.substr(0, password.size() - 1) + "!"};
  for (const std::string& wrong : wrong_ones) {
    SCOPED_TRACE(wrong);
    // Tries both the output name derived from the input and one given by the caller, as each could
    // leave a file behind.
    for (const std::optional<std::string>& out :
         {std::optional<std::string>(), std::optional<std::string>(chosen.string())}) {
      auto restored = decrypt_diagnostic_file(result->file_path, wrong, out);
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().reason(),
                "Wrong password or damaged file: the restored data is not a ZIP archive");
    }
    EXPECT_FALSE(fs::exists(chosen));
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(work())) files.push_back(e.path());
    // The derived output would appear in this folder, so finding the protected file alone covers
    // that case.
    EXPECT_EQ(files, std::vector<fs::path>{result->file_path});
  }
  // The right password comes last and shows that the earlier attempts left the protected file
  // usable.
  ASSERT_TRUE(decrypt_diagnostic_file(result->file_path, password, chosen.string()));
  EXPECT_TRUE(unzip_accepts(chosen));
}

TEST_F(ArchiveTest, RecentLogsComeFromTheNewestLogFile) {
  // SetUp() removed the log folder, so this first call meets a missing folder, which is a
  // different error from a folder without a matching log.
  EXPECT_TRUE(copy_recent_logs(std::nullopt).error().reason().starts_with("读取日志目录失败: "));
  // None of these counts: another name, another extension, and the right name in lower case.
  for (const char* name : {"other.log", "Qelvolink.txt", "qelvolink.2025-01-31.log"})
    write_file(logs_ / name, "x\n");
  EXPECT_EQ(copy_recent_logs(std::nullopt).error().reason(), "未找到日志文件");

  write_file(logs_ / "Qelvolink.2025-02-01.log", "new1\r\nnew2\nnew3\n");
  write_file(logs_ / "Qelvolink.2025-03-01.log", "older\n");
  const auto now = fs::file_time_type::clock::now();
  // The file with the later date in its name gets the older modification time, so the result shows
  // that the time decides and not the name.
  fs::last_write_time(logs_ / "Qelvolink.2025-03-01.log", now - std::chrono::hours(1));
  fs::last_write_time(logs_ / "Qelvolink.2025-02-01.log", now);
  // Lines are counted from the end and the final line break is dropped. The next check also shows
  // the carriage return after new1 being removed.
  EXPECT_EQ(copy_recent_logs(2), "new2\nnew3");
  EXPECT_EQ(copy_recent_logs(std::nullopt), "new1\nnew2\nnew3");
  // Asking for zero lines gives an empty text, not an error.
  EXPECT_EQ(copy_recent_logs(0), "");
  write_file(logs_ / "Qelvolink.log", "bare\n");
  // A log without a date in its name takes part too once it is the newest. Asking for five lines
  // when there is one returns that one.
  fs::last_write_time(logs_ / "Qelvolink.log", now + std::chrono::hours(1));
  EXPECT_EQ(copy_recent_logs(5), "bare");
}

}  // namespace
}  // namespace pexora::diagnostics
