// The core's rule list, read through the controller's rules reader.
#include "commands/proxy/rules_list.h"

#include <utility>

#include "core/api/rules.h"
#include "core/manager.h"

namespace pexora::commands {

// The reply has tens of thousands of rules: each object's four members are
// appended in their fixed order straight to its list (the map's own insertion
// looks each key up first) and the texts are moved out of the read rules.
// The bytes are those of to_json.
std::expected<app::Json, px::AppError> get_rules() {
  auto rules = core::api::get_core_rules(core::core_manager()->api_client());
  if (!rules) return std::unexpected(rules.error());
  app::Json out = app::Json::array();
  auto& list = out.get_ref<app::Json::array_t&>();
  list.reserve(rules->rules.size());
  for (core::api::Rule& rule : rules->rules) {
    app::Json item = app::Json::object();
    auto& members =
        static_cast<app::Json::object_t::Container&>(item.get_ref<app::Json::object_t&>());
    members.reserve(4);
    members.emplace_back("type", std::move(rule.type));
    members.emplace_back("payload", std::move(rule.payload));
    members.emplace_back("proxy", std::move(rule.proxy));
    members.emplace_back("size", rule.size ? app::Json(*rule.size) : app::Json(nullptr));
    list.push_back(std::move(item));
  }
  return out;
}

}  // namespace pexora::commands
