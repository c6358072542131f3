/*
 * Turns an operator configuration file into an OperatorConfig and passes the result to the parts
 * that use it. Loading reads the file and gives its text to the parser, which starts from the
 * built-in values and overwrites only the keys present. A key is tried against the top-level
 * settings, then the diagnostics reader, then the API settings, which refuse a name they do not
 * know. The first error ends parsing, so a caller gets a whole configuration or a text. Nothing
 * reaches the rest of the program until apply_operator_keys runs.
 */
#include "program/operator_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/user_refresh.h"
#include "diagnostics/archive.h"
#include "state/app_data.h"
#include "state/subscription_file.h"

namespace pexora::app {
namespace {

// Decodes hexadecimal digits of either letter case into the key's bytes. The text must be exactly
// twice as long as the key, which keeps the loop's indexes inside it.
std::expected<utils::ScrambleKey, std::string> parse_key(const nlohmann::json& v,
                                                         std::string_view name) {
  utils::ScrambleKey key{};
  // The type test comes first because get_ref throws on a value that is not a string.
  if (!v.is_string() || v.get_ref<const std::string&>().size() != key.size() * 2) {
    return std::unexpected(
        fmt::format("`{}` must be a text of {} hexadecimal digits", name, key.size() * 2));
  }
  const auto& text = v.get_ref<const std::string&>();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::unexpected(
          fmt::format("`{}` must be a text of {} hexadecimal digits", name, key.size() * 2));
    }
    // The first digit of a pair is the high half: "a5" gives 10 * 16 + 5 = 165.
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

std::expected<std::string, std::string> text_of(const nlohmann::json& v, std::string_view name) {
  if (!v.is_string()) return std::unexpected(fmt::format("`{}` must be a text", name));
  return v.get<std::string>();
}

// Whole milliseconds, at least one and at most ten minutes.
std::expected<std::chrono::milliseconds, std::string> milliseconds_of(const nlohmann::json& v,
                                                                      std::string_view name) {
  // The JSON parser stores a number as unsigned only when it has no minus sign, fraction or
  // exponent, so -5, 1.5 and 1e3 are all refused here.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > 600000) {
    return std::unexpected(
        fmt::format("`{}` must be a whole number of milliseconds from 1 to 600000", name));
  }
  return std::chrono::milliseconds(v.get<std::uint64_t>());
}

std::expected<std::uint16_t, std::string> port_of(const nlohmann::json& v, std::string_view name) {
  // The range is tested on the 64-bit value, before the cast below: 65537 narrowed first would
  // pass as port 1.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > 65535) {
    return std::unexpected(fmt::format("`{}` must be a port number", name));
  }
  return static_cast<std::uint16_t>(v.get<std::uint64_t>());
}

