// The browser commands through the command table, on the fake shell's
// browser windows (the same records the loopback bridge keeps).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "browser/browser_records.h"
#include "browser/window.h"
#include "platform/opener.h"
#include "px/utils/runtime.h"
#include "shell/fake_shell.h"
#include "state/app_state.h"
#include "support/error_records.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "support/test_paths.h"
#include "support/xdg_open_standin.h"

namespace pexora::commands {
namespace {

using app::Json;
using test_support::e3003_message;

// Calls the browser commands by name through the dispatcher and checks their replies, the recorded
// windows, the shared state and the log. One fake shell serves the whole process, because it is
// registered as the application handle on first use; the fixture empties its windows around each
// test and gives each test a fresh state, runtime and dispatcher. The race tests leave the command
// table aside and call the open and close functions directly, on windows whose hooks run a second
// command in the middle of the first.
std::shared_ptr<shell::FakeShell> fake_shell() {
  static auto shell = [] {
    auto s = std::make_shared<shell::FakeShell>();
    app::set_app_handle(s);
    return s;
  }();
  return shell;
}

class BrowserCommands : public ::testing::Test {
 protected:
  BrowserCommands() : table_(app::build_command_table()), dispatcher_(table_, runtime_, state_) {
    // The windows outlive a test with the shell, while the state is new. Clearing on both sides
    // keeps one test's windows out of the next one's label lists.
    windows().clear();
  }
  ~BrowserCommands() override { windows().clear(); }

  static shell::HeadlessBrowserWindows& windows() { return fake_shell()->browser(); }

