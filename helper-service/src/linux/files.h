// File steps of the Linux helper: atomic writes, directories, small reads.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pexora::helper::linux_os {

// The text of errno.
std::string errno_text(int error);

// Writes the file whole through a temporary beside it (synced, then
// renamed over it), with exactly this mode. The failure is the system's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view text, mode_t mode);

// Makes the directory and its missing parents (parents 0755); the failure is
// the system's text.
std::expected<void, std::string> make_dirs(const std::filesystem::path& path, mode_t mode);

// A small file's text (at most max bytes); none when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t max = 64 * 1024);

}  // namespace pexora::helper::linux_os
