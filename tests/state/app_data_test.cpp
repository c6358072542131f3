/*
 * Tests the stored record of credentials, shutdown state and metadata from the outside: a test
 * puts a file in place, calls the API, then decodes what the API wrote. The encoder and decoder
 * here repeat the file format by hand, so an error in the real one can't cancel itself out. The
 * credential functions, the proxy record and the metadata backend work on one process-wide store
 * that is loaded from disk once and written back whole. Each test must therefore reset that store,
 * and the fixture also points the folder variables at a temporary directory. Later tests cover the
 * key, the time format and the choice of folder without touching the disk.
 */
#include "state/app_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "px/utils/base64.h"
#include "px/utils/log.h"
#include "state/metadata_backend.h"
#include "support/app_data_reset.h"
#include "support/temp_files.h"

namespace pexora::state {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// Gives 32 different bytes, because 29 is odd and so has no common factor with 256: they run 7,
// 36, 65 and so on, up to 906 mod 256 = 138 for the last. A key byte applied at the wrong offset
// therefore changes the output.
AppDataKey test_key() {
  AppDataKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 29 + 7);
  return key;
}

// The file format written out independently of the code under test.
std::string encode_file(std::string_view json, const AppDataKey& key) {
  std::string bytes(json);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^ key[i % 32]);
  }
  // The four-character prefix stays in clear, outside both the XOR and the Base64. The key index
  // starts at the first byte of the JSON, not at the prefix.
  return "QAPP" + px::base64_encode(bytes);
}

// Undoes encode_file: XOR with the same key byte is its own inverse. The EXPECT checks don't stop
// the function, so a body that isn't Base64 continues as an empty text, which the callers'
// Json::parse then rejects by throwing. A text shorter than four bytes throws in substr.
std::string decode_file(const std::string& text, const AppDataKey& key) {
  EXPECT_THAT(text, StartsWith("QAPP"));
  auto body = px::base64_decode(text.substr(4));  // strict: no trailing line end either
  EXPECT_TRUE(body.has_value()) << body.error();
  std::string bytes = body.value_or("");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^ key[i % 32]);
  }
  return bytes;
}

// Keeps each log line as parsed JSON so that tests can ask what was logged. The mutex is needed
// because the concurrent test logs from many threads at once.
class CaptureSink : public px::log::Sink {
 public:
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    // One write may carry several lines, each parsed by itself. A record split over two writes
    // would throw in parse.
    std::istringstream lines{std::string(bytes)};
    for (std::string line; std::getline(lines, line);) records_.push_back(Json::parse(line));
  }
  // Matches the whole message text, not a part of it, and returns copies so that the caller can
  // inspect them after the lock is released. The lookup is on const records, which adds no absent
  // members: each record must have a message below "fields".
  std::vector<Json> with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& r : records_) {
      if (r["fields"]["message"] == message) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> records_;
};

// Each test gets its own folders (through the XDG variables), a fresh store
// and a log capture.
class AppDataTest : public ::testing::Test {
 protected:
  // The variables are changed before the store is reset, so that the first load of the test
  // already looks below root_. The old values are saved first because they belong to the whole
  // process and later tests see them.
  void SetUp() override {
    root_ = pexora::test_support::make_temp_dir("app_data_test");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const char* old = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty text, so that
      // TearDown can unset it again.
      saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    test_support::reset_app_data_store();
    px::log::replace({px::log::Filter({{"", px::log::Level::Trace}}), logs_});
  }

