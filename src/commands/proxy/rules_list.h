// The core's rule list for the front end's rules panel.
#pragma once

#include <expected>
#include <string>

#include "app/command.h"

namespace pexora::app {
class CommandTable;
}

namespace pexora::commands {

// The core's rules in its order; the failure is the JSON text of an E3003.
std::expected<app::Json, std::string> get_rules();

void register_rules_list_commands(app::CommandTable& table);

}  // namespace pexora::commands
