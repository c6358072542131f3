// What closing and focusing a window, the tray menu and the tray icon mean:
// closing the main window hides it to the tray; the tray brings it back or
// ends the program.
#pragma once

#include <span>
#include <string_view>

#include "shell/shell.h"

namespace pexora::tray {

enum class WindowEvent { CloseRequested, Focused, Unfocused, Other };

// Returns whether a requested close may proceed (only for windows other
// than "main").
bool on_window_event(shell::Shell& shell, std::string_view label, WindowEvent event);

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

void on_tray_menu_event(shell::Shell& shell, std::string_view id);
void on_tray_icon_event(shell::Shell& shell, const TrayIconEvent& event);

// Shows and focuses "main" and reports it visible.
void bring_main_to_front(shell::Shell& shell);

struct MenuEntry {
  std::string_view id;  // empty for the separator
  std::string_view text;
};
// "show_window", a separator, "quit"
std::span<const MenuEntry> tray_menu();

inline constexpr std::string_view kTrayId = "main";

// The built-in 512 by 512 RGBA PNG of the tray icon.
std::span<const unsigned char> tray_icon_png();

}  // namespace pexora::tray