  // Undoes SetUp: the log capture is removed, the store emptied, the variables put back, and only
  // then is the directory deleted.
  void TearDown() override {
    px::log::replace({});
    test_support::reset_app_data_store();
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Asks the code under test for the path, so the tests here don't depend on its layout; the last
  // test in the file checks that layout.
  std::filesystem::path file() const { return app_data_file_path(); }

  // Creates the directories too, since a new root has none. The stream is a temporary and closes
  // at the end of its statement, so the bytes are in the file before the next call reads it.
  void write_raw(const std::string& bytes) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string read_raw() const { return pexora::test_support::read_text(file()); }

  // The document the file holds, decoded by hand.
  Json file_json(const AppDataKey& key = builtin_app_data_key()) const {
    // The built-in key is the default because a reset puts it back; a test that sets another key
    // must pass that one.
    return Json::parse(decode_file(read_raw(), key));
  }

  std::filesystem::path root_;
  // Name and former value of each changed variable, nullopt for one that was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::shared_ptr<CaptureSink> logs_ = std::make_shared<CaptureSink>();
  // Works on the same store as the free functions, which is why a value set through one can be
  // checked through the other.
  AppDataMetadataBackend backend_;
};

// Shows that loading and saving normalizes the document: members get a fixed order, unknown ones
// are dropped, absent optional ones become null, and times turn to UTC with the shortest fraction.
// 10:00:00.250+02:00 becomes 08:00:00.250Z, and 08:00:00.000Z loses its fraction.
TEST_F(AppDataTest, RewritesALoadedFileInItsExactForm) {
  set_app_data_key(test_key());
  // Members out of order, an unknown member, no credentials, no pid, an offset
  // time and white space around the document.
  write_raw(encode_file(R"(
    {"state":{"metadata":{"best_api":"https://a"},
      "modifications":[
        {"modification_type":{"custom":"x"},"timestamp":"2025-03-07T10:00:00.250+02:00",
         "modified_value":"on","restored":false,"extra":1},
        {"modification_type":"dns_settings","timestamp":"2025-03-07T08:00:00Z",
         "original_value":"a","modified_value":"b","description":"d","restored":true,
         "restored_at":"2025-03-07T08:00:01.000001Z"}],
      "clean_shutdown":true,"updated_at":"2025-03-07T08:00:00.123456789Z",
      "created_at":"2025-03-07T08:00:00.000Z","version":7,"unknown":[1]},
     "version":7} )",
                        test_key()));

  // This one call loads the file and writes it back. It leaves updated_at as it was, unlike a
  // metadata write, and doesn't put this process's pid in place of the absent one.
  ASSERT_TRUE(set_credentials({"tok", "Bearer x", 1700000000}).has_value());

