#include "state/window_state_file.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "px/utils/atomic_file.h"

namespace pexora::state {
namespace {

using Json = nlohmann::ordered_json;

// A whole number that an int holds; anything else is no number here, so a
// value past the range is never taken for its remainder.
std::optional<int> int_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(n);
  }
  const auto n = it->get<std::int64_t>();
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(n);
}

}  // namespace

std::string window_state_text(const WindowGeometry& geometry) {
  Json main;
  main["width"] = geometry.width;
  main["height"] = geometry.height;
  main["x"] = geometry.x;
  main["y"] = geometry.y;
  main["prev_x"] = geometry.x;
  main["prev_y"] = geometry.y;
  main["maximized"] = geometry.maximized;
  main["visible"] = geometry.visible;
  main["decorated"] = geometry.decorated;
  main["fullscreen"] = false;
  Json state;
  state["main"] = std::move(main);
  return state.dump(-1, ' ', false, Json::error_handler_t::replace);
}

WindowPlacement parse_window_state(std::string_view text) {
  WindowPlacement placement;
  const Json state = Json::parse(text, nullptr, false);
  if (!state.is_object()) return placement;
  auto found = state.find("main");
  if (found == state.end() || !found->is_object()) return placement;
  const Json& main = *found;
  auto width = int_member(main, "width");
  auto height = int_member(main, "height");
  if (width && height && *width >= 100 && *height >= 100 && *width <= 20000 && *height <= 20000) {
    placement.size = WindowPlacement::Size{*width, *height};
  }
  auto x = int_member(main, "x");
  auto y = int_member(main, "y");
  if (x && y && *x > -20000 && *y > -20000 && *x < 20000 && *y < 20000) {
    placement.position = WindowPlacement::Position{*x, *y};
  }
  auto maximized = main.find("maximized");
  placement.maximized =
      maximized != main.end() && maximized->is_boolean() && maximized->get<bool>();
  return placement;
}

WindowPlacement load_window_state(const std::filesystem::path& file) {
  auto text = px::read_file(file, kMaxWindowStateBytes);
  if (!text) return {};
  return parse_window_state(*text);
}

std::expected<void, std::error_code> save_window_state(const std::filesystem::path& file,
                                                       const WindowGeometry& geometry) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return px::write_file_atomic(file, window_state_text(geometry));
}

}  // namespace pexora::state
