/*
 * Runs read_subscription_file against real files: missing, plain, damaged, oversized, and in the
 * older encrypted form, which a read turns into plain text on disk. The fixture clears path_
 * around its tests and afterwards resets the key and the logger they may have swapped.
 * encrypt_legacy builds encrypted input, put stores it, and the tests compare both the returned
 * value and the bytes left on disk, since a refused file must stay untouched.
 */
#include "state/subscription_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "platform/known_folders.h"
#include "px/utils/log.h"
#include "shell/fake_shell.h"
#include "support/temp_files.h"
#include "support/test_paths.h"

namespace pexora::state {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// The old form as files in the field carry it.
constexpr std::string_view kMarker = "QSUB";
// The length is given because the last of the 12 bytes is a NUL, which a view made from the bare
// literal would lose. Twelve bytes is also the IV length OpenSSL's GCM takes when none is set, as
// in encrypt_legacy.
constexpr std::string_view kNonce{"qelvo-sub01\0", 12};

// Written with the built-in key; it must keep converting.
constexpr std::string_view kBuiltinKeyFileHex =
    "515355425ff1a1e3917c3c5dd3def5633d142cd741fd3dfd947914edf1e727c6d917e29140a3483fb95d13023a8b"
    "d8f1fafc";
constexpr std::string_view kBuiltinKeyFileText = "vmess://节点一\nss://node-2\n";

// Takes two digits at a time, so "0aff" gives the bytes 10 and 255; an odd last digit is ignored.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

SubscriptionLegacyKey legacy_test_key() {
  SubscriptionLegacyKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

// The old writer: marker, AES-256-GCM ciphertext, tag.
std::string encrypt_legacy(const SubscriptionLegacyKey& key, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // GCM adds no padding, so the ciphertext is exactly as long as the text.
  std::string cipher(plain.size(), '\0');
  int len = 0;
  int tail = 0;
  unsigned char tag[16];
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                               reinterpret_cast<const unsigned char*>(kNonce.data())),
            1);
  // Empty text skips the update and leaves marker and tag alone: 4 + 0 + 16 = 20 bytes.
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
  }
  // The tag exists only once the final call is done, so it is fetched after it. In GCM that call
  // puts out no more bytes, hence the null buffer.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), nullptr, &tail), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
  return std::string(kMarker) + cipher + std::string(reinterpret_cast<char*>(tag), 16);
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Keeps just the message of each log record, so tests can compare plain strings. Every write must
// carry one whole JSON object with fields.message, or the parse or lookup throws. The mutex lets
// records arrive from another thread while a test reads.
class MessageSink final : public px::log::Sink {
 public:
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(nlohmann::json::parse(bytes)["fields"]["message"].get<std::string>());
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

class SubscriptionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    path_ = subscription_file_path();
    fs::create_directories(path_.parent_path());
    // remove_all rather than remove, because one test puts a directory at this path.
    fs::remove_all(path_);
  }
  void TearDown() override {
    fs::remove_all(path_);
    // A test's key and log sink would otherwise carry over into the next test.
    reset_subscription_legacy_key();
    px::log::replace({});
  }

  // Reads and expects the error text; the file must be as it was.
  void expect_failure(std::string_view bytes, std::string_view text) {
    put(path_, bytes);
    auto got = read_subscription_file();
    // A failed ASSERT leaves this helper only; a caller's loop goes on with its next case.
    ASSERT_FALSE(got.has_value()) << "read: " << got->value_or("<none>");
    EXPECT_EQ(got.error().code(), px::ErrorCode::E3003);
    EXPECT_EQ(got.error().text(), text);
    EXPECT_EQ(test_support::read_text(path_), bytes);
  }

  fs::path path_;
};

