/*
 * Passes start and status requests on to the user refresh task in auth.
 */
#include "commands/auth/user_refresh_commands.h"

#include "auth/user_refresh.h"

namespace pexora::commands {

void start_user_refresh() {
  (void)auth::user_refresh_task().start();
}

bool get_user_refresh_status() {
  return auth::user_refresh_running();
}

}  // namespace pexora::commands
