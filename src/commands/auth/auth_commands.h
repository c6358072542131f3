// The account, session and shop commands in the command table.
#pragma once

namespace pexora::app {
class CommandTable;
}

namespace pexora::commands {

void register_auth_commands(app::CommandTable& table);

}  // namespace pexora::commands
