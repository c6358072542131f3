// The image plugin's commands: pictures the page hands the shell (for menu
// icons and the like), kept as resources by id in 8-bit RGBA rows. Encoded
// pictures are PNG or ICO files, decoded with GdkPixbuf; a path is read
// within the file system's scope (the download folder and the entries
// directly in it). Rows of the table in shell_plugins.cpp.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/gtk/shell_plugins.h"

namespace pexora::shell {

struct ImageData {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;  // width * height * 4 bytes, rows top to bottom
};

// The most pixels a picture may have: its RGBA data fits one transfer.
inline constexpr std::size_t kMaxImagePixels = (16 << 20) / 4;

// PNG or ICO bytes as RGBA; anything else, a broken file or a picture past
// kMaxImagePixels is refused with the reason.
std::expected<ImageData, std::string> decode_image(std::span<const unsigned char> bytes);

// An image as the page passes one: an image resource's id, a file's bytes,
// a file's path, or {rgba, width, height}.
std::expected<std::shared_ptr<const ImageData>, std::string> image_argument(
    PluginState& s, const PluginJson& value);

PluginResult image_from_bytes(PluginState& s, const PluginJson& args);
PluginResult image_from_path(PluginState& s, const PluginJson& args);
PluginResult image_new(PluginState& s, const PluginJson& args);
PluginResult image_rgba(PluginState& s, const PluginJson& args);
PluginResult image_size(PluginState& s, const PluginJson& args);

}  // namespace pexora::shell
