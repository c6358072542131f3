// The core's rule list, read through the rules reader of the config area.
#include "commands/proxy/rules_list.h"

#include "commands/config/rules.h"

namespace pexora::commands {

std::expected<app::Json, px::AppError> get_rules() {
  auto rules = get_core_rules();
  if (!rules) return std::unexpected(rules.error());
  app::Json out = app::Json::array();
  for (const Rule& rule : rules->rules) out.push_back(to_json(rule));
  return out;
}

}  // namespace pexora::commands
