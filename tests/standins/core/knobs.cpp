/*
 * Builds the knobs in two layers: the environment gives a base, and current_knobs lays the keys of
 * a JSON file over a copy of it. Bad input raises no error here: a malformed number or a value of
 * the wrong JSON type leaves the default or the base value in place. The connections knob stays as
 * it was given until current_knobs resolves it, so code that needs the list has to go through that
 * function.
 */
#include "core/knobs.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "px/utils/atomic_file.h"

namespace standin {
namespace {

// A variable set to the empty string counts as unset, so the helpers below need no check for empty
// text.
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The whole text has to be a number that fits T: "250" gives 250, while "250ms", " 250" and an
// overflowing value give none, and the caller's value_or then picks the default. With an unsigned
// T, "-1" gives none too.
template <typename T>
std::optional<T> env_number(const char* name) {
  const char* text = env(name);
  if (!text) return std::nullopt;
  const std::string_view view(text);
  T value{};
  auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc{} || ptr != view.data() + view.size()) return std::nullopt;
  return value;
}

// Anything except unset, empty, "0" and "false" turns the flag on, so "no" and "FALSE" do as well.
bool env_flag(const char* name) {
  const char* text = env(name);
  return text && std::string_view(text) != "0" && std::string_view(text) != "false";
}

// The false argument turns off exceptions; bad text then comes back as a discarded value, which
// becomes nullopt.
std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A list of connections from a file: either the list itself or an object
// holding it under "connections".
nlohmann::json read_connections_file(const std::filesystem::path& path) {
  auto bytes = px::read_file(path, kMaxConnectionsBytes);
  if (!bytes) return nlohmann::json::array();
  auto value = parse_json(*bytes);
  if (!value) return nlohmann::json::array();
  // An object without "connections" is returned whole; current_knobs replaces it with an empty
  // list because it is not an array.
  if (value->is_object() && value->contains("connections")) return (*value)["connections"];
  return *value;
}

nlohmann::json resolve_connections(const nlohmann::json& knob) {
  if (knob.is_string()) return read_connections_file(knob.get<std::string>());
  return knob;
}

}  // namespace

Knobs knobs_from_environment() {
  Knobs knobs;
  if (const char* dir = env("STANDIN_CORE_STATE_DIR")) knobs.state_dir = dir;
  knobs.start_delay_ms = env_number<int>("STANDIN_CORE_START_DELAY_MS").value_or(0);
  knobs.exit_code = env_number<int>("STANDIN_CORE_EXIT_CODE");
  knobs.no_listen = env_flag("STANDIN_CORE_NO_LISTEN");
  knobs.crash_after_ms = env_number<int>("STANDIN_CORE_CRASH_AFTER_MS");
  knobs.test_delay_ms = env_number<int>("STANDIN_CORE_TEST_DELAY_MS").value_or(0);
  if (const char* output = env("STANDIN_CORE_TEST_OUTPUT")) knobs.test_output = output;
  knobs.no_proxy = env_flag("STANDIN_CORE_NO_PROXY");
  knobs.require_geodata = env_flag("STANDIN_CORE_REQUIRE_GEODATA");
  knobs.no_geodata_check = env_flag("STANDIN_CORE_NO_GEODATA_CHECK");
  knobs.controller_first_ms = env_number<int>("STANDIN_CORE_CONTROLLER_FIRST_MS").value_or(0);
  knobs.slow_ms = env_number<int>("STANDIN_CORE_SLOW_MS").value_or(0);
  if (const char* delays = env("STANDIN_CORE_DELAYS")) {
    if (auto value = parse_json(delays); value && value->is_object()) knobs.delays = *value;
  }
  // The path is kept as a JSON string and not read yet, so each current_knobs call picks up the
  // file's contents of that moment.
  if (const char* path = env("STANDIN_CORE_CONNECTIONS")) knobs.connections = std::string(path);
  if (const char* version = env("STANDIN_CORE_VERSION")) knobs.version = version;
  knobs.upload_step = env_number<std::uint64_t>("STANDIN_CORE_UPLOAD_STEP").value_or(1024);
  knobs.download_step = env_number<std::uint64_t>("STANDIN_CORE_DOWNLOAD_STEP").value_or(4096);
  if (const char* fail = env("STANDIN_CORE_FAIL")) {
    if (auto value = parse_json(fail); value && value->is_object()) knobs.fail = *value;
  }
  knobs.delay_sleep = env_flag("STANDIN_CORE_DELAY_SLEEP");
  knobs.stream_interval_ms = env_number<int>("STANDIN_CORE_STREAM_INTERVAL_MS").value_or(1000);
  return knobs;
}

Knobs current_knobs(const Knobs& base) {
  Knobs knobs = base;
  if (knobs.state_dir) {
    if (auto bytes = px::read_file(*knobs.state_dir / "knobs.json", kMaxKnobBytes)) {
      if (auto file = parse_json(*bytes); file && file->is_object()) {
        // operator[] on a const json object requires the key to exist, so each lookup below sits
        // behind contains().
        const auto& f = *file;
        if (f.contains("slow_ms") && f["slow_ms"].is_number_integer()) {
          knobs.slow_ms = f["slow_ms"].get<int>();
        }
        if (f.contains("delays") && f["delays"].is_object()) knobs.delays = f["delays"];
        if (f.contains("connections")) knobs.connections = f["connections"];
        if (f.contains("version") && f["version"].is_string()) {
          knobs.version = f["version"].get<std::string>();
        }
        // A negative or fractional step fails this test and the base value stays.
        if (f.contains("upload_step") && f["upload_step"].is_number_unsigned()) {
          knobs.upload_step = f["upload_step"].get<std::uint64_t>();
        }
        if (f.contains("download_step") && f["download_step"].is_number_unsigned()) {
          knobs.download_step = f["download_step"].get<std::uint64_t>();
        }
        if (f.contains("fail") && f["fail"].is_object()) knobs.fail = f["fail"];
        if (f.contains("delay_sleep") && f["delay_sleep"].is_boolean()) {
          knobs.delay_sleep = f["delay_sleep"].get<bool>();
        }
        if (f.contains("stream_interval_ms") && f["stream_interval_ms"].is_number_integer()) {
          knobs.stream_interval_ms = f["stream_interval_ms"].get<int>();
        }
      }
    }
  }
  // Resolved after the override, so a path from either source is followed. Only the copy changes;
  // base keeps its path for the next call.
  knobs.connections = resolve_connections(knobs.connections);
  if (!knobs.connections.is_array()) knobs.connections = nlohmann::json::array();
  return knobs;
}

}  // namespace standin
