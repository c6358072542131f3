// The file system calls the atomic writes need beyond std::filesystem: a new
// file written with an exact mode and flushed to disk, the replacing rename,
// the directory sync, the owner's check on a private folder and a bounded
// read. Errors are the system's own codes (std::system_category). One
// implementation per system: posix/file_ops.cpp today.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace px::os {

// Creates path, which must not exist yet, holding bytes, with exactly mode
// whatever the umask, and flushes it to disk unless told not to. On failure
// nothing of the new file is left, and whatever was already at path is
// untouched.
// When the file was made but its bytes could not be written, *made (when
// given) is set.
std::error_code create_synced_file(const std::filesystem::path& path, std::string_view bytes,
                                   std::uint32_t mode, bool sync = true, bool* made = nullptr);

// Renames from over to in one step; to, when present, is replaced.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the renames in dir durable; best effort. An empty dir is the
// current one.
void sync_directory(const std::filesystem::path& dir);

// Gives dir mode 0700 when it belongs to the user this process runs as and
// has another mode.
std::error_code restrict_own_directory(const std::filesystem::path& dir);

// Reads a whole file, refusing one larger than max_bytes (EFBIG). When the
// file opened but could not be read, *opened (when given) is set.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes,
                                                            bool* opened = nullptr);

}  // namespace px::os