// [{"label": ..., "server_name": ..., "address": ..., "port": ...}, ...]
template <typename Entry>
std::expected<std::vector<Entry>, std::string> resolvers_of(const nlohmann::json& v,
                                                            std::string_view name) {
  // One template serves both resolver types. The server_name member is touched only in the
  // branches compiled for the DoH type, so the other type need not have it.
  constexpr bool doh = std::is_same_v<Entry, px::api::DohResolverEntry>;
  if (!v.is_array()) return std::unexpected(fmt::format("`{}` must be a list", name));
  std::vector<Entry> out;
  for (const auto& item : v) {
    if (!item.is_object()) {
      return std::unexpected(fmt::format("`{}` entries must be objects", name));
    }
    Entry entry;
    for (const auto& [key, value] : item.items()) {
      // Errors name the nested place, for example `doh_resolvers.port`.
      const std::string field = fmt::format("{}.{}", name, key);
      if (key == "port") {
        auto port = port_of(value, field);
        if (!port) return std::unexpected(port.error());
        entry.port = *port;
        continue;
      }
      auto text = text_of(value, field);
      if (!text) return std::unexpected(text.error());
      if (key == "label") {
        entry.label = *text;
      } else if (key == "address") {
        entry.address = *text;
      } else if constexpr (doh) {
        if (key != "server_name") return std::unexpected(fmt::format("unknown key `{}`", field));
        entry.server_name = *text;
      } else {
        return std::unexpected(fmt::format("unknown key `{}`", field));
      }
    }
    // An empty text counts the same as an absent one. The port is not part of this check.
    bool missing = entry.label.empty() || entry.address.empty();
    if constexpr (doh) missing = missing || entry.server_name.empty();
    if (missing) {
      return std::unexpected(fmt::format("`{}` entries need a label and an address{}", name,
                                         doh ? " and a server_name" : ""));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Stores one value in the API record. The two lambdas capture the key and the value, so a plain
// setting needs only its target field named; they write that field after the value has passed its
// check. A new setting needs its own line before the final refusal.
std::expected<void, std::string> read_api_key(px::api::ApiRuntime& api, const std::string& key,
                                              const nlohmann::json& value) {
  auto set_text = [&](std::string& field) -> std::expected<void, std::string> {
    auto text = text_of(value, key);
    if (!text) return std::unexpected(text.error());
    field = *text;
    return {};
  };
  auto set_milliseconds =
      [&](std::chrono::milliseconds& field) -> std::expected<void, std::string> {
    auto ms = milliseconds_of(value, key);
    if (!ms) return std::unexpected(ms.error());
    field = *ms;
    return {};
  };
  if (key == "user_agent") return set_text(api.user_agent);
  if (key == "display_name") return set_text(api.display_name);
  if (key == "subscription_user_agent") return set_text(api.subscription_user_agent);
  if (key == "oss_link_list") return set_text(api.oss_link_list);
  if (key == "guest_config_path") return set_text(api.guest_config_path);
  if (key == "probe_path") return set_text(api.probe_path);
  if (key == "gateway_id") return set_text(api.gateway_id);
  if (key == "gateway_key") return set_text(api.gateway_key);
  if (key == "site_document_key") {
    auto parsed = parse_key(value, key);
    if (!parsed) return std::unexpected(parsed.error());
    // The copy runs over the whole parsed key, so the target must have room for at least that many
    // bytes.
    std::copy(parsed->begin(), parsed->end(), api.site_document_key.begin());
    return {};
  }
  if (key == "gateway_enabled") {
    if (!value.is_boolean()) return std::unexpected(fmt::format("`{}` must be true or false", key));
    api.gateway_enabled = value.get<bool>();
    return {};
  }
  if (key == "probe_timeout_ms") return set_milliseconds(api.probe_timeout);
  if (key == "site_fetch_timeout_ms") return set_milliseconds(api.site_fetch_timeout);
  if (key == "connect_timeout_ms") return set_milliseconds(api.connect_timeout);
  if (key == "extra_ca_file") {
    std::string path;
    // set_text writes to a string, so the path goes through a local one first.
    if (auto ok = set_text(path); !ok) return ok;
    api.extra_ca_file = std::filesystem::path(path);
    return {};
  }
  if (key == "txt_hosts") {
    if (!value.is_array()) return std::unexpected(fmt::format("`{}` must be a list of texts", key));
    // The file's list replaces the built-in one instead of adding to it, and an empty list clears
    // it. A wrong entry can leave the list partly filled; parse_operator_config then drops the
    // whole record.
    api.txt_hosts.clear();
    for (const auto& item : value) {
      if (!item.is_string()) {
        return std::unexpected(fmt::format("`{}` must be a list of texts", key));
      }
      api.txt_hosts.push_back(item.get<std::string>());
    }
    return {};
  }
  if (key == "doh_resolvers") {
    auto list = resolvers_of<px::api::DohResolverEntry>(value, key);
    if (!list) return std::unexpected(list.error());
    // The list is swapped in only after every entry has passed.
    api.doh_resolvers = std::move(*list);
    return {};
  }
  if (key == "udp_resolvers") {
    auto list = resolvers_of<px::api::UdpResolverEntry>(value, key);
    if (!list) return std::unexpected(list.error());
    api.udp_resolvers = std::move(*list);
    return {};
  }
  // The parser tries this function last, so a misspelt key ends here and stops the load.
  return std::unexpected(fmt::format("unknown key `{}`", key));
}

}  // namespace

std::expected<OperatorConfig, std::string> parse_operator_config(std::string_view text) {
  // With exceptions switched off, bad syntax gives a discarded value, which must be tested before
  // anything else is asked of the document.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("not a valid JSON document"));
  if (!doc.is_object()) return std::unexpected(std::string("the document must be a JSON object"));
  OperatorConfig config;
  // The object keeps its keys sorted, so with several bad values the error names the first by
  // name, not by place in the file.
  for (const auto& [key, value] : doc.items()) {
    if (key == "user_refresh_period_ms") {
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 100 ||
          value.get<std::uint64_t>() > 3600000) {
        return std::unexpected(
            fmt::format("`{}` must be a whole number of milliseconds from 100 to 3600000", key));
      }
      config.user_refresh_period = std::chrono::milliseconds(value.get<std::uint64_t>());
    } else if (key == "core_check_timeout_ms" || key == "core_ready_timeout_ms") {
      auto ms = milliseconds_of(value, key);
      if (!ms) return std::unexpected(ms.error());
      // Both limits share one range check; the reference then picks the field to set.
      auto& limit =
          key == "core_check_timeout_ms" ? config.core_check_timeout : config.core_ready_timeout;
      limit = *ms;
    } else if (key == "log_scramble_key" || key == "app_data_key" ||
               key == "subscription_legacy_key") {
      auto parsed = parse_key(value, key);
      if (!parsed) return std::unexpected(parsed.error());
      if (key == "log_scramble_key") {
        config.log_scramble_key = *parsed;
      } else if (key == "app_data_key") {
        config.app_data_key = *parsed;
      } else {
        config.subscription_legacy_key = *parsed;
      }
    } else if (auto diagnostic =
                   diagnostics::read_diagnostic_operator_key(config.diagnostics, key, value);
               !diagnostic || *diagnostic) {
      // The diagnostics reader has three outcomes. An error enters this branch and is returned;
      // true means the key was taken, and the branch does nothing more; false fails the condition,
      // so the key goes on to the API settings.
      if (!diagnostic) return std::unexpected(diagnostic.error());
    } else if (auto read = read_api_key(config.api, key, value); !read) {
      return std::unexpected(read.error());
    }
  }
  return config;
}

std::expected<OperatorConfig, std::string> load_operator_config(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), ec.message()));
  // Checked before the file is opened, so an oversized one is not read into memory. A file of
  // exactly the limit, 1048576 bytes, still passes.
  if (size > kOperatorConfigMaxBytes) {
    return std::unexpected(
        fmt::format("{} is larger than {} bytes", path.string(), kOperatorConfigMaxBytes));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::ostringstream buffer;
  // An empty file gives an empty text, which the parser refuses as invalid JSON.
  buffer << in.rdbuf();
  auto config = parse_operator_config(buffer.str());
  if (!config) return std::unexpected(fmt::format("{}: {}", path.string(), config.error()));
  return config;
}

