// The pairing commands: the TV side's session (start, stop, status, poll)
// and the signed-in side's scan. Their failures reach the page as plain
// texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "app/args.h"
#include "app/command.h"

namespace pexora::commands {

std::expected<app::Json, app::Rejection> start_pairing_service();
void stop_pairing_service();
app::Json get_pairing_status();
std::expected<app::Json, app::Rejection> poll_pairing_result();
app::Json scan_for_tv(std::optional<std::uint64_t> timeout_ms);

}  // namespace pexora::commands
