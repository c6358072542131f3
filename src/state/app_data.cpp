#include "state/app_data.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/app_context.h"
#include "platform/process.h"
#include "px/utils/atomic_file.h"
#include "px/utils/base64.h"
#include "px/utils/log.h"
#include "px/utils/masked.h"
#include "px/utils/paths.h"
#include "px/utils/strict_json.h"
#include "px/utils/text.h"
#include "px/utils/time.h"
#include "app/app_folders.h"

namespace pexora::state {
namespace {

constexpr std::string_view kAppDataLog = "pexora_lib::state::encrypted_app_data";

// The credential reader's records carry the target of the credentials module.
namespace credentials_log {
constexpr std::string_view kCredentialsLog = "pexora_lib::auth::credentials";
void loading() {
  PX_DEBUG(kCredentialsLog, "Loading credentials");
}
void loaded() {
  PX_DEBUG(kCredentialsLog, "Credentials loaded");
}
void none() {
  PX_DEBUG(kCredentialsLog, "No credentials found");
}
}  // namespace credentials_log

using Json = nlohmann::ordered_json;
using Kind = ModificationType::Kind;
template <typename T>
using Parsed = std::expected<T, std::string>;

constexpr std::array<std::pair<Kind, std::string_view>, 5> kPlainKinds = {{
    {Kind::SystemProxy, "system_proxy"},
    {Kind::RoutingTable, "routing_table"},
    {Kind::TunInterface, "tun_interface"},
    {Kind::DnsSettings, "dns_settings"},
    {Kind::FirewallRules, "firewall_rules"},
}};

// --- the key and the file name, neither held in plain form -----------------

struct KeySlot {
  std::mutex mutex;
  AppDataKey key = builtin_app_data_key();
};

KeySlot& key_slot() {
  static KeySlot* slot = new KeySlot;  // never freed: used until exit
  return *slot;
}

std::string app_data_file_name() {
  static constexpr std::uint8_t kStored[12] = {0x3F, 0xB1, 0x57, 0xE0, 0x7F, 0x85,
                                               0x05, 0x5F, 0xF6, 0x37, 0xFB, 0x70};
  static constexpr std::uint8_t kMask[12] = {0x5E, 0xC1, 0x27, 0x93, 0x0B, 0xE4,
                                             0x71, 0x3A, 0xD8, 0x46, 0x9F, 0x12};
  auto bytes = px::unmask(kStored, kMask);
  return std::string(bytes.begin(), bytes.end());
}

std::string xor_with_key(std::string_view bytes, const AppDataKey& key) {
  std::string out(bytes);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) ^ key[i % key.size()]);
  }
  return out;
}

// --- helpers -----------------------------------------------------------------

// nlohmann's what() starts with "[json.exception.type_error.316] ".
std::string_view without_exception_tag(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos)
      text.remove_prefix(end + 2);
  }
  return text;
}

// --- writing -----------------------------------------------------------------

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json time_or_null(const std::optional<UtcDateTime>& time) {
  return time ? Json(format_utc(*time)) : Json(nullptr);
}

Json kind_json(const ModificationType& type) {
  if (type.kind == Kind::Custom) {
    Json custom = Json::object();
    custom["custom"] = type.custom;
    return custom;
  }
  for (const auto& [kind, name] : kPlainKinds) {
    if (kind == type.kind) return std::string(name);
  }
  return nullptr;  // not reached: every kind is listed
}

Json record_json(const ModificationRecord& r) {
  Json j = Json::object();
  j["modification_type"] = kind_json(r.modification_type);
  j["timestamp"] = format_utc(r.timestamp);
  j["original_value"] = text_or_null(r.original_value);
  j["modified_value"] = r.modified_value;
  j["description"] = text_or_null(r.description);
  j["restored"] = r.restored;
  j["restored_at"] = time_or_null(r.restored_at);
  return j;
}

