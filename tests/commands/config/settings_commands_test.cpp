/*
 * Exercises the settings commands end to end: each test sends JSON arguments through the
 * dispatcher, then checks the reply and often the YAML files on disk. The fixture empties the
 * config directory before a test and builds its own dispatcher, so what one test saves does not
 * reach the next. Within a test the order of calls matters, because each successful save changes
 * the main file and can move the previous contents into the backup. Refusals come in two shapes:
 * plain text when an argument cannot be decoded, and a JSON record when the command itself fails.
 */
#include "commands/config/settings_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "px/config/settings/settings_manager.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"
#include "support/temp_files.h"
#include "support/test_paths.h"

namespace pexora::commands {
namespace {

using app::Json;

// GoogleTest builds a new fixture object for each test, so the members start fresh, but the files
// on disk outlive it and have to be cleared in SetUp.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before config_dir() is read, since remove_all below deletes whatever directory
    // that call names.
    test_support::ensure_test_paths();
    ::unsetenv("LANG");
    dir_ = *px::config_dir();
    // A directory that does not exist is no error here, so the first test on a clean machine
    // passes through as well.
    std::filesystem::remove_all(dir_);
  }

  // Runs a command as the page would; the reply or the rejection value.
  app::Outcome call(const char* name, Json args = Json::object()) {
    // The lookup result is dereferenced unchecked, so name has to be a registered command.
    return dispatcher_.run(*app::find_command(name), args);
  }
  // Parses the reply a second time, because a failing command returns its record as JSON text
  // inside a string. It does not suit argument errors, which are plain text starting with "invalid
  // args" and would make the parse throw.
  static Json record_of(const app::Outcome& out) {
    return Json::parse(out.value.get<std::string>());
  }

  std::filesystem::path settings() const { return dir_ / "settings.yaml"; }
  std::filesystem::path backup() const { return dir_ / "settings.yaml.bak"; }

  std::filesystem::path dir_;
  app::CommandTable table_ = app::build_command_table();
  px::Runtime runtime_{2, 2};
  // Declared after table_ and runtime_, because members are initialised in declaration order and
  // this one is built from both.
  app::Dispatcher dispatcher_{table_, runtime_, std::make_shared<AppState>()};
};

TEST_F(SettingsCommandsTest, GetSettingsWritesTheDefaultsOnAFreshDirectory) {
  auto out = call("get_settings");
  ASSERT_TRUE(out.ok) << out.value;
  EXPECT_EQ(out.value,
            px::config::settings::to_json(px::config::settings::default_user_settings()));
  EXPECT_EQ(test_support::read_text(settings()),
            test_support::read_text(std::string(PX_TEST_DATA_DIR) + "/default_settings.yaml"));
  // The first save had no earlier file to keep, so no backup appears.
  EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(SettingsCommandsTest, ARefusedPatchLeavesBothFilesAsTheyWere) {
  ASSERT_TRUE(call("get_settings").ok);
  // An accepted patch first, so that a backup exists and the file differs from the defaults;
  // otherwise the comparisons below would prove less.
  ASSERT_TRUE(call("patch_settings", Json{{"patch", {{"proxy", {{"mixed_port", 7891}}}}}}).ok);
  std::string before = test_support::read_text(settings());
  std::string backup_before = test_support::read_text(backup());
  // 9090 decodes as a port, so the refusal comes from validating the resulting settings and
  // arrives as a record with a code.
  auto out = call("patch_settings", Json{{"patch", {{"proxy", {{"mixed_port", 9090}}}}}});
  ASSERT_FALSE(out.ok);
  Json record = record_of(out);
  EXPECT_EQ(record["code"], "E3003");
  EXPECT_EQ(record["message"], "运行时错误: 配置无效 (proxy)");
  EXPECT_EQ(test_support::read_text(settings()), before);
  EXPECT_EQ(test_support::read_text(backup()), backup_before);

  // 70000 is above 65535, the highest port, so decoding the argument already fails and the value
  // is plain text, not a record.
  auto bad = call("patch_settings", Json{{"patch", {{"proxy", {{"mixed_port", 70000}}}}}});
  ASSERT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with(
      "invalid args `patch` for command `patch_settings`: invalid value: integer `70000`"));
  EXPECT_EQ(test_support::read_text(settings()), before);
}

