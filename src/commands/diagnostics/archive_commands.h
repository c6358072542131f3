// The commands around the diagnostic archive: the two exports, turning an
// obfuscated archive back into a ZIP, and the last lines of the newest log.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/command.h"
#include "diagnostics/archive.h"
#include "px/utils/app_error.h"

namespace pexora::commands::diagnostics {

std::expected<app::Json, px::AppError> export_diagnostic_archive(
    pexora::diagnostics::DiagnosticExportOptions options);
std::expected<std::string, px::AppError> export_diagnostic_logs();

// Writes the ZIP inside an obfuscated file. Without outputPath it goes
// beside the input as <stem without .zip>.zip; when that would be the input
// itself, as <stem>-restored.zip. A result that is not a ZIP archive (a wrong
// password, a damaged file) fails and writes nothing.
std::expected<std::string, px::AppError> decrypt_diagnostic_file(
    std::string file_path, std::string password, std::optional<std::string> output_path);

// The last lines of the newest "Qelvolink.*.log" file, joined by line feeds.
std::expected<std::string, px::AppError> copy_recent_logs(std::optional<std::uint64_t> max_lines);

}  // namespace pexora::commands::diagnostics
