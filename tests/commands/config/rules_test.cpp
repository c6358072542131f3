/*
 * Checks the commands that read the core's rule list and those that read, save and reset the
 * user's custom rules. The first group asks a fake controller over HTTP and compares the JSON
 * built from its replies. The second works on real files in the test data directory: a save writes
 * the rules file, builds the runtime file from the subscription, and then tells a running core to
 * reload. The tests stop that chain at different steps to pin down which files exist and which
 * error comes back. Since they share one directory, the fixture removes the files before and after
 * each test.
 */
#include "commands/config/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "commands/proxy/rules_list.h"
#include "core/custom_rules_path.h"
#include "core/manager.h"
#include "core/runtime_config.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"
#include "support/error_records.h"
#include "support/fake_controller.h"
#include "support/log_lines.h"
#include "support/page_text.h"
#include "support/temp_files.h"
#include "support/test_paths.h"

namespace pexora::commands {
namespace {

namespace fs = std::filesystem;
using test_support::page_text;
using app::Json;
using test_support::AimedController;

// --- Commands on the controller ---------------------------------------------

class CoreRulesTest : public ::testing::Test {
 protected:
  AimedController controller_;
};

// Five rules come in and the counts are 3, 1 and 1. "MATCH" and "Match" stay apart because the
// type text is the key as it stands, with no change of case. A size that is missing, null or a
// number has no influence on the count.
TEST_F(CoreRulesTest, CountsRulesByTheExactTypeText) {
  controller_.reply("GET /rules", 200, R"({"rules":[
      {"type":"DOMAIN-SUFFIX","payload":"a.com","proxy":"P"},
      {"type":"MATCH","payload":"","proxy":"P"},
      {"type":"DOMAIN-SUFFIX","payload":"b.com","proxy":"P","size":null},
      {"type":"Match","payload":"","proxy":"P"},
      {"type":"DOMAIN-SUFFIX","payload":"c.com","proxy":"DIRECT","size":3}]})");
  auto stats = get_rule_stats();
  ASSERT_TRUE(stats) << page_text(stats.error());
  EXPECT_EQ((*stats)["total"], 5);
  // Plain nlohmann::json sorts its object keys, so this comparison does not depend on the order in
  // which the types were counted.
  const nlohmann::json by_type((*stats)["byType"]);
  EXPECT_EQ(by_type, nlohmann::json::parse(R"({"DOMAIN-SUFFIX":3,"MATCH":1,"Match":1})"));
  EXPECT_EQ(stats->begin().key(), "total");
  EXPECT_EQ(controller_.count("GET", "/rules"), 1U);
}

TEST_F(CoreRulesTest, AnEmptyListGivesZeroAndAnEmptyObject) {
  controller_.reply("GET /rules", 200, R"({"rules":[]})");
  EXPECT_EQ(get_rule_stats()->dump(), R"({"total":0,"byType":{}})");
  EXPECT_EQ(get_rules()->dump(), "[]");
}

// The whole text is compared, which fixes the order of the rules and of the fields in each. A size
// the core leaves out becomes an explicit null, while -5 passes through unchanged.
TEST_F(CoreRulesTest, ListsRulesInTheCoresOrder) {
  controller_.reply("GET /rules", 200, R"({"rules":[
      {"type":"MATCH","payload":"","proxy":"Z"},
      {"type":"DOMAIN","payload":"a","proxy":"A","size":-5},
      {"type":"GEOIP","payload":"CN","proxy":"DIRECT","size":7}]})");
  auto rules = get_rules();
  ASSERT_TRUE(rules) << page_text(rules.error());
  EXPECT_EQ(rules->dump(), R"([{"type":"MATCH","payload":"","proxy":"Z","size":null},)"
                           R"({"type":"DOMAIN","payload":"a","proxy":"A","size":-5},)"
                           R"({"type":"GEOIP","payload":"CN","proxy":"DIRECT","size":7}])");
}

TEST_F(CoreRulesTest, FailuresAreE3003AroundTheNetworkError) {
  // An error status is not looked at; only the body decides.
  controller_.reply("GET /rules", 401, R"({"message":"Unauthorized"})");
  // Both commands must report a body without `rules` alike, so the one loop covers them.
  for (const auto& result : {get_rule_stats(), get_rules()}) {
    ASSERT_FALSE(result);
    const std::string message = test_support::e3003_message(page_text(result.error()));
    EXPECT_EQ(message, "missing field `rules`");
  }
  // Aims the manager behind the commands at an address where nothing listens, so the failure now
  // comes from the connection and not from the body.
  core::core_manager()->set_api_endpoint(test_support::closed_base_url(), std::nullopt);
  auto refused = get_rule_stats();
  ASSERT_FALSE(refused);
  EXPECT_THAT(test_support::e3003_message(page_text(refused.error())),
              ::testing::HasSubstr("Couldn't connect to server"));
}

