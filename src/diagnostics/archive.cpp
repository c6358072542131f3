#include "diagnostics/archive.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/app_context.h"
#include "core/controller_secret.h"
#include "core/manager.h"
#include "diagnostics/diagnostic_info.h"
#include "px/utils/atomic_file.h"
#include "px/utils/base64.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "px/utils/text.h"
#include "px/utils/time.h"
#include "px/utils/value_errors.h"
#include "state/app_data.h"
#include "system/proxy_status.h"

namespace pexora::diagnostics {
namespace {

constexpr std::string_view kArchiveLog = "pexora_lib::commands::diagnostics";

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

// Entries carry this DOS date (1980-01-01) and time (00:00:00), never the
// export's moment or the source file's.
constexpr zip_uint16_t kDosDate = 0x0021;
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint32_t kDeflateLevel = 6;

constexpr std::string_view kTelegramShortLinkDomain = "t.me";

// Guards g_log_key. Readers take a copy under the lock, so an export uses one key for all its log
// files even when set_archive_log_key is called meanwhile.
std::mutex g_log_key_mutex;
utils::ScrambleKey g_log_key = utils::builtin_log_scramble_key();

utils::ScrambleKey archive_log_key() {
  std::lock_guard lock(g_log_key_mutex);
  return g_log_key;
}

std::string name_stem() {
  return px::unicode_lower(app::kDisplayName);
}

// Every character of the range replaced by '*', so that sizes never change.
void mask_range(std::string& text, std::size_t from, std::size_t to) {
  std::fill(text.begin() + static_cast<std::ptrdiff_t>(from),
            text.begin() + static_cast<std::ptrdiff_t>(to), '*');
}

// The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
// negative there and end the URL. Blanks and control characters, the line break among them, do end
// it.
bool url_ends_at(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '\\' || c == '`';
}

// The query values of every http(s) URL in the text.
void mask_url_queries(std::string& text) {
  if (text.find("://") == std::string::npos) return;
  const std::string folded = px::ascii_lower(text);  // masking keeps every index
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t scheme = folded.find("http", at);
    if (scheme == std::string::npos) return;
    // Eight characters hold the longer of the two prefixes; substr gives fewer near the end of the
    // text, and then neither may match.
    const std::string_view lower = std::string_view(folded).substr(scheme, 8);
    std::size_t start = std::string::npos;
    if (lower.starts_with("http://")) start = scheme + 7;
    if (lower.starts_with("https://")) start = scheme + 8;
    if (start == std::string::npos) {
      // Some other word such as "httpd": go on behind its four letters, so that the search moves
      // forward.
      at = scheme + 4;
      continue;
    }
    std::size_t end = start;
    while (end < text.size() && !url_ends_at(text[end])) ++end;
    // The search runs over the whole text, so a '?' found at or after end belongs to something
    // else and is not used.
    const std::size_t query = text.find('?', start);
    if (query != std::string::npos && query < end) {
      std::size_t fragment = text.find('#', query);
      if (fragment == std::string::npos || fragment > end) fragment = end;
      std::size_t pair = query + 1;
      while (pair < fragment) {
        std::size_t next = text.find('&', pair);
        if (next == std::string::npos || next > fragment) next = fragment;
        const std::size_t eq = text.find('=', pair);
        // Without eq < next, a pair that has no '=' would take the one of a later pair, and the
        // masked range would run backwards.
        if (eq != std::string::npos && eq < next) mask_range(text, eq + 1, next);
        pair = next + 1;
      }
    }
    at = end;
  }
}

// A log file's lines, each scrubbed in its plain form.
std::string scrub_log_bytes(const SecretScrubber& scrubber, std::string_view bytes,
                            const utils::ScrambleKey& key) {
  return scrubber.scrub_log_file(bytes, key);
}

// libzip source that reads, scrubs and hands over one log file only when the
// archive is written, so one file at a time is in memory. The size is fixed
// when the entry is added (scrubbing keeps sizes); bytes appended to the
// file afterwards are not taken.
struct LogSource {
  fs::path path;
  // Size of the file when the entry was added, and the exact number of bytes the callback hands
  // over.
  zip_uint64_t size = 0;
  // Borrowed: must outlive the archive, since it is used when libzip opens the source.
  const SecretScrubber* scrubber = nullptr;
  utils::ScrambleKey key{};
  std::string data;
  zip_uint64_t offset = 0;
  zip_error_t error{};
};

// Answers libzip's commands for one log entry. STAT can be answered before the file is opened,
// from the stored size; OPEN loads and scrubs the content, READ hands it out piece by piece, CLOSE
// drops it and FREE ends the LogSource itself.
zip_int64_t log_source_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* source = static_cast<LogSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      std::string bytes;
      std::ifstream in(source->path, std::ios::binary);
      if (in) {
        // Reads no more than the announced size, so lines added to a growing log are left out.
        // gcount() then cuts the buffer to what was really there, as the file may have shrunk.
        bytes.resize(source->size);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
      }
      // A file that went meanwhile leaves its entry short rather than failing
      // the whole archive; the size stays what was announced.
      source->data = scrub_log_bytes(*source->scrubber, bytes, source->key);
      // Makes the content match the announced size whatever was read: with 100 bytes announced and
      // 60 found, 40 line breaks follow.
      source->data.resize(source->size, '\n');
      source->offset = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      // Once offset has reached the end n is 0, which tells libzip that the entry is complete.
      const zip_uint64_t n = std::min<zip_uint64_t>(len, source->data.size() - source->offset);
      std::memcpy(data, source->data.data() + source->offset, n);
      source->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      // Swapping with an empty string releases the memory; clear() could keep the capacity of each
      // log until the archive is done.
      std::string().swap(source->data);
      return 0;
    case ZIP_SOURCE_STAT: {
      // The size is marked valid so that libzip takes it as known; the return value is the number
      // of bytes filled in, as libzip expects of this command.
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = source->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, len);
    case ZIP_SOURCE_FREE:
      // The counterpart of log.release() in add_log: libzip sends this when it gives up the
      // source, and source must not be touched afterwards.
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list ends with -1. Seeking is not offered, so the content is read from front to back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Owns a libzip archive that is being written. Adding an entry only registers its source; the file
// is produced by finish(). A writer destroyed without a successful finish() discards everything
// registered. After finish() has succeeded the handle is null and nothing more may be added.
class ZipWriter {
 public:
  static std::expected<ZipWriter, std::string> create(const fs::path& path) {
    int code = 0;
    // ZIP_TRUNCATE ignores the content of a file already at this path, so entries of an earlier
    // archive are not carried over.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (za == nullptr) {
      // With no archive to ask, the text comes from the bare code. It is copied into a string
      // before zip_error_fini frees what it may point into.
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      return std::unexpected(std::move(text));
    }
    return ZipWriter(za);
  }
  // Leaves the other writer with null, so that only one destructor discards the archive when
  // create() returns the writer by value.
  ZipWriter(ZipWriter&& other) noexcept : za_(std::exchange(other.za_, nullptr)) {}
  ZipWriter& operator=(ZipWriter&&) = delete;
  ~ZipWriter() {
    if (za_ != nullptr) zip_discard(za_);
  }

