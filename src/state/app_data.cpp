/*
 * Keeps the program's persistent record (credentials, the list of system modifications, metadata)
 * in memory and in one file. On the way out the record tables give the JSON, which is XORed with
 * the key, encoded as base64 and put behind a magic prefix; reading undoes these steps in reverse
 * and checks each known member's type. AppDataStore loads the file before the first change and
 * rewrites it whole after a change. Its writer mutex is taken before the content mutex, and the
 * free functions at the end go through one process-wide store.
 */
#include "state/app_data.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/app_context.h"
#include "app/app_folders.h"
#include "platform/process.h"
#include "px/utils/atomic_file.h"
#include "px/utils/base64.h"
#include "px/utils/field_table.h"
#include "px/utils/log.h"
#include "px/utils/masked.h"
#include "px/utils/paths.h"
#include "px/utils/strict_json.h"
#include "px/utils/text.h"
#include "px/utils/time.h"

namespace pexora::state {
namespace {

constexpr std::string_view kAppDataLog = "pexora_lib::state::encrypted_app_data";

// The credential reader's records carry the target of the credentials module.
constexpr std::string_view kCredentialsLog = "pexora_lib::auth::credentials";

using Json = nlohmann::ordered_json;
using Kind = ModificationType::Kind;

// Serves both directions: stored_json looks up the name by kind, read_kind the kind by name.
// Custom is left out because it carries a text of its own and is stored as an object.
constexpr std::array<std::pair<Kind, std::string_view>, 5> kPlainKinds = {{
    {Kind::SystemProxy, "system_proxy"},
    {Kind::RoutingTable, "routing_table"},
    {Kind::TunInterface, "tun_interface"},
    {Kind::DnsSettings, "dns_settings"},
    {Kind::FirewallRules, "firewall_rules"},
}};

// --- the key and the file name, neither held in plain form -----------------

struct KeySlot {
  // Guards key, which starts as the built-in one and can be replaced through set_app_data_key.
  std::mutex mutex;
  AppDataKey key = builtin_app_data_key();
};

// The slot is made on the first call; C++ runs the initialiser of a local static once even when
// several threads arrive together.
KeySlot& key_slot() {
  static KeySlot* slot = new KeySlot;  // never freed: used until exit
  return *slot;
}

// Rebuilt on each call from two tables of equal length. The result must stay the same from one run
// to the next, or an existing file is no longer found.
std::string app_data_file_name() {
  static constexpr std::uint8_t kStored[12] = {0x3F, 0xB1, 0x57, 0xE0, 0x7F, 0x85,
                                               0x05, 0x5F, 0xF6, 0x37, 0xFB, 0x70};
  static constexpr std::uint8_t kMask[12] = {0x5E, 0xC1, 0x27, 0x93, 0x0B, 0xE4,
                                             0x71, 0x3A, 0xD8, 0x46, 0x9F, 0x12};
  auto bytes = px::unmask(kStored, kMask);
  return std::string(bytes.begin(), bytes.end());
}

// XOR undoes itself, so this one function both scrambles and restores: 0x41 with key byte 0x0F
// gives 0x4E, and 0x4E with 0x0F gives 0x41 again. The key repeats over the text, so with 32 key
// bytes the byte at index 33 uses key[1].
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
  // The view points into the exception's own text, so it must not outlive the exception. A text
  // without the tag is returned whole.
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos)
      text.remove_prefix(end + 2);
  }
  return text;
}

// --- the records' tables ------------------------------------------------------

// One table per record of the file (px/utils/field_table.h) drives both its
// JSON form and its reading: the members' names and the order they are
// written in. A std::optional member may be missing or null (and is written
// as null when it holds none); every other member must be present.
using px::fields::field;

// Only declared here, so a type without a specialisation has no members. kIsStoredRecord turns
// that into false, which decides how stored_json and read_stored treat the type.
template <typename S>
struct StoredRecord;