// --- Custom rules -------------------------------------------------------------

class CustomRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    dir_ = *px::app_data_dir();
    fs::create_directories(dir_);
    remove_files();
  }
  // Done here and not at the end of a test, because a failed ASSERT leaves the test body early and
  // the log capture would otherwise reach the next test.
  void TearDown() override {
    px::log::replace({});
    remove_files();
  }
  // fs::remove returns false for a file that does not exist and does not throw, so this works in
  // any state a test leaves behind.
  void remove_files() {
    fs::remove(rules_file());
    fs::remove(dir_ / core::kSubscriptionConfigFileName);
    fs::remove(runtime());
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // command reads it.
  void write_sub() {
    std::ofstream(dir_ / core::kSubscriptionConfigFileName)
        << "proxies: []\nrules:\n  - MATCH,DIRECT\n";
  }
  fs::path rules_file() const { return *core::custom_rules_path(); }
  fs::path runtime() const { return dir_ / core::kRuntimeConfigFileName; }

  // Goes through the dispatcher, so decoding of the arguments is tested along with the command.
  // The name must be in the command table, as the lookup result is dereferenced unchecked.
  app::Outcome call(const char* name, Json args = Json::object()) {
    return dispatcher_.run(*app::find_command(name), args);
  }
  // A manager whose core runs in a helper service that takes every request,
  // its controller the fake one: a change of the rules goes to it.
  std::shared_ptr<core::CoreManager> running_core() {
    struct AcceptingService final : core::ServiceClient {
      std::expected<std::string, std::string> send_request(std::string_view) override {
        return std::string("OK|");
      }
    };
    core::CoreManagerOptions options;
    // The option is a factory. The lambda owns one service and hands out that same object on each
    // call.
    options.service = [service = std::make_shared<AcceptingService>()] { return service; };
    auto manager = std::make_shared<core::CoreManager>(std::move(options));
    // The port written here is what leads the manager to the fake controller, so reload requests
    // can be counted there.
    const fs::path config = core_dir_.path() / "service.yaml";
    std::ofstream(config) << "external-controller: 127.0.0.1:" << controller_.port() << "\n";
    controller_.answer_version();
    // Any file that exists plays the core's executable.
    EXPECT_TRUE(manager->start_via_service(config, config));
    return manager;
  }

  fs::path dir_;
  test_support::TempDir core_dir_{"rules_test_core"};
  AimedController controller_;
  app::CommandTable table_ = app::build_command_table();
  px::Runtime runtime_{2, 2};
  // Members are built in the order of declaration, so table_ and runtime_ must stay above the
  // dispatcher that is constructed from them.
  app::Dispatcher dispatcher_{table_, runtime_, std::make_shared<AppState>()};
};

TEST_F(CustomRulesTest, NoFileReadsAsThreeEmptyLists) {
  auto out = call("get_custom_rules");
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value.dump(), R"({"prepend":[],"append":[],"delete":[]})");
}