  // false: the writer refused the entry, which is left out.
  bool add_text(const std::string& name, std::string_view bytes) {
    // libzip reads the buffer only in finish(), when the caller's string may be gone, hence the
    // copy. It must come from malloc because libzip releases it with free (the last argument, 1).
    // At least one byte is asked for, since malloc(0) may return null and would look like a
    // failure.
    void* copy = std::malloc(std::max<std::size_t>(bytes.size(), 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* source = zip_source_buffer(za_, copy, bytes.size(), 1);
    if (source == nullptr) {
      // No source was made, so the copy still belongs to us.
      std::free(copy);
      return false;
    }
    return add(name, source);
  }

  bool add_log(const std::string& name, std::unique_ptr<LogSource> log) {
    zip_source_t* source = zip_source_function(za_, &log_source_callback, log.get());
    if (source == nullptr) return false;
    log.release();  // the source owns it from here (ZIP_SOURCE_FREE)
    return add(name, source);
  }

  std::expected<void, std::string> finish() {
    // On failure libzip keeps the archive open, and za_ stays set for the destructor to discard
    // it. On success zip_close has freed it, and za_ must become null or it would be released
    // twice.
    if (zip_close(za_) != 0) return std::unexpected(std::string(zip_strerror(za_)));
    za_ = nullptr;
    return {};
  }

 private:
  explicit ZipWriter(zip_t* za) : za_(za) {}

  // Takes over source in either case: the archive owns it once added, and otherwise it is freed
  // here, which for a log also deletes its LogSource. Without the overwrite flag a name already in
  // the archive is refused.
  bool add(const std::string& name, zip_source_t* source) {
    const zip_int64_t index = zip_file_add(za_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return false;
    }
    const auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, kDeflateLevel);
    zip_file_set_dostime(za_, i, kDosTime, kDosDate, 0);
    return true;
  }

  zip_t* za_ = nullptr;
};

// The instant of the export, read once, so that the file name, the log cutoff, the metadata and
// the result's timestamp agree.
struct Moment {
  px::SysNanos at;
  std::int64_t seconds = 0;
};

Moment read_moment() {
  Moment m;
  m.at = px::now_utc();
  const auto s = std::chrono::floor<std::chrono::seconds>(m.at);
  m.seconds = s.time_since_epoch().count();
  return m;
}

// UTC, with every field padded by zeros: a time of 09:07:05 ends the text in "_090705", and names
// sort in order of time.
std::string time_text(const Moment& m) {
  const auto day = std::chrono::floor<std::chrono::days>(m.at);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(m.at - day)};
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The file clock's epoch is up to the library, so the time is moved to the system clock before it
// is compared with moment.
bool before_cutoff(fs::file_time_type mtime, const Moment& moment, std::uint32_t days) {
  const auto sys = std::chrono::file_clock::to_sys(mtime);
  return changed_before_log_cutoff(std::chrono::time_point_cast<std::chrono::nanoseconds>(sys),
                                   moment.at, days);
}

// Registers the recent log files of dir and returns how many were accepted. A folder that cannot
// be listed gives 0, and the export goes on without logs.
std::uint64_t add_log_entries(ZipWriter& zip, const fs::path& dir, const Moment& moment,
                              std::uint32_t days, const SecretScrubber& scrubber) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  const utils::ScrambleKey key = archive_log_key();
  std::uint64_t count = 0;
  // An error while stepping ends the walk but keeps the entries already added.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    // Compares the last extension exactly: "a.log" is taken, "a.log.1" and "a.LOG" are not.
    if (path.extension() != ".log") continue;
    std::error_code time_ec;
    const auto mtime = fs::last_write_time(path, time_ec);
    // A file whose time cannot be read is kept rather than taken for an old one.
    if (!time_ec && before_cutoff(mtime, moment, days)) continue;
    // A file that cannot be opened (a folder named *.log, one without
    // access) gets no entry.
    std::ifstream probe(path, std::ios::binary);
    // Kept apart from ec, so that one unreadable file is passed over and does not end the walk.
    std::error_code size_ec;
    const auto size = fs::file_size(path, size_ec);
    if (!probe || size_ec) continue;
    auto source = std::make_unique<LogSource>();
    source->path = path;
    source->size = size;
    source->scrubber = &scrubber;
    source->key = key;
    zip_error_init(&source->error);
    // Entry names are declared as UTF-8 while a file name may hold other bytes, so those are
    // replaced. path keeps the real name for opening the file.
    if (zip.add_log("logs/" + px::lossy_utf8(path.filename().string()), std::move(source))) {
      ++count;
    }
  }
  return count;
}