  // Compares the text and not parsed JSON, since parsing would hide white space and the form of
  // the members.
  EXPECT_EQ(
      decode_file(read_raw(), test_key()),
      R"({"version":7,"credentials":{"token":"tok","auth_data":"Bearer x","saved_at":1700000000},)"
      R"("state":{"version":7,"created_at":"2025-03-07T08:00:00Z",)"
      R"("updated_at":"2025-03-07T08:00:00.123456789Z","pid":null,"clean_shutdown":true,)"
      R"("modifications":[{"modification_type":{"custom":"x"},)"
      R"("timestamp":"2025-03-07T08:00:00.250Z","original_value":null,"modified_value":"on",)"
      R"("description":null,"restored":false,"restored_at":null},)"
      R"({"modification_type":"dns_settings","timestamp":"2025-03-07T08:00:00Z",)"
      R"("original_value":"a","modified_value":"b","description":"d","restored":true,)"
      R"("restored_at":"2025-03-07T08:00:01.000001Z"}],"metadata":{"best_api":"https://a"}}})");
  EXPECT_EQ(load_credentials(), (state::AuthCredentials{"tok", "Bearer x", 1700000000}));
}

// An absent file counts as a successful load of defaults, not as a failure: the store is then
// loaded and the disk isn't consulted again.
TEST_F(AppDataTest, WithoutAFileStartsFromDefaultsAndReadsTheDiskOnce) {
  EXPECT_EQ(load_credentials(), std::nullopt);
  auto no_data = logs_->with_message("No existing data, using default");
  ASSERT_EQ(no_data.size(), 1u);
  EXPECT_EQ(no_data[0]["fields"]["path"], "\"" + file().string() + "\"");
  EXPECT_EQ(no_data[0]["target"], "pexora_lib::state::encrypted_app_data");
  EXPECT_EQ(logs_->with_message("No credentials found")[0]["target"],
            "pexora_lib::auth::credentials");
  // Reading alone must not create the file; the first write does.
  EXPECT_FALSE(std::filesystem::exists(file()));

  // The store is loaded now: a file that appears later is not read.
  write_raw(encode_file(
      R"({"version":1,"credentials":{"token":"t","auth_data":"a","saved_at":1},"state":{}})",
      builtin_app_data_key()));
  EXPECT_EQ(load_credentials(), std::nullopt);

  // Writes even though there were no credentials to delete. The file put there by hand is replaced
  // by the defaults from memory, so its token "t" is gone too.
  ASSERT_TRUE(clear_credentials().has_value());
  Json doc = file_json();
  std::vector<std::string> keys;
  // The ordered JSON type keeps members in file order, so this checks their order as well as their
  // names.
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "credentials", "state"}));
  std::vector<std::string> state_keys;
  for (const auto& [key, value] : doc["state"].items()) state_keys.push_back(key);
  EXPECT_EQ(state_keys, (std::vector<std::string>{"version", "created_at", "updated_at", "pid",
                                                  "clean_shutdown", "modifications", "metadata"}));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_TRUE(doc["credentials"].is_null());
  EXPECT_EQ(doc["state"]["version"], 1);
  // A default state takes both times from one instant; two separate clock readings could differ.
  EXPECT_EQ(doc["state"]["created_at"], doc["state"]["updated_at"]);
  EXPECT_EQ(doc["state"]["pid"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(doc["state"]["clean_shutdown"], false);
  EXPECT_EQ(doc["state"]["modifications"], Json::array());
  EXPECT_EQ(doc["state"]["metadata"], Json::object());
  EXPECT_EQ(logs_->with_message("Credentials deleted").size(), 1u);
}

// Starts without a state directory, so the modes checked are those the save itself gives to the
// directory and the file.
TEST_F(AppDataTest, StateFileIsPrivate) {
  ASSERT_TRUE(set_credentials(state::auth_credentials_new("tok", "Bearer x")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask leaves only the permission bits; st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Replaced atomically: no temporary file is left next to it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file().parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// Every member is present and already in written form, so the state must come back equal without
// any normalization. pid 42 also stays: a loaded state keeps the pid it was stored with.
TEST_F(AppDataTest, ClearCredentialsKeepsStateAndMetadata) {
  write_raw(encode_file(
      R"({"version":1,"credentials":{"token":"t","auth_data":"a","saved_at":5},)"
      R"("state":{"version":1,"created_at":"2025-01-01T00:00:00Z",)"
      R"("updated_at":"2025-01-02T00:00:00Z","pid":42,"clean_shutdown":false,)"
      R"("modifications":[{"modification_type":"system_proxy","timestamp":"2025-01-01T00:00:00Z",)"
      R"("original_value":null,"modified_value":"on","description":null,"restored":false,)"
      R"("restored_at":null}],"metadata":{"oss_config":"{}"}}})",
      builtin_app_data_key()));
  const Json before = Json::parse(decode_file(read_raw(), builtin_app_data_key()));

  ASSERT_TRUE(clear_credentials().has_value());
  EXPECT_EQ(load_credentials(), std::nullopt);
  Json after = file_json();
  EXPECT_TRUE(after["credentials"].is_null());
  EXPECT_EQ(after["state"], before["state"]);
  EXPECT_EQ(backend_.get("oss_config"), "{}");
}

// A file that can't be read must never be overwritten, or the user's data would be lost to the
// first write after a failed load. Reading and decoding problems give E3003, problems with the
// JSON give E5001.
TEST_F(AppDataTest, BadFileFailsEveryWriteAndStaysUntouched) {
  const AppDataKey key = builtin_app_data_key();
  // The body without its prefix is good Base64, so the cases built on it fail only for the wrong
  // prefix or the added line end.
  const std::string valid_body = encode_file(R"({"version":1,"state":{}})", key).substr(4);
  struct Case {
    std::string bytes;
    px::ErrorCode code;
    std::string text;  // the whole text, or its start when it ends in "..."
  };
  // Columns count from 1 and point at what was refused. For version -1 it is the start of the
  // value, column 12; for the duplicate it is the closing quote of the second key: the first pair
  // and its comma end at 13, the key fills 14 to 22. A missing field points at the opening brace
  // of its object. A bare prefix passes as an empty body and fails only in the JSON parser. The
  // oversized text has no valid prefix either, yet the size is reported, so size is checked first.
  const std::vector<Case> cases = {
      {"QAP", px::ErrorCode::E3003, "无效的加密文件格式"},
      {"XAPP" + valid_body, px::ErrorCode::E3003, "无效的加密文件格式"},
      {"QAPP\xFF", px::ErrorCode::E3003, "读取加密文件失败: the file is not valid UTF-8"},
      {"QAPP" + valid_body + "\n", px::ErrorCode::E3003, "Base64 解码失败: ..."},
      {"QAPP", px::ErrorCode::E5001, "解析数据失败: unexpected end of input at line 1 column 1"},
      {encode_file(R"({"version":1})", key), px::ErrorCode::E5001,
       "解析数据失败: missing field `state` in struct EncryptedAppData at line 1 column 1"},
      {encode_file(R"({"version":1,"version":1,"state":{}})", key), px::ErrorCode::E5001,
       "解析数据失败: duplicate field `version` at line 1 column 22"},
      {encode_file(R"({"version":-1,"state":{}})", key), px::ErrorCode::E5001,
       "解析数据失败: invalid value: expected an unsigned 32-bit integer at line 1 column 12 "
       "(version)"},
      {encode_file(R"({"version":1,"state":{"version":1,"created_at":"2025-01-01",)"
                   R"("updated_at":"2025-01-01T00:00:00Z","clean_shutdown":false,)"
                   R"("modifications":[],"metadata":{}}})",
                   key),
       px::ErrorCode::E5001,
       "解析数据失败: invalid value: expected an RFC 3339 formatted date and time string at line "
       "1 column 48 (state.created_at)"},
      {encode_file(R"({"version":1,"state":{"version":1,"created_at":"2025-01-01T00:00:00Z",)"
                   R"("updated_at":"2025-01-01T00:00:00Z","clean_shutdown":false,)"
                   R"("modifications":[{"modification_type":"bogus"}],"metadata":{}}})",
                   key),
       px::ErrorCode::E5001,
       "解析数据失败: invalid value: expected variant identifier: one of `system_proxy`, "
       "`routing_table`, `tun_interface`, `dns_settings`, `firewall_rules` or an object "
       "{\"custom\": text} at line 1 column 168 (state.modifications[0].modification_type)"},
      {encode_file(R"({"version":1,"credentials":{"token":"t","auth_data":"a"},"state":{}})", key),
       px::ErrorCode::E5001,
       "解析数据失败: missing field `saved_at` in struct AuthCredentials at line 1 column 28 "
       "(credentials)"},
      {std::string(kAppDataMaxBytes + 1, 'A'), px::ErrorCode::E3003,
       "读取加密文件失败: the file is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case must begin with an unloaded store, or state left by an earlier one could answer
    // for it.
    test_support::reset_app_data_store();
    write_raw(c.bytes);

    auto set = set_credentials({"tok", "auth", 1});
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().code(), c.code);
    EXPECT_FALSE(set.error().line().has_value());
    // Drops the three dots and compares the start only, because the rest is the decoder's own
    // wording.
    if (c.text.ends_with("...")) {
      EXPECT_THAT(set.error().text(), StartsWith(c.text.substr(0, c.text.size() - 3)));
    } else {
      EXPECT_EQ(set.error().text(), c.text);
    }
    // A reader has no error to return: a failed load looks like absent credentials, and the reason
    // goes to the log.
    EXPECT_EQ(load_credentials(), std::nullopt);
    // A second write through the other interface tries the load again and fails in the same way,
    // so the first failure didn't mark the store as loaded.
    auto metadata = backend_.set("best_api", "x");
    ASSERT_FALSE(metadata.has_value());
    EXPECT_EQ(metadata.error().text(), set.error().text());
    EXPECT_EQ(read_raw(), c.bytes);
  }
  // The warning carries the reason, not the bare display text of E3003.
  EXPECT_FALSE(logs_
                   ->with_message("Failed to ensure loaded: 读取加密文件失败: the file is larger "
                                  "than 16777216 bytes")
                   .empty());

  // Once the file is repaired the next write loads it and succeeds.
  write_raw(
      encode_file(R"({"version":1,"credentials":null,"state":{"version":1,)"
                  R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z",)"
                  R"("clean_shutdown":false,"modifications":[],"metadata":{"k":"v"}}})",
                  key));
  // The store isn't reset after the last bad case, which shows that a failed load is retried and
  // not remembered.
  ASSERT_TRUE(set_credentials({"tok", "auth", 1}).has_value());
  EXPECT_EQ(file_json()["state"]["metadata"], Json({{"k", "v"}}));
}

// The first load must happen once and be complete before any change is applied. With two loads,
// the later one could put the old file over a write that had already succeeded.
TEST_F(AppDataTest, ConcurrentWritersDuringTheFirstLoadLoseNothing) {
  const std::string stored =
      encode_file(R"({"version":1,"credentials":{"token":"old","auth_data":"a","saved_at":1},)"
                  R"("state":{"version":1,"created_at":"2025-01-01T00:00:00Z",)"
                  R"("updated_at":"2025-01-01T00:00:00Z","clean_shutdown":false,)"
                  R"("modifications":[],"metadata":{"kept":"yes"}}})",
                  builtin_app_data_key());
  constexpr int kThreads = 16;
  constexpr int kRounds = 8;  // the interleavings differ from round to round
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    test_support::reset_app_data_store();
    write_raw(stored);
    // The capture keeps the records of earlier rounds, so the count is compared with its value at
    // the start of this round.
    const std::size_t loads_before = logs_->with_message("Encrypted app data loaded").size();
    // Holds every thread until all 16 have arrived, so that they reach the unloaded store close
    // together.
    std::latch start(kThreads);
    // Each thread changes only its own element, so no lock is needed. A vector of bool would not
    // allow this, since its elements share bytes.
    std::vector<int> failures(kThreads, 0);
    {
      // The threads are joined when this block ends, so the checks below run after the last write.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          const std::string id = std::to_string(i);
          // Half the threads begin with a reader's load, half with a write.
          if (i % 2 == 0) (void)load_credentials();
          if (!set_credentials({"tok" + id, "auth", i}).has_value()) ++failures[i];
          if (!backend_.set("key" + id, id).has_value()) ++failures[i];
        });
      }
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_EQ(logs_->with_message("Encrypted app data loaded").size(), loads_before + 1);
    auto credentials = load_credentials();
    ASSERT_TRUE(credentials.has_value());
    // Which thread's token wins is open; the test asks only that the stored one was replaced and
    // that file and memory agree on the winner. An older snapshot saved last would break that
    // agreement.
    EXPECT_NE(credentials->token, "old");
    Json doc = file_json();
    EXPECT_EQ(doc["credentials"]["token"], credentials->token);
    EXPECT_EQ(doc["state"]["metadata"]["kept"], "yes");
    for (int i = 0; i < kThreads; ++i) {
      const std::string id = std::to_string(i);
      // Metadata keys differ per thread, so here nothing may be overwritten: all 16 must be in
      // memory and in the file.
      EXPECT_EQ(backend_.get("key" + id), id);
      EXPECT_EQ(doc["state"]["metadata"]["key" + id], id);
    }
  }
}

TEST_F(AppDataTest, MetadataBackendReadsMemoryAndWritesThrough) {
  write_raw(encode_file(R"({"version":1,"credentials":{"token":"t","auth_data":"a","saved_at":3},)"
                        R"("state":{"version":1,"created_at":"2025-01-01T00:00:00Z",)"
                        R"("updated_at":"2025-01-01T00:00:00Z","clean_shutdown":false,)"
                        R"("modifications":[],"metadata":{"best_api":"https://old"}}})",
                        builtin_app_data_key()));
  const std::string original = read_raw();

  // get does not load: before anything has, every key answers none.
  EXPECT_EQ(backend_.get("best_api"), std::nullopt);
  // The read attempt left the file as it was.
  EXPECT_EQ(read_raw(), original);

  // The first set loads the file first, so the stored credentials survive.
  ASSERT_TRUE(backend_.set("oss_config", "{}").has_value());
  // An empty text is a value like any other and doesn't remove the key, as the next check shows.
  ASSERT_TRUE(backend_.set("oss_config", "").has_value());
  EXPECT_EQ(backend_.get("oss_config"), "");
  EXPECT_EQ(backend_.get("best_api"), "https://old");
  // Keys are compared with regard to case.
  EXPECT_EQ(backend_.get("Best_api"), std::nullopt);
  Json doc = file_json();
  EXPECT_EQ(doc["credentials"]["token"], "t");
  EXPECT_EQ(doc["state"]["metadata"], Json({{"best_api", "https://old"}, {"oss_config", ""}}));
  // A metadata write moves updated_at forward but leaves created_at alone.
  EXPECT_NE(doc["state"]["updated_at"], "2025-01-01T00:00:00Z");
  EXPECT_EQ(doc["state"]["created_at"], "2025-01-01T00:00:00Z");

  // A text that could not be written is refused before it reaches the record.
  auto bad = backend_.set("k", "\xFF");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), px::ErrorCode::E3003);
  EXPECT_EQ(backend_.get("k"), std::nullopt);
  // The whole record is written at each save, so a bad text left in memory would go along with
  // this one too.
  ASSERT_TRUE(backend_.set("after", "ok").has_value());
}