TEST(SubscriptionFilePath, FollowsTheHandleAndFallsBackToTheCurrentDirectory) {
  test_support::ensure_test_paths();
  auto roaming = platform::system_known_folders().get(platform::KnownFolder::RoamingAppData);
  ASSERT_TRUE(roaming.has_value());
  // Only a fresh process still has no handle.
  if (app::app_handle() == nullptr) {
    EXPECT_EQ(subscription_file_path(), *roaming / "Qelvolink" / "sub.data");
  }
  // The handle is not taken back here, so later tests in this process see the path under the
  // application's folder.
  app::set_app_handle(std::make_shared<shell::FakeShell>());
  EXPECT_EQ(subscription_file_path(), *roaming / "com.core.Trovadex" / "sub.data");

  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", "not/absolute");
  EXPECT_EQ(subscription_file_path(), fs::path("./sub.data"));
}

TEST_F(SubscriptionFileTest, MissingFileIsNoneAndTheLookIsLogged) {
  // Quotes and backslashes in the path show escaped in the log line.
  ScopedEnv xdg("XDG_CONFIG_HOME", (test_support::test_root() / "odd \"dir\\").string());
  auto sink = std::make_shared<MessageSink>();
  px::log::replace({px::log::Filter({{"pexora_lib::auth", px::log::Level::Debug}}), sink});

  auto got = read_subscription_file();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(got->has_value());
  // The path is asked for again because path_ was taken in SetUp, before the changed variable
  // moved the folder.
  std::string shown = subscription_file_path().string();
  std::string escaped;
  for (char c : shown) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  EXPECT_THAT(sink->messages(),
              ::testing::ElementsAre("Loading subscription from: \"" + escaped + "\""));
}

TEST_F(SubscriptionFileTest, PlainContentIsReturnedAsStored) {
  const std::string cases[] = {
      "",
      "abc",                          // too short for a marker
      "QSU",                          // a marker's beginning only
      "QSUb" + std::string(40, 'x'),  // four bytes that are not the marker
      "vmess://节点\r\nss://b\n",
      std::string("\0\x7f control bytes are valid text", 31),
  };
  for (const std::string& content : cases) {
    put(path_, content);
    auto got = read_subscription_file();
    ASSERT_TRUE(got.has_value()) << content << ": " << got.error().text();
    // An empty file still counts as content: the optional holds "", whereas a missing file leaves
    // it without a value.
    ASSERT_TRUE(got->has_value()) << content;
    EXPECT_EQ(**got, content);
    EXPECT_EQ(test_support::read_text(path_), content);
  }
}

TEST_F(SubscriptionFileTest, UnreadableOrNonUtf8ContentFails) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The index is the offset where valid text stops, and the count is the length of the bad
  // sequence: in "x\xf0\x9f\x98z" three bytes from index 1 begin a character that z breaks off. A
  // sequence cut short by the end of the file is called incomplete instead. The first literal is
  // split so that "cd" is not read as part of the hex escape.
  const Case cases[] = {
      {"ab\xff"
       "cd",
       "订阅内容编码错误: invalid utf-8 sequence of 1 bytes from index 2"},
      {"ok\xe4\xb8", "订阅内容编码错误: incomplete utf-8 byte sequence from index 2"},
      {"\xed\xa0\x80", "订阅内容编码错误: invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xf0\x9f\x98z", "订阅内容编码错误: invalid utf-8 sequence of 3 bytes from index 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_failure(c.bytes, c.text);
  }

  // A directory in the file's place makes the read fail for root too, which taking away
  // permissions would not.
  fs::remove(path_);
  fs::create_directory(path_);
  auto dir = read_subscription_file();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), "读取订阅失败: Is a directory");
}

TEST_F(SubscriptionFileTest, OversizedFileIsRefused) {
  put(path_, "");
  fs::resize_file(path_, kMaxSubscriptionBytes + 1);  // sparse, cheap to make
  auto got = read_subscription_file();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "读取订阅失败: the file is larger than 64 MiB");
  EXPECT_EQ(fs::file_size(path_), kMaxSubscriptionBytes + 1);
}