// Gives nothing when the file is missing, too large, unreadable or not UTF-8; the caller then
// leaves the entry out.
std::optional<std::string> read_settings_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::nullopt;
  // The settings store writes a few KiB; a file past this is not its.
  auto bytes = px::read_file(path, 16u << 20);
  if (!bytes || px::find_utf8_error(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string metadata_text(bool encrypted, const Moment& moment, std::uint32_t days) {
  OrderedJson meta = OrderedJson::object();
  meta["appVersion"] = kAppVersion;
  meta["encrypted"] = encrypted;
  meta["exportTime"] = px::rfc3339_utc(moment.at);
  meta["logDays"] = days;
  return meta.dump();
}

// A failed request is not an error of the export: its text becomes the content of the entry and
// tells the reader why no connections are listed.
std::string connections_text() {
  const auto client = core::core_manager()->api_client();
  auto reply = core::api::fetch_core_connections(client);
  if (!reply) return "Failed to get connections: " + reply.error().display();
  return connections_snapshot_text(*reply);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// True when changed lies more than the given days before moment. With moment at 200,000 s and 500
// ns and one day, the cutoff is 113,600 s and 500 ns: a change at 499 ns of that second is before
// it, one at 500 ns is not. In seconds even the largest day count fits 64 bits, which it would not
// in nanoseconds.
bool changed_before_log_cutoff(px::SysNanos changed, px::SysNanos moment, std::uint32_t days) {
  // Whole seconds and the nanoseconds beyond them apart: the cutoff of any
  // number of days is then exact, and never one time that could overflow.
  const auto split = [](px::SysNanos t) {
    // Rounds down, not towards zero, so the nanoseconds are never negative: half a second before
    // the epoch becomes -1 s and 500,000,000 ns.
    const auto s = std::chrono::floor<std::chrono::seconds>(t);
    return std::pair<std::int64_t, std::int64_t>{s.time_since_epoch().count(), (t - s).count()};
  };
  const auto [changed_s, changed_ns] = split(changed);
  const auto [moment_s, moment_ns] = split(moment);
  const std::int64_t cutoff_s = moment_s - static_cast<std::int64_t>(days) * 86'400;
  if (changed_s != cutoff_s) return changed_s < cutoff_s;
  return changed_ns < moment_ns;
}

// Absent keys keep the defaults of DiagnosticExportOptions, and a wrong type fails the whole call.
// A null password counts as none, but a null flag is refused. An empty password passes here and is
// turned down by build_diagnostic_archive.
std::expected<DiagnosticExportOptions, std::string> export_options_from_json(const app::Json& v) {
  DiagnosticExportOptions out;
  for (const auto& [key, flag] : {std::pair{"includeLogs", &out.include_logs},
                                  std::pair{"includeConfig", &out.include_config},
                                  std::pair{"includeSystemInfo", &out.include_system_info}}) {
    const auto it = v.find(key);
    if (it == v.end()) continue;
    if (!it->is_boolean()) return std::unexpected(px::invalid_type(*it, "a boolean"));
    *flag = it->get<bool>();
  }
  if (const auto it = v.find("logDays"); it != v.end()) {
    auto days = app::read_u32(*it);
    if (!days) return std::unexpected(days.error());
    out.log_days = *days;
  }
  if (const auto it = v.find("password"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(px::invalid_type(*it, "a string"));
    out.password = it->get<std::string>();
  }
  return out;
}

app::Json to_json(const DiagnosticExportResult& result) {
  app::Json out = app::Json::object();
  out["filePath"] = result.file_path;
  out["fileSize"] = result.file_size;
  out["encrypted"] = result.encrypted;
  out["fileCount"] = result.file_count;
  out["timestamp"] = result.timestamp;
  return out;
}

std::string redact_settings_json(std::string_view text) {
  // A JSON reader that keeps members in text order would not sort them;
  // nlohmann's plain json keeps its members sorted by key, byte by byte.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::string(text);
  if (doc.is_object()) {
    // Removed at the top level only. Subscription URLs are replaced instead, so that the output
    // still shows that one was set.
    for (const char* key : {"token", "auth_data", "password", "api_key", "secret"}) doc.erase(key);
    if (auto subs = doc.find("subscriptions"); subs != doc.end() && subs->is_array()) {
      for (auto& item : *subs) {
        if (item.is_object() && item.contains("url")) item["url"] = "[REDACTED]";
      }
    }
  }
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::string(text);
  }
}

// Drops secrets below the length limit, which would mask ordinary text all over. The limit has to
// stay above zero: scrub moves on by the secret's size and would never get past an empty one.
SecretScrubber::SecretScrubber(std::vector<std::string> secrets) {
  for (std::string& s : secrets) {
    if (s.size() >= kShortestScrubbedSecret) secrets_.push_back(std::move(s));
  }
  // Longer first, so that a secret holding another is masked whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// Gathers the values to mask for one export: the stored credentials if they can be loaded, the
// controller secret and the export's own password.
SecretScrubber SecretScrubber::for_this_run(const std::optional<std::string>& password) {
  std::vector<std::string> secrets;
  if (auto credentials = state::load_credentials()) {
    secrets.push_back(credentials->token);
    secrets.push_back(credentials->auth_data);
    // The panel's auth data is often "Bearer <token>": the token alone too.
    if (credentials->auth_data.starts_with("Bearer ")) {
      // Seven is the length of "Bearer " with its blank.
      secrets.push_back(credentials->auth_data.substr(7));
    }
  }
  secrets.push_back(core::controller_secret());
  if (password) secrets.push_back(*password);
  return SecretScrubber(std::move(secrets));
}

// Returns a text of the same length, which scrub_log_file and the sizes of log entries depend on.
// Known secrets go first, wherever they stand; the query values of URLs follow, whatever they
// hold.
std::string SecretScrubber::scrub(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + secret.size())) {
      mask_range(out, at, at + secret.size());
    }
  }
  mask_url_queries(out);
  return out;
}

// Goes through the lines one at a time, as a file may mix scrambled and plain ones. Line ends come
// out as they went in: "a\r\nb" is handled as "a" with its '\r' put back, the '\n', and then "b"
// with nothing added behind it.
std::string SecretScrubber::scrub_log_file(std::string_view bytes,
                                           const utils::ScrambleKey& key) const {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end);
    // Begins at the line break itself, so an empty rest means that the last line had none.
    std::string_view rest = end == std::string_view::npos ? std::string_view() : bytes.substr(end);
    std::string_view body = line;
    const bool cr = body.ends_with('\r');
    if (cr) body.remove_suffix(1);
    // The '\r' is already off, since it is not part of the scrambled text. A line that does not
    // unscramble is scrubbed as it stands.
    if (auto plain = utils::unscramble_line(body, key)) {
      std::string scrubbed = scrub(*plain);
      // A line with nothing to mask keeps its original bytes; only a changed one is scrambled
      // again with the same key.
      out += scrubbed == *plain ? std::string(body) : utils::scramble_line(scrubbed, key);
    } else {
      out += scrub(body);
    }
    if (cr) out += '\r';
    if (!rest.empty()) {
      out += '\n';
      rest.remove_prefix(1);
    }
    bytes = rest;
  }
  return out;
}