  // Gives back the outcome unjudged, for tests that read a rejection as it stands. The helpers
  // below build on it and add the expectation of success or failure.
  app::Outcome call(std::string_view name, Json args = Json::object()) {
    auto index = app::find_command(name);
    EXPECT_TRUE(index.has_value()) << name;
    return dispatcher_.run(*index, args);
  }
  // On a failure this records the error and still returns the value, so the test carries on and
  // shows what else differs.
  Json ok(std::string_view name, Json args = Json::object()) {
    auto out = call(name, std::move(args));
    EXPECT_TRUE(out.ok) << name << ": " << out.value.dump();
    return out.value;
  }
  // The inner failure's text: the command's E3003 carries the inner E3003's
  // message, which carries the text.
  std::string failure_text(std::string_view name, Json args = Json::object()) {
    auto out = call(name, std::move(args));
    EXPECT_FALSE(out.ok) << name;
    // Some rejections are JSON objects with no message to unwrap; they come back dumped, so a
    // comparison shows what arrived instead.
    if (out.ok || !out.value.is_string()) return out.value.dump();
    std::string outer = e3003_message(out.value.get<std::string>());
    constexpr std::string_view kPrefix = "运行时错误: ";
    EXPECT_TRUE(outer.starts_with(kPrefix)) << outer;
    // Two layers come off: e3003_message unwraps the outer error, then the prefix goes, which
    // leaves for example "Browser window not found". A message without the prefix is returned
    // whole.
    return outer.starts_with(kPrefix) ? outer.substr(kPrefix.size()) : outer;
  }
  std::string open(Json args = Json::object()) {
    Json label = ok("open_browser", std::move(args));
    return label.is_string() ? label.get<std::string>() : "";
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  app::CommandTable table_;
  px::Runtime runtime_{4, 2};
  // Members are built in the order of declaration and the dispatcher takes the other three, so it
  // has to stay last. It is also destroyed first, while they still exist.
  app::Dispatcher dispatcher_;
};

TEST_F(BrowserCommands, OpenReusesAVisibleWindowAndReplacesAGoneOne) {
  test_support::LogCapture log;
  EXPECT_EQ(ok("get_browser_session"), nullptr);
  EXPECT_EQ(ok("get_browser_session_history"), Json::array());
  std::string first = open();
  EXPECT_TRUE(first.starts_with("isolated_browser_"));
  auto window = windows().window(first);
  ASSERT_TRUE(window);
  // An open without an address shows the blank page; title and size come from the default
  // configuration.
  EXPECT_EQ(window->url, "about:blank");
  EXPECT_EQ(window->spec.title, "Qelvolink Proxy Browser");
  EXPECT_EQ(window->spec.width, 420.0);
  EXPECT_EQ(window->spec.min_height, 400.0);
  EXPECT_EQ(ok("get_browser_status"), "open");
  EXPECT_EQ(ok("is_browser_open"), true);

  // A visible window is focused, not reloaded; a new session starts anyway.
  std::string first_session = ok("get_browser_session")["id"];
  EXPECT_EQ(open({{"url", "https://pay.test/?order=9"}}), first);
  EXPECT_EQ(windows().window(first)->url, "about:blank");
  EXPECT_EQ(windows().window(first)->focused, 1);
  EXPECT_NE(ok("get_browser_session")["id"], first_session);
  // The open that reused the window ended the first session, which moved to the history.
  EXPECT_EQ(ok("get_browser_session_history")[0]["id"], first_session);

  // Closed by the user: still "open" until the next open notices.
  windows().remove(first);
  EXPECT_EQ(ok("is_browser_open"), true);
  // This command looks for the window itself and not at the recorded status, so it fails while
  // is_browser_open still says true.
  EXPECT_EQ(failure_text("browser_get_url"), "Browser window not found");
  std::string second = open({{"url", "https://pay.test/p"}});
  EXPECT_NE(second, first);
  EXPECT_EQ(windows().window(second)->url, "https://pay.test/p");
  EXPECT_TRUE(log.contains("Browser window was closed externally, resetting state"));

  // Hidden: closed and made again.
  windows().set_visible(second, false);
  std::string third = open();
  EXPECT_NE(third, second);
  // The hidden window must really be gone, not just replaced in the state, or it would linger
  // unseen.
  EXPECT_FALSE(windows().window(second));
  EXPECT_TRUE(log.contains("Browser window is hidden, destroying and recreating"));
  // The address is logged without its query values.
  EXPECT_TRUE(
      log.contains(R"(Opening isolated browser, url: Some("https://pay.test/?order=***"))"));
  EXPECT_TRUE(log.contains("Opening isolated browser, url: None"));
}

TEST_F(BrowserCommands, OpenFailuresSetTheErrorStatusAndConsumeALabel) {
  EXPECT_EQ(failure_text("open_browser", {{"url", "not a url"}}),
            "Invalid URL: relative URL without a base");
  // A failure status is an object with the text under "error", while the other statuses are plain
  // strings.
  EXPECT_EQ(ok("get_browser_status"),
            Json({{"error", "Invalid URL: relative URL without a base"}}));
  // Only web pages and the blank page open.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "trovadex://app/index.html",
                          "http:///nohost"}) {
    EXPECT_TRUE(failure_text("open_browser", {{"url", url}}).starts_with("Invalid URL: ")) << url;
  }
  // Each address was refused before a window was built.
  EXPECT_TRUE(windows().labels().empty());

  windows().fail_create("no display");
  // Taking a label here uses up a number too, which gives the count below its starting point.
  std::string before = browser::next_window_label();
  EXPECT_EQ(failure_text("open_browser"), "Failed to create browser window: no display");
  EXPECT_EQ(ok("get_browser_status"),
            Json({{"error", "Failed to create browser window: no display"}}));
  windows().fail_create("");
  std::string label = open({{"url", "http://127.0.0.1:1/"}});
  auto number = [](const std::string& l) { return std::stoul(l.substr(l.rfind('_') + 1)); };
  // Say the label taken above ended in 7: the failed creation used 8, so the open that succeeded
  // gets 9. A label is never handed out twice, even when its window was not made.
  EXPECT_EQ(number(label), number(before) + 2);
}

TEST_F(BrowserCommands, AnOpenUnderWayRefusesTheNextOneAndNoWindowIsOrphaned) {
  // Sets by hand the status an open has while it builds its window, so the refusal can be tested
  // without timing.
  state_->set_browser_status({pexora::state::BrowserStatus::Kind::Opening, {}});
  EXPECT_EQ(failure_text("open_browser"), "Browser is already opening");
  EXPECT_EQ(ok("get_browser_status"), "opening");
  EXPECT_NE(ok("get_browser_session"), nullptr);  // a session started all the same
  // Back to the default status; otherwise all the opens below would be refused as well.
  state_->set_browser_status({});

  // Many opens at once: one window, and it is the recorded one.
  std::vector<std::future<app::Outcome>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return call("open_browser"); }));
  }
  // The replies are not judged, since timing decides which call builds the window, which reuses it
  // and which is refused. Only the end result is fixed.
  for (auto& c : calls) c.get();
  auto labels = windows().labels();
  ASSERT_EQ(labels.size(), 1U);
  // Had two calls built windows, the state could name only one of them and the other could no
  // longer be closed by command.
  EXPECT_EQ(state_->browser_window_label(), labels[0]);
}

