#include "app/operator_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "state/app_data.h"
#include "state/subscription_file.h"

namespace pexora::app {
namespace {

std::expected<utils::ScrambleKey, std::string> parse_key(const nlohmann::json& v,
                                                         std::string_view name) {
  utils::ScrambleKey key{};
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
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

}  // namespace

std::expected<OperatorConfig, std::string> parse_operator_config(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("not a valid JSON document"));
  if (!doc.is_object()) return std::unexpected(std::string("the document must be a JSON object"));
  OperatorConfig config;
  for (const auto& [key, value] : doc.items()) {
    if (key == "log_scramble_key" || key == "app_data_key" || key == "subscription_legacy_key") {
      auto parsed = parse_key(value, key);
      if (!parsed) return std::unexpected(parsed.error());
      if (key == "log_scramble_key") {
        config.log_scramble_key = *parsed;
      } else if (key == "app_data_key") {
        config.app_data_key = *parsed;
      } else {
        config.subscription_legacy_key = *parsed;
      }
    } else {
      return std::unexpected(fmt::format("unknown key `{}`", key));
    }
  }
  return config;
}

std::expected<OperatorConfig, std::string> load_operator_config(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), ec.message()));
  if (size > kOperatorConfigMaxBytes) {
    return std::unexpected(
        fmt::format("{} is larger than {} bytes", path.string(), kOperatorConfigMaxBytes));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  auto config = parse_operator_config(buffer.str());
  if (!config) return std::unexpected(fmt::format("{}: {}", path.string(), config.error()));
  return config;
}

void apply_operator_keys(const OperatorConfig& config) {
  if (config.app_data_key) state::set_app_data_key(*config.app_data_key);
  if (config.subscription_legacy_key) {
    state::set_subscription_legacy_key(*config.subscription_legacy_key);
  }
}

std::optional<std::filesystem::path> operator_config_path(
    const std::optional<std::string>& option_value) {
  if (option_value && !option_value->empty()) return std::filesystem::path(*option_value);
  const char* env = std::getenv(kOperatorConfigEnv.data());
  if (env != nullptr && *env != '\0') return std::filesystem::path(env);
  return std::nullopt;
}

}  // namespace pexora::app