Json state_json(const StateFileContent& s) {
  Json j = Json::object();
  j["version"] = s.version;
  j["created_at"] = format_utc(s.created_at);
  j["updated_at"] = format_utc(s.updated_at);
  j["pid"] = s.pid ? Json(*s.pid) : Json(nullptr);
  j["clean_shutdown"] = s.clean_shutdown;
  Json modifications = Json::array();
  for (const auto& r : s.modifications) modifications.push_back(record_json(r));
  j["modifications"] = std::move(modifications);
  Json metadata = Json::object();
  for (const auto& [key, value] : s.metadata) metadata[key] = value;
  j["metadata"] = std::move(metadata);
  return j;
}

Json credentials_json(const auth::AuthCredentials& c) {
  Json j = Json::object();
  j["token"] = c.token;
  j["auth_data"] = c.auth_data;
  j["saved_at"] = c.saved_at;
  return j;
}

// --- reading -----------------------------------------------------------------

std::string joined(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

std::unexpected<std::string> invalid(std::string_view path, std::string_view expected) {
  return std::unexpected(fmt::format("invalid value at `{}`: expected {}", path, expected));
}

Parsed<std::uint32_t> read_u32(const Json& v, const std::string& path) {
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  return invalid(path, "an unsigned 32-bit integer");
}

Parsed<std::int64_t> read_i64(const Json& v, const std::string& path) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <=
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
  } else if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  return invalid(path, "a signed 64-bit integer");
}

Parsed<bool> read_bool(const Json& v, const std::string& path) {
  if (v.is_boolean()) return v.get<bool>();
  return invalid(path, "a boolean");
}

Parsed<std::string> read_text(const Json& v, const std::string& path) {
  if (v.is_string()) return v.get<std::string>();
  return invalid(path, "a string");
}

Parsed<UtcDateTime> read_time(const Json& v, const std::string& path) {
  if (v.is_string()) {
    if (auto time = parse_rfc3339(v.get_ref<const std::string&>())) return *time;
  }
  return invalid(path, "an RFC 3339 formatted date and time string");
}

Parsed<ModificationType> read_kind(const Json& v, const std::string& path) {
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    for (const auto& [kind, known] : kPlainKinds) {
      if (name == known) return ModificationType{kind, {}};
    }
  } else if (v.is_object() && v.size() == 1 && v.begin().key() == "custom" &&
             v.begin().value().is_string()) {
    return ModificationType{Kind::Custom, v.begin().value().get<std::string>()};
  }
  return invalid(path,
                 "variant identifier: one of `system_proxy`, `routing_table`, `tun_interface`, "
                 "`dns_settings`, `firewall_rules` or an object {\"custom\": text}");
}

// The members of one JSON object read as a struct; the first fault wins and
// stops the rest.
class StructReader {
 public:
  StructReader(const Json& value, std::string path, std::string_view type)
      : value_(value), path_(std::move(path)), type_(type) {
    if (!value.is_object()) {
      error_ = path_.empty() ? fmt::format("invalid type: expected struct {}", type)
                             : invalid(path_, fmt::format("struct {}", type)).error();
    }
  }

  template <typename T, typename Read>
  void required(std::string_view name, T& out, Read read) {
    if (error_) return;
    auto it = value_.find(std::string(name));
    if (it == value_.end()) {
      error_ = fmt::format("missing field `{}` in struct {}{}", name, type_,
                           path_.empty() ? "" : fmt::format(" at `{}`", path_));
      return;
    }
    assign(read(*it, joined(path_, name)), out);
  }

  // Missing and null both mean none.
  template <typename T, typename Read>
  void optional(std::string_view name, std::optional<T>& out, Read read) {
    if (error_) return;
    auto it = value_.find(std::string(name));
    if (it == value_.end() || it->is_null()) {
      out.reset();
      return;
    }
    T value{};
    assign(read(*it, joined(path_, name)), value);
    if (!error_) out = std::move(value);
  }

  const std::string& path() const { return path_; }
  std::optional<std::string> error() const { return error_; }

 private:
  template <typename T>
  void assign(Parsed<T>&& parsed, T& out) {
    if (parsed) {
      out = std::move(*parsed);
    } else {
      error_ = std::move(parsed.error());
    }
  }

