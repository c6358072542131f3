/*
 * Turns window, tray menu and tray icon events into shell calls and visibility events. The menu
 * entry and the icon click both end in bring_main_to_front(), so the window comes back the same
 * way from either. The menu and the icon are static data handed out as views, which stay valid for
 * the whole run.
 */
#include "tray/handlers.h"

#include <array>
#include <cstddef>

#include "events/event_names.h"
#include "px/utils/log.h"

extern const unsigned char px_tray_icon_png[];
// Needed beside the array, because sizeof cannot be applied to an array declared without a bound.
extern const std::size_t px_tray_icon_png_size;

namespace pexora::tray {
namespace {

constexpr std::string_view kHandlersLog = "pexora_lib";
// The tray's own records carry their module's target.
constexpr std::string_view kTrayLog = "pexora_lib::tray";

// The ids must match the ones compared in on_tray_menu_event(); an id unknown there is only
// logged.
constexpr std::array<MenuEntry, 3> kMenu{{
    {"show_window", "显示窗口"},
    {"", ""},
    {"quit", "退出"},
}};

void emit_visibility(shell::Shell& shell, bool visible) {
  shell.emit(events::kWindowVisibility, shell::Json{{"visible", visible}});
}

}  // namespace

bool on_window_event(shell::Shell& shell, std::string_view label, WindowEvent event) {
  switch (event) {
    case WindowEvent::CloseRequested:
      if (label == shell::kMainWindow) {
        shell.hide_window(label);
        emit_visibility(shell, false);
        PX_INFO(kHandlersLog, "Main window hidden to tray ({})", "linux");
        return false;
      }
      PX_INFO(kHandlersLog, "Non-main window closing: {}", label);
      return true;
    case WindowEvent::Focused:
      emit_visibility(shell, true);
      return true;
    case WindowEvent::Unfocused:
      // Losing the focus does not mean being hidden, as the window may still be in view behind
      // another, so only a minimized one is reported invisible.
      if (shell.is_window_minimized(label)) emit_visibility(shell, false);
      return true;
    case WindowEvent::Other:
      return true;
  }
  return true;
}

void bring_main_to_front(shell::Shell& shell) {
  if (!shell.window_exists(shell::kMainWindow)) return;
  shell.show_window(shell::kMainWindow);
  shell.focus_window(shell::kMainWindow);
  emit_visibility(shell, true);
}

void on_tray_menu_event(shell::Shell& shell, std::string_view id) {
  if (id == "quit") {
    PX_INFO(kTrayLog, "Tray: Quit requested");
    shell.exit(0);
  } else if (id == "show_window") {
    bring_main_to_front(shell);
  } else {
    PX_DEBUG(kTrayLog, "Tray: Unknown menu event: {}", id);
  }
}

void on_tray_icon_event(shell::Shell& shell, const TrayIconEvent& event) {
  using Kind = TrayIconEvent::Kind;
  if (event.button != MouseButton::Left) return;
  // A click is acted on at the button's release, so a press and its release bring the window up
  // once.
  if ((event.kind == Kind::Click && event.state == ButtonState::Up) ||
      event.kind == Kind::DoubleClick) {
    bring_main_to_front(shell);
  }
}

std::span<const MenuEntry> tray_menu() {
  return kMenu;
}

std::span<const unsigned char> tray_icon_png() {
  return {px_tray_icon_png, px_tray_icon_png_size};
}

}  // namespace pexora::tray
