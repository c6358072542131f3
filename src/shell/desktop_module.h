// The seam between the program and its desktop module ("trovadex-desktop.so"
// beside the executable): the GTK window, its browser windows, the tray and
// the test control live in the module, so that a headless run never loads
// the GUI toolkit. The window run opens the module and asks its one C entry
// point for the table below. Everything else the module uses (the
// dispatcher, the log, the state) is the program's own: the executable
// exports its symbols and the module links none of the program's static
// libraries (docs/internals/shell-and-bridge.md, "The desktop module").
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace pexora::app {
class Dispatcher;
class PluginHost;
struct AppContext;
}  // namespace pexora::app

namespace pexora::shell {

struct DesktopOptions {
  // Where the window's geometry is kept between runs.
  std::optional<std::filesystem::path> window_state_file;
  // The links the program was started with.
  std::vector<std::string> start_links;
  // The program's own plugins, tried before the shell's built-in ones.
  const app::PluginHost* plugins = nullptr;
};

// The desktop shell as the window run drives it; every call but
// deliver_second_start() is made on the main thread.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // The shell that carries the front end; alive as long as this object.
  virtual std::shared_ptr<Shell> shell() = 0;
  // Creates the main window (not yet shown) and starts loading its page.
  virtual void create_main_window() = 0;
  // Drops the native decorations; the front end draws its own title bar.
  virtual void style_main_window() = 0;
  // The tray icon with its menu; the error text says what failed.
  virtual std::expected<void, std::string> create_tray() = 0;
  // A later start of the program; callable from any thread.
  virtual void deliver_second_start(std::vector<std::string> args) = 0;
  // The tests' control socket, when the environment asks for one.
  virtual void start_test_control() = 0;
  virtual void stop_test_control() = 0;
  // Writes the main window's geometry to the state file.
  virtual void save_window_state() = 0;
  // Tears the windows and the tray down (after the loop ended).
  virtual void destroy_windows() = 0;
  // Whether the page asked for the program to start again after its exit.
  virtual bool restart_requested() const = 0;
};

// Raised whenever the table or Desktop changes, so that a module of another
// build is refused instead of being called wrongly.
inline constexpr int kDesktopModuleVersion = 2;
inline constexpr std::string_view kDesktopModuleFile = "trovadex-desktop.so";
inline constexpr const char* kDesktopEntryPoint = "trovadex_desktop_module";

struct DesktopModule {
  int version;
  // Opens the display; the error says why it could not.
  std::expected<void, std::string> (*init_toolkit)();
  // The shell with its main window not yet created.
  std::unique_ptr<Desktop> (*create)(const app::Dispatcher& dispatcher,
                                     const app::AppContext& context, DesktopOptions options);
};

// The entry point's type: the module's table, which lives as long as the
// module stays loaded.
using DesktopEntryPoint = const DesktopModule* (*)();

}  // namespace pexora::shell
