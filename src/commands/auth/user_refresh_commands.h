// The commands of the periodic user refresh (auth/user_refresh.h).
#pragma once

namespace pexora::commands {

void start_user_refresh();
bool get_user_refresh_status();

}  // namespace pexora::commands