TEST_F(SettingsCommandsTest, APatchKeepsEveryOtherStoredValue) {
  ASSERT_TRUE(
      call("patch_settings",
           Json{{"patch", {{"proxy", {{"mixed_port", 7891}}}, {"tun", {{"enable", true}}}}}})
          .ok);
  // Names a single field. The merge has to go below section level: replacing the whole proxy
  // section would lose mixed_port 7891.
  auto out = call("patch_settings", Json{{"patch", {{"proxy", {{"allow_lan", true}}}}}});
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value["proxy"]["allow_lan"], true);
  EXPECT_EQ(out.value["proxy"]["mixed_port"], 7891);
  EXPECT_EQ(out.value["tun"]["enable"], true);
  EXPECT_EQ(call("get_settings").value, out.value);
}

TEST_F(SettingsCommandsTest, ExportThenImportIsTheIdentity) {
  // Values that differ from the defaults, including a negative coordinate, so an import that
  // merely restored the defaults would be noticed.
  ASSERT_TRUE(call("patch_settings", Json{{"patch",
                                           {{"general", {{"language", "ja-JP"}}},
                                            {"ui", {{"window_state", {{"x", -3}}}}}}}})
                  .ok);
  auto exported = call("export_settings");
  ASSERT_TRUE(exported.ok);
  std::string text = exported.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("{\n  \"general\": {\n"));
  std::string file_before = test_support::read_text(settings());
  auto imported = call("import_settings", Json{{"json", text}});
  ASSERT_TRUE(imported.ok) << imported.value;
  EXPECT_EQ(imported.value, call("get_settings").value);
  EXPECT_EQ(test_support::read_text(settings()), file_before);
}

TEST_F(SettingsCommandsTest, ImportRefusesTextThatIsNotOneSettingsRecord) {
  ASSERT_TRUE(call("get_settings").ok);
  std::string before = test_support::read_text(settings());
  // In order: no text, trailing characters after a complete value, null for a section, a number
  // where a string belongs, and a repeated key.
  for (const char* text : {"", "{} x", R"({"tun": null})", R"({"proxy": {"mode": 123}})",
                           R"({"proxy": {}, "proxy": {}})"}) {
    auto out = call("import_settings", Json{{"json", text}});
    ASSERT_FALSE(out.ok) << text;
    Json record = record_of(out);
    EXPECT_TRUE(
        record["message"].get<std::string>().starts_with("运行时错误: Failed to parse settings: "))
        << record["message"];
  }
  auto empty = call("import_settings", Json{{"json", ""}});
  EXPECT_NE(record_of(empty)["message"].get<std::string>().find("line 1"), std::string::npos);
  // The position counts from one: on the second line two spaces, the six characters of "mode" with
  // its quotes, a colon and a space fill columns 1 to 10, so 123 starts at column 11.
  auto mistyped = call("import_settings", Json{{"json", "{\"proxy\": {\n  \"mode\": 123}}"}});
  EXPECT_EQ(record_of(mistyped)["message"],
            "运行时错误: Failed to parse settings: invalid type: integer `123`, expected a string "
            "at line 2 column 11 (proxy.mode)");
  auto dup = call("import_settings", Json{{"json", R"({"proxy": {}, "proxy": {}})"}});
  EXPECT_NE(record_of(dup)["message"].get<std::string>().find("duplicate field `proxy`"),
            std::string::npos);
  EXPECT_EQ(test_support::read_text(settings()), before);
  // Sections may be absent, though null for one is refused above. This runs after the file
  // comparison because a successful import may write.
  EXPECT_TRUE(call("import_settings", Json{{"json", "{}"}}).ok);
}

