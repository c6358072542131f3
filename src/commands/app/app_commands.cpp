#include "commands/app/app_commands.h"

#include "app/command_table.h"
#include "events/event_names.h"
#include "state/app_state.h"

namespace pexora::commands {

app::Json get_version() {
  return app::Json(kAppVersion);
}

// The front end picks the variant of the panel beside its sign-in form by it.
app::Json get_auth_right_ui_variant() {
  return app::Json(1);
}

app::Json get_event_names() {
  app::Json names = app::Json::object();
  names["connectionChange"] = events::kConnectionChange;
  names["coreStatusChange"] = events::kCoreStatusChange;
  names["errorOccurred"] = events::kErrorOccurred;
  names["logMessage"] = events::kLogMessage;
  names["trafficUpdate"] = events::kTrafficUpdate;
  return names;
}

app::Json get_traffic_stats(AppState& state) {
  return to_reply(state.traffic());
}

bool get_connection_status(AppState& state) {
  return state.is_connected();
}

void register_app_commands(app::CommandTable& table) {
  table.bind<&get_version>("get_version");
  table.bind<&get_auth_right_ui_variant>("get_auth_right_ui_variant");
  table.bind<&get_event_names>("get_event_names");
  table.bind<&get_traffic_stats>("get_traffic_stats");
  table.bind<&get_connection_status>("get_connection_status");
}

}  // namespace pexora::commands
