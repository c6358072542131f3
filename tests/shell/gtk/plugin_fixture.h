// The shell's plugin rows against facilities of the test's own: what each
// facility was asked, and the answers a test sets.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/shell_plugins.h"
#include "support/temp_files.h"

namespace pexora::shell::test {

namespace fs = std::filesystem;
using Json = PluginJson;

// Stands in for the desktop in the plugin tests. Calls that act are written to public vectors or
// counters for the test to read, and queries answer from public fields the test may change first.
// Nothing here draws or opens anything.
class Facilities final : public ShellFacilities {
 public:
  explicit Facilities(fs::path root) : root_(std::move(root)) {}

  // Downloads and the home folder both lie under the test's temporary folder, so no test touches
  // the real ones. Other folders answer with none, as on a system that lacks them.
  std::optional<fs::path> folder(BaseDirectory dir) const override {
    if (dir == BaseDirectory::Download) return root_ / "Downloads";
    if (dir == BaseDirectory::Home) return root_;
    return std::nullopt;
  }
  std::string shell_version() const override { return "2.40.5"; }
  void emit(std::string_view event, const Json& payload) override {
    emitted.emplace_back(std::string(event), payload);
  }
  // Two fixed labels, so that tests can tell a window that exists but is not the main one from a
  // window that does not exist.
  bool window_exists(std::string_view label) const override {
    return label == "main" || label == "isolated_browser_1";
  }
  void listen(std::string_view event) override { listened.emplace_back(event); }
  void unlisten(std::string_view event) override { unlistened.emplace_back(event); }
  void message_dialog(const MessageDialogSpec& spec, std::function<void(bool)> done) override {
    messages.push_back(spec);
    // The answer is kept and not called, so the dialog stays open until the test calls
    // message_answer itself. A second dialog replaces the callback of the first, while messages
    // keeps both requests.
    message_answer = std::move(done);
  }
  void file_dialog(const FileDialogSpec& spec,
                   std::function<void(std::vector<fs::path>)> done) override {
    files.push_back(spec);
    file_answer = std::move(done);
  }
  std::expected<std::uint32_t, std::string> notify(const NotificationSpec& spec) override {
    // With notify_error set, the call fails before anything is recorded.
    if (!notify_error.empty()) return std::unexpected(notify_error);
    notified.push_back(spec);
    // The size is read after the push, so the first notification gets id 101 and the second 102.
    return static_cast<std::uint32_t>(100 + notified.size());
  }
  void close_notification(std::uint32_t id) override { closed.push_back(id); }
  bool tray_exists(std::string_view id) const override {
    return std::find(trays.begin(), trays.end(), id) != trays.end();
  }
  std::expected<void, std::string> tray_create(std::string_view id,
                                               const TrayOptions& options) override {
    trays.emplace_back(id);
    last_tray = options;
    return {};
  }
  void tray_remove(std::string_view id) override {
    trays.erase(std::find(trays.begin(), trays.end(), id));
  }
  void tray_set_tooltip(std::string_view id, const std::optional<std::string>& text) override {
    tray_calls.push_back(fmt_call("tooltip", id, text.value_or("<none>")));
  }
  void tray_set_title(std::string_view id, const std::optional<std::string>& text) override {
    tray_calls.push_back(fmt_call("title", id, text.value_or("<none>")));
  }
  void tray_set_visible(std::string_view id, bool visible) override {
    tray_calls.push_back(fmt_call("visible", id, visible ? "true" : "false"));
  }
  std::expected<void, std::string> tray_set_icon(
      std::string_view id, const std::optional<std::vector<unsigned char>>& png) override {
    // Only the size of the picture is kept: 68 bytes for "main" read "icon main 68", and no
    // picture reads "icon main default".
    tray_calls.push_back(fmt_call("icon", id, png ? std::to_string(png->size()) : "default"));
    return {};
  }
  void tray_set_menu(std::string_view id, bool menu) override {
    tray_calls.push_back(fmt_call("menu", id, menu ? "true" : "false"));
  }
  void tray_set_show_menu_on_left_click(std::string_view id, bool on_left) override {
    tray_calls.push_back(fmt_call("menu-on-left", id, on_left ? "true" : "false"));
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::expected<void, std::string> reveal(const fs::path& path) override {
    revealed.push_back(path);
    return {};
  }
  MainWindowFacts main_window() const override { return window; }
  void close_main_window() override { window_calls.emplace_back("close"); }
  void minimize_main_window() override { window_calls.emplace_back("minimize"); }
  void maximize_main_window(bool maximized) override {
    window_calls.push_back(maximized ? "maximize" : "unmaximize");
  }
  void drag_main_window() override { window_calls.emplace_back("drag"); }
  void resize_main_window(int width, int height) override {
    window_calls.push_back("resize " + std::to_string(width) + "x" + std::to_string(height));
  }
  std::optional<MonitorFacts> monitor(bool current) const override {
    return current ? current_monitor : primary_monitor;
  }
  std::vector<MonitorFacts> monitors() const override { return all_monitors; }
  std::optional<std::pair<double, double>> cursor_position() const override { return cursor; }
  std::vector<std::string> window_labels() const override { return {"main", "isolated_browser_1"}; }
  bool prefers_dark() const override { return dark; }
  void set_page_zoom(double factor) override { zoom = factor; }
  std::optional<WebViewFacts> find_web_view(std::string_view label) const override {
    // The main page starts 24 below the top of its window: 24 + 336 is the 360 that the window
    // field gives as height. The second web view fills its window from the corner.
    if (label == "main") return WebViewFacts{{0, 24, 550, 336}, 2};
    if (label == "isolated_browser_1") return WebViewFacts{{0, 0, 800, 600}, 1};
    return std::nullopt;
  }
  void toggle_inspector() override { ++inspector_toggles; }
  std::expected<void, std::string> popup_menu(
      const std::vector<MenuEntry>& items, std::optional<std::pair<double, double>> at) override {
    // The entries are copied, so a recorded popup keeps showing the menu as it was when drawn,
    // whatever the page changes later.
    popups.emplace_back(items, at);
    return {};
  }
  void set_window_menu(const std::optional<std::vector<MenuEntry>>& items) override {
    // Each call adds an entry, so the size counts how often the bar was set and back() is what it
    // shows now. An empty optional records a window left without a menu.
    bars.push_back(items);
  }
  void exit(int code) override { exits.push_back(code); }
  void restart() override { ++restarts; }

  static std::string fmt_call(std::string_view what, std::string_view id, std::string_view v) {
    return std::string(what) + " " + std::string(id) + " " + std::string(v);
  }

  std::vector<std::pair<std::string, Json>> emitted;
  // The tray "main" is there from the start, so tests can address it without creating it.
  std::vector<std::string> listened, unlistened, opened, tray_calls, trays{"main"};
  std::vector<MessageDialogSpec> messages;
  std::vector<FileDialogSpec> files;
  std::function<void(bool)> message_answer;
  std::function<void(std::vector<fs::path>)> file_answer;
  std::vector<NotificationSpec> notified;
  // Empty means that notify() succeeds.
  std::string notify_error;
  std::vector<std::uint32_t> closed;
  std::optional<TrayOptions> last_tray;
  std::vector<fs::path> revealed;
  std::vector<int> exits;
  int restarts = 0;
  MainWindowFacts window{false, false, true, true, false, "Qelvolink", 550, 360, 10, -20, 2};
  // The current and the primary monitor differ in name, place and last value, so an answer taken
  // from the wrong one is noticed. The primary has no name, which covers that case too.
  std::optional<MonitorFacts> current_monitor = MonitorFacts{"Virtual-1", 1280, 720, 1280, 0, 2};
  std::optional<MonitorFacts> primary_monitor = MonitorFacts{std::nullopt, 1280, 720, 0, 0, 1};
  // The first monitor's inner area leaves out the top 32 rows: 32 + 688 = 720. The second gives no
  // such area.
  std::vector<MonitorFacts> all_monitors{
      MonitorFacts{std::nullopt, 1280, 720, 0, 0, 1, Rect{0, 32, 1280, 688}},
      MonitorFacts{"Virtual-1", 1280, 720, 1280, 0, 2}};
  std::optional<std::pair<double, double>> cursor = std::pair(100.5, 40.0);
  bool dark = false;
  int inspector_toggles = 0;
  std::vector<std::pair<std::vector<MenuEntry>, std::optional<std::pair<double, double>>>> popups;
  std::vector<std::optional<std::vector<MenuEntry>>> bars;
  std::vector<std::string> window_calls;
  std::optional<double> zoom;

 private:
  fs::path root_;
};

// Base of the plugin tests: a fresh temporary folder, recorder and plugin set for each test, with
// commands sent by the same key the page uses.
class ShellPluginsTest : public ::testing::Test {
 protected:
  ShellPluginsTest() : facilities(temp.path()), plugins(facilities) {
    // Made here because the recorder only names the folder; tests write files into it straight
    // away.
    fs::create_directories(downloads());
  }

