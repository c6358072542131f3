// A file that is only ever added to, the way the program's log is written:
// created when it is missing, readable and writable by its owner alone, never
// truncated, every write landing at its end, and not handed to child
// processes.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace pexora::platform {

class AppendFile {
 public:
  // Closes the file.
  virtual ~AppendFile() = default;
  // Writes all of bytes, going on after short and interrupted writes; stops at
  // the first failure, the system's error (a write that takes nothing is an
  // I/O error). Nothing is flushed beyond what the system does by itself.
  virtual std::error_code write_all(std::string_view bytes) = 0;
};

// Opens path for appending, creating it when it is missing; the error is the
// system's (in std::system_category).
std::expected<std::unique_ptr<AppendFile>, std::error_code> open_append_file(
    const std::filesystem::path& path);

}  // namespace pexora::platform
