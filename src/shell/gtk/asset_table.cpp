/*
 * Answers a request path with a decompressed file: the path is normalised to a key, the key looked
 * up in an index, and the entry decompressed into a fresh buffer. The index holds views and
 * pointers into the entries given to the constructor, so they must outlive the table.
 */
#include "shell/gtk/asset_table.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace pexora::shell {
namespace {

// One table for every kind the build emits; ".js" is the registered type of
// script modules.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".svg", "image/svg+xml"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
}};

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Only the last path segment is searched for a dot: "/v1.2/readme" has no extension and gets the
  // fallback type.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      // The comparison is exact, so ".PNG" is not found and falls through.
      if (ext == known) return type;
    }
  }
  return "application/octet-stream";
}

std::string asset_key_for(std::string_view request_path) {
  std::size_t end = request_path.find_first_of("?#");
  if (end != std::string_view::npos) request_path = request_path.substr(0, end);
  std::string key;
  key.reserve(request_path.size() + 1);
  if (request_path.empty() || request_path.front() != '/') key.push_back('/');
  key.append(request_path.data(), request_path.size());
  return key;
}

AssetTable::AssetTable(std::span<const AssetEntry> entries) {
  index_.reserve(entries.size());
  // With a duplicate key emplace keeps the first entry.
  for (const auto& entry : entries) index_.emplace(entry.key, &entry);
}

const AssetTable& AssetTable::embedded() {
  static const AssetTable table(embedded_asset_entries());
  return table;
}

std::optional<Asset> AssetTable::load(std::string_view request_path) const {
  std::string key = asset_key_for(request_path);
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  const AssetEntry& entry = *found->second;
  Asset asset;
  asset.mime_type = mime_type_for(entry.key);
  asset.bytes.resize(entry.raw_size);
  std::size_t decoded = entry.raw_size;
  if (entry.raw_size > 0) {
    // decoded goes in as the room in the buffer and comes out as the bytes written. Output that is
    // too long fails in the decoder, output that is too short only in the size comparison. Empty
    // files skip the decoder.
    if (BrotliDecoderDecompress(entry.size, entry.data, &decoded, asset.bytes.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != entry.raw_size) {
      return std::nullopt;
    }
  }
  return asset;
}

}  // namespace pexora::shell
