#include "commands/proxy/rules_list.h"

#include "app/command_table.h"
#include "commands/config/rules.h"

namespace pexora::commands {

std::expected<app::Json, std::string> get_rules() {
  auto rules = get_core_rules();
  if (!rules) return std::unexpected(rules.error());
  app::Json out = app::Json::array();
  for (const Rule& rule : rules->rules) out.push_back(to_json(rule));
  return out;
}

void register_rules_list_commands(app::CommandTable& table) {
  table.bind<&get_rules>("get_rules");
}

}  // namespace pexora::commands
