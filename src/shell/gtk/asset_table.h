// The front end's files compiled into the program, keyed by URL path and
// stored Brotli-compressed. The desktop shell serves its page from here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pexora::shell {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/index-1a2b3c4d.js"
  const unsigned char* data;
  std::size_t size;      // compressed bytes
  std::size_t raw_size;  // bytes after decompression
};

// The generated table of this build.
std::span<const AssetEntry> embedded_asset_entries();

struct Asset {
  std::vector<unsigned char> bytes;
  std::string_view mime_type;
};

// The content type by the path's extension; application/octet-stream for
// kinds the front end does not ship.
std::string_view mime_type_for(std::string_view path);

// The table key of a request path: the window's start address "index.html"
// and every other path with a leading "/" added; the query and fragment are
// dropped. Percent escapes are kept as written, since keys are exact.
std::string asset_key_for(std::string_view request_path);

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries);

  // The process's table over the generated entries.
  static const AssetTable& embedded();

  // The decompressed file, or none for a path that is not a key (or a value
  // that does not decompress to its recorded size).
  std::optional<Asset> load(std::string_view request_path) const;
  bool contains(std::string_view key) const { return index_.contains(key); }
  std::size_t size() const { return index_.size(); }

 private:
  std::unordered_map<std::string_view, const AssetEntry*> index_;
};

}  // namespace pexora::shell
