/*
 * Drives the runtime-config generator and the default-config writer against real files in the test
 * data folder, then reads back what landed on disk. The fixture removes the subscription, runtime
 * and custom-rules files before and after a test, so each test plants just the inputs it needs.
 * Generated YAML goes through the program's own subscription parser again, and captured log lines
 * confirm the rule counts. The stored settings lie outside that cleanup, so a test that changes
 * them has to put the defaults back itself.
 */
#include "core/runtime_config.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/config/settings_commands.h"
#include "core/controller_secret.h"
#include "core/custom_rules_path.h"
#include "core/locate.h"
#include "px/config/mihomo/dns.h"
#include "px/config/mihomo/runtime.h"
#include "px/config/yaml/read.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "support/log_lines.h"
#include "support/page_text.h"
#include "support/temp_files.h"
#include "support/test_paths.h"

// A namespace of its own: the folder's files share a unity batch.
namespace pexora::core::runtime_config_tests {
namespace {

namespace fs = std::filesystem;
using px::yaml::Node;
using test_support::page_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Opening a stream does not create folders, so the parent is made first. The temporary stream is
// destroyed at the end of the statement, which flushes the bytes before the caller goes on.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Zero doubles as "stat failed", so comparing with 0600 also fails for a missing file. The mask
// drops the file type: 0100600 becomes 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777U;
}

fs::path fixture(std::string_view name) {
  return fs::path(PX_TEST_DATA_DIR) / ".." / "fixtures" / name;
}

auto capture_logs(std::string target) {
  return test_support::capture_log_lines(std::move(target));
}

// The error is streamed only when the expectation fails, so error() is not read from a successful
// result. After a failure the caller goes on with an empty node.
Node parse_ok(std::string_view text) {
  auto doc = px::config::mihomo::parse_subscription_config(text);
  EXPECT_TRUE(doc.has_value()) << text << "\n-> " << doc.error();
  return doc ? std::move(*doc) : Node();
}

// Accepts null so that a find() result can be passed straight in. Items that are not scalars come
// out in angle brackets, which keeps them apart from plain rule texts in a comparison.
std::vector<std::string> texts_of(const Node* seq) {
  std::vector<std::string> out;
  if (seq == nullptr) return out;
  for (const Node& item : seq->items()) {
    out.push_back(item.is_scalar() ? item.scalar_text() : "<" + px::yaml::emit(item) + ">");
  }
  return out;
}

// --- Generation with the program's files -----------------------------------

class GenerateRuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    dir_ = *px::app_data_dir();
    fs::create_directories(dir_);
    // Removing a file that does not exist is no error, so this also works on a fresh folder.
    fs::remove(sub());
    fs::remove(runtime());
    fs::remove(*core::custom_rules_path());
  }
  void TearDown() override {
    px::log::replace({});
    fs::remove(sub());
    fs::remove(runtime());
    fs::remove(*core::custom_rules_path());
  }

  fs::path sub() const { return dir_ / kSubscriptionConfigFileName; }
  fs::path runtime() const { return dir_ / kRuntimeConfigFileName; }
  // As while a core runs and answers: the subscription's ports are kept
  // without probing them.
  static std::expected<void, px::AppError> generate() { return generate_runtime_config(true); }

  // The E3003 record's message, which carries the details text.
  static std::string message_of(const std::string& error_json) {
    const auto error = nlohmann::json::parse(error_json);
    EXPECT_EQ(error["code"], "E3003");
    return error["message"].get<std::string>();
  }

  fs::path dir_;
};