void set_archive_log_key(const utils::ScrambleKey& key) {
  std::lock_guard lock(g_log_key_mutex);
  g_log_key = key;
}

std::string connections_snapshot_text(const core::api::ConnectionsResponse& reply) {
  // Static, so that the reference below can stand for a missing list without copying a present
  // one.
  static const std::vector<core::api::Connection> none;
  const auto& connections = reply.connections ? *reply.connections : none;
  auto chains_text = [](const std::vector<std::string>& chains) {
    return fmt::format("{}", fmt::join(chains, " -> "));
  };
  std::string out = fmt::format(
      "=== Mihomo Connections Snapshot ===\nTotal: {}\nUpload: {} bytes\nDownload: {} bytes\n"
      "Memory: {}\n\n",
      connections.size(), reply.upload_total, reply.download_total,
      reply.memory ? fmt::format("Some({})", *reply.memory) : std::string("None"));
  // Points into the reply's list, which is not changed while this runs.
  std::vector<const core::api::Connection*> telegram;
  for (const auto& c : connections) {
    const auto& m = c.metadata;
    out += fmt::format(
        "[{}] {} {}:{} -> {}:{} host={} | rule: {} {} | chains: {} | up/down: {}/{} | dns: {}\n",
        m.network, m.type, m.source_ip, m.source_port, m.destination_ip, m.destination_port, m.host,
        c.rule, c.rule_payload, chains_text(c.chains), c.upload, c.download, m.dns_mode);
    // Addresses are compared as text; the dot at the end of each prefix makes the second number
    // match as a whole.
    if (m.destination_ip.starts_with("149.154.") || m.destination_ip.starts_with("91.108.") ||
        m.host.find("telegram") != std::string::npos ||
        m.host.find(kTelegramShortLinkDomain) != std::string::npos) {
      telegram.push_back(&c);
    }
  }
  if (telegram.empty()) {
    out += "\n[!] No Telegram connections found\n";
    return out;
  }
  out += fmt::format("\n=== {} Telegram connections ===\n", telegram.size());
  for (const auto* c : telegram) {
    out += fmt::format("  TG: {} -> {}:{} | rule: {} | proxy: {}\n", c->metadata.host,
                       c->metadata.destination_ip, c->metadata.destination_port, c->rule,
                       chains_text(c->chains));
  }
  return out;
}

