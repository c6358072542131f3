#include "commands/diagnostics/archive_commands.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/obfuscated_file.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/text.h"
#include "utils/logger.h"

namespace pexora::commands::diagnostics {
namespace {

using pexora::diagnostics::build_diagnostic_archive;
using pexora::diagnostics::deobfuscate_archive;
using pexora::diagnostics::DiagnosticExportOptions;
using pexora::diagnostics::kMaxObfuscatedFileBytes;
using pexora::diagnostics::zip_problem;

constexpr std::string_view kArchiveCommandsLog = "pexora_lib::commands::diagnostics";

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultMaxLines = 200;

px::AppError failure(std::string text) {
  return px::AppError::e3003(std::move(text));
}

// x.zip.enc, x.enc and x all give x.zip beside the input.
fs::path default_output_path(const fs::path& input) {
  std::string stem = px::lossy_utf8(input.stem().string());
  while (stem.ends_with(".zip")) stem.resize(stem.size() - 4);
  // A bare file name stays bare: its output goes to the same relative folder.
  const fs::path parent = input.parent_path();
  fs::path out = parent / (stem + ".zip");
  std::error_code ec;
  if (out.lexically_normal() == input.lexically_normal() || fs::equivalent(out, input, ec)) {
    // The restored bytes must never replace the file they come from: with a
    // wrong password that file would be gone.
    out = parent / (stem + "-restored.zip");
  }
  return out;
}

}  // namespace

std::expected<app::Json, px::AppError> export_diagnostic_archive(DiagnosticExportOptions options) {
  auto result = build_diagnostic_archive(options);
  if (!result) return std::unexpected(result.error());
  return to_json(*result);
}

std::expected<std::string, px::AppError> export_diagnostic_logs() {
  auto result = build_diagnostic_archive(DiagnosticExportOptions{});
  if (!result) return std::unexpected(result.error());
  return std::move(result->file_path);
}

std::expected<std::string, px::AppError> decrypt_diagnostic_file(
    std::string file_path, std::string password, std::optional<std::string> output_path) {
  if (password.empty()) {
    // An empty password cannot have protected anything (see the export).
    return std::unexpected(failure("Password must not be empty"));
  }
  const fs::path input(file_path);
  std::error_code ec;
  // A size that cannot be read is told apart by the read below.
  const auto size = fs::file_size(input, ec);
  if (!ec && size > kMaxObfuscatedFileBytes) {
    return std::unexpected(failure(fmt::format(
        "Failed to read obfuscated file: larger than {} bytes", kMaxObfuscatedFileBytes)));
  }
  auto text = px::read_file_by_step(input, kMaxObfuscatedFileBytes);
  if (!text) {
    const bool opening = text.error().step == px::FileError::Step::Open;
    return std::unexpected(failure(
        (opening ? "Failed to open obfuscated file: " : "Failed to read obfuscated file: ") +
        text.error().code.message()));
  }
  if (px::find_utf8_error(*text)) {
    return std::unexpected(
        failure("Failed to read obfuscated file: stream did not contain valid UTF-8"));
  }
  auto zip = deobfuscate_archive(*text, password);
  if (!zip) return std::unexpected(failure(zip.error()));
  // The format holds no check of its own: a wrong password only shows in a
  // result that does not read as the archive it was.
  if (auto problem = zip_problem(*zip)) {
    PX_WARN(kArchiveCommandsLog, "The restored diagnostic file is not a ZIP archive: {}", *problem);
    return std::unexpected(
        failure("Wrong password or damaged file: the restored data is not a ZIP archive"));
  }

  const fs::path out = output_path ? fs::path(*output_path) : default_output_path(input);
  // Written whole or not at all. A file that cannot be made or put in its
  // place (no folder, no permission, a folder at the path) was never
  // created; only moving the bytes after a good create is a write failure.
  if (auto written = px::write_file_atomic_by_step(out, *zip, 0600); !written) {
    const bool creating = written.error().step == px::FileError::Step::Open;
    return std::unexpected(
        failure((creating ? "Failed to create output file: " : "Failed to write output file: ") +
                written.error().code.message()));
  }
  PX_INFO(kArchiveCommandsLog, "Restored an obfuscated diagnostic file to {}", out.string());
  return output_path ? *output_path : px::lossy_utf8(out.string());
}

std::expected<std::string, px::AppError> copy_recent_logs(std::optional<std::uint64_t> max_lines) {
  const std::uint64_t wanted = max_lines.value_or(kDefaultMaxLines);
  auto dir = px::logs_dir();
  if (!dir)
    return std::unexpected(failure(fmt::format("获取日志目录失败: {}", dir.error().reason())));
  const std::string prefix = fmt::format("{}.", utils::kLogDisplayName);

  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return std::unexpected(failure(fmt::format("读取日志目录失败: {}", ec.message())));
  struct Found {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Found> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
    std::error_code time_ec;
    const auto mtime = it->last_write_time(time_ec);
    found.push_back({it->path(), time_ec ? fs::file_time_type::min() : mtime});
  }
  if (found.empty()) return std::unexpected(failure("未找到日志文件"));
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.mtime > b.mtime; });

  // Log files grow by the day; one past this is not read whole into memory.
  constexpr std::size_t kMaxLogFileBytes = 256u << 20;
  auto text = px::read_file(found.front().path, kMaxLogFileBytes);
  if (!text)
    return std::unexpected(failure(fmt::format("读取日志文件失败: {}", text.error().message())));
  if (px::find_utf8_error(*text)) {
    return std::unexpected(failure("读取日志文件失败: stream did not contain valid UTF-8"));
  }

  std::vector<std::string_view> lines;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, lines.size()));
  std::string out;
  for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) {
    if (i > lines.size() - keep) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace pexora::commands::diagnostics