// Changes are applied to memory before the save, and a failed save reports an error without taking
// them back. A caller that gets the error must not assume the old value is still in force.
TEST_F(AppDataTest, FailedSaveKeepsTheChangeInMemory) {
  // The state directory's place is taken by a plain file: the load finds no
  // data, the save cannot create the directory.
  std::filesystem::create_directories(file().parent_path().parent_path());
  // The parent is now a file, so the path of the state file can't exist, which the load treats as
  // an absent file.
  std::ofstream(file().parent_path()) << "in the way";

  auto set = backend_.set("best_api", "https://new");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().code(), px::ErrorCode::E3003);
  EXPECT_THAT(set.error().text(), StartsWith("创建目录失败: "));
  EXPECT_EQ(backend_.get("best_api"), "https://new");

  auto credentials = set_credentials({"tok", "auth", 1});
  ASSERT_FALSE(credentials.has_value());
  EXPECT_EQ(load_credentials(), (state::AuthCredentials{"tok", "auth", 1}));

  std::filesystem::remove(file().parent_path());
  // With the obstacle gone, one save writes both changes whose own saves had failed.
  ASSERT_TRUE(save_encrypted_app_data(app_data_store()).has_value());
  Json doc = file_json();
  EXPECT_EQ(doc["credentials"]["token"], "tok");
  EXPECT_EQ(doc["state"]["metadata"]["best_api"], "https://new");
}

