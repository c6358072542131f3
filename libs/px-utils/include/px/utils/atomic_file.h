// Files the program owns are replaced atomically: a temporary file in the same
// directory is written, flushed to disk and renamed over the target, so that a
// crash at any moment leaves either the old or the new file, never a torn one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace px {

// Writes bytes to path atomically. The new file gets the given mode, in the
// POSIX permission bits (0600 for files that hold secrets); the directory
// must exist. On failure the target is unchanged and no temporary file is
// left behind.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       std::uint32_t mode = 0644);

// write_file_atomic without flushing anything to disk: for files made anew
// from others whenever they are used (the core's runtime configuration). A
// reader while the system runs sees the old file or the new one; only a
// crash of the system itself may leave an empty file there.
std::expected<void, std::error_code> replace_file_contents(const std::filesystem::path& path,
                                                           std::string_view bytes,
                                                           std::uint32_t mode = 0644);

// Removes the temporary files that write_file_atomic leaves when the process
// is killed mid-write ("NAME.tmp-" and 12 hex digits) directly in dir, when
// they are older than min_age (a write in flight is younger); returns how
// many went. Nothing else in dir is touched.
std::size_t sweep_stale_temporaries(const std::filesystem::path& dir,
                                    std::chrono::seconds min_age = std::chrono::seconds(60));

// Copies from to to atomically (the copy replaces any earlier file at to).
std::expected<void, std::error_code> copy_file_atomic(const std::filesystem::path& from,
                                                      const std::filesystem::path& to,
                                                      std::uint32_t mode = 0644);

// Creates dir and its missing parents; dir itself (when created or when it
// already exists and is ours) is made mode 0700.
std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);

// Reads a whole file, refusing one larger than max_bytes (EFBIG).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes);

// A failed whole-file read or write with the step it failed at, for messages
// that tell the two apart: opening the file (for a write: making the new
// file take its place) or moving its bytes.
struct FileError {
  enum class Step : std::uint8_t { Open, Data };
  Step step = Step::Open;
  std::error_code code;
};

// read_file and write_file_atomic, telling the step that failed.
std::expected<std::string, FileError> read_file_by_step(const std::filesystem::path& path,
                                                        std::size_t max_bytes);
std::expected<void, FileError> write_file_atomic_by_step(const std::filesystem::path& path,
                                                         std::string_view bytes,
                                                         std::uint32_t mode = 0644);

}  // namespace px