// Unset optional values are skipped, so those parts keep what they have. The core's two time
// limits are not handled here: app_setup puts them into the core manager's options itself.
void apply_operator_keys(const OperatorConfig& config) {
  px::api::init_api_runtime(config.api);
  if (config.user_refresh_period) {
    auth::user_refresh_task().set_period(*config.user_refresh_period);
  }
  if (config.app_data_key) state::set_app_data_key(*config.app_data_key);
  diagnostics::set_diagnostic_endpoints(config.diagnostics);
  // app_setup gives the logger this same key, so the two must be kept in step.
  diagnostics::set_archive_log_key(config.log_scramble_key);
  if (config.subscription_legacy_key) {
    state::set_subscription_legacy_key(*config.subscription_legacy_key);
  }
}

std::optional<std::filesystem::path> operator_config_path(
    const std::optional<std::string>& option_value) {
  // An empty option value counts as not given and falls through to the environment variable, where
  // an empty value is ignored too.
  if (option_value && !option_value->empty()) return std::filesystem::path(*option_value);
  // getenv needs a null-terminated name; data() gives one because the constant views a whole
  // string literal.
  const char* env = std::getenv(kOperatorConfigEnv.data());
  if (env != nullptr && *env != '\0') return std::filesystem::path(env);
  return std::nullopt;
}

}  // namespace pexora::app