// The rules hold a duplicate, an empty text and one with spaces around it. All must survive the
// round trip, and the log therefore counts 3 prepended rules, with no trimming or merging.
TEST_F(CustomRulesTest, SavedRulesReadBackAsGivenAndNoCoreMeansNoReload) {
  write_sub();
  auto sink = test_support::capture_log_lines("pexora_lib::commands::config::rules");
  const Json rules = {{"prepend", {"DOMAIN,a.com,DIRECT", "DOMAIN,a.com,DIRECT", ""}},
                      {"append", {" IP-CIDR,10.0.0.0/8,DIRECT "}},
                      {"delete", {"ads"}}};
  auto saved = call("save_custom_rules", Json{{"rules", rules}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_TRUE(saved.value.is_null());

  EXPECT_EQ(test_support::read_text(rules_file()),
            core::custom_rules_to_text(*core::custom_rules_from_json(rules)));
  // The file ends with the closing brace, without a final newline.
  EXPECT_EQ(test_support::read_text(rules_file()).back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(rules_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_NE(test_support::read_text(runtime()).find("DOMAIN,a.com,DIRECT"), std::string::npos);
  // With no core started, the save still builds the runtime file but sends no reload.
  EXPECT_EQ(controller_.requests().size(), 0U);

  auto read = call("get_custom_rules");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value, rules);
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{"INFO Custom rules saved: 3 prepend, 1 append, 1 delete"}));
}

TEST_F(CustomRulesTest, AMissingDeleteIsEmptyAndMissingListsAreRefusedBeforeWriting) {
  write_sub();
  auto saved =
      call("save_custom_rules", Json{{"rules", {{"prepend", {"A"}}, {"append", Json::array()}}}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(call("get_custom_rules").value.dump(), R"({"prepend":["A"],"append":[],"delete":[]})");
  fs::remove(rules_file());

  // One input lacks prepend, one lacks append and one has a number in a list. Only delete may be
  // left out.
  for (const Json& bad : {Json{{"append", Json::array()}}, Json{{"prepend", Json::array()}},
                          Json{{"prepend", {1}}, {"append", Json::array()}}}) {
    auto refused = call("save_custom_rules", Json{{"rules", bad}});
    EXPECT_FALSE(refused.ok) << bad.dump();
    EXPECT_NE(refused.value.get<std::string>().find("invalid args `rules`"), std::string::npos)
        << refused.value.dump();
    EXPECT_FALSE(fs::exists(rules_file()));
  }
}

// The rules file is written before the runtime file is built. A missing subscription stops the
// second step, so the caller gets an error although the rules are kept.
TEST_F(CustomRulesTest, WithoutSubscriptionTheFileIsSavedButTheReplyIsTheError) {
  auto saved = save_custom_rules({{"A"}, {}, {}});
  ASSERT_FALSE(saved);
  EXPECT_NE(
      test_support::e3003_message(page_text(saved.error())).find("Subscription config not found"),
      std::string::npos);
  EXPECT_TRUE(fs::exists(rules_file()));
}

TEST_F(CustomRulesTest, ARunningCoreIsToldToReloadTheRuntimeFile) {
  write_sub();
  const auto running = running_core();
  controller_.reply("PUT /configs", 204);
  auto sink = test_support::capture_log_lines("pexora_lib::commands::config::rules");
  ASSERT_TRUE(save_custom_rules_on(*running, {{"A"}, {}, {}}));
  ASSERT_TRUE(reset_custom_rules_on(*running));
  EXPECT_FALSE(fs::exists(rules_file()));
  EXPECT_EQ(test_support::read_text(runtime()).find("- A\n"), std::string::npos);

  // One reload for the save and one for the reset. The last request is the reset's, so its payload
  // must equal the runtime file as it is now.
  ASSERT_EQ(controller_.count("PUT", "/configs?force=true"), 2U);
  // The service's core reads no file of ours: it is sent the file's text.
  const Json body = Json::parse(controller_.requests().back().body);
  EXPECT_EQ(body["path"], "");
  EXPECT_EQ(body["payload"], test_support::read_text(runtime()));
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "INFO Custom rules saved: 1 prepend, 0 append, 0 delete",
                               "INFO Config reloaded with custom rules",
                               "INFO Custom rules reset to default",
                               "INFO Config reloaded after reset",
                           }));
}

// The reload is the last step. When the core answers 500, both files already hold rule B and
// neither is put back.
TEST_F(CustomRulesTest, AFailedReloadKeepsTheNewFiles) {
  write_sub();
  const auto running = running_core();
  controller_.reply("PUT /configs", 500, R"({"message":"bad"})");
  auto saved = save_custom_rules_on(*running, {{"B"}, {}, {}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(
      test_support::e3003_message(page_text(saved.error())).rfind("Failed to reload config: ", 0),
      0U)
      << page_text(saved.error());
  EXPECT_TRUE(fs::exists(rules_file()));
  EXPECT_NE(test_support::read_text(runtime()).find("B"), std::string::npos);
}

// A reset with nothing to delete still builds the runtime file and logs the same line as a real
// reset.
TEST_F(CustomRulesTest, ResetWithoutAFileCarriesOn) {
  write_sub();
  auto sink = test_support::capture_log_lines("pexora_lib::commands::config::rules");
  auto out = call("reset_custom_rules");
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_TRUE(fs::exists(runtime()));
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"INFO Custom rules reset to default"}));
}

// The repeated "prepend" key is what makes this file invalid. A save does not need to read the old
// file first, so it can replace one that no longer parses.
TEST_F(CustomRulesTest, AnInvalidFileIsReportedAndOverwrittenBySave) {
  write_sub();
  std::ofstream(rules_file()) << R"({"prepend":[],"prepend":[],"append":[]})";
  auto read = get_custom_rules();
  ASSERT_FALSE(read);
  EXPECT_EQ(test_support::e3003_message(page_text(read.error()))
                .rfind("Failed to parse custom rules: ", 0),
            0U);
  ASSERT_TRUE(save_custom_rules({{}, {"X"}, {}}));
  EXPECT_EQ(get_custom_rules()->dump(), R"({"prepend":[],"append":["X"],"delete":[]})");
}

}  // namespace
}  // namespace pexora::commands