fs::path diagnostic_work_dir() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / (name_stem() + "-diagnostic");
}

// Returns nothing when the bytes open as a ZIP and the entries read are intact, otherwise the
// reason they do not.
std::optional<std::string> zip_problem(std::string_view bytes) {
  // libzip takes no bytes at all for an empty archive; a ZIP has at least
  // its end record.
  constexpr std::size_t kEndRecordBytes = 22;
  if (bytes.size() < kEndRecordBytes) return std::string("shorter than a ZIP end record");
  zip_error_t error;
  zip_error_init(&error);
  // The 0 means that libzip neither copies nor frees the bytes, so they must stay in place until
  // the archive is closed.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (za == nullptr) {
    // The archive takes over the source only when opening succeeds, so here it is still ours to
    // free.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
  }
  zip_error_fini(&error);
  // Releases the archive on every return below. Returned texts are copied out of it first, as
  // libzip's messages belong to the archive.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(za, &zip_discard);

  std::uint64_t budget = kVerifiedZipDataBytes;
  std::vector<char> buffer(64 << 10);
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    if (zip_stat_index(za, index, 0, &st) != 0) return std::string(zip_strerror(za));
    // The budget bounds the unpacked data of all entries together. With 100 left and entries of
    // 60, 50 and 30, the first and third are read and the second is passed over, leaving 10. An
    // entry passed over is not counted as a problem.
    if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > budget) continue;
    budget -= st.size;
    zip_file_t* file = zip_fopen_index(za, index, 0);
    if (file == nullptr) return std::string(zip_strerror(za));
    // Read to its end: libzip compares the CRC there.
    zip_int64_t n = 0;
    while ((n = zip_fread(file, buffer.data(), buffer.size())) > 0) {
    }
    // Copied before zip_fclose, which frees the message along with the file.
    std::string failed = n < 0 ? zip_file_strerror(file) : "";
    zip_fclose(file);
    if (n < 0) return failed;
  }
  return std::nullopt;
}

