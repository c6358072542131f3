/*
 * Checks the user's settings from their defaults through validation, YAML, JSON and patches up to
 * the store on disk. Reading and validating are separate steps: the readers check types and
 * integer ranges, while validate_settings judges the values, so a file can read well and still be
 * refused. The default language is taken from LANG, so tests that compare against fixed defaults
 * hold that variable with ScopedLang first. The last test joins the parts: SettingsManager reads a
 * file, validates it, falls back if need be and writes the main file.
 */
#include "px/config/settings/settings.h"
#include "px/config/settings/settings_manager.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace px::config::settings {
namespace {

// Sets or unsets LANG for one scope and puts the former state back at its end. The environment
// belongs to the whole process, so two of these must be nested, not overlapped, and no other
// thread may read the environment meanwhile.
class ScopedLang {
 public:
  explicit ScopedLang(const char* value) {
    // The text is copied at once, because the pointer from getenv may no longer be valid after the
    // setenv or unsetenv below.
    if (const char* old = std::getenv("LANG")) saved_ = old;
    // A null value means that LANG is unset, which is a different case from an empty text.
    if (value != nullptr) {
      ::setenv("LANG", value, 1);
    } else {
      ::unsetenv("LANG");
    }
  }
  ~ScopedLang() {
    if (saved_) {
      ::setenv("LANG", saved_->c_str(), 1);
    } else {
      ::unsetenv("LANG");
    }
  }

