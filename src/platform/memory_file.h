// A read-only file held in memory, for libraries that open only by path (the
// GeoIP reader maps its database from one): what they read can neither change
// nor vanish, whatever happens to any file on disk.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pexora::platform {

class MemoryFile {
 public:
  virtual ~MemoryFile() = default;
  // Opens the bytes for reading while this object lives. A mapping made
  // through it stays valid after the object is gone.
  virtual const std::filesystem::path& path() const = 0;
};

// A file with a copy of bytes that nothing can write; name only labels it
// for the system's tools. The failure text is the system's reason.
std::expected<std::unique_ptr<MemoryFile>, std::string> make_memory_file(std::string_view name,
                                                                         std::string_view bytes);

}  // namespace pexora::platform