template <>
struct StoredRecord<state::AuthCredentials> {
  using C = state::AuthCredentials;
  // Used in fault messages only; it does not appear in the file.
  static constexpr std::string_view name = "AuthCredentials";
  // The quoted names are the file's format: changing one makes files written before fail with a
  // missing field, unless the member is optional, in which case its value is silently read as
  // none.
  static constexpr auto members =
      std::make_tuple(field("token", &C::token), field("auth_data", &C::auth_data),
                      field("saved_at", &C::saved_at));
};

template <>
struct StoredRecord<ModificationRecord> {
  using M = ModificationRecord;
  static constexpr std::string_view name = "ModificationRecord";
  // A member added here that is not a std::optional makes files written without it unreadable,
  // because the reader demands it in each record.
  static constexpr auto members = std::make_tuple(
      field("modification_type", &M::modification_type), field("timestamp", &M::timestamp),
      field("original_value", &M::original_value), field("modified_value", &M::modified_value),
      field("description", &M::description), field("restored", &M::restored),
      field("restored_at", &M::restored_at));
};

template <>
struct StoredRecord<StateFileContent> {
  using F = StateFileContent;
  static constexpr std::string_view name = "StateFileContent";
  static constexpr auto members =
      std::make_tuple(field("version", &F::version), field("created_at", &F::created_at),
                      field("updated_at", &F::updated_at), field("pid", &F::pid),
                      field("clean_shutdown", &F::clean_shutdown),
                      field("modifications", &F::modifications), field("metadata", &F::metadata));
};

template <>
struct StoredRecord<EncryptedAppData> {
  using D = EncryptedAppData;
  static constexpr std::string_view name = "EncryptedAppData";
  // The credentials are optional, so a file without a login holds null there and still loads.
  static constexpr auto members =
      std::make_tuple(field("version", &D::version), field("credentials", &D::credentials),
                      field("state", &D::state));
};

// Whether T is one of the file's records (has a table).
template <typename T>
constexpr bool kIsStoredRecord = requires {
  StoredRecord<T>::members;
};

using Metadata = decltype(StateFileContent::metadata);

// --- writing -----------------------------------------------------------------

template <typename T>
Json stored_json(const T& value);

// An overload of its own, since the list's elements have to go through their table. The template
// is declared above because its definition, which in turn comes back here, follows later.
Json stored_json(const std::vector<ModificationRecord>& records) {
  Json list = Json::array();
  for (const auto& record : records) list.push_back(stored_json(record));
  return list;
}

Json stored_json(const Metadata& metadata) {
  Json map = Json::object();
  for (const auto& [key, text] : metadata) map[key] = text;
  return map;
}

Json stored_json(const UtcDateTime& time) {
  return format_utc(time);
}

