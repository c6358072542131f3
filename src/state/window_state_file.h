// The shell's record of the main window's geometry between runs,
// ".window-state.json": {"main": {ten fields}}, written when the main loop
// ends and applied at the next start where it is sane. (The settings keep a
// record of their own with another shape; this is the shell's file.)
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pexora::state {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";
// A larger file is not read.
inline constexpr std::size_t kMaxWindowStateBytes = 64 << 10;

// What is written: the window as the toolkit reports it, in logical pixels.
struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = false;
};

// What a start applies of the file; each part only where it is sane, nothing
// of a file that is missing or not the record.
struct WindowPlacement {
  struct Size {
    int width;
    int height;
    bool operator==(const Size&) const = default;
  };
  struct Position {
    int x;
    int y;
    bool operator==(const Position&) const = default;
  };
  std::optional<Size> size;          // both sides from 100 to 20000
  std::optional<Position> position;  // both within (-20000, 20000)
  bool maximized = false;
  bool operator==(const WindowPlacement&) const = default;
};

// The file's compact JSON text; prev_x and prev_y repeat x and y, and
// fullscreen is always false (the window is never made fullscreen).
std::string window_state_text(const WindowGeometry& geometry);

// The placement a text holds.
WindowPlacement parse_window_state(std::string_view text);

// The placement the file holds; none of it when it cannot be read.
WindowPlacement load_window_state(const std::filesystem::path& file);

// Writes the file atomically, making its folder first.
std::expected<void, std::error_code> save_window_state(const std::filesystem::path& file,
                                                       const WindowGeometry& geometry);

}  // namespace pexora::state