TEST_F(SubscriptionFileTest, LegacyFileIsConvertedOnceToPrivatePlainText) {
  set_subscription_legacy_key(legacy_test_key());
  const std::string text = "trojan://secret@host:443#节点\n";
  put(path_, encrypt_legacy(legacy_test_key(), text));
  // Opened to everyone first, so that the 0700 expected below can only come from the conversion.
  fs::permissions(path_.parent_path(), fs::perms::all);

  auto sink = std::make_shared<MessageSink>();
  px::log::replace(
      {px::log::Filter({{"pexora_lib::auth::encrypted_storage", px::log::Level::Debug}}), sink});
  auto got = read_subscription_file();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->value_or("<none>"), text);
  EXPECT_EQ(test_support::read_text(path_), text);
  EXPECT_EQ(mode_of(path_), 0600);
  EXPECT_EQ(mode_of(path_.parent_path()), 0700);
  EXPECT_THAT(sink->messages(),
              ::testing::Contains("Converting encrypted subscription to plaintext"));

  // Now plain: read as it is, with no second conversion.
  auto again = read_subscription_file();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->value_or("<none>"), text);
  const auto messages = sink->messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Converting encrypted subscription to plaintext"),
            1);

  // An encrypted empty text must come back as a present "" and leave an empty file.
  put(path_, encrypt_legacy(legacy_test_key(), ""));
  auto empty = read_subscription_file();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->value_or("<none>"), "");
  EXPECT_EQ(test_support::read_text(path_), "");
}

TEST_F(SubscriptionFileTest, BuiltInKeyConvertsFilesFromTheField) {
  // No key is set here, so the read depends on the reset in TearDown after tests that set their
  // own.
  put(path_, from_hex(kBuiltinKeyFileHex));
  auto got = read_subscription_file();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->value_or("<none>"), kBuiltinKeyFileText);
  EXPECT_EQ(test_support::read_text(path_), kBuiltinKeyFileText);
}

TEST_F(SubscriptionFileTest, LegacyFileThatCannotBeDecryptedStaysAsItWas) {
  set_subscription_legacy_key(legacy_test_key());
  const std::string good = encrypt_legacy(legacy_test_key(), "ss://node\n");
  auto flipped = [&](std::size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  SubscriptionLegacyKey other = legacy_test_key();
  other[31] ^= 0x80;
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  // The first two cases hold 0 and 15 bytes after the marker, less than the 16-byte tag. A changed
  // ciphertext, tag or key all end in the same authentication error. The last case decrypts well
  // and fails afterwards: its index 1 counts within the decrypted text, and the file still must
  // not be rewritten.
  const Case cases[] = {
      {"marker only", std::string(kMarker), "解密失败: ciphertext too short"},
      {"short tag", std::string(kMarker) + std::string(15, 'x'), "解密失败: ciphertext too short"},
      {"ciphertext changed", flipped(kMarker.size()), "解密失败: authentication failed"},
      {"tag changed", flipped(good.size() - 1), "解密失败: authentication failed"},
      {"other key", encrypt_legacy(other, "ss://node\n"), "解密失败: authentication failed"},
      {"not utf-8 inside", encrypt_legacy(legacy_test_key(), "a\xc3("),
       "订阅内容编码错误: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(c.bytes, c.text);
  }
}

TEST_F(SubscriptionFileTest, FailedRewriteReportsAndKeepsTheLegacyFile) {
  set_subscription_legacy_key(legacy_test_key());
  const std::string legacy = encrypt_legacy(legacy_test_key(), "vless://node\n");
  put(path_, legacy);

  // A file size limit below the text makes the write fail with EFBIG.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit drops, to 4 bytes against a text of 13, so an unprivileged process can
  // raise it again.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto got = read_subscription_file();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are restored before the first assertion on the result, so a failing one
  // cannot leave them changed.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "转换订阅文件失败: File too large");
  EXPECT_EQ(test_support::read_text(path_), legacy);
  // The dot at the end of the prefix spares sub.data itself and catches a temporary file named
  // after it.
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("sub.data."))
        << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace pexora::state
