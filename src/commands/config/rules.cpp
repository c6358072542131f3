#include "commands/config/rules.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "commands/config/runtime/runtime_config.h"
#include "core/api/controller_client.h"
#include "core/custom_rules_path.h"
#include "core/manager.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/strict_dom.h"
#include "px/utils/strict_json.h"
#include "px/utils/value_errors.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kRulesLog = "pexora_lib::commands::config::rules";

using px::AppError;

std::expected<std::string, std::string> text_field(const app::Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(px::invalid_type(*it, "a string"));
  return it->get<std::string>();
}

std::expected<Rule, std::string> rule_from_json(const app::Json& v) {
  if (!v.is_object()) return std::unexpected(px::invalid_type(v, "struct Rule"));
  Rule rule;
  for (auto [key, field] : {std::pair{"type", &Rule::type}, std::pair{"payload", &Rule::payload},
                            std::pair{"proxy", &Rule::proxy}}) {
    auto text = text_field(v, key);
    if (!text) return std::unexpected(text.error());
    rule.*field = std::move(*text);
  }
  if (const auto it = v.find("size"); it != v.end() && !it->is_null()) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    if (it->is_number_unsigned()) {
      const auto n = it->get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(kMax)) {
        return std::unexpected(px::invalid_value(*it, "i32"));
      }
      rule.size = static_cast<std::int32_t>(n);
    } else if (it->is_number_integer()) {
      const auto n = it->get<std::int64_t>();
      if (n < kMin || n > kMax) return std::unexpected(px::invalid_value(*it, "i32"));
      rule.size = static_cast<std::int32_t>(n);
    } else {
      return std::unexpected(px::invalid_type(*it, "i32"));
    }
  }
  return rule;
}

// The same reading on simdjson's document, for replies that pass the strict
// check there; anything it does not take goes to the tree reader, which gives
// the result or words the fault.
namespace fast {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool read_rule(element v, Rule& rule) {
  simdjson::dom::object o;
  if (v.get(o) != simdjson::SUCCESS) return false;
  unsigned required = 0;  // type, payload, proxy
  for (auto [key, value] : o) {
    std::string* text = nullptr;
    if (key == "type") {
      text = &rule.type, required |= 1u;
    } else if (key == "payload") {
      text = &rule.payload, required |= 2u;
    } else if (key == "proxy") {
      text = &rule.proxy, required |= 4u;
    } else if (key == "size") {
      if (value.type() == element_type::NULL_VALUE) continue;
      std::int64_t n = 0;
      if (value.type() != element_type::INT64 || value.get(n) != simdjson::SUCCESS) return false;
      if (n < std::numeric_limits<std::int32_t>::min() ||
          n > std::numeric_limits<std::int32_t>::max()) {
        return false;
      }
      rule.size = static_cast<std::int32_t>(n);
      continue;
    } else {
      continue;
    }
    auto t = px::json::dom_text(value);
    if (!t) return false;
    text->assign(*t);
  }
  return required == 7u;
}

std::optional<RulesResponse> read_response(std::string_view body) {
  auto dom = px::json::StrictDom::parse(body);
  if (!dom) return std::nullopt;
  simdjson::dom::object root;
  if (dom->root().get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::array list;
  if (root["rules"].get(list) != simdjson::SUCCESS) return std::nullopt;
  RulesResponse out;
  out.rules.reserve(list.size());
  for (element item : list) {
    if (!read_rule(item, out.rules.emplace_back())) return std::nullopt;
  }
  return out;
}

}  // namespace fast

enum class Applied { Regenerated, Reloaded };

// Regenerates runtime.yaml and, when the manager's core runs, has it load the file.
std::expected<Applied, AppError> apply_to_core(core::CoreManager& core) {
  if (auto generated = generate_runtime_config(); !generated) {
    return std::unexpected(std::move(generated).error());
  }
  if (!core.status().running) return Applied::Regenerated;
  auto path = runtime_config_path();
  if (!path) return std::unexpected(px::runtime_error_from(path.error()));
  const auto client = core.api_client();
  if (auto reloaded = core::api::reload_core_config(client, path->string(), true); !reloaded) {
    return std::unexpected(
        AppError::e3003(fmt::format("Failed to reload config: {}", reloaded.error().reason())));
  }
  return Applied::Reloaded;
}

}  // namespace