std::expected<DiagnosticExportResult, px::AppError> build_diagnostic_archive(
    const DiagnosticExportOptions& options) {
  if (options.password && options.password->empty()) {
    // The key stream of an empty password is empty: the "protected" file
    // would hold the magic line alone and the archive would be lost.
    return std::unexpected(px::AppError::e3003("Password must not be empty"));
  }
  auto logs = px::logs_dir();
  if (!logs) return std::unexpected(px::runtime_error_with_display(logs.error()));
  auto config = px::config_dir();
  if (!config) return std::unexpected(px::runtime_error_with_display(config.error()));

  const Moment moment = read_moment();
  const std::string zip_name = fmt::format("{}-diagnostic-{}.zip", name_stem(), time_text(moment));
  const fs::path work = diagnostic_work_dir();
  auto made = px::run_blocking([&work] { return px::ensure_private_dir(work); });
  if (!made) {
    return std::unexpected(px::AppError::e3003(
        fmt::format("Failed to create temp directory: {}", made.error().message())));
  }
  const bool protect = options.password.has_value();
  // A ZIP that is to be obfuscated is built under a name of its own, so it
  // never replaces a plain archive of the same second.
  const fs::path zip_path = protect ? work / ("." + zip_name + ".part") : work / zip_name;
  // Declared before zip, so it is destroyed after it: the log sources inside the archive point to
  // this object.
  const SecretScrubber scrubber = SecretScrubber::for_this_run(options.password);

  auto zip = ZipWriter::create(zip_path);
  if (!zip) {
    return std::unexpected(
        px::AppError::e3003(fmt::format("Failed to create zip file: {}", zip.error())));
  }
  std::uint64_t count = 0;
  if (options.include_logs)
    count += add_log_entries(*zip, *logs, moment, options.log_days, scrubber);
  if (options.include_config) {
    if (auto text = read_settings_text(*config / "settings.yaml")) {
      // Two passes: the first works by the names of settings, the second masks known secret values
      // wherever they are left in the text.
      if (zip->add_text("config/settings.yaml", scrubber.scrub(redact_settings_json(*text))))
        ++count;
    }
  }
  if (options.include_system_info) {
    DiagnosticInfo info;
    info.system = host_system_info();
    info.proxy_status = system::status_snapshot();
    if (zip->add_text("diagnostic.json", scrubber.scrub(diagnostic_archive_text(info)))) ++count;
    if (zip->add_text("metadata.json", metadata_text(protect, moment, options.log_days))) ++count;
  }
  // Added whatever the options say, so even an export with everything switched off has this entry.
  if (zip->add_text("connections.txt", scrubber.scrub(connections_text()))) ++count;
  // Here the log files are opened and scrubbed and the ZIP is written, so most of the time and
  // most disk errors fall on this call.
  if (auto finished = zip->finish(); !finished) {
    if (protect) remove_quietly(zip_path);
    return std::unexpected(
        px::AppError::e3003(fmt::format("Failed to finish zip: {}", finished.error())));
  }

  fs::path result_path = zip_path;
  if (protect) {
    // Whatever happens below, no plain archive stays behind.
    auto bytes = px::read_file_by_step(zip_path, kMaxObfuscatedFileBytes);
    if (!bytes) {
      remove_quietly(zip_path);
      const bool opening = bytes.error().step == px::FileError::Step::Open;
      return std::unexpected(px::AppError::e3003(
          (opening ? "Failed to open input file: " : "Failed to read input file: ") +
          bytes.error().code.message()));
    }
    result_path = work / (zip_name + ".enc");
    auto written = px::write_file_atomic_by_step(
        result_path, obfuscate_archive(*bytes, *options.password), 0600);
    // Before the result is looked at, so that the plain ZIP goes whether or not the write
    // succeeded.
    remove_quietly(zip_path);
    if (!written) {
      const bool creating = written.error().step == px::FileError::Step::Open;
      return std::unexpected(px::AppError::e3003(
          (creating ? "Failed to create output file: " : "Failed to write output file: ") +
          written.error().code.message()));
    }
  }
  PX_INFO(kArchiveLog, "Diagnostic archive written: {} ({} entries{})", result_path.string(), count,
          protect ? ", obfuscated" : "");

  DiagnosticExportResult result;
  result.file_path = px::lossy_utf8(result_path.string());
  std::error_code ec;
  const auto size = fs::file_size(result_path, ec);
  // The archive is already written, so a size that cannot be read is given as 0 instead of failing
  // the export.
  result.file_size = ec ? 0 : size;
  result.encrypted = protect;
  // Counts the entries the writer accepted; refused ones are left out of the number as they are of
  // the archive.
  result.file_count = count;
  result.timestamp = moment.seconds;
  return result;
}

}  // namespace pexora::diagnostics