TEST_F(AppDataTest, SystemProxyRecordIsAModificationEntryBesideTheOthers) {
  // A file of the older program: the entries of other kinds, and one of an
  // earlier record that was restored, are not the proxy of this run.
  const std::string others =
      R"([{"modification_type":"dns_settings","timestamp":"2025-01-01T00:00:00Z",)"
      R"("original_value":"a","modified_value":"b","description":null,"restored":false,)"
      R"("restored_at":null},)"
      R"({"modification_type":"system_proxy","timestamp":"2025-01-01T00:00:00Z",)"
      R"("original_value":null,"modified_value":"127.0.0.1:1","description":null,)"
      R"("restored":true,"restored_at":"2025-01-01T00:00:01Z"}])";
  write_raw(
      encode_file(R"({"version":1,"credentials":null,"state":{"version":1,)"
                  R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z",)"
                  R"("pid":42,"clean_shutdown":false,"modifications":)" +
                      others + R"(,"metadata":{"k":"v"}}})",
                  builtin_app_data_key()));
  // Taken from the file before the first write, to compare with the state after recording and
  // after removal.
  const Json before = file_json();
  // Also performs the load. The stored system_proxy entry is marked restored and so doesn't count
  // as a proxy in force.
  ASSERT_EQ(recorded_system_proxy().value(), std::nullopt);

  // The first call appends an entry, the second finds it unrestored and replaces its value: two
  // old entries and one of ours make three, with ours at index 2.
  ASSERT_TRUE(record_system_proxy("127.0.0.1:7890").has_value());
  ASSERT_TRUE(record_system_proxy("127.0.0.1:7891").has_value());
  Json doc = file_json();
  ASSERT_EQ(doc["state"]["modifications"].size(), 3u) << "the second replaced the first";
  Json ours = doc["state"]["modifications"][2];
  EXPECT_EQ(ours["modification_type"], "system_proxy");
  EXPECT_EQ(ours["modified_value"], "127.0.0.1:7891");
  EXPECT_EQ(ours["restored"], false);
  EXPECT_TRUE(parse_rfc3339(ours["timestamp"].get<std::string>()).has_value());
  doc["state"]["modifications"].erase(2);
  // With our entry taken out the state is equal in full, so recording a proxy leaves updated_at
  // and pid alone as well.
  EXPECT_EQ(doc["state"], before["state"]) << "nothing else changed";

  // Read back by a new run.
  test_support::reset_app_data_store();
  // After the reset only the file can supply this value.
  EXPECT_EQ(recorded_system_proxy().value(), "127.0.0.1:7891");

  // Recording what is recorded, or removing what is not there, writes
  // nothing (the guard's restores and every disconnect come by here).
  std::filesystem::remove(file());
  ASSERT_TRUE(record_system_proxy("127.0.0.1:7891").has_value());
  // The file was deleted beforehand, so its absence proves that nothing was saved.
  EXPECT_FALSE(std::filesystem::exists(file()));
  ASSERT_TRUE(remove_system_proxy_record().has_value());
  // A real removal saves the whole record from memory and so brings the deleted file back. The
  // restored system_proxy entry is still in it: only the unrestored one is removed.
  EXPECT_EQ(file_json()["state"], before["state"]);
  std::filesystem::remove(file());
  ASSERT_TRUE(remove_system_proxy_record().has_value());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// Runs without the fixture, so it works only on texts in memory and resets the store itself, both
// to start from the built-in key and to leave none of its own behind.
TEST(AppDataFormat, KeyRepeatsEvery32BytesAndIsReplaceable) {
  test_support::reset_app_data_store();
  EXPECT_EQ(scramble_app_data(""), "QAPP");
  const AppDataKey key = test_key();
  set_app_data_key(key);
  // XOR with zero bytes yields the key itself. 34 of them show all 32 key bytes followed by the
  // first two again, which proves where the repeat begins.
  auto body = px::base64_decode(scramble_app_data(std::string(34, '\0')).substr(4));
  ASSERT_TRUE(body.has_value());
  std::string expected(key.begin(), key.end());
  expected += static_cast<char>(key[0]);
  expected += static_cast<char>(key[1]);
  EXPECT_EQ(*body, expected);

  // Parsing uses the key set above. The outer version is 3 and the inner one 1, so mixing them up
  // would show.
  auto parsed = parse_app_data_file(
      encode_file(R"({"version":3,"state":{"version":1,"created_at":"2025-01-01T00:00:00Z",)"
                  R"("updated_at":"2025-01-01T00:00:00Z","pid":null,"clean_shutdown":false,)"
                  R"("modifications":[],"metadata":{}}})",
                  key));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->version, 3u);
  EXPECT_EQ(parsed->state.pid, std::nullopt);
  test_support::reset_app_data_store();
  EXPECT_EQ(app_data_key(), builtin_app_data_key());
  EXPECT_FALSE(parse_app_data_file(encode_file(R"({"version":3,"state":{}})", key)).has_value());
}