// Browser windows on which a close request, or a creation, lets another
// command run in the middle, as a click arriving meanwhile would.
class InterleavingWindows final : public shell::BrowserWindows {
 public:
  std::expected<void, std::string> create(const shell::BrowserWindowSpec& spec) override {
    auto made = inner.create(spec);
    // The hook runs when the window exists but the open has not yet returned to record it. It is
    // taken out before it runs, so a command inside it that creates a window does not set it off
    // again.
    if (auto hook = std::exchange(during_create, nullptr)) hook();
    return made;
  }
  bool exists(std::string_view label) const override { return inner.exists(label); }
  std::expected<bool, std::string> is_visible(std::string_view label) const override {
    return inner.is_visible(label);
  }
  std::expected<void, std::string> focus(std::string_view label) override {
    auto focused = inner.focus(label);
    // Runs once the window has the focus but before the open that asked for it goes on.
    if (auto hook = std::exchange(during_focus, nullptr)) hook();
    return focused;
  }
  std::expected<void, std::string> request_close(std::string_view label) override {
    // A real window goes once the main loop has handled the request.
    auto closed = close_later ? std::expected<void, std::string>() : inner.request_close(label);
    // Without close_later the window is already gone when the hook runs, so an open inside it
    // builds a new one. With it the window is still there to be found and reused.
    if (auto hook = std::exchange(during_close, nullptr)) hook();
    return closed;
  }
  std::expected<void, std::string> evaluate_script(std::string_view label,
                                                   std::string_view script) override {
    return inner.evaluate_script(label, script);
  }
  std::expected<std::string, std::string> current_url(std::string_view label) const override {
    return inner.current_url(label);
  }

  // Public, so that a test can remove a window or list the labels without setting off a hook.
  shell::HeadlessBrowserWindows inner;
  // Nothing removes the window afterwards, so a test that sets this can check only the recorded
  // state, not the window list.
  bool close_later = false;
  std::function<void()> during_close;
  std::function<void()> during_create;
  std::function<void()> during_focus;
};

TEST(BrowserWindowRaces, ACloseOverlappingAnOpenNeverMarksTheNewerWindowIdle) {
  using Kind = pexora::state::BrowserStatus::Kind;
  struct Case {
    const char* name;
    bool open_inside_close;  // else the close runs while the open builds its window
  };
  for (const Case c : {Case{"open during close", true}, Case{"close during open", false}}) {
    SCOPED_TRACE(c.name);
    InterleavingWindows windows;
    AppState state;
    auto first = browser::open_browser_window(&windows, state, std::nullopt);
    ASSERT_TRUE(first);
    std::optional<std::string> newer;
    std::optional<px::AppError> refused;
    if (c.open_inside_close) {
      // The hook runs on the same thread, inside the outer command, so the overlap is the same on
      // every run and needs no waiting.
      windows.during_close = [&] {
        auto opened = browser::open_browser_window(&windows, state, "https://pay.test/");
        if (opened) newer = *opened;
      };
      browser::close_browser_window(&windows, state, false);
    } else {
      windows.inner.remove(*first);  // closed by the user: the next open makes a new one
      windows.during_create = [&] {
        browser::close_browser_window(&windows, state, false);
        // The open is still under way: a third one must not build beside it.
        auto third = browser::open_browser_window(&windows, state, std::nullopt);
        // Kept for the check after the outer open returns; if the third open is let through, the
        // value stays empty and the assertion fails.
        if (!third) refused = third.error();
      };
      auto opened = browser::open_browser_window(&windows, state, "https://pay.test/");
      if (opened) newer = *opened;
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->text(), "Browser is already opening");
    }
    ASSERT_TRUE(newer);
    EXPECT_NE(*newer, *first);
    EXPECT_TRUE(windows.exists(*newer));
    // Exactly one window may remain: neither the first one nor a second one built by the
    // overlapping command.
    EXPECT_EQ(windows.inner.labels(), std::vector<std::string>{*newer});
    EXPECT_EQ(state.browser_window_label(), newer);
    // In the first case the close ends after the open has recorded its window. A close that
    // cleared the state without checking the label would leave Idle beside a window still on the
    // screen.
    EXPECT_EQ(state.browser_status().kind, Kind::Open);
    EXPECT_TRUE(state.is_browser_window_open());
  }
}