  const Json& value_;
  std::string path_;
  std::string_view type_;
  std::optional<std::string> error_;
};

template <typename T>
Parsed<T> finish(const StructReader& reader, T&& value) {
  if (auto error = reader.error()) return std::unexpected(std::move(*error));
  return std::forward<T>(value);
}

Parsed<auth::AuthCredentials> read_credentials(const Json& v, const std::string& path) {
  StructReader r(v, path, "AuthCredentials");
  auth::AuthCredentials c;
  r.required("token", c.token, read_text);
  r.required("auth_data", c.auth_data, read_text);
  r.required("saved_at", c.saved_at, read_i64);
  return finish(r, std::move(c));
}

Parsed<ModificationRecord> read_record(const Json& v, const std::string& path) {
  StructReader r(v, path, "ModificationRecord");
  ModificationRecord m;
  r.required("modification_type", m.modification_type, read_kind);
  r.required("timestamp", m.timestamp, read_time);
  r.optional("original_value", m.original_value, read_text);
  r.required("modified_value", m.modified_value, read_text);
  r.optional("description", m.description, read_text);
  r.required("restored", m.restored, read_bool);
  r.optional("restored_at", m.restored_at, read_time);
  return finish(r, std::move(m));
}

Parsed<std::vector<ModificationRecord>> read_records(const Json& v, const std::string& path) {
  if (!v.is_array()) return invalid(path, "a sequence");
  std::vector<ModificationRecord> records;
  records.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto record = read_record(v[i], fmt::format("{}[{}]", path, i));
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

using Metadata = decltype(StateFileContent::metadata);

Parsed<Metadata> read_metadata(const Json& v, const std::string& path) {
  if (!v.is_object()) return invalid(path, "a map");
  Metadata metadata;
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return invalid(path, "a map of strings to strings");
    metadata.emplace(key, value.get<std::string>());
  }
  return metadata;
}

Parsed<StateFileContent> read_state(const Json& v, const std::string& path) {
  StructReader r(v, path, "StateFileContent");
  StateFileContent s;
  r.required("version", s.version, read_u32);
  r.required("created_at", s.created_at, read_time);
  r.required("updated_at", s.updated_at, read_time);
  r.optional("pid", s.pid, read_u32);
  r.required("clean_shutdown", s.clean_shutdown, read_bool);
  r.required("modifications", s.modifications, read_records);
  r.required("metadata", s.metadata, read_metadata);
  return finish(r, std::move(s));
}

}  // namespace

// --- times -------------------------------------------------------------------

UtcDateTime UtcDateTime::now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto seconds = floor<std::chrono::seconds>(now);
  return {sys_seconds{seconds.time_since_epoch()},
          static_cast<std::uint32_t>(duration_cast<nanoseconds>(now - seconds).count())};
}

