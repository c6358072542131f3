#include "commands/app/app_commands.h"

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

}  // namespace pexora::commands
