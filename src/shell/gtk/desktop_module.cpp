// The desktop module's entry: the GTK shell and its test control behind the
// program's Desktop interface.
#include "shell/desktop_module.h"

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/test_control.h"

namespace pexora::shell {
namespace {

// Adapts GtkShell to the Desktop interface by forwarding, and owns the test control that works on
// the same shell.
class GtkDesktop final : public Desktop {
 public:
  GtkDesktop(const app::Dispatcher& dispatcher, const app::AppContext& context,
             DesktopOptions options)
      : shell_(std::make_shared<GtkShell>(dispatcher, context, gtk_options(std::move(options)))) {}

  // The control was made from a reference to the shell, so it goes first, while shell_ still keeps
  // the shell alive.
  ~GtkDesktop() override { control_.reset(); }

  std::shared_ptr<Shell> shell() override { return shell_; }
  void create_main_window() override { shell_->create_main_window(); }
  void style_main_window() override { shell_->style_main_window(); }
  std::expected<void, std::string> create_tray() override { return shell_->create_tray(); }
  void deliver_second_start(std::vector<std::string> args) override {
    shell_->deliver_second_start(std::move(args));
  }
  void start_test_control() override {
    // A second start keeps the control that is already running; after stop_test_control() a new
    // one can be made.
    if (!control_) control_ = TestControl::from_environment(*shell_);
  }
  void stop_test_control() override { control_.reset(); }
  void save_window_state() override { shell_->save_window_state(); }
  void destroy_windows() override { shell_->destroy_windows(); }
  bool restart_requested() const override { return shell_->restart_requested(); }

 private:
  // The file path and links are moved out of the by-value options; plugins stays a bare pointer
  // that this class does not own.
  static GtkShellOptions gtk_options(DesktopOptions options) {
    GtkShellOptions out;
    out.window_state_file = std::move(options.window_state_file);
    out.start_links = std::move(options.start_links);
    out.plugins = options.plugins;
    return out;
  }

  std::shared_ptr<GtkShell> shell_;
  std::unique_ptr<TestControl> control_;
};

std::unique_ptr<Desktop> create_desktop(const app::Dispatcher& dispatcher,
                                        const app::AppContext& context, DesktopOptions options) {
  return std::make_unique<GtkDesktop>(dispatcher, context, std::move(options));
}

// The version is compiled into the module, so the program can compare it with its own before
// calling through either pointer.
constexpr DesktopModule kModule{kDesktopModuleVersion, &GtkShell::init_toolkit, &create_desktop};

}  // namespace
}  // namespace pexora::shell

// C linkage keeps the name unmangled, so it must stay equal to the text of kDesktopEntryPoint.
// Default visibility exports it even when the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const pexora::shell::DesktopModule*
trovadex_desktop_module() {
  return &pexora::shell::kModule;
}