Json stored_json(const ModificationType& type) {
  // A custom kind becomes {"custom": text}, while the others become a bare string such as
  // "dns_settings".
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

template <typename T>
Json stored_json(const std::optional<T>& value) {
  // The null keeps the key in the file, and the reader maps it back to none.
  return value ? stored_json(*value) : Json(nullptr);
}

// A record by its table; numbers, flags and texts as they are.
template <typename T>
Json stored_json(const T& value) {
  if constexpr (kIsStoredRecord<T>) {
    Json j = Json::object();
    // Walks the table in order, and ordered_json keeps that order in the file. The call inside
    // picks the overload by the member's type, so nested records, lists and optionals are handled
    // by recursion.
    px::fields::for_each(StoredRecord<T>::members, [&](std::size_t, const auto& m) {
      j[std::string(m.name)] = stored_json(value.*(m.member));
      // Returning true keeps the walk going to the last member.
      return true;
    });
    return j;
  } else {
    return Json(value);
  }
}

// --- reading -----------------------------------------------------------------

std::string joined(std::string_view path, std::string_view name) {
  // The root has an empty path, so its members get no leading dot: "state", then
  // "state.modifications".
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

// Where a value stands: its dotted key for messages and its place in the
// document for finding it in the file's text.
struct Where {
  // Both fields grow together through member() and item(): from the root, "state", "modifications"
  // and index 2 give the path "state.modifications[2]" and the pointer "/state/modifications/2".
  std::string path;
  Json::json_pointer pointer = Json::json_pointer("");

  Where member(std::string_view name) const {
    return {joined(path, name), pointer / std::string(name)};
  }
  Where item(std::size_t index) const {
    return {fmt::format("{}[{}]", path, index), pointer / index};
  }
};

// A fault of the record, never with the value's content: it may be a secret.
struct Fault {
  std::string message;
  Where where;
};
template <typename T>
using Read = std::expected<T, Fault>;

std::unexpected<Fault> invalid(const Where& where, std::string_view expected) {
  return std::unexpected(Fault{fmt::format("invalid value: expected {}", expected), where});
}

Read<std::uint32_t> read_u32(const Json& v, const Where& where) {
  // The parser stores non-negative integers as unsigned, so -1 and 1.0 both fail the first test.
  // The second refuses 4294967296, which the cast would turn into 0.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  return invalid(where, "an unsigned 32-bit integer");
}

Read<std::int64_t> read_i64(const Json& v, const Where& where) {
  // Unsigned values are tested first because is_number_integer() is true for them as well. One
  // above 9223372036854775807 would not fit the signed type, so it skips the cast and ends in the
  // fault below.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <=
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
  } else if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  return invalid(where, "a signed 64-bit integer");
}

Read<bool> read_bool(const Json& v, const Where& where) {
  if (v.is_boolean()) return v.get<bool>();
  return invalid(where, "a boolean");
}

Read<std::string> read_text(const Json& v, const Where& where) {
  if (v.is_string()) return v.get<std::string>();
  return invalid(where, "a string");
}

Read<UtcDateTime> read_time(const Json& v, const Where& where) {
  if (v.is_string()) {
    // A string that does not parse as a time falls through to the same fault as a value that is no
    // string.
    if (auto time = parse_rfc3339(v.get_ref<const std::string&>())) return *time;
  }
  return invalid(where, "an RFC 3339 formatted date and time string");
}

Read<ModificationType> read_kind(const Json& v, const Where& where) {
  // The bare string "custom" is refused here because kPlainKinds does not list it.
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    for (const auto& [kind, known] : kPlainKinds) {
      if (name == known) return ModificationType{kind, {}};
    }
  } else if (v.is_object() && v.size() == 1 && v.begin().key() == "custom" &&
             v.begin().value().is_string()) {
    // Reached only for an object with exactly one key, "custom", holding a string; a second key
    // beside it makes the value invalid.
    return ModificationType{Kind::Custom, v.begin().value().get<std::string>()};
  }
  return invalid(where,
                 "variant identifier: one of `system_proxy`, `routing_table`, `tun_interface`, "
                 "`dns_settings`, `firewall_rules` or an object {\"custom\": text}");
}

Read<Metadata> read_metadata(const Json& v, const Where& where) {
  if (!v.is_object()) return invalid(where, "a map");
  Metadata metadata;
  for (const auto& [key, value] : v.items()) {
    // The fault names the entry rather than the map: for a key "a" under the state's metadata the
    // path is "state.metadata.a".
    if (!value.is_string()) return invalid(where.member(key), "a string");
    metadata.emplace(key, value.get<std::string>());
  }
  return metadata;
}

// Declared ahead because the member readers below call it, while its definition calls them for
// nested records.
template <typename T>
Read<T> read_stored(const Json& v, const Where& where);

// Reads a member's value into out; a fault is kept in error.
template <typename T, typename Out>
bool read_stored_value(const Json& v, const Where& where, Out& out, std::optional<Fault>& error) {
  // T is the type as stored, while Out may be a std::optional around it, so one function serves
  // required and optional members. On a fault, out keeps its former value.
  auto read = read_stored<T>(v, where);
  if (!read) {
    error = std::move(read.error());
    return false;
  }
  out = std::move(*read);
  return true;
}

// A member that must be present. The first fault stops the rest of the
// record; a missing member is placed at its record.
template <typename S, typename T>
bool read_stored_member(const Json& object, const Where& where, const px::fields::Field<S, T>& m,
                        S& out, std::optional<Fault>& error) {
  const auto it = object.find(std::string(m.name));
  if (it == object.end()) {
    error =
        Fault{fmt::format("missing field `{}` in struct {}", m.name, StoredRecord<S>::name), where};
    return false;
  }
  return read_stored_value<T>(*it, where.member(m.name), out.*(m.member), error);
}

