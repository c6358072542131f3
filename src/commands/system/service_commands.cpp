/*
 * Passes the service commands on to the shared service control and turns each outcome into a
 * command's answer. An action logs its start, runs its step and leaves the verdict to one common
 * helper, while the status query goes straight to a JSON reply.
 */
#include "commands/system/service_commands.h"

#include <utility>

#include "px/utils/log.h"
#include "service/control.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kServiceCommandsLog = "pexora_lib::commands::system::service";

// On failure the error text moves unchanged into the Rejection and nothing is logged here, so the
// log then shows the start line without a success line.
std::expected<void, app::Rejection> plain(std::expected<void, std::string> outcome,
                                          std::string_view success_line) {
  if (!outcome) return std::unexpected(app::Rejection(std::move(outcome.error())));
  PX_INFO(kServiceCommandsLog, "{}", success_line);
  return {};
}

}  // namespace

app::Json get_service_status() {
  return service::service_status_reply(service::service_control().query_status());
}

std::expected<void, app::Rejection> install_service() {
  PX_INFO(kServiceCommandsLog, "Installing pexora service...");
  return plain(service::service_control().install(), "Service installed successfully");
}

std::expected<void, app::Rejection> uninstall_service() {
  PX_INFO(kServiceCommandsLog, "Uninstalling pexora service...");
  return plain(service::service_control().uninstall(), "Service uninstalled successfully");
}

std::expected<void, app::Rejection> start_service() {
  PX_INFO(kServiceCommandsLog, "Starting pexora service...");
  return plain(service::service_control().start(), "Service started");
}

std::expected<void, app::Rejection> stop_service() {
  PX_INFO(kServiceCommandsLog, "Stopping pexora service...");
  return plain(service::service_control().stop(), "Service stopped");
}

}  // namespace pexora::commands
