// The live-event bodies in the command table.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/events/event_commands.h"

namespace pexora::commands {

void register_events_commands(app::CommandTable& table) {
  auto area = table.registrar(app::Area::Events);
  area.bind<&start_traffic_events>("start_traffic_events");
  area.bind<&stop_traffic_events>("stop_traffic_events");
  area.bind<&get_traffic_events_status>("get_traffic_events_status");
  area.bind<&configure_traffic_events>("configure_traffic_events");
  area.bind<&emit_traffic_once>("emit_traffic_once");
  area.bind<&start_all_events>("start_all_events");
  area.bind<&stop_all_events>("stop_all_events");
  area.bind<&start_status_events>("start_status_events");
  area.bind<&stop_status_events>("stop_status_events");
  area.bind<&get_status_events_status>("get_status_events_status");
  area.bind<&configure_status_events>("configure_status_events");
  area.bind<&start_notification_events>("start_notification_events");
  area.bind<&stop_notification_events>("stop_notification_events");
  area.bind<&emit_log>("emit_log");
  area.bind<&log_frontend_message>("log_frontend_message");
}

}  // namespace pexora::commands