// A member that may be missing or null: none.
template <typename S, typename T>
bool read_stored_member(const Json& object, const Where& where,
                        const px::fields::Field<S, std::optional<T>>& m, S& out,
                        std::optional<Fault>& error) {
  // Overload resolution prefers this version for std::optional members because it is the more
  // specialised one. A value that is present but of the wrong type is still a fault, not none.
  const auto it = object.find(std::string(m.name));
  if (it == object.end() || it->is_null()) {
    (out.*(m.member)).reset();
    return true;
  }
  return read_stored_value<T>(*it, where.member(m.name), out.*(m.member), error);
}

template <typename T>
Read<T> read_stored(const Json& v, const Where& where) {
  // The branch is chosen at compile time from T, so each instantiation contains only the reader
  // for its own type.
  if constexpr (kIsStoredRecord<T>) {
    constexpr std::string_view type = StoredRecord<T>::name;
    if (!v.is_object()) {
      return std::unexpected(Fault{fmt::format("invalid type: expected struct {}", type), where});
    }
    // Filled in place member by member, and handed out only if the whole record was read without a
    // fault.
    T out{};
    std::optional<Fault> error;
    // The result of read_stored_member is the signal to go on, so error holds the first fault in
    // table order. Members of the object that the table does not name are not looked at and are
    // therefore gone after the next save.
    px::fields::for_each(StoredRecord<T>::members, [&](std::size_t, const auto& m) {
      return read_stored_member(v, where, m, out, error);
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
  } else if constexpr (std::is_same_v<T, std::vector<ModificationRecord>>) {
    if (!v.is_array()) return invalid(where, "a sequence");
    T records;
    records.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      // One bad record refuses the whole list, and with it the file; the index in the place tells
      // which record it was.
      auto record = read_stored<ModificationRecord>(v[i], where.item(i));
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }
    return records;
  } else if constexpr (std::is_same_v<T, Metadata>) {
    return read_metadata(v, where);
  } else if constexpr (std::is_same_v<T, UtcDateTime>) {
    return read_time(v, where);
  } else if constexpr (std::is_same_v<T, ModificationType>) {
    return read_kind(v, where);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32(v, where);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_i64(v, where);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v, where);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(v, where);
  } else {
    // The condition depends on T, so it is evaluated only when this branch is instantiated: adding
    // a member of a new type to a table stops the build until a reader exists.
    static_assert(!std::is_same_v<T, T>, "a member type of the file without a reader");
  }
}

}  // namespace

// --- times -------------------------------------------------------------------

UtcDateTime UtcDateTime::now() {
  using namespace std::chrono;
  // The clock is read once and then split: 12.345 seconds become 12 whole seconds and 345000000
  // nanoseconds. Rounding down with floor keeps the remainder from being negative.
  const auto now = system_clock::now();
  const auto seconds = floor<std::chrono::seconds>(now);
  return {sys_seconds{seconds.time_since_epoch()},
          static_cast<std::uint32_t>(duration_cast<nanoseconds>(now - seconds).count())};
}

std::string format_utc(const UtcDateTime& time) {
  return px::rfc3339_utc(px::UtcInstant{time.seconds, time.nanos}, px::UtcMark::Z);
}

std::optional<UtcDateTime> parse_rfc3339(std::string_view t) {
  using namespace std::chrono;
  const auto read = px::parse_rfc3339_instant(t);
  if (!read) return std::nullopt;
  // The year is checked after conversion to UTC, since an offset can move it:
  // 9999-12-31T23:30:00-01:00 is already in year 10000 in UTC and is refused.
  const int utc_year = static_cast<int>(year_month_day{floor<days>(read->seconds)}.year());
  if (utc_year < 0 || utc_year > 9999) return std::nullopt;  // could not be written back
  return UtcDateTime{read->seconds, read->nanos};
}

// --- the record --------------------------------------------------------------

EncryptedAppData new_app_data() {
  EncryptedAppData data;
  // One reading serves both times, so a new record has created_at equal to updated_at.
  const UtcDateTime now = UtcDateTime::now();
  data.state.created_at = now;
  data.state.updated_at = now;
  data.state.pid = platform::current_process_id();
  return data;
}

