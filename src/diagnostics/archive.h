// The diagnostic archive for support: recent log files, the settings file,
// host and proxy facts, a metadata record and the core's live connections in
// one ZIP, with every secret the program knows taken out. With a password
// the ZIP is left only in its obfuscated form (XOR with the password, then
// Base64 behind a magic line): that keeps casual eyes off it, it is not
// encryption.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.h"
#include "app/command.h"
#include "core/api/connections.h"
#include "diagnostics/obfuscated_file.h"
#include "px/utils/app_error.h"
#include "px/utils/time.h"
#include "utils/logger.h"

namespace pexora::diagnostics {

struct DiagnosticExportOptions {
  bool include_logs = true;
  bool include_config = true;
  bool include_system_info = true;
  std::uint32_t log_days = 7;
  std::optional<std::string> password;
};

struct DiagnosticExportResult {
  std::string file_path;
  std::uint64_t file_size = 0;
  bool encrypted = false;
  std::uint64_t file_count = 0;
  std::int64_t timestamp = 0;
};

// The members of the options object, each optional; others are ignored.
std::expected<DiagnosticExportOptions, std::string> export_options_from_json(const app::Json& v);
// {"filePath","fileSize","encrypted","fileCount","timestamp"}.
app::Json to_json(const DiagnosticExportResult& result);

// A JSON settings document without its top-level secrets and with the
// subscription URLs replaced, pretty and sorted; any other text unchanged.
std::string redact_settings_json(std::string_view text);

// Removes the secrets the program knows from a text: the stored token and
// auth data, the controller secret, the export's password, and every query
// value of a URL (subscription links carry their token there).
class SecretScrubber {
 public:
  explicit SecretScrubber(std::vector<std::string> secrets);
  // The secrets of this run, and the password when one is given.
  static SecretScrubber for_this_run(const std::optional<std::string>& password);

  std::string scrub(std::string_view text) const;
  // A log file as the logger stored it: each scrambled line is read,
  // scrubbed and scrambled again; a line that changes nothing stays as it was.
  std::string scrub_log_file(std::string_view bytes, const utils::ScrambleKey& key) const;

 private:
  std::vector<std::string> secrets_;
};

// Secrets shorter than this are not searched for: they would match ordinary text.
inline constexpr std::size_t kShortestScrubbedSecret = 4;

// The key the log files are scrambled with; the setup hands over the
// operator's.
void set_archive_log_key(const utils::ScrambleKey& key);

// connections.txt from a controller reply.
std::string connections_snapshot_text(const core::api::ConnectionsResponse& reply);

// Whether a log file changed at `changed` is left out of an export made at
// `moment` that takes the last `days` days: it lies before moment - days.
bool changed_before_log_cutoff(px::SysNanos changed, px::SysNanos moment, std::uint32_t days);

// The folder the archives go to: <temp>/qelvolink-diagnostic.
std::filesystem::path diagnostic_work_dir();

std::expected<DiagnosticExportResult, px::AppError> build_diagnostic_archive(
    const DiagnosticExportOptions& options);

// Why the bytes are not a ZIP archive that reads back whole, or none when
// they are one: the central directory must match every entry's local
// header, and the entries' data its CRC (checked for the first
// kVerifiedZipDataBytes of uncompressed data; past that only the directory).
// A restore with the wrong password gives bytes that fail here.
std::optional<std::string> zip_problem(std::string_view bytes);
inline constexpr std::uint64_t kVerifiedZipDataBytes = std::uint64_t{1} << 30;

}  // namespace pexora::diagnostics

namespace pexora::app {
template <>
struct RecordReader<diagnostics::DiagnosticExportOptions> {
  static constexpr std::string_view name = "DiagnosticExportOptions";
  static std::expected<diagnostics::DiagnosticExportOptions, std::string> read(const Json& v) {
    return diagnostics::export_options_from_json(v);
  }
};
}  // namespace pexora::app