  // Must stay the same path that Facilities::folder() gives for Download, or files written here
  // would fall outside what the plugins look at.
  fs::path downloads() const { return temp.path() / "Downloads"; }

  // The answer of a command that answers at once.
  PluginResult call(std::string_view key, const Json& args = Json::object()) {
    // "plugin:<plugin>|<command>"
    auto bar = key.find('|');
    // Tells a command that never answered from one that answered with an error. The callback
    // writes to this local by reference, so a command that answers later, such as a dialog, must
    // not be sent through call().
    std::optional<PluginResult> got;
    // 7 is the length of "plugin:". For "plugin:menu|new" the bar is at 11, so the plugin is the 4
    // characters "menu" and the command is "new".
    bool served = plugins.invoke(key.substr(7, bar - 7), key.substr(bar + 1), args,
                                 [&](PluginResult r) { got = std::move(r); });
    EXPECT_TRUE(served) << key;
    EXPECT_TRUE(got.has_value()) << key << " did not answer";
    // Without an answer the caller gets an error to carry on with, so the test fails by the check
    // above and does not read an empty optional.
    return got.value_or(std::unexpected(std::string("no answer")));
  }

  // Expects success and unwraps the value. On failure the test is marked failed but goes on with
  // the text "<failed>", so later checks may fail as a result of the first.
  Json ok(std::string_view key, const Json& args = Json::object()) {
    auto got = call(key, args);
    EXPECT_TRUE(got.has_value()) << key << " " << args.dump() << ": " << got.error();
    return got.value_or(Json("<failed>"));
  }

  // The counterpart of ok(): expects a refusal and returns its reason, or an empty string if the
  // command was answered after all.
  std::string refused(std::string_view key, const Json& args) {
    auto got = call(key, args);
    EXPECT_FALSE(got.has_value()) << key << " " << args.dump() << " answered " << got->dump();
    return got.has_value() ? std::string() : got.error();
  }

  // The order of these three matters: members are built from top to bottom, and the recorder needs
  // the folder's path while the plugins need the recorder. They are destroyed in reverse, so the
  // folder goes last.
  test_support::TempDir temp{"px-shell-plugins"};
  Facilities facilities;
  ShellPlugins plugins;
};

}  // namespace pexora::shell::test