TEST_F(SettingsCommandsTest, ATornFileLoadsFromTheBackup) {
  // A string made of digits is written in quotes in the YAML, which gives the test a quoted value
  // to cut through.
  ASSERT_TRUE(call("patch_settings", Json{{"patch", {{"tun", {{"interface_name", "0123"}}}}}}).ok);
  ASSERT_TRUE(call("patch_settings", Json{{"patch", {{"proxy", {{"mixed_port", 7002}}}}}}).ok);
  // Cut off inside the quoted value: the rest of the file is lost.
  std::string full = test_support::read_text(settings());
  std::size_t cut = full.find("'0123'");
  ASSERT_NE(cut, std::string::npos) << full;
  // Keeps the opening quote and two digits, '01, so the string never closes. The temporary stream
  // is destroyed at the end of the statement, which flushes the file before the next command reads
  // it.
  std::ofstream(settings(), std::ios::binary | std::ios::trunc) << full.substr(0, cut + 3);
  auto out = call("get_settings");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value["proxy"]["mixed_port"], 7890);  // the backup holds the first save
  EXPECT_EQ(out.value["tun"]["interface_name"], "0123");
  EXPECT_EQ(test_support::read_text(settings()),
            test_support::read_text(backup()));  // the main file is rewritten from it
}

TEST_F(SettingsCommandsTest, WindowStateRoundTripsAndResetKeepsABackup) {
  ASSERT_TRUE(call("save_window_state", Json{{"state", {{"x", nullptr}, {"y", 40}}}}).ok);
  // Comparing the dumped text also fixes the member order, and shows width and height filled in
  // from the defaults when the argument omits them.
  EXPECT_EQ(call("get_window_state").value.dump(),
            R"({"width":1000,"height":700,"x":null,"y":40,"maximized":false,"fullscreen":false})");
  auto bad = call("save_window_state", Json{{"state", {{"width", -1}}}});
  EXPECT_FALSE(bad.ok);
  auto reset = call("reset_settings");
  ASSERT_TRUE(reset.ok);
  EXPECT_EQ(reset.value["ui"]["window_state"]["y"], nullptr);
  // The backup holds the state just before the reset, so y is still 40 there while the reply
  // already has null.
  EXPECT_NE(test_support::read_text(backup()).find("    y: 40\n"), std::string::npos);
}

TEST_F(SettingsCommandsTest, SaveSettingsValidatesAndReadsItsArgument) {
  ASSERT_TRUE(call("save_settings", Json{{"settings", Json::object()}}).ok);
  // Each port is valid alone; the refusal comes from the two being equal.
  auto same_ports =
      call("save_settings",
           Json{{"settings", {{"proxy", {{"mixed_port", 1}, {"controller_port", 1}}}}}});
  EXPECT_FALSE(same_ports.ok);
  auto range = call("save_settings", Json{{"settings", {{"proxy", {{"mixed_port", 70000}}}}}});
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(range.value.get<std::string>().rfind(
                "invalid args `settings` for command `save_settings`", 0),
            0U);
}