// Each text is parsed and written again. The fraction gets 0, 3, 6 or 9 digits, the fewest that
// hold it: .25 becomes .250, and a tenth digit is dropped. Offsets are subtracted: 01:30 at -07:30
// is 09:00 UTC, and 00:30 at +01:00 on New Year's Day falls in the old year. Second 60 runs over
// into the next minute. An offset is required and needs its colon, and nothing may follow it.
TEST(AppDataFormat, TimesAreRfc3339InUtc) {
  struct Case {
    std::string text;
    std::optional<std::string> written;  // none: refused
  };
  const std::vector<Case> cases = {
      {"2025-03-07T08:00:00Z", "2025-03-07T08:00:00Z"},
      {"2025-03-07T08:00:00.000Z", "2025-03-07T08:00:00Z"},
      {"2025-03-07T08:00:00.25Z", "2025-03-07T08:00:00.250Z"},
      {"2025-03-07T08:00:00.000250Z", "2025-03-07T08:00:00.000250Z"},
      {"2025-03-07T08:00:00.1234567891Z", "2025-03-07T08:00:00.123456789Z"},
      {"2025-03-07t08:00:00z", "2025-03-07T08:00:00Z"},
      {"2025-03-07T01:30:00-07:30", "2025-03-07T09:00:00Z"},
      {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-07T24:00:00Z", std::nullopt},
      {"2025-03-07T08:00:00", std::nullopt},
      {"2025-03-07T08:00:00.Z", std::nullopt},
      {"2025-03-07T08:00:00+0100", std::nullopt},
      {"2025-03-07T08:00:00Z ", std::nullopt},
      {"2025-3-07T08:00:00Z", std::nullopt},
      {"0000-01-01T00:00:00+00:01", std::nullopt},  // before the year 0000 in UTC
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    // Stops the test on a mismatch, so that below a parsed time always has an expected text to
    // dereference.
    ASSERT_EQ(parsed.has_value(), c.written.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(format_utc(*parsed), *c.written) << c.text;
    }
  }
}

// Answers with fixed paths, or with an error for a folder switched off or not known here, so that
// the choice of folder can be tested on any platform without touching the disk.
class FakeFolders final : public platform::KnownFolders {
 public:
  FakeFolders(bool roaming, bool local) : roaming_(roaming), local_(local) {}
  std::expected<std::filesystem::path, std::string> get(platform::KnownFolder f) const override {
    if (f == platform::KnownFolder::RoamingAppData && roaming_) return "/r";
    if (f == platform::KnownFolder::LocalAppData && local_) return "/l";
    return std::unexpected(std::string("unknown path"));
  }

 private:
  bool roaming_;
  bool local_;
};

// The roaming folder is used only when the handle is set and the folder is available. Otherwise
// the local folder is taken, with the other directory name, and without that the current
// directory. The last case has a roaming folder but no handle, and so still ends in the current
// directory.
TEST(AppDataFormat, FileLivesBelowTheBundleOnlyOnceTheHandleIsSet) {
  struct Case {
    bool handle;
    bool roaming;
    bool local;
    std::string dir;
  };
  const std::vector<Case> cases = {
      {true, true, true, "/r/com.core.Trovadex"},
      {false, true, true, "/l/com.core.pexora"},
      {true, false, true, "/l/com.core.pexora"},
      {false, true, false, "./com.core.pexora"},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    auto path = app_data_file_path_in(FakeFolders(c.roaming, c.local), c.handle);
    EXPECT_EQ(path.parent_path(), c.dir);
    EXPECT_EQ(path.filename().string().size(), 12u);
    names.insert(path.filename().string());
  }
  // The set holds the names from all cases; one entry means the file name depends on neither the
  // folder nor the handle.
  EXPECT_EQ(names.size(), 1u);
}

}  // namespace
}  // namespace pexora::state