// An open that reuses the window a close is ending, each held half-way
// while the other runs: in either order the close has the last word, and the
// status is Idle with no window recorded.
TEST(BrowserWindowRaces, AnOpenReusingTheWindowACloseEndsLeavesItIdle) {
  using Kind = pexora::state::BrowserStatus::Kind;
  for (const bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "close, open, the close clears the label"
                             : "open, close, the open ends first");
    InterleavingWindows windows;
    // The window has to outlast the close request, or the open would find none to reuse and build
    // another.
    windows.close_later = true;
    AppState state;
    ASSERT_TRUE(browser::open_browser_window(&windows, state, std::nullopt));
    std::promise<void> reached;
    std::promise<void> release;
    // Shared, because the hook is stored in a std::function, which needs a copyable callable, and
    // a plain future can only be moved.
    std::shared_future<void> resume = release.get_future().share();
    // The held command says it got there and waits to be let go.
    auto hold = [&reached, resume] {
      // A promise can be fulfilled once only; the hook is removed before it runs, so this line is
      // reached once per round.
      reached.set_value();
      resume.wait();
    };
    std::future<void> held_run;
    // Runs the command on a second thread and returns when it is held half-way, so the outer
    // command goes on knowing exactly how far the other has come.
    auto start_held = [&](std::function<void()> command) {
      held_run = std::async(std::launch::async, std::move(command));
      // The limit turns a command that never reaches its hook into a failed expectation instead of
      // an endless wait.
      EXPECT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    };
    auto reopen = [&] { (void)browser::open_browser_window(&windows, state, std::nullopt); };
    auto close = [&] { browser::close_browser_window(&windows, state, false); };
    if (close_first) {
      // The close has marked Closing and asked the window to go when an open
      // finds it still shown; that open is held while it focuses it.
      windows.during_focus = hold;
      windows.during_close = [&] { start_held(reopen); };
      // The close runs to its end here while the open is still held in its focus call. The open
      // finishes last, after the release, and must not write Open over Idle.
      close();
    } else {
      // While an open focuses the window, a close asks it to go and is held
      // before it clears the label.
      windows.during_close = hold;
      windows.during_focus = [&] { start_held(close); };
      // Here the open runs to its end first, and the held close clears the label afterwards.
      reopen();
    }
    release.set_value();
    held_run.get();
    EXPECT_EQ(state.browser_window_label(), std::nullopt);
    EXPECT_EQ(state.browser_status().kind, Kind::Idle);
    EXPECT_FALSE(state.is_browser_window_open());
  }
}

TEST_F(BrowserCommands, CloseEndsTheSessionAndClearsOrNot) {
  test_support::LogCapture log;
  EXPECT_EQ(ok("close_browser", {{"clearSession", false}}), nullptr);  // nothing recorded: fine
  std::string label = open();
  // Read before the close, because afterwards the session is found only in the history.
  std::string id = ok("get_browser_session")["id"];
  EXPECT_EQ(ok("close_browser", {{"clearSession", false}}), nullptr);
  EXPECT_FALSE(windows().exists(label));
  EXPECT_EQ(ok("get_browser_status"), "idle");
  EXPECT_EQ(ok("get_browser_session"), nullptr);
  EXPECT_EQ(ok("get_browser_session_history").back()["id"], id);
  EXPECT_FALSE(log.contains("Browser session data cleared"));
  open();
  // A null flag clears the data, and all types of it; only the explicit false above left it alone.
  EXPECT_EQ(ok("close_browser", {{"clearSession", nullptr}}), nullptr);
  EXPECT_TRUE(log.contains("Browser session data cleared"));
  EXPECT_TRUE(log.contains("Clearing browser session data: [All]"));
  EXPECT_EQ(ok("clear_browser_session_history"), nullptr);
  EXPECT_EQ(ok("get_browser_session_history"), Json::array());
}