std::string format_utc(const UtcDateTime& time) {
  using namespace std::chrono;
  const auto day = floor<days>(time.seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{time.seconds - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const std::uint32_t n = time.nanos;
  if (n != 0) {
    if (n % 1'000'000 == 0) {
      out += fmt::format(".{:03}", n / 1'000'000);
    } else if (n % 1'000 == 0) {
      out += fmt::format(".{:06}", n / 1'000);
    } else {
      out += fmt::format(".{:09}", n);
    }
  }
  out += 'Z';
  return out;
}

std::optional<UtcDateTime> parse_rfc3339(std::string_view t) {
  using namespace std::chrono;
  const auto read = px::parse_rfc3339_instant(t);
  if (!read) return std::nullopt;
  const int utc_year = static_cast<int>(year_month_day{floor<days>(read->seconds)}.year());
  if (utc_year < 0 || utc_year > 9999) return std::nullopt;  // could not be written back
  return UtcDateTime{read->seconds, read->nanos};
}

// --- the record --------------------------------------------------------------

EncryptedAppData new_app_data() {
  EncryptedAppData data;
  const UtcDateTime now = UtcDateTime::now();
  data.state.created_at = now;
  data.state.updated_at = now;
  data.state.pid = platform::current_process_id();
  return data;
}

nlohmann::ordered_json app_data_to_json(const EncryptedAppData& data) {
  Json j = Json::object();
  j["version"] = data.version;
  j["credentials"] = data.credentials ? credentials_json(*data.credentials) : Json(nullptr);
  j["state"] = state_json(data.state);
  return j;
}

std::expected<EncryptedAppData, std::string> app_data_from_json(const nlohmann::ordered_json& doc) {
  StructReader r(doc, "", "EncryptedAppData");
  EncryptedAppData data;
  r.required("version", data.version, read_u32);
  r.optional("credentials", data.credentials, read_credentials);
  r.required("state", data.state, read_state);
  return finish(r, std::move(data));
}

// --- key and file ------------------------------------------------------------

AppDataKey builtin_app_data_key() {
  static constexpr std::uint8_t kStored[32] = {0xE0, 0xEB, 0x4A, 0x4A, 0x9E, 0xBA, 0x3F, 0x78,
                                               0xC0, 0x44, 0x60, 0x86, 0xCC, 0x61, 0xC9, 0x2D,
                                               0xF3, 0x49, 0xBF, 0xC5, 0xA4, 0x88, 0x38, 0x3D,
                                               0x38, 0xFA, 0xDC, 0x28, 0x75, 0x1F, 0xF5, 0x11};
  static constexpr std::uint8_t kMask[32] = {0x44, 0x3F, 0x5B, 0x53, 0x7B, 0xF0, 0xD3, 0xA2,
                                             0x91, 0xDD, 0x4A, 0x53, 0xEA, 0xBE, 0xC4, 0x67,
                                             0x1A, 0x97, 0xCD, 0xE4, 0x74, 0x7B, 0x20, 0x7B,
                                             0xB2, 0xC6, 0xD6, 0x09, 0x70, 0xE7, 0x5B, 0xE4};
  return px::unmask(kStored, kMask);
}

void set_app_data_key(const AppDataKey& key) {
  KeySlot& slot = key_slot();
  std::lock_guard lock(slot.mutex);
  slot.key = key;
}

AppDataKey app_data_key() {
  KeySlot& slot = key_slot();
  std::lock_guard lock(slot.mutex);
  return slot.key;
}

std::string scramble_app_data(std::string_view json) {
  return std::string(kAppDataMagic) + px::base64_encode(xor_with_key(json, app_data_key()));
}

std::expected<EncryptedAppData, px::AppError> parse_app_data_file(std::string_view bytes) {
  if (px::find_utf8_error(bytes)) {
    return std::unexpected(px::AppError::e3003("读取加密文件失败: the file is not valid UTF-8"));
  }
  if (bytes.size() < kAppDataMagic.size() || !bytes.starts_with(kAppDataMagic)) {
    return std::unexpected(px::AppError::e3003("无效的加密文件格式"));
  }
  auto body = px::base64_decode(bytes.substr(kAppDataMagic.size()));
  if (!body) {
    return std::unexpected(px::AppError::e3003(fmt::format("Base64 解码失败: {}", body.error())));
  }
  const std::string json = xor_with_key(*body, app_data_key());
  auto doc = px::json::parse_strict(json);
  if (!doc) {
    return std::unexpected(
        px::AppError::e5001(fmt::format("解析数据失败: {}", doc.error().to_string())));
  }
  auto data = app_data_from_json(*doc);
  if (!data) {
    return std::unexpected(px::AppError::e5001(fmt::format("解析数据失败: {}", data.error())));
  }
  return std::move(*data);
}

std::filesystem::path app_data_file_path_in(const platform::KnownFolders& folders,
                                            bool have_app_handle) {
  std::filesystem::path dir;
  if (have_app_handle) {
    if (auto roaming = folders.get(platform::KnownFolder::RoamingAppData)) {
      dir = *roaming / app::kBundleIdentifier;
    }
  }
  if (dir.empty()) {
    auto local = folders.get(platform::KnownFolder::LocalAppData);
    dir = (local ? *local : std::filesystem::path(".")) / kFallbackAppDirName;
  }
  return dir / app_data_file_name();
}

std::filesystem::path app_data_file_path() {
  return app_data_file_path_in(platform::system_known_folders(),
                               app::folder_layout() == app::FolderLayout::Installed);
}

// --- the store ---------------------------------------------------------------

AppDataStore::AppDataStore() : content_(new_app_data()) {}

bool AppDataStore::loaded() const {
  return loaded_.load(std::memory_order_acquire);
}

std::expected<void, px::AppError> AppDataStore::ensure_loaded() {
  if (loaded()) return {};
  const std::uint64_t seen = failed_loads_.load(std::memory_order_acquire);
  std::lock_guard writer(writer_mutex_);
  return ensure_loaded_locked(seen);
}

std::expected<void, px::AppError> AppDataStore::ensure_loaded_locked(std::uint64_t attempts_seen) {
  if (loaded()) return {};
  // A load that ran while this caller waited answers for it too.
  if (failed_loads_.load(std::memory_order_acquire) != attempts_seen && last_load_error_) {
    return std::unexpected(*last_load_error_);
  }
  auto result = load_locked();
  if (!result) {
    last_load_error_ = result.error();
    failed_loads_.fetch_add(1, std::memory_order_acq_rel);
  }
  return result;
}

std::expected<void, px::AppError> AppDataStore::load_locked() {
  const std::filesystem::path path = app_data_file_path();
  if (!px::path_exists(path)) {
    PX_INFO_F(kAppDataLog, ({{"path", px::debug_quoted(path.native())}}),
              "No existing data, using default");
    loaded_.store(true, std::memory_order_release);
    return {};
  }
  auto bytes = px::read_file(path, kAppDataMaxBytes);
  if (!bytes) {
    const std::string reason =
        bytes.error() == std::errc::file_too_large
            ? fmt::format("the file is larger than {} bytes", kAppDataMaxBytes)
            : bytes.error().message();
    return std::unexpected(px::AppError::e3003(fmt::format("读取加密文件失败: {}", reason)));
  }
  auto data = parse_app_data_file(*bytes);
  if (!data) return std::unexpected(std::move(data.error()));
  {
    std::unique_lock lock(content_mutex_);
    content_ = std::move(*data);
  }
  PX_INFO_F(kAppDataLog, ({{"path", px::debug_quoted(path.native())}}),
            "Encrypted app data loaded");
  loaded_.store(true, std::memory_order_release);
  return {};
}

std::expected<void, px::AppError> AppDataStore::save() {
  const std::uint64_t seen = failed_loads_.load(std::memory_order_acquire);
  std::lock_guard writer(writer_mutex_);
  // Never put an unloaded record over the file.
  if (auto ready = ensure_loaded_locked(seen); !ready) return ready;
  return save_locked();
}

std::expected<void, px::AppError> AppDataStore::save_locked() {
  const std::filesystem::path path = app_data_file_path();
  if (path.has_parent_path()) {
    if (auto made = px::ensure_private_dir(path.parent_path()); !made) {
      return std::unexpected(
          px::AppError::e3003(fmt::format("创建目录失败: {}", made.error().message())));
    }
  }
  std::string json;
  {
    std::shared_lock lock(content_mutex_);
    try {
      json = app_data_to_json(content_).dump();
    } catch (const nlohmann::json::exception& error) {
      return std::unexpected(
          px::AppError::e3003(fmt::format("序列化数据失败: {}", without_exception_tag(error))));
    }
  }
  const std::string text = scramble_app_data(json);
  // A file the reader would refuse must not replace one it accepts.
  if (text.size() > kAppDataMaxBytes) {
    return std::unexpected(px::AppError::e3003(
        fmt::format("序列化数据失败: the data exceeds {} bytes", kAppDataMaxBytes)));
  }
  if (auto written = px::write_file_atomic(path, text, 0600); !written) {
    return std::unexpected(
        px::AppError::e3003(fmt::format("写入加密文件失败: {}", written.error().message())));
  }
  PX_DEBUG_F(kAppDataLog, ({{"path", px::debug_quoted(path.native())}}),
             "Encrypted app data saved");
  return {};
}

std::expected<void, px::AppError> AppDataStore::update(
    const std::function<void(EncryptedAppData&)>& change) {
  const std::uint64_t seen = failed_loads_.load(std::memory_order_acquire);
  std::lock_guard writer(writer_mutex_);
  if (auto ready = ensure_loaded_locked(seen); !ready) return ready;
  {
    std::unique_lock lock(content_mutex_);
    change(content_);
  }
  return save_locked();
}

std::expected<void, px::AppError> AppDataStore::update_if(
    const std::function<bool(EncryptedAppData&)>& change) {
  const std::uint64_t seen = failed_loads_.load(std::memory_order_acquire);
  std::lock_guard writer(writer_mutex_);
  if (auto ready = ensure_loaded_locked(seen); !ready) return ready;
  bool changed = false;
  {
    std::unique_lock lock(content_mutex_);
    changed = change(content_);
  }
  if (!changed) return {};
  return save_locked();
}

AppDataStore& app_data_store() {
  static AppDataStore* store = new AppDataStore;  // lives until the process ends
  return *store;
}

std::expected<void, px::AppError> ensure_app_data_loaded(AppDataStore& store) {
  return store.ensure_loaded();
}

std::expected<void, px::AppError> save_encrypted_app_data(AppDataStore& store) {
  return store.save();
}

std::optional<auth::AuthCredentials> load_credentials() {
  credentials_log::loading();
  AppDataStore& store = app_data_store();
  std::optional<auth::AuthCredentials> found;
  if (auto ready = store.ensure_loaded(); !ready) {
    PX_WARN(kAppDataLog, "Failed to ensure loaded: {}", ready.error().reason());
  } else {
    found = store.read([](const EncryptedAppData& data) { return data.credentials; });
  }
  if (found) {
    credentials_log::loaded();
  } else {
    credentials_log::none();
  }
  return found;
}

std::expected<void, px::AppError> set_credentials(const auth::AuthCredentials& credentials) {
  auto saved =
      app_data_store().update([&](EncryptedAppData& data) { data.credentials = credentials; });
  if (!saved) return saved;
  PX_INFO(kAppDataLog, "Credentials saved to {}", app_data_file_path().string());
  return {};
}

std::expected<void, px::AppError> clear_credentials() {
  auto saved = app_data_store().update([](EncryptedAppData& data) { data.credentials.reset(); });
  if (!saved) return saved;
  PX_INFO(kAppDataLog, "Credentials deleted");
  return {};
}

namespace {

bool is_proxy_record(const ModificationRecord& record) {
  return record.modification_type.kind == Kind::SystemProxy && !record.restored;
}

}  // namespace

std::expected<std::optional<std::string>, px::AppError> recorded_system_proxy() {
  AppDataStore& store = app_data_store();
  if (auto ready = store.ensure_loaded(); !ready) return std::unexpected(std::move(ready.error()));
  return store.read([](const EncryptedAppData& data) -> std::optional<std::string> {
    const auto& records = data.state.modifications;
    const auto last = std::find_if(records.rbegin(), records.rend(), is_proxy_record);
    if (last == records.rend()) return std::nullopt;
    return last->modified_value;
  });
}

std::expected<void, px::AppError> record_system_proxy(const std::string& address) {
  return app_data_store().update_if([&](EncryptedAppData& data) {
    auto& records = data.state.modifications;
    if (std::count_if(records.begin(), records.end(), is_proxy_record) == 1 &&
        std::find_if(records.begin(), records.end(), is_proxy_record)->modified_value == address) {
      return false;
    }
    std::erase_if(records, is_proxy_record);
    ModificationRecord record;
    record.modification_type = ModificationType{Kind::SystemProxy, {}};
    record.timestamp = UtcDateTime::now();
    record.modified_value = address;
    record.description = "system proxy pointed at the proxy core";
    records.push_back(std::move(record));
    return true;
  });
}

std::expected<void, px::AppError> remove_system_proxy_record() {
  return app_data_store().update_if([](EncryptedAppData& data) {
    return std::erase_if(data.state.modifications, is_proxy_record) > 0;
  });
}

}  // namespace pexora::state
