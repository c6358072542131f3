#include "commands/mobile/pairing_commands.h"

#include <utility>

#include "pairing/scan.h"
#include "pairing/service.h"
#include "platform/network_interfaces.h"

namespace pexora::commands {

std::expected<app::Json, app::Rejection> start_pairing_service() {
  auto info = pairing::pairing_service().start();
  if (!info) return std::unexpected(app::Rejection(std::move(info).error()));
  return std::move(*info);
}

void stop_pairing_service() {
  pairing::pairing_service().stop();
}

app::Json get_pairing_status() {
  return pairing::pairing_service().status();
}

std::expected<app::Json, app::Rejection> poll_pairing_result() {
  auto info = pairing::pairing_service().poll();
  if (!info) return std::unexpected(app::Rejection(std::move(info).error()));
  return std::move(*info);
}

app::Json scan_for_tv(std::optional<std::uint64_t> timeout_ms) {
  auto found = pairing::scan_for_tv(timeout_ms, platform::list_network_interfaces());
  return found ? pairing::to_json(*found) : app::Json(nullptr);
}

}  // namespace pexora::commands