// A record argument is an object or the list of its member values in order.
TEST_F(SettingsCommandsTest, RecordArgumentsMayBeListsOfTheirMembers) {
  // WindowState: at most six values; those missing at the end take the defaults.
  ASSERT_TRUE(call("save_window_state", Json{{"state", Json::array({800, 600, -5})}}).ok);
  EXPECT_EQ(call("get_window_state").value.dump(),
            R"({"width":800,"height":600,"x":-5,"y":null,"maximized":false,"fullscreen":false})");
  ASSERT_TRUE(
      call("save_window_state", Json{{"state", Json::array({900, 700, nullptr, 4, true, false})}})
          .ok);
  EXPECT_EQ(call("get_window_state").value.dump(),
            R"({"width":900,"height":700,"x":null,"y":4,"maximized":true,"fullscreen":false})");

  // SettingsPatch: the four sections, each an object or its list of members.
  auto patched = call("patch_settings",
                      Json{{"patch", Json::array({Json::array({"ja-JP", nullptr, nullptr, nullptr,
                                                               nullptr, nullptr, nullptr}),
                                                  {{"mixed_port", 7891}},
                                                  nullptr,
                                                  nullptr})}});
  // In a patch null means "leave as it is", so the seven-value general list changes only the
  // language, and the two trailing nulls keep their sections.
  ASSERT_TRUE(patched.ok) << patched.value;
  EXPECT_EQ(patched.value["general"]["language"], "ja-JP");
  EXPECT_EQ(patched.value["proxy"]["mixed_port"], 7891);
  EXPECT_EQ(patched.value["ui"]["window_state"]["width"], 900) << "an absent section changed";

  // UserSettings: the sections in order, the missing ones at their defaults.
  ASSERT_TRUE(
      call("save_settings",
           Json{{"settings", Json::array({Json::array({"ko-KR"}), Json::array({7101, 7102})})}})
          .ok);
  Json saved = call("get_settings").value;
  EXPECT_EQ(saved["general"]["language"], "ko-KR");
  EXPECT_EQ(saved["proxy"]["mixed_port"], 7101);
  EXPECT_EQ(saved["proxy"]["controller_port"], 7102);
  // Unlike a patch, save_settings replaces everything: the omitted ui section falls back to width
  // 1000 instead of keeping the 900 stored earlier.
  EXPECT_EQ(saved["ui"]["window_state"]["width"], 1000);

  // More values than the record has members is a fault, and nothing changes.
  const std::string before = test_support::read_text(settings());
  // One rejected call; error is matched as a prefix, so any text after the length is left open.
  struct Refused {
    const char* command;
    Json args;
    const char* error;
  };
  // Seven values exceed the six of a window state and five exceed the four sections. The patch
  // case is too short instead: three values are refused, since a patch list has to spell out all
  // four sections.
  const Refused refused[] = {
      {"save_window_state", Json{{"state", Json::array({1, 2, 3, 4, false, false, 7})}},
       "invalid args `state` for command `save_window_state`: invalid length 7"},
      {"patch_settings", Json{{"patch", Json::array({nullptr, nullptr, nullptr})}},
       "invalid args `patch` for command `patch_settings`: invalid length 3"},
      {"save_settings", Json{{"settings", Json::array({nullptr, nullptr, nullptr, nullptr, 5})}},
       "invalid args `settings` for command `save_settings`: invalid length 5"},
  };
  for (const Refused& r : refused) {
    auto out = call(r.command, r.args);
    ASSERT_FALSE(out.ok) << r.command;
    EXPECT_TRUE(out.value.get<std::string>().starts_with(r.error)) << out.value;
  }
  EXPECT_EQ(test_support::read_text(settings()), before);
}

TEST_F(SettingsCommandsTest, ConcurrentPatchesLoseNothing) {
  // Each thread sets its own field; all of them must survive.
  std::vector<std::jthread> threads;
  const char* fields[] = {"auto_launch", "silent_start", "auto_connect"};
  for (const char* f : fields) {
    // f is captured by value because the loop variable changes while the threads run; the rest is
    // shared by reference.
    threads.emplace_back([&, f] {
      for (int i = 0; i < 5; ++i) {
        // A failed ASSERT here returns from the lambda only, ending this thread's loop while the
        // test goes on.
        ASSERT_TRUE(call("patch_settings", Json{{"patch", {{"general", {{f, true}}}}}}).ok);
      }
    });
  }
  // A different command writing another section of the same file, so updates must not overwrite
  // each other across commands either.
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(call("save_window_state", Json{{"state", {{"width", 1234}}}}).ok);
    }
  });
  // Destroying a jthread joins it, so every write has finished before the settings are read back.
  threads.clear();
  Json s = call("get_settings").value;
  for (const char* f : fields) EXPECT_EQ(s["general"][f], true) << f;
  EXPECT_EQ(s["ui"]["window_state"]["width"], 1234);
}

}  // namespace
}  // namespace pexora::commands