namespace detail {
std::expected<RulesResponse, std::string> parse_rules_with_tree(std::string_view body) {
  if (body.size() > kMaxRulesResponseBytes) {
    return std::unexpected(fmt::format("reply is larger than {} bytes", kMaxRulesResponseBytes));
  }
  auto parsed = px::json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  if (!parsed->is_object())
    return std::unexpected(px::invalid_type(*parsed, "struct RulesResponse"));
  const auto list = parsed->find("rules");
  if (list == parsed->end()) return std::unexpected("missing field `rules`");
  if (!list->is_array()) return std::unexpected(px::invalid_type(*list, "a sequence"));
  RulesResponse out;
  out.rules.reserve(list->size());
  for (const auto& item : *list) {
    auto rule = rule_from_json(item);
    if (!rule) return std::unexpected(rule.error());
    out.rules.push_back(std::move(*rule));
  }
  return out;
}
}  // namespace detail

std::expected<RulesResponse, std::string> parse_rules_response(std::string_view body) {
  if (body.size() <= kMaxRulesResponseBytes) {
    if (auto read = fast::read_response(body)) return std::move(*read);
  }
  return detail::parse_rules_with_tree(body);
}

app::Json to_json(const Rule& rule) {
  app::Json out = app::Json::object();
  out["type"] = rule.type;
  out["payload"] = rule.payload;
  out["proxy"] = rule.proxy;
  out["size"] = rule.size ? app::Json(*rule.size) : app::Json(nullptr);
  return out;
}

std::expected<RulesResponse, AppError> get_core_rules() {
  const auto client = core::core_manager()->api_client();
  auto sent = core::api::core_api_request(client, "GET", "/rules").send();
  auto fail = [](std::string reason) {
    return std::unexpected(px::runtime_error_from(
        AppError::e4003(std::make_shared<const px::ErrorCause>(std::move(reason)))));
  };
  if (!sent) {
    return fail(sent.error().message.empty() ? std::string("request failed")
                                             : sent.error().message);
  }
  auto parsed = parse_rules_response(sent->body);
  if (!parsed) return fail(std::move(parsed).error());
  return std::move(*parsed);
}

app::Json rule_stats(const RulesResponse& rules) {
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const Rule& rule : rules.rules) ++counts[rule.type];
  app::Json by_type = app::Json::object();
  for (const auto& [type, count] : counts) by_type[type] = count;
  app::Json out = app::Json::object();
  out["total"] = static_cast<std::uint64_t>(rules.rules.size());
  out["byType"] = std::move(by_type);
  return out;
}

std::expected<app::Json, AppError> get_rule_stats() {
  auto rules = get_core_rules();
  if (!rules) return std::unexpected(rules.error());
  return rule_stats(*rules);
}

std::expected<app::Json, AppError> get_custom_rules() {
  auto rules = core::load_custom_rules();
  if (!rules) return std::unexpected(std::move(rules).error());
  app::Json out = app::Json::object();
  out["prepend"] = rules->prepend;
  out["append"] = rules->append;
  out["delete"] = rules->delete_patterns;
  return out;
}

std::expected<void, AppError> save_custom_rules(core::CustomRules rules) {
  return save_custom_rules_on(*core::core_manager(), std::move(rules));
}

std::expected<void, AppError> reset_custom_rules() {
  return reset_custom_rules_on(*core::core_manager());
}

std::expected<void, AppError> save_custom_rules_on(core::CoreManager& core,
                                                   core::CustomRules rules) {
  auto path = core::custom_rules_path();
  if (!path) return std::unexpected(px::runtime_error_from(path.error()));
  const std::string text = core::custom_rules_to_text(rules);
  auto written = px::ensure_private_dir(path->parent_path());
  if (written) written = px::write_file_atomic(*path, text, 0600);
  if (!written) {
    return std::unexpected(
        AppError::e3003(fmt::format("Failed to save custom rules: {}", written.error().message())));
  }
  PX_INFO(kRulesLog, "Custom rules saved: {} prepend, {} append, {} delete", rules.prepend.size(),
          rules.append.size(), rules.delete_patterns.size());
  auto applied = apply_to_core(core);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (*applied == Applied::Reloaded) PX_INFO(kRulesLog, "Config reloaded with custom rules");
  return {};
}

std::expected<void, AppError> reset_custom_rules_on(core::CoreManager& core) {
  auto path = core::custom_rules_path();
  if (!path) return std::unexpected(px::runtime_error_from(path.error()));
  if (px::path_exists(*path) && std::remove(path->c_str()) != 0) {
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(
        AppError::e3003(fmt::format("Failed to delete custom rules: {}", ec.message())));
  }
  PX_INFO(kRulesLog, "Custom rules reset to default");
  auto applied = apply_to_core(core);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (*applied == Applied::Reloaded) PX_INFO(kRulesLog, "Config reloaded after reset");
  return {};
}

}  // namespace pexora::commands