TEST_F(BrowserCommands, NavigationRecordsHostsAndHandsTheAddressOverIntact) {
  // With no window recorded the text differs from the one for a recorded window that has vanished.
  EXPECT_EQ(failure_text("browser_navigate", {{"url", "https://early.test/"}}),
            "No browser window is open");
  std::string label = open();
  // The failed navigation above recorded its host in the session then current.
  const std::string tricky = "https://a.test/x?q='\"\\\n</script>";
  EXPECT_EQ(ok("browser_navigate", {{"url", tricky}}), nullptr);
  EXPECT_EQ(ok("browser_navigate", {{"url", "https://A.test/other"}}), nullptr);
  EXPECT_EQ(ok("browser_navigate", {{"url", "http://[::1]:8080/"}}), nullptr);
  EXPECT_EQ(ok("browser_navigate", {{"url", "about:blank"}}), nullptr);
  auto scripts = windows().window(label)->scripts;
  ASSERT_EQ(scripts.size(), 4U);
  // Quotes and backslash gain a backslash and the line break becomes \n, so the page's script
  // engine reads the original address back. The tag stays as it is.
  EXPECT_EQ(scripts[0], R"(window.location.href = "https://a.test/x?q=\'\"\\\n</script>";)");
  EXPECT_EQ(scripts[3], R"(window.location.href = "about:blank";)");
  // Four navigations leave two hosts: A.test is lowered and so counts as a.test again, the IPv6
  // host keeps its brackets but loses its port, and the blank page has no host. The one from
  // before the open belongs to the earlier session.
  EXPECT_EQ(ok("get_browser_session")["domains"], Json::array({"a.test", "[::1]"}));
  // A script address would run in the page; it is refused, its host recorded.
  EXPECT_TRUE(failure_text("browser_navigate", {{"url", "javascript:alert(1)"}})
                  .starts_with("Invalid URL: "));
  EXPECT_EQ(windows().window(label)->scripts.size(), 4U);

  // The fake only records scripts and does not run them, so its address has not moved.
  EXPECT_EQ(ok("browser_get_url"), "about:blank");
  // The reply follows the window's own address, as after a redirect, and not the last one
  // navigated to.
  windows().set_url(label, "https://redirected.test/end");
  EXPECT_EQ(ok("browser_get_url"), "https://redirected.test/end");
  windows().fail_url("gone");
  EXPECT_EQ(failure_text("browser_get_url"), "Failed to get URL: gone");

  for (auto [command, script] : {std::pair{"browser_refresh", "window.location.reload();"},
                                 std::pair{"browser_go_back", "window.history.back();"},
                                 std::pair{"browser_go_forward", "window.history.forward();"}}) {
    EXPECT_EQ(ok(command), nullptr);
    EXPECT_EQ(windows().window(label)->scripts.back(), script);
  }
  // The command answers for handing the script over, not for what it does in the page, so a script
  // that throws is still a success.
  EXPECT_EQ(ok("browser_execute_script", {{"script", "throw new Error('x')"}}), nullptr);
  windows().fail_scripts("refused");
  // The same refusal is worded differently by the two kinds of command: navigation has its own
  // prefix.
  EXPECT_EQ(failure_text("browser_go_back"), "Failed to execute script: refused");
  EXPECT_EQ(failure_text("browser_navigate", {{"url", "https://b.test/"}}),
            "Failed to navigate: refused");
  windows().remove(label);
  EXPECT_EQ(failure_text("browser_execute_script", {{"script", "1"}}), "Browser window not found");
}

TEST_F(BrowserCommands, NavigationReadsRelativeAddressesAgainstThePageAndRefusesScripts) {
  std::string label = open();
  auto last_script = [&] { return windows().window(label)->scripts.back(); };
  // The base for the relative cases: "confirm?step=2" replaces the last segment "view" and drops
  // the old query, while "/help" replaces the whole path.
  windows().set_url(label, "https://pay.test/order/view?id=1");
  const std::pair<const char*, const char*> handed[] = {
      // Relative: resolved against the page's current address.
      {"confirm?step=2", "https://pay.test/order/confirm?step=2"},
      {"/help", "https://pay.test/help"},
      // Any other address goes to the page as it stands, one the parser
      // refuses included.
      {"mailto:help@pay.test", "mailto:help@pay.test"},
      {"http://exa mple.test/", "http://exa mple.test/"},
  };
  for (const auto& [url, target] : handed) {
    EXPECT_EQ(ok("browser_navigate", {{"url", url}}), nullptr) << url;
    EXPECT_EQ(last_script(), fmt::format(R"(window.location.href = "{}";)", target)) << url;
  }
  // Hosts come only from addresses that parse; a relative one names none.
  EXPECT_EQ(ok("get_browser_session")["domains"], Json::array());

  // Script, data and file addresses never reach the page, however written.
  const std::size_t before = windows().window(label)->scripts.size();
  // URL parsing ignores case, leading blanks and tabs inside the scheme, so comparing the raw text
  // with "javascript:" would let some of these through.
  for (const char* url : {"javascript:alert(1)", " JavaScript:alert(1)", "java\tscript:alert(1)",
                          "data:text/html,<b>x</b>", "FILE:///etc/passwd"}) {
    EXPECT_TRUE(failure_text("browser_navigate", {{"url", url}}).starts_with("Invalid URL: "))
        << url;
  }
  EXPECT_EQ(windows().window(label)->scripts.size(), before);

  // The blank page anchors no relative address.
  windows().set_url(label, "about:blank");
  EXPECT_EQ(failure_text("browser_navigate", {{"url", "next"}}),
            "Invalid URL: relative URL without a base");
  windows().remove(label);
  // Resolving needs the page's current address, so a vanished window is reported before the
  // address is judged.
  EXPECT_EQ(failure_text("browser_navigate", {{"url", "next"}}), "Browser window not found");
}

TEST_F(BrowserCommands, ClearingSessionDataRunsTheScriptOnlyInAnOpenWindow) {
  // Type names match whatever their case, and the unknown "x" is dropped without an error. With no
  // window open there is no script to run, and the reply is still a success.
  Json closed = ok("clear_browser_session", {{"dataTypes", {"COOKIES", "local_storage", "x"}}});
  EXPECT_EQ(closed["success"], true);
  EXPECT_EQ(closed["cleaned_types"], Json::array({"Cookies", "LocalStorage"}));
  EXPECT_EQ(closed["errors"], Json::array());

  std::string label = open();
  // Leaving the argument out means all types.
  Json all = ok("clear_browser_session");
  EXPECT_EQ(all["cleaned_types"], Json::array({"All"}));
  EXPECT_EQ(windows().window(label)->scripts.back(),
            pexora::browser::build_clear_script({pexora::browser::DataType::All}));
  EXPECT_EQ(ok("get_browser_session")["cleared"], true);
  // An empty list is not the same as none given: the script is built for no types instead of for
  // all.
  ok("clear_browser_session", {{"dataTypes", Json::array()}});
  EXPECT_EQ(windows().window(label)->scripts.back(), pexora::browser::build_clear_script({}));

  // The state still says open, so the script is tried and fails. The command itself succeeds and
  // carries the failure in its errors list.
  windows().remove(label);
  Json failed = ok("clear_browser_session", {{"dataTypes", {"History"}}});
  EXPECT_EQ(failed["success"], false);
  ASSERT_EQ(failed["errors"].size(), 1U);
  EXPECT_TRUE(failed["errors"][0].get<std::string>().starts_with("Script execution error: "));
  EXPECT_NE(failed["errors"][0].get<std::string>().find("Browser window not found"),
            std::string::npos);

  // Arguments of the wrong type are rejected before any clearing, with a message that names
  // argument and command.
  auto bad = call("clear_browser_session", {{"dataTypes", "cookies"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value,
            "invalid args `dataTypes` for command `clear_browser_session`: invalid type: string "
            "\"cookies\", expected a sequence");
}

TEST_F(BrowserCommands, ConfigurationIsReplacedWholeOrByPort) {
  // Compared as text, because the order of the keys and the form of the numbers, 420.0 and not
  // 420, are part of the reply.
  EXPECT_EQ(
      ok("get_browser_config").dump(),
      R"({"proxy_host":"127.0.0.1","proxy_port":7890,"window_width":420.0,"window_height":650.0,)"
      R"("window_title":"Qelvolink Proxy Browser","devtools_enabled":false,"user_agent":null})");
  EXPECT_EQ(ok("update_browser_proxy_port", {{"port", 10809}}), nullptr);
  EXPECT_EQ(ok("get_browser_config")["proxy_port"], 10809);
  // A port must be a whole number from 0 to 65535: one of these is too large, one negative and one
  // a fraction.
  for (Json port : {Json(70000), Json(-1), Json(7890.5)}) {
    EXPECT_FALSE(call("update_browser_proxy_port", {{"port", port}}).ok);
  }
  Json config = ok("get_browser_config");
  config["user_agent"] = "UA";
  ok("update_browser_config", {{"config", config}});
  config.erase("user_agent");
  config["window_width"] = 500;
  config["unknown"] = true;
  ok("update_browser_config", {{"config", config}});
  Json stored = ok("get_browser_config");
  // The update without the key resets it to null; keeping "UA" would mean the configurations had
  // been merged.
  EXPECT_EQ(stored["user_agent"], nullptr);
  // The width went in as the integer 500 and comes back as a floating-point number.
  EXPECT_EQ(stored["window_width"].dump(), "500.0");
  EXPECT_FALSE(stored.contains("unknown"));
  config.erase("window_title");
  auto missing = call("update_browser_config", {{"config", config}});
  EXPECT_EQ(
      missing.value,
      "invalid args `config` for command `update_browser_config`: missing field `window_title`");
  // A rejected update changes nothing, not even the fields that were valid.
  EXPECT_EQ(ok("get_browser_config"), stored);

  // The next window takes the new title and size.
  config["window_title"] = "Pay";
  ok("update_browser_config", {{"config", config}});
  auto window = windows().window(open());
  EXPECT_EQ(window->spec.title, "Pay");
  EXPECT_EQ(window->spec.width, 500.0);
}

// A loopback port with a listener, and one without.
struct Ports {
  // Binding to port 0 lets the system pick a free port, and getsockname then reads which one it
  // was. Fixed numbers could clash with other programs.
  Ports() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    open = ntohs(a.sin_port);
    // This socket is bound but never listens, so connections to it are refused, and holding it
    // keeps another program from taking the port during the test.
    closed_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The address still holds the first port from getsockname; without this reset the second bind
    // would ask for the same one.
    a.sin_port = 0;
    ::bind(closed_fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(closed_fd, reinterpret_cast<sockaddr*>(&a), &len);
    closed = ntohs(a.sin_port);
  }
  ~Ports() {
    ::close(fd);
    ::close(closed_fd);
  }
  int fd = -1;
  int closed_fd = -1;
  std::uint16_t open = 0;
  std::uint16_t closed = 0;
};

TEST_F(BrowserCommands, ProxyChecksAndReadiness) {
  test_support::LogCapture log;
  Ports ports;
  EXPECT_EQ(ok("check_proxy", {{"host", "127.0.0.1"}, {"port", ports.open}})["available"], true);
  Json down = ok("check_proxy", {{"host", "127.0.0.1"}, {"port", ports.closed}});
  EXPECT_EQ(down["available"], false);
  EXPECT_EQ(down["latency_ms"], nullptr);
  EXPECT_TRUE(down["error"].get<std::string>().starts_with("Connection failed: "));
  // The port has no default, so the call is rejected instead of probing something.
  EXPECT_FALSE(call("check_proxy", {{"host", "127.0.0.1"}}).ok);

  // Not open: the browser error, key-sorted, and no probe.
  auto not_open = call("check_browser_ready");
  ASSERT_FALSE(not_open.ok);
  ASSERT_TRUE(not_open.value.is_object());
  EXPECT_EQ(not_open.value["code"], "E7005");
  EXPECT_EQ(not_open.value.begin().key(), "code");
  EXPECT_EQ((--not_open.value.end()).key(), "timestamp");

  // The proxy checks use the configured port, so pointing it at one port or the other plays a
  // proxy that is down or up.
  ok("update_browser_proxy_port", {{"port", ports.closed}});
  EXPECT_EQ(ok("check_browser_proxy")["available"], false);
  open();  // an unreachable proxy is only a warning
  EXPECT_TRUE(log.any_contains("Proxy not available: Connection failed: "));
  auto unreachable = call("check_browser_ready");
  ASSERT_FALSE(unreachable.ok);
  // A separate code from the E7005 above: the window is open and only the proxy is missing.
  EXPECT_EQ(unreachable.value["code"], "E7002");
  EXPECT_TRUE(unreachable.value["message"].get<std::string>().starts_with("Connection failed: "));
  ok("update_browser_proxy_port", {{"port", ports.open}});
  EXPECT_EQ(ok("check_browser_proxy")["available"], true);
  EXPECT_EQ(ok("check_browser_ready"), true);

  Json plain = ok("get_proxy_unavailable_error");
  EXPECT_EQ(plain["message"], "代理隧道不可用");
  // Given details replace the default message and are not added to it.
  EXPECT_EQ(ok("get_proxy_unavailable_error", {{"details", "x"}})["message"], "x");
  Json a = ok("get_browser_not_open_error");
  EXPECT_EQ(a["code"], "E7005");
  EXPECT_EQ(a["suggested_action"], "请先打开浏览器");
}

TEST_F(BrowserCommands, ExternalLinksAreWebAddressesHandedOverWhole) {
  test_support::LogCapture log;
  test_support::RecordingXdgOpen opener;
  for (const char* url : {"ftp://x.test/", "HTTP://x.test/", "mailto:a@x.test", "-x"}) {
    auto out = call("open_external_url", {{"url", url}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "Invalid URL: must start with http:// or https://") << url;
  }
  // No host: nothing for the browser to show.
  for (const char* url : {"https://", "http:///index.html", "https://user@:443/", "https://[]/"}) {
    auto out = call("open_external_url", {{"url", url}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "Invalid URL: empty host") << url;
  }
  EXPECT_EQ(ok("open_external_url", {{"url", "https://help.test/a b?t=secret"}}), nullptr);
  EXPECT_EQ(ok("open_external_url", {{"url", "http://127.0.0.1:8080"}}), nullptr);
  // The opener gets both addresses unchanged, with the space and the query value in place.
  EXPECT_EQ(opener.opened(),
            (std::vector<std::string>{"https://help.test/a b?t=secret", "http://127.0.0.1:8080"}));
  // Only the log line masks the query value, so nothing sensitive in an address ends up in the
  // log.
  EXPECT_TRUE(log.contains("Opening URL in system browser: https://help.test/a b?t=***"));
  EXPECT_FALSE(log.any_contains("secret"));
}

TEST_F(BrowserCommands, ExternalLinksFailWhenTheOpenerReportsFailure) {
  // The desktop's own opener, played by a script first on PATH.
  test_support::TempDir bin("opener-bin");
  // PATH holds this directory alone, so no installed opener can be found. The scripts still run,
  // as they name /bin/sh in full and use only what the shell has built in.
  test_support::ScopedEnv path("PATH", bin.path().string());
  struct Case {
    const char* script;
    // A null answer is the reply of a successful open; the failing cases expect the text.
    Json answer;  // the reply, or the rejection's text
    bool ok;
  };
  const Case cases[] = {
      {"exit 0", nullptr, true},
      {"exit 4", "Failed to open URL: xdg-open exited with status 4", false},
      {"kill -9 $$", "Failed to open URL: xdg-open was ended by signal 9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    {
      // The stream lives in its own block, so the file is written out and closed before it is run;
      // a script still open for writing may fail to start.
      std::ofstream script(bin.path() / "xdg-open", std::ios::trunc);
      script << "#!/bin/sh\n" << c.script << "\n";
    }
    // A newly written file is not executable, so the right to run it has to be added before the
    // call.
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    auto out = call("open_external_url", {{"url", "https://help.test/"}});
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.value, c.answer);
  }
}

}  // namespace
}  // namespace pexora::commands