TEST_F(GenerateRuntimeConfigTest, WritesAPrivateRuntimeFileWithOurSecret) {
  fs::copy_file(fixture("sub.yaml"), sub());
  fs::copy_file(fixture("custom_rules.json"), *core::custom_rules_path());
  // Capturing has to start before generate(), whose records are checked below.
  auto sink = capture_logs("pexora_lib::commands::config::runtime");
  auto generated = generate();
  ASSERT_TRUE(generated.has_value()) << page_text(generated.error());

  const std::string text = test_support::read_text(runtime());
  EXPECT_EQ(mode_of(runtime()), 0600U);
  const std::string secret = core::controller_secret();
  const Node doc = parse_ok(text);
  EXPECT_EQ(doc.find("secret")->scalar_text(), secret);
  EXPECT_THAT(text, Not(HasSubstr("subscription-secret")));
  EXPECT_EQ(texts_of(doc.find("rules")).front(), "DOMAIN,intranet.example.com,DIRECT");
  const auto lines = sink->lines();
  EXPECT_EQ(lines.back(), "INFO Runtime config generated with 2 prepend, 1 append, 1 delete rules");
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(secret)));
  // The start takes the controller port as written, without reading the file
  // back; the port is the one the file holds.
  const std::uint16_t written = core::read_config_controller_port(runtime());
  // Moving the modification time makes the file look changed, so a port remembered for the old
  // time would have to be read again.
  fs::last_write_time(runtime(), fs::last_write_time(runtime()) + std::chrono::seconds(1));
  EXPECT_EQ(written, core::read_config_controller_port(runtime()));
  EXPECT_EQ(written, 9091);  // the subscription's, kept while a core runs
}

TEST_F(GenerateRuntimeConfigTest, FailuresLeaveTheOldRuntimeFile) {
  put(runtime(), "old: true\n");
  struct Case {
    std::optional<std::string> sub;  // none: no sub.yaml
    const char* details;
  };
  // The oversized input is one byte above the limit and consists of comment characters, so its
  // size, not its syntax, is what gets refused.
  const Case cases[] = {
      {std::nullopt, "Subscription config not found"},
      {"rules: [a\n", "Failed to parse subscription config: "},
      {std::string(kMaxSubscriptionConfigBytes + 1, '#'),
       "Failed to read subscription config: file is larger than the 32 MiB limit"},
  };
  for (const Case& c : cases) {
    // Removed for each case, so that a case without a subscription does not find the file of an
    // earlier one.
    fs::remove(sub());
    if (c.sub) put(sub(), *c.sub);
    auto generated = generate();
    ASSERT_FALSE(generated.has_value()) << c.details;
    EXPECT_THAT(message_of(page_text(generated.error())), HasSubstr(c.details));
    EXPECT_EQ(test_support::read_text(runtime()), "old: true\n");
  }
}

TEST_F(GenerateRuntimeConfigTest, BadCustomRulesAreSkippedAndStoredSettingsUsed) {
  put(sub(), "rules:\n  - MATCH,DIRECT\n");
  // Unreadable custom rules do not stop the generation: the subscription's single rule survives
  // and the summary counts three zeros.
  put(*core::custom_rules_path(), "{not json");
  px::config::settings::UserSettings settings = px::config::settings::default_user_settings();
  settings.proxy.allow_lan = true;
  ASSERT_TRUE(commands::save_settings(settings).has_value());
  auto sink = capture_logs("pexora_lib::commands::config::runtime");

  ASSERT_TRUE(generate().has_value());
  const Node doc = parse_ok(test_support::read_text(runtime()));
  EXPECT_THAT(texts_of(doc.find("rules")), ElementsAre("MATCH,DIRECT"));
  EXPECT_EQ(doc.find("allow-lan")->scalar_text(), "true");  // the stored settings
  EXPECT_EQ(sink->lines().back(),
            "INFO Runtime config generated with 0 prepend, 0 append, 0 delete rules");
  // The fixture does not reset the settings, so allow_lan would otherwise stay on for later tests.
  ASSERT_TRUE(commands::save_settings(px::config::settings::default_user_settings()).has_value());
}

// --- Default configuration -------------------------------------------------

TEST_F(GenerateRuntimeConfigTest, DefaultConfigCarriesTheControllerSecret) {
  const fs::path path = *px::mihomo_dir() / "config.yaml";
  fs::remove(path);
  ASSERT_TRUE(write_default_config(path).has_value());
  const std::string text = test_support::read_text(path);
  // The line breaks on both sides pin a whole top-level line, so an indented key or a longer value
  // does not match.
  EXPECT_THAT(text, HasSubstr("\nsecret: " + core::controller_secret() + "\n"));
  EXPECT_THAT(text, HasSubstr("\nexternal-controller: 127.0.0.1:"));
  EXPECT_EQ(mode_of(path), 0600U);
  EXPECT_EQ(mode_of(path.parent_path()), 0700U);
  EXPECT_TRUE(fs::exists(dir_ / px::config::mihomo::kDnsConfigFileName));
  // The fixture's cleanup does not cover this path.
  fs::remove(path);
}

}  // namespace
}  // namespace pexora::core::runtime_config_tests