nlohmann::ordered_json app_data_to_json(const EncryptedAppData& data) {
  return stored_json(data);
}

std::expected<EncryptedAppData, std::string> app_data_from_json_text(std::string_view json) {
  // Errors of syntax are reported by the parser itself; the faults handled below concern JSON that
  // is well formed but does not match the tables.
  auto doc = px::json::parse_strict(json);
  if (!doc) return std::unexpected(doc.error().to_string());
  auto data = read_stored<EncryptedAppData>(*doc, Where{});
  if (!data) {
    const Fault& f = data.error();
    std::string out = f.message;
    if (const auto place = px::json::value_place(json, f.where.pointer)) {
      out += fmt::format(" at line {} column {}", place->line, place->column);
    }
    // A fault at the root has an empty path and gets no parentheses.
    if (!f.where.path.empty()) out += fmt::format(" ({})", f.where.path);
    return std::unexpected(std::move(out));
  }
  return std::move(*data);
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

// Affects later loads and saves only; neither the record in memory nor the file is touched. A file
// written under another key no longer decodes to its JSON, so the key has to be set before the
// store first loads.
void set_app_data_key(const AppDataKey& key) {
  KeySlot& slot = key_slot();
  std::lock_guard lock(slot.mutex);
  slot.key = key;
}

// Returns a copy, so callers scramble or restore without holding the slot's mutex.
AppDataKey app_data_key() {
  KeySlot& slot = key_slot();
  std::lock_guard lock(slot.mutex);
  return slot.key;
}

std::string scramble_app_data(std::string_view json) {
  // XOR can yield any byte value; base64 after it makes the body plain ASCII, which the reader's
  // UTF-8 check relies on. It also makes the text longer: 300 bytes of JSON become 400 characters
  // plus the magic.
  return std::string(kAppDataMagic) + px::base64_encode(xor_with_key(json, app_data_key()));
}

std::expected<EncryptedAppData, px::AppError> parse_app_data_file(std::string_view bytes) {
  // Checked over the whole file before the magic, so a binary file is reported as bad UTF-8 and
  // not as a wrong format.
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
  // The key is applied after base64 decoding, the reverse of scramble_app_data.
  const std::string json = xor_with_key(*body, app_data_key());
  auto data = app_data_from_json_text(json);
  if (!data) {
    // Faults of the content have their own code, e5001, while those of the file and its encoding
    // use e3003. A key that does not match the file typically shows up here, because the decoded
    // bytes are then no JSON.
    return std::unexpected(px::AppError::e5001(fmt::format("解析数据失败: {}", data.error())));
  }
  return std::move(*data);
}

std::filesystem::path app_data_file_path_in(const platform::KnownFolders& folders,
                                            bool have_app_handle) {
  std::filesystem::path dir;
  // The roaming folder is used only with an app handle. If it is not available, dir stays empty
  // and the fallback below takes over.
  if (have_app_handle) {
    if (auto roaming = folders.get(platform::KnownFolder::RoamingAppData)) {
      dir = *roaming / app::kBundleIdentifier;
    }
  }
  if (dir.empty()) {
    auto local = folders.get(platform::KnownFolder::LocalAppData);
    // Without a local folder either, the path is relative to the current directory, so there is
    // always a path to return.
    dir = (local ? *local : std::filesystem::path(".")) / kFallbackAppDirName;
  }
  return dir / app_data_file_name();
}

std::filesystem::path app_data_file_path() {
  // Only the installed layout counts as having an app handle; any other layout gets the local
  // folder.
  return app_data_file_path_in(platform::system_known_folders(),
                               app::folder_layout() == app::FolderLayout::Installed);
}

// --- the store ---------------------------------------------------------------

AppDataStore::AppDataStore() : content_(new_app_data()) {}

bool AppDataStore::loaded() const {
  // Pairs with the release stores in load_locked: a thread that sees true also sees the content
  // stored before it.
  return loaded_.load(std::memory_order_acquire);
}

std::expected<void, px::AppError> AppDataStore::ensure_loaded() {
  // After the first successful load this returns without touching a mutex.
  if (loaded()) return {};
  // Must be read before waiting for the mutex. If it is 0 here and another thread's load fails
  // meanwhile, the count is 1 once the lock is held, and this caller gets that error instead of
  // reading the file again. A call that starts afterwards sees 1 and makes a new attempt.
  const std::uint64_t seen = failed_loads_.load(std::memory_order_acquire);
  std::lock_guard writer(writer_mutex_);
  return ensure_loaded_locked(seen);
}

// The caller holds writer_mutex_ and passes the failure count it read before locking.
std::expected<void, px::AppError> AppDataStore::ensure_loaded_locked(std::uint64_t attempts_seen) {
  // Asked again under the lock, because another thread may have finished loading while this one
  // waited.
  if (loaded()) return {};
  // A load that ran while this caller waited answers for it too.
  if (failed_loads_.load(std::memory_order_acquire) != attempts_seen && last_load_error_) {
    return std::unexpected(*last_load_error_);
  }
  auto result = load_locked();
  if (!result) {
    // Kept for the callers already waiting on the mutex; the raised count tells them that it is
    // newer than their own reading.
    last_load_error_ = result.error();
    failed_loads_.fetch_add(1, std::memory_order_acq_rel);
  }
  return result;
}

std::expected<void, px::AppError> AppDataStore::load_locked() {
  const std::filesystem::path path = app_data_file_path();
  // No file is not an error: the defaults made by the constructor stay in place and count as
  // loaded. The file first appears with a save.
  if (!px::path_exists(path)) {
    PX_INFO_F(kAppDataLog, ({{"path", px::debug_quoted(path.native())}}),
              "No existing data, using default");
    loaded_.store(true, std::memory_order_release);
    return {};
  }
  // The limit bounds how much is read into memory; save_locked applies the same limit when
  // writing.
  auto bytes = px::read_file(path, kAppDataMaxBytes);
  if (!bytes) {
    const std::string reason =
        bytes.error() == std::errc::file_too_large
            ? fmt::format("the file is larger than {} bytes", kAppDataMaxBytes)
            : bytes.error().message();
    return std::unexpected(px::AppError::e3003(fmt::format("读取加密文件失败: {}", reason)));
  }
  // Parsing happens outside the content lock, so readers are not held up, and a failure leaves
  // content_ as it was.
  auto data = parse_app_data_file(*bytes);
  if (!data) return std::unexpected(std::move(data.error()));
  {
    std::unique_lock lock(content_mutex_);
    content_ = std::move(*data);
  }
  PX_INFO_F(kAppDataLog, ({{"path", px::debug_quoted(path.native())}}),
            "Encrypted app data loaded");
  // Set last: a thread that saw true any earlier would skip the load and work with the defaults.
  loaded_.store(true, std::memory_order_release);
  return {};
}

std::expected<void, px::AppError> AppDataStore::save() {
  const std::uint64_t seen = failed_loads_.load(std::memory_order_acquire);
  std::lock_guard writer(writer_mutex_);
  // Never put an unloaded record over the file.
  if (auto ready = ensure_loaded_locked(seen); !ready) return ready;
  // Reached only after a load that succeeded or found no file, so a file that could not be read is
  // left as it is.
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
    // A shared lock is enough because the caller's writer mutex keeps other changes out. It is
    // released before the disk is touched, so readers do not wait for the write.
    std::shared_lock lock(content_mutex_);
    // dump() throws when a string in the record is not valid UTF-8, and this turns the exception
    // into an ordinary error before the file is touched.
    try {
      json = app_data_to_json(content_).dump();
    } catch (const nlohmann::json::exception& error) {
      return std::unexpected(
          px::AppError::e3003(fmt::format("序列化数据失败: {}", without_exception_tag(error))));
    }
  }
  // The limit below is checked on this text and not on the JSON, since the encoded form is what
  // the reader measures.
  const std::string text = scramble_app_data(json);
  // A file the reader would refuse must not replace one it accepts.
  if (text.size() > kAppDataMaxBytes) {
    return std::unexpected(px::AppError::e3003(
        fmt::format("序列化数据失败: the data exceeds {} bytes", kAppDataMaxBytes)));
  }
  // Mode 0600 leaves reading and writing to the file's owner alone.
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
  // Taken before the lock for the same reason as in ensure_loaded.
  const std::uint64_t seen = failed_loads_.load(std::memory_order_acquire);
  std::lock_guard writer(writer_mutex_);
  if (auto ready = ensure_loaded_locked(seen); !ready) return ready;
  {
    std::unique_lock lock(content_mutex_);
    // Runs with both mutexes held, so the callback must not call back into the store. If the save
    // afterwards fails, the change stays in memory and the caller gets the error.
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
    // The callback's result decides whether the file is written. It must return false only if it
    // left the record alone, or memory and file would differ until the next save.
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

std::optional<state::AuthCredentials> load_credentials() {
  PX_DEBUG(kCredentialsLog, "Loading credentials");
  AppDataStore& store = app_data_store();
  std::optional<state::AuthCredentials> found;
  // A failed load is logged and then treated like having no credentials; the caller cannot tell
  // the two apart from the result.
  if (auto ready = store.ensure_loaded(); !ready) {
    PX_WARN(kAppDataLog, "Failed to ensure loaded: {}", ready.error().reason());
  } else {
    // The lambda returns by value, so the credentials are copied out and stay usable after the
    // store changes.
    found = store.read([](const EncryptedAppData& data) { return data.credentials; });
  }
  if (found) {
    PX_DEBUG(kCredentialsLog, "Credentials loaded");
  } else {
    PX_DEBUG(kCredentialsLog, "No credentials found");
  }
  return found;
}

std::expected<void, px::AppError> set_credentials(const state::AuthCredentials& credentials) {
  // Capturing by reference is fine here because update runs the callback before it returns.
  auto saved =
      app_data_store().update([&](EncryptedAppData& data) { data.credentials = credentials; });
  if (!saved) return saved;
  PX_INFO(kAppDataLog, "Credentials saved to {}", app_data_file_path().string());
  return {};
}

std::expected<void, px::AppError> clear_credentials() {
  // The member becomes null in the file; the modifications and metadata stay.
  auto saved = app_data_store().update([](EncryptedAppData& data) { data.credentials.reset(); });
  if (!saved) return saved;
  PX_INFO(kAppDataLog, "Credentials deleted");
  return {};
}

namespace {

// Decides for the three functions below which records count as the proxy setting still in force.
// Records marked as restored are passed over, so they survive as history.
bool is_proxy_record(const ModificationRecord& record) {
  return record.modification_type.kind == Kind::SystemProxy && !record.restored;
}

}  // namespace

std::expected<std::optional<std::string>, px::AppError> recorded_system_proxy() {
  AppDataStore& store = app_data_store();
  // Unlike load_credentials this passes a failed load on, so the caller can tell "no record" from
  // "could not read".
  if (auto ready = store.ensure_loaded(); !ready) return std::unexpected(std::move(ready.error()));
  return store.read([](const EncryptedAppData& data) -> std::optional<std::string> {
    const auto& records = data.state.modifications;
    // New records are appended, so the search from the end finds the latest one if several are in
    // force.
    const auto last = std::find_if(records.rbegin(), records.rend(), is_proxy_record);
    if (last == records.rend()) return std::nullopt;
    return last->modified_value;
  });
}

std::expected<void, px::AppError> record_system_proxy(const std::string& address) {
  return app_data_store().update_if([&](EncryptedAppData& data) {
    auto& records = data.state.modifications;
    // Skips the write only if exactly one record is in force and already holds this address. With
    // records for A and B both in force, recording B again still goes on: both are erased and a
    // single B is appended.
    if (std::count_if(records.begin(), records.end(), is_proxy_record) == 1 &&
        std::find_if(records.begin(), records.end(), is_proxy_record)->modified_value == address) {
      return false;
    }
    // Erasing before appending leaves exactly one proxy record in force, whatever the list held
    // before.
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
    // erase_if returns how many records went; with none the result is false and the file is not
    // rewritten.
    return std::erase_if(data.state.modifications, is_proxy_record) > 0;
  });
}

}  // namespace pexora::state