 private:
  // Empty when LANG was not set before. This lets the destructor tell an unset variable, which it
  // removes again, from one that was set to an empty text.
  std::optional<std::string> saved_;
};

std::string golden(const char* name) {
  return pexora::test_support::read_text(std::string(PX_TEST_DATA_DIR) + "/" + name);
}

// A value that begins with lower-case "zh" gives zh-CN, whatever the region, so zh_TW does too.
// The rest gives en-US, including the single letter "z", the capital "ZH_CN" and a value that is
// not valid UTF-8 even though it starts with zh_CN.
TEST(SettingsDefaults, LanguageFollowsLang) {
  struct Case {
    const char* lang;
    const char* language;
  };
  for (const Case& c :
       {Case{nullptr, "en-US"}, Case{"zh_CN.UTF-8", "zh-CN"}, Case{"zh", "zh-CN"},
        Case{"zh_TW.UTF-8", "zh-CN"}, Case{"z", "en-US"}, Case{"ZH_CN", "en-US"},
        Case{"fr_FR", "en-US"}, Case{"", "en-US"}, Case{"zh_CN.\xff", "en-US"}}) {  // not UTF-8
    ScopedLang lang(c.lang);
    EXPECT_EQ(default_general_settings().language, c.language) << (c.lang ? c.lang : "(unset)");
  }
}

// The defaults must pass our own validation, since load_settings falls back to them when the files
// are of no use.
TEST(SettingsDefaults, PassValidationAndHoldTheListedValues) {
  UserSettings d = default_user_settings();
  EXPECT_TRUE(validate_settings(d).has_value());
  // An ASSERT, because the lines below index into the list. Entries 3 to 18 are the sixteen
  // private ranges from 172.16 to 172.31, so checking both ends and the total shows that none is
  // left out.
  ASSERT_EQ(d.proxy.bypass_list.size(), 21U);
  EXPECT_EQ(d.proxy.bypass_list[3], "172.16.*");
  EXPECT_EQ(d.proxy.bypass_list[18], "172.31.*");
  EXPECT_EQ(d.proxy.bypass_list.back(), "<local>");
  EXPECT_EQ(d.tun.dns_hijack, std::vector<std::string>{"any:53"});
  EXPECT_EQ(d.ui.window_state, (WindowState{1000, 700, std::nullopt, std::nullopt, false, false}));
}

// Validation stops at the first failing check and reports error E5002 with the key and a message.
// The frontend can only point at one field, so the order of the checks is part of what is tested.
TEST(SettingsValidation, TheFirstFailingCheckNamesItsKey) {
  struct Case {
    void (*change)(UserSettings&);
    const char* key;
    const char* message;
  };
  // Each entry changes valid defaults, so the expected key comes from that change alone. With both
  // ports at 0 they are also equal, yet the mixed port's own check comes first. A controller port
  // of 7890 equals the default mixed port, and this clash is reported on "proxy" because it
  // belongs to neither field alone. The last entry breaks two sections, and only the earlier one
  // is named.
  const Case cases[] = {
      {[](UserSettings& s) { s.general.language = "zh-cn"; }, "general.language",
       "无效的语言: zh-cn"},
      {[](UserSettings& s) { s.general.theme_mode = "Dark"; }, "general.theme_mode",
       "无效的主题模式: Dark"},
      {[](UserSettings& s) { s.general.log_level = "WARN"; }, "general.log_level",
       "无效的日志级别: WARN"},
      {[](UserSettings& s) { s.general.log_retention_days = 0; }, "general.log_retention_days",
       "日志保留天数必须在 1-365 之间"},
      {[](UserSettings& s) { s.general.log_retention_days = 366; }, "general.log_retention_days",
       "日志保留天数必须在 1-365 之间"},
      {[](UserSettings& s) { s.proxy.mixed_port = s.proxy.controller_port = 0; },
       "proxy.mixed_port", "混合端口不能为 0"},
      {[](UserSettings& s) { s.proxy.controller_port = 0; }, "proxy.controller_port",
       "控制器端口不能为 0"},
      {[](UserSettings& s) { s.proxy.controller_port = 7890; }, "proxy",
       "混合端口与控制器端口不能相同"},
      {[](UserSettings& s) { s.proxy.mode = "Rule"; }, "proxy.mode", "无效的代理模式: Rule"},
      {[](UserSettings& s) { s.tun.stack = "lwip"; }, "tun.stack", "无效的 TUN 栈: lwip"},
      {[](UserSettings& s) { s.tun.mtu = 1279; }, "tun.mtu", "MTU 必须在 1280-65535 之间"},
      {[](UserSettings& s) { s.tun.mtu = 65536; }, "tun.mtu", "MTU 必须在 1280-65535 之间"},
      {[](UserSettings& s) { s.ui.mode = "pro"; }, "ui.mode", "无效的 UI 模式: pro"},
      {[](UserSettings& s) { s.ui.proxy_layout_column = 0; }, "ui.proxy_layout_column",
       "代理页面列数必须在 1-8 之间"},
      {[](UserSettings& s) { s.ui.proxy_layout_column = 9; }, "ui.proxy_layout_column",
       "代理页面列数必须在 1-8 之间"},
      {[](UserSettings& s) { s.ui.notice_position = "center"; }, "ui.notice_position",
       "无效的通知位置: center"},
      {[](UserSettings& s) {
         s.general.language = "x";
         s.ui.notice_position = "y";
       },
       "general.language", "无效的语言: x"},
  };
  for (const Case& c : cases) {
    UserSettings s = default_user_settings();
    c.change(s);
    auto result = validate_settings(s);
    ASSERT_FALSE(result.has_value()) << c.key;
    EXPECT_EQ(result.error().code(), ErrorCode::E5002);
    EXPECT_EQ(result.error().text(), c.key);
    EXPECT_EQ(result.error().text2(), c.message);
  }
  // The outermost values still allowed: 365 days, an MTU of 1280 and 8 columns. Together with the
  // refused 366, 1279 and 9 above they fix the limits exactly.
  UserSettings edges = default_user_settings();
  edges.general.log_retention_days = 365;
  edges.tun.mtu = 1280;
  edges.tun.enable = false;
  edges.ui.proxy_layout_column = 8;
  EXPECT_TRUE(validate_settings(edges).has_value());
}

// Compares the written defaults with the stored file byte for byte, then reads them back to show
// that nothing is lost on the way.
TEST(SettingsYaml, TheDefaultFileMatchesTheGoldenLayout) {
  // Without this the language line, and so the golden comparison, would depend on the machine that
  // runs the test.
  ScopedLang lang(nullptr);
  std::string text = write_settings_yaml(default_user_settings());
  EXPECT_EQ(text, golden("default_settings.yaml"));
  EXPECT_EQ(read_settings_yaml(text).value(), default_user_settings());
}

// Texts that look like other types, a negative number, an empty list and non-ASCII text must all
// come back as they were. The language "1" and the mode "true" would not pass validation, which
// shows that writing and reading do not validate.
TEST(SettingsYaml, AwkwardTextsAreQuotedAndReadBack) {
  UserSettings s = default_user_settings();
  s.general.language = "1";
  s.proxy.mode = "true";
  s.tun.interface_name = "";
  s.proxy.bypass_list = {"0123", "*.example.com", "a: b", "香港"};
  s.tun.dns_hijack = {};
  // Only x is set. y stays empty, so the round trip covers a position that is half given.
  s.ui.window_state.x = -20;
  std::string text = write_settings_yaml(s);
  // The full lines are searched for, indentation included, so that a match in another field or an
  // unquoted form does not count.
  EXPECT_NE(text.find("  language: '1'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  mode: 'true'\n"), std::string::npos);
  EXPECT_NE(text.find("  interface_name: ''\n"), std::string::npos);
  EXPECT_NE(text.find("  - '0123'\n"), std::string::npos);
  EXPECT_NE(text.find("  - 香港\n"), std::string::npos);
  EXPECT_NE(text.find("  dns_hijack: []\n"), std::string::npos);
  EXPECT_NE(text.find("    x: -20\n"), std::string::npos);
  EXPECT_EQ(read_settings_yaml(text).value(), s);
}

// Other readers than ours read the file too: a text that any YAML 1.1 or
// 1.2 reader would type is quoted, so that every reader sees the text.
TEST(SettingsYaml, TextsThatAnyReaderWouldTypeAreQuoted) {
  // Besides numbers, booleans and null these include forms that only YAML 1.1 gives a type, such
  // as y, 1_000 and 1:20, which it reads in base 60 as 80, and the special keys << and =.
  const std::vector<std::string> quoted = {"yes",
                                           "Off",
                                           "y",
                                           "N",
                                           "~",
                                           "null",
                                           "0b101",
                                           "0o17",
                                           "017",
                                           "0x1F",
                                           "-0x1F",
                                           "1_000",
                                           ".inf",
                                           "-.Inf",
                                           ".NaN",
                                           "1.5",
                                           "1e3",
                                           "1:20",
                                           "190:20:30.15",
                                           "2001-12-14",
                                           "2001-12-14t21:59:43.10-05:00",
                                           "<<",
                                           "="};
  // Texts close to the typed forms that must stay without quotes: 1.2.3 is no number, 2001-12 is
  // no full date and yes-man is no boolean. They show that the writer does not simply quote
  // everything.
  const std::vector<std::string> plain = {"127.*",      "any:53",  "x",      "yes-man",  "1.2.3",
                                          "10.0.0.0/8", "2001-12", "gvisor", "localhost"};
  UserSettings s = default_user_settings();
  s.proxy.bypass_list = quoted;
  s.tun.dns_hijack = plain;
  const std::string text = write_settings_yaml(s);
  // The line breaks on both sides make sure that the whole item is matched, not just the end or
  // the beginning of a longer one.
  for (const std::string& t : quoted) {
    EXPECT_NE(text.find("\n  - '" + t + "'\n"), std::string::npos) << t << "\n" << text;
  }
  for (const std::string& t : plain) {
    EXPECT_NE(text.find("\n  - " + t + "\n"), std::string::npos) << t << "\n" << text;
  }
  EXPECT_EQ(read_settings_yaml(text).value(), s);
}

// What is not given keeps its default, down to single fields of window_state, and unknown keys are
// passed over. Key names are case-sensitive, so "General" is unknown and its language has no
// effect.
TEST(SettingsYaml, ReadingRules) {
  ScopedLang lang(nullptr);
  UserSettings d = default_user_settings();
  auto read = [](const char* text) { return read_settings_yaml(text); };

  EXPECT_EQ(read("---\n").value(), d);  // an empty document
  UserSettings port = d;
  port.proxy.mixed_port = 7891;
  EXPECT_EQ(read("proxy:\n  mixed_port: 7891\n").value(), port);
  // A section with nothing after its colon counts as not given. An explicit "~" in the same place
  // is refused, as the failure cases below show.
  EXPECT_EQ(read("tun:\nproxy:\n  mixed_port: 7891\n").value(), port);
  EXPECT_EQ(read("extra: [1, {a: b}]\nGeneral:\n  language: ja-JP\nui:\n  foo: 1\n").value(), d);
  // The YAML reader takes the number 123 as text for a text field. The JSON reader refuses the
  // same value.
  UserSettings text_mode = d;
  text_mode.proxy.mode = "123";
  EXPECT_EQ(read("proxy:\n  mode: 123\n").value(), text_mode);
  // A list key with nothing after it gives an empty list, not the default one, so a user can clear
  // the bypass list this way.
  UserSettings empty_list = d;
  empty_list.proxy.bypass_list.clear();
  EXPECT_EQ(read("proxy:\n  bypass_list:\n").value(), empty_list);
  UserSettings geometry = d;
  geometry.ui.window_state.width = 800;
  EXPECT_EQ(read("ui:\n  window_state:\n    width: 800\n").value(), geometry);
  // For the two optional positions a null is a proper value and means that there is no position,
  // whether it is written as "~" or left out.
  UserSettings no_pos = d;
  EXPECT_EQ(read("ui:\n  window_state:\n    x: ~\n    y:\n").value(), no_pos);
  UserSettings zero_port = d;
  zero_port.proxy.mixed_port = 0;
  auto zero = read("proxy:\n  mixed_port: 0\n");
  ASSERT_TRUE(zero.has_value());  // reads; validation refuses it later
  EXPECT_FALSE(validate_settings(*zero).has_value());
}

// The reader's messages name the expected type or the field, and those tied to a place carry a
// line number. A port of 70000 fails here and not in validation, since it does not fit in 16 bits.
TEST(SettingsYaml, ReadingFailuresSayWhatAndWhere) {
  struct Case {
    const char* text;
    const char* contains;
  };
  // The last three entries expect an empty text, which is found in any message, so they only
  // require that reading fails: a second document, broken YAML and a file with no content. The
  // last differs from "---", which reads as the defaults.
  const Case cases[] = {
      {"tun: ~\n", "expected struct TunSettings"},
      {"tun: []\n", "invalid type: sequence, expected struct TunSettings"},
      {"tun:\n  mtu: 1500\n  mtu: 1400\n", "duplicate field `mtu`"},
      {"proxy:\n  mixed_port: 70000\n", "invalid value: integer `70000`, expected u16"},
      {"ui:\n  proxy_layout_column: 256\n", "expected u8"},
      {"general:\n  auto_launch: yes\n", "expected a boolean"},
      {"proxy:\n  bypass_list: 5\n", "expected a sequence"},
      {"a: 1\n---\nb: 2\n", ""},
      {"general: [\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = read_settings_yaml(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message.find(c.contains), std::string::npos) << r.error().message;
  }
  // The line is given both as a number for the caller and inside the message. It is the line of
  // the bad value, the second, and not that of its section.
  auto positioned = read_settings_yaml("general:\n  log_retention_days: -1\n");
  ASSERT_FALSE(positioned.has_value());
  EXPECT_EQ(positioned.error().line, 2U);
  EXPECT_NE(positioned.error().message.find("line 2"), std::string::npos);
}

// Covers the compact form sent as a reply and the indented form for export. The prefix checks rely
// on the fields being written in a fixed order, not sorted by name.
TEST(SettingsJson, ReplyAndExportForms) {
  ScopedLang lang(nullptr);
  UserSettings d = default_user_settings();
  std::string compact = to_json(d).dump();
  EXPECT_TRUE(compact.starts_with(R"({"general":{"language":"en-US","theme_mode":"system",)"));
  // A window position that is not set is written as null, so the keys x and y are there in any
  // case.
  EXPECT_NE(compact.find(R"("window_state":{"width":1000,"height":700,"x":null,"y":null,)"
                         R"("maximized":false,"fullscreen":false}})"),
            std::string::npos);
  std::string text = export_settings_text(d);
  EXPECT_TRUE(text.starts_with("{\n  \"general\": {\n    \"language\": \"en-US\",\n"));
  EXPECT_NE(text.find("\n      \"localhost\",\n"), std::string::npos);
  // The export ends with the closing brace and no line break after it.
  EXPECT_EQ(text.back(), '}');
}

// Objects are read by field name, with defaults for what is missing. Arrays are read by position,
// in the order general, proxy, tun, ui, which is why the second element below sets the mixed port.
TEST(SettingsJson, ReadingRules) {
  ScopedLang lang(nullptr);
  using J = Json;
  UserSettings d = default_user_settings();
  EXPECT_EQ(user_settings_from_json(J::object()).value(), d);
  EXPECT_EQ(user_settings_from_json(J::parse(export_settings_text(d))).value(), d);
  auto arr = user_settings_from_json(
      J::array({J::object(), {{"mixed_port", 7000}}, J::object(), J::object()}));
  EXPECT_EQ(arr.value().proxy.mixed_port, 7000);
  struct Case {
    J value;
    const char* error;
  };
  // The nested braces build objects, since nlohmann turns a list of pairs that start with a text
  // into one. Messages for values inside a section end with the path to the field, such as
  // "proxy.mode". The last entry is one element longer than the four sections.
  const Case cases[] = {
      {J{{"proxy", {{"mode", 123}}}},
       "invalid type: integer `123`, expected a string at proxy.mode"},
      {J{{"tun", nullptr}}, "invalid type: null, expected struct TunSettings at tun"},
      {J{{"proxy", {{"mixed_port", 70000}}}}, "invalid value: integer `70000`, expected u16"},
      {J{{"proxy", {{"mixed_port", -1}}}}, "invalid value: integer `-1`, expected u16"},
      {J{{"ui", {{"window_state", {{"width", nullptr}}}}}}, "expected u32"},
      {J("x"), "invalid type: string \"x\", expected struct UserSettings"},
      {J::array({1, 2, 3, 4, 5}), "invalid length 5"},
  };
  for (const Case& c : cases) {
    auto r = user_settings_from_json(c.value);
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // The unknown key "zoom" is ignored and a null x means no position, while the fields not given,
  // such as the width of 1000, come from the defaults.
  auto ws = window_state_from_json(J{{"x", nullptr}, {"y", 40}, {"zoom", 2}}).value();
  EXPECT_EQ(ws, (WindowState{1000, 700, std::nullopt, 40, false, false}));
  // An array may be shorter than the six fields, the rest being filled in, but the seven elements
  // in the next check are too many. Null is refused for maximized, which unlike x and y is not
  // optional.
  EXPECT_EQ(window_state_from_json(J::array({800})).value().width, 800U);
  EXPECT_FALSE(
      window_state_from_json(J::array({1, 2, nullptr, nullptr, false, false, 7})).has_value());
  EXPECT_FALSE(window_state_from_json(J{{"maximized", nullptr}}).has_value());
}

// Reading from text keeps track of places, so a fault is reported with line and column, both
// counted from 1, followed by the path where there is one.
TEST(SettingsJson, FaultsInATextNameTheValuesLineAndColumn) {
  ScopedLang lang(nullptr);
  struct Case {
    const char* text;
    const char* error;
  };
  // The column is that of the value's first character. In the first text the brace is column 1,
  // "proxy" takes 2 to 8 and "mode" 12 to 17, so 123 starts at 20. Array positions are turned into
  // field names: the second number of the second element is proxy.controller_port. A list item,
  // however, is reported under the list's name without its index.
  const Case cases[] = {
      {R"({"proxy": {"mode": 123}})",
       "invalid type: integer `123`, expected a string at line 1 column 20 (proxy.mode)"},
      {"{\n  \"tun\": {\n    \"mtu\": -1\n  }\n}",
       "invalid value: integer `-1`, expected u32 at line 3 column 12 (tun.mtu)"},
      {"[{}, [7000, 70000]]",
       "invalid value: integer `70000`, expected u16 at line 1 column 13 (proxy.controller_port)"},
      {R"({"tun": {"dns_hijack": ["a", 5]}})",
       "invalid type: integer `5`, expected a string at line 1 column 30 (tun.dns_hijack)"},
      {R"({"ui": {"window_state": [800, 600, "left"]}})",
       "invalid type: string \"left\", expected i32 at line 1 column 36 (ui.window_state.x)"},
      {R"({"tun": null})",
       "invalid type: null, expected struct TunSettings at line 1 column 9 (tun)"},
      {R"( "x")", "invalid type: string \"x\", expected struct UserSettings at line 1 column 2"},
      {"[1,2,3,4,5]",
       "invalid length 5, expected struct UserSettings with 4 elements at line 1 column 1"},
      {"", "unexpected end of input at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = user_settings_from_json_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The exported text must be readable by this route as well, since it is what a user would import
  // again.
  EXPECT_EQ(user_settings_from_json_text(export_settings_text(default_user_settings())).value(),
            default_user_settings());
}

// Fields missing from a patch keep the stored value, not the default. The stored settings differ
// from the defaults in three sections, so a patch that reset something would be noticed.
TEST(SettingsPatchRules, AppliesOnlyWhatIsGiven) {
  ScopedLang lang(nullptr);
  UserSettings stored = default_user_settings();
  stored.proxy.mixed_port = 7891;
  stored.tun.enable = true;
  stored.ui.window_state = {1200, 900, 5, 6, true, false};
  // "mixedPort" is not the field's name and is ignored, so the port stays 7891. The empty list is
  // a given value and clears the stored one, whereas the null for tun leaves that section alone
  // and TUN stays on.
  auto patch = settings_patch_from_json(Json::parse(
      R"({"proxy":{"allow_lan":true,"mixedPort":1,"bypass_list":[]},"tun":null,
          "ui":{"window_state":{"width":800}}})"));
  ASSERT_TRUE(patch.has_value()) << patch.error();
  UserSettings patched = stored;
  apply_patch(patched, *patch);
  UserSettings expected = stored;
  expected.proxy.allow_lan = true;
  expected.proxy.bypass_list.clear();
  // window_state is replaced as a whole. Only the width was given, so the height becomes the
  // default 700 and not the stored 900, and the stored position and maximized flag are lost too.
  expected.ui.window_state = WindowState{800, 700, std::nullopt, std::nullopt, false, false};
  EXPECT_EQ(patched, expected);

  // Null sections count as not given, so applying this patch changes nothing.
  auto empty = settings_patch_from_json(Json::parse(R"({"general":null,"proxy":null})"));
  UserSettings unchanged = stored;
  apply_patch(unchanged, *empty);
  EXPECT_EQ(unchanged, stored);

  // All of these are well-formed JSON, so the failures come from the patch reader: values out of
  // range, a text where an object belongs, and an array, a form that the full settings accept but
  // a patch does not.
  for (const char* bad :
       {R"({"proxy":{"mixed_port":70000}})", R"({"general":"x"})",
        R"({"ui":{"proxy_layout_column":256}})", R"("patch")", R"({"tun":[true]})"}) {
    EXPECT_FALSE(settings_patch_from_json(Json::parse(bad)).has_value()) << bad;
  }
  EXPECT_NE(settings_patch_from_json(Json::parse(R"({"general":"x"})"))
                .error()
                .find("struct GeneralSettingsPatch"),
            std::string::npos);
}

// load_settings's fallbacks: the main file, else the backup (only when the
// main file exists and fails), else the defaults, written to the main file.
TEST(SettingsStore, LoadFallsBackAsTheFilesAllow) {
  // The manager works out the defaults by itself when it falls back. LANG must stay fixed for the
  // whole test so that they equal the ones computed here.
  ScopedLang lang(nullptr);
  const UserSettings defaults = default_user_settings();
  UserSettings backed = defaults;
  backed.proxy.mixed_port = 7001;
  // Equal ports make a file that reads without error and then fails validation, which is the
  // second way for a main file to be unusable. The first is a text that does not parse.
  UserSettings same_ports = defaults;
  same_ports.proxy.controller_port = same_ports.proxy.mixed_port;
  const std::string same_ports_display = validate_settings(same_ports).error().display();
  const std::string backed_text = write_settings_yaml(backed);
  const std::string same_ports_text = write_settings_yaml(same_ports);

  struct Line {
    std::string level;
    std::string message;
  };
  struct Case {
    const char* name;
    std::optional<std::string> main;
    std::optional<std::string> backup;
    UserSettings loaded;
    std::vector<Line> lines;  // besides them, nothing is logged
  };
  const std::string warn_main = "Failed to load settings from main file: ";
  const std::string warn_backup = "Failed to load settings from backup: ";
  // The fallbacks from best to worst. A missing main file counts as a first start, so nothing is
  // logged and even a valid backup is left alone. An empty main file exists and fails to read, so
  // the backup's port 7001 is loaded. If the backup fails as well, there are two warnings, main
  // file first, and then the defaults.
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, defaults, {}},
      // The backup is not looked at when the main file is missing.
      {"main missing, valid backup", std::nullopt, backed_text, defaults, {}},
      {"main empty, valid backup",
       "",
       backed_text,
       backed,
       {{"WARN", warn_main + "配置格式错误: "}, {"INFO", "Loaded settings from backup file"}}},
      {"main invalid, no backup",
       same_ports_text,
       std::nullopt,
       defaults,
       {{"WARN", warn_main + same_ports_display}}},
      {"main invalid, backup invalid",
       same_ports_text,
       "proxy: [\n",
       defaults,
       {{"WARN", warn_main + same_ports_display}, {"WARN", warn_backup + "配置格式错误: "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that no file written by an earlier one can be picked up.
    pexora::test_support::TempDir dir("settings-store");
    const auto main_path = dir.path() / "settings.yaml";
    const auto backup_path = dir.path() / "settings.yaml.bak";
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the manager reads it. An empty text still creates the file, which is what sets "main empty"
    // apart from "main missing".
    if (c.main) std::ofstream(main_path, std::ios::binary) << *c.main;
    if (c.backup) std::ofstream(backup_path, std::ios::binary) << *c.backup;
    // Started before the manager is made, so that messages from its constructor would be counted
    // too.
    pexora::test_support::LogCapture logs;

    SettingsManager manager(main_path, backup_path);
    auto loaded = manager.load_settings();

    ASSERT_TRUE(loaded.has_value()) << loaded.error().reason();
    EXPECT_EQ(*loaded, c.loaded);
    // The manager must also keep what it returned, so that later callers of current() see the same
    // settings as the caller of load_settings.
    EXPECT_EQ(manager.current(), c.loaded);
    // The main file now holds what was loaded; the backup is never written.
    EXPECT_EQ(pexora::test_support::read_text(main_path), write_settings_yaml(c.loaded));
    // A backup that was missing must not be created, and one that was there must keep its bytes,
    // even if they are broken.
    EXPECT_EQ(std::filesystem::exists(backup_path), c.backup.has_value());
    if (c.backup) {
      EXPECT_EQ(pexora::test_support::read_text(backup_path), *c.backup);
    }
    const auto records = logs.records();
    // The exact number catches messages beyond the expected ones. It is an ASSERT because the loop
    // uses the same index for both lists.
    ASSERT_EQ(records.size(), c.lines.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].target, "px_core::config::settings");
      EXPECT_EQ(records[i].level, c.lines[i].level);
      // A parse failure's display text goes on with the reader's own words.
      EXPECT_TRUE(records[i].message.starts_with(c.lines[i].message)) << records[i].message;
      // A validation message is known in full, so it is compared for equality. For a parse failure
      // only the beginning checked above is fixed.
      if (c.lines[i].message.ends_with(same_ports_display)) {
        EXPECT_EQ(records[i].message, c.lines[i].message);
      }
    }
  }
}

}  // namespace
}  // namespace px::config::settings
