#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "browser/browser_records.h"
#include "browser/session.h"
#include "support/log_capture.h"

namespace pexora::browser {
namespace {

using Json = nlohmann::ordered_json;

TEST(BrowserRecords, TimesAreUtcWithZone) {
  EXPECT_TRUE(std::regex_match(
      utc_now_text(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)")))
      << utc_now_text();
}

TEST(BrowserRecords, StatusRepliesAndLogForms) {
  EXPECT_EQ(status_reply({}).dump(), R"("idle")");
  EXPECT_EQ(status_reply({state::BrowserStatus::Kind::Opening, {}}).dump(), R"("opening")");
  EXPECT_EQ(status_reply({state::BrowserStatus::Kind::Open, {}}).dump(), R"("open")");
  EXPECT_EQ(status_reply({state::BrowserStatus::Kind::Closing, {}}).dump(), R"("closing")");
  EXPECT_EQ(status_reply(state::BrowserStatus::failed("Invalid URL: x")).dump(),
            R"({"error":"Invalid URL: x"})");
  EXPECT_EQ(status_log_form(state::BrowserStatus::failed("boom")), R"(Error("boom"))");
  EXPECT_EQ(status_log_form({state::BrowserStatus::Kind::Open, {}}), "Open");
}

TEST(BrowserRecords, ConfigReadsEveryFormAndRefusesBadFields) {
  Json full = {{"proxy_host", "h"},      {"proxy_port", 10809}, {"window_width", 500},
               {"window_height", 600.5}, {"window_title", "T"}, {"devtools_enabled", true},
               {"user_agent", "UA"},     {"extra", "dropped"}};
  auto read = config_from_json(full);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(config_json(*read).dump(),
            R"({"proxy_host":"h","proxy_port":10809,"window_width":500.0,"window_height":600.5,)"
            R"("window_title":"T","devtools_enabled":true,"user_agent":"UA"})");
  Json no_agent = full;
  no_agent.erase("user_agent");
  EXPECT_FALSE(config_from_json(no_agent)->user_agent.has_value());
  auto listed = config_from_json(Json::array({"h", 1, 2, 3, "t", false}));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->window_title, "t");

  struct Case {
    const char* key;
    Json value;  // null: the key left out
    const char* error;
  };
  const Case cases[] = {
      {"window_title", nullptr, "missing field `window_title`"},
      {"proxy_port", 70000, "invalid value: integer `70000`, expected u16"},
      {"proxy_port", -1, "invalid value: integer `-1`, expected u16"},
      {"proxy_port", 7890.5, "invalid type: floating point `7890.5`, expected u16"},
      {"proxy_host", 5, "invalid type: integer `5`, expected a string"},
      {"devtools_enabled", "yes", "invalid type: string \"yes\", expected a boolean"},
      {"window_width", "wide", "invalid type: string \"wide\", expected f64"},
  };
  for (const Case& c : cases) {
    Json bad = full;
    if (c.value.is_null())
      bad.erase(c.key);
    else
      bad[c.key] = c.value;
    auto r = config_from_json(bad);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(BrowserRecords, DataTypesAreReadWithoutCaseAndUnknownOnesSkipped) {
  auto types = parse_data_types({"COOKIES", "local_storage", "nothing", "IndexedDB", "indexed_db",
                                 "Session_Storage", "all", "History", "cache"});
  EXPECT_EQ(data_types_log_form(types),
            "[Cookies, LocalStorage, IndexedDB, IndexedDB, SessionStorage, All, History, Cache]");
  EXPECT_EQ(data_types_log_form({}), "[]");
}

TEST(BrowserRecords, ClearScriptIsHeadPiecesAndTail) {
  const std::string empty = build_clear_script({});
  // The head is 83 bytes and the tail 201; an empty list puts them together.
  ASSERT_EQ(empty.size(), 83U + 201U);
  const std::string head = empty.substr(0, 83);
  const std::string tail = empty.substr(83);
  EXPECT_EQ(
      head,
      "\n        (function() {\n            'use strict';\n            try {\n                ");
  EXPECT_TRUE(tail.ends_with("        })();\n        "));
  auto body = [&](const std::vector<DataType>& types) {
    std::string s = build_clear_script(types);
    EXPECT_TRUE(s.starts_with(head) && s.ends_with(tail));
    return s.substr(83, s.size() - 83 - 201);
  };
  EXPECT_EQ(body({DataType::History}), "// History cannot be cleared via JavaScript");
  EXPECT_EQ(body({DataType::LocalStorage, DataType::SessionStorage}),
            "localStorage.clear();\nsessionStorage.clear();");
  // The pieces line by line: the number of leading spaces and the text.
  using Lines = std::vector<std::pair<int, std::string>>;
  auto text = [](const Lines& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += std::string(static_cast<std::size_t>(lines[i].first), ' ') + lines[i].second;
    }
    return out;
  };
  const std::string cookies = text({
      {0, ""},
      {20, "// Clear cookies"},
      {20, R"(document.cookie.split(";").forEach(function(c) {)"},
      {24,
       R"(document.cookie = c.replace(/^ +/, "").replace(/=.*/, "=;expires=" + new Date().toUTCString() + ";path=/");)"},
      {20, "});"},
      {16, ""},
  });
  const std::string cache = text({
      {0, ""},
      {20, "// Clear caches"},
      {20, "if ('caches' in window) {"},
      {24, "caches.keys().then(function(names) {"},
      {28, "for (let name of names) caches.delete(name);"},
      {24, "});"},
      {20, "}"},
      {16, ""},
  });
  const std::string indexed_db = text({
      {0, ""},
      {20, "// Clear IndexedDB"},
      {20, "if (indexedDB && indexedDB.databases) {"},
      {24, "indexedDB.databases().then(function(dbs) {"},
      {28, "dbs.forEach(function(db) {"},
      {32, "indexedDB.deleteDatabase(db.name);"},
      {28, "});"},
      {24, "});"},
      {20, "}"},
      {16, ""},
  });
  EXPECT_EQ(body({DataType::Cookies}), cookies);
  EXPECT_EQ(body({DataType::Cache}), cache);
  EXPECT_EQ(body({DataType::IndexedDB}), indexed_db);
  EXPECT_EQ(tail, text({{0, ""},
                        {16, "console.log('[Pexora] Session data cleared');"},
                        {12, "} catch (e) {"},
                        {16, "console.error('[Pexora] Failed to clear session data:', e);"},
                        {12, "}"},
                        {8, "})();"},
                        {8, ""}}));
  EXPECT_EQ(body({DataType::Cookies, DataType::IndexedDB}), cookies + "\n" + indexed_db);
  const std::string all = body({DataType::All});
  EXPECT_EQ(all, body({DataType::Cookies, DataType::LocalStorage, DataType::SessionStorage,
                       DataType::Cache, DataType::IndexedDB}));
  EXPECT_EQ(body({DataType::Cookies, DataType::All, DataType::Cache}), all);
}

TEST(BrowserRecords, NavigationLiteralCannotBeEnded) {
  EXPECT_EQ(navigation_script("https://a.test/x"), R"(window.location.href = "https://a.test/x";)");
  EXPECT_EQ(js_string_literal("a\"b'c\\d\ne\rf\x01g\u2028h"), R"("a\"b\'c\\d\ne\rf\x01g\u2028h")");
}

TEST(BrowserRecords, LoggedAddressesHideQueryValues) {
  EXPECT_EQ(url_for_log("https://pay.test/p?order=1&token=secret"),
            "https://pay.test/p?order=***&token=***");
  EXPECT_EQ(optional_url_for_log(std::nullopt), "None");
  EXPECT_EQ(optional_url_for_log("https://a.test/?k=v"), R"(Some("https://a.test/?k=***"))");
}

TEST(BrowserRecords, BrowserErrorsInBothForms) {
  auto closed = browser_not_open_error();
  Json record = browser_error_record(closed);
  EXPECT_EQ(record.dump().substr(0, record.dump().find("\"timestamp\"")),
            R"({"code":"E7005","message":"浏览器未打开",)");
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "timestamp", "recoverable",
                                            "suggested_action"}));
  keys.clear();
  Json sorted = browser_error_sorted(closed);
  for (auto& [k, v] : sorted.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "recoverable", "suggested_action",
                                            "timestamp"}));
  EXPECT_EQ(proxy_unavailable_error(std::nullopt).message, "代理隧道不可用");
  EXPECT_EQ(proxy_unavailable_error("").message, "");
  EXPECT_EQ(proxy_unavailable_error("x").suggested_action, "请确保 VPN 已连接");
}

TEST(BrowserSessions, StartEndAndTheHistoryCap) {
  test_support::LogCapture log;
  state::BrowserSessionStore store;
  EXPECT_FALSE(end_session(store).has_value());
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) {
    ids.push_back(start_session(store).id);
    if (i % 2 == 0) end_session(store);  // the others are replaced by the next start
  }
  end_session(store);
  auto history = session_history(store);
  ASSERT_EQ(history.size(), 20U);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(history[i].id, ids[i + 5]);
  EXPECT_FALSE(current_session(store).has_value());
  EXPECT_TRUE(std::regex_match(
      ids[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Only ends by close are logged as such.
  EXPECT_EQ(log.messages("pexora_lib::browser::session").size(), 25U + 13U);
}

TEST(BrowserSessions, DomainsOnceAndActivityMoves) {
  state::BrowserSessionStore store;
  record_domain(store, "a.test");  // no session: nothing
  auto started = start_session(store);
  record_domain(store, "a.test");
  auto first = current_session(store)->last_activity;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later clock reading, not a wait
  record_domain(store, "b.test");
  record_domain(store, "a.test");
  auto now = *current_session(store);
  EXPECT_EQ(now.domains, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_GT(now.last_activity, first);
  EXPECT_EQ(now.created_at, started.created_at);
  EXPECT_EQ(session_json(now).dump().substr(0, 7), R"({"id":")");
}

TEST(BrowserSessions, ClearingMarksTheCurrentSessionAndLogsEachKind) {
  test_support::LogCapture log;
  state::BrowserSessionStore store;
  clear_session_state(store, {DataType::Cookies});  // none current: only the lines
  start_session(store);
  clear_session_state(store, {DataType::LocalStorage, DataType::All});
  EXPECT_TRUE(current_session(store)->cleared);
  auto lines = log.messages("pexora_lib::browser::session");
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "Clearing browser session data: [LocalStorage, All]"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Clearing all session data"), lines.end());
  end_session(store);
  EXPECT_TRUE(session_history(store).back().cleared);
  clear_session_history(store);
  EXPECT_TRUE(session_history(store).empty());
}

}  // namespace
}  // namespace pexora::browser
