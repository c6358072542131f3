// Commands of the application shell: the three answered inline and the two
// that read the shared state.
#pragma once

#include <string_view>

#include "app/command.h"

namespace pexora {
struct AppState;
}

namespace pexora::commands {

inline constexpr std::string_view kAppVersion = "1.0.0";

app::Json get_version();
app::Json get_auth_right_ui_variant();
app::Json get_event_names();
app::Json get_traffic_stats(AppState& state);
bool get_connection_status(AppState& state);

}  // namespace pexora::commands
