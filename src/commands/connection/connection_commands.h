// The front end's view of the core's live connections, their closing and the
// connection dump.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/command.h"
#include "core/api/connections.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

// The front end's record of one connection.
app::Json connection_info_json(const core::api::Connection& c);
app::Json connection_info_json(core::api::Connection&& c);

// The connections whose host contains the text, both sides lower-cased.
std::expected<std::vector<core::api::Connection>, px::AppError> select_connections_by_host(
    const std::string& host);

// The reply of get_connections for one snapshot, written as compact text:
// {"connections":[connection_info_json of each, in order],"uploadTotal",
// "downloadTotal","memory" (null when absent),"count"}.
std::string connections_reply_text(const core::api::ConnectionsResponse& snapshot);

std::expected<app::JsonText, px::AppError> get_connections();
std::expected<app::Json, px::AppError> get_connection_stats();
std::expected<app::Json, px::AppError> get_connections_by_rule(std::string rule);
std::expected<app::Json, px::AppError> get_connections_by_host(std::string host);
std::expected<app::Json, px::AppError> get_connections_by_proxy(std::string proxy);

std::expected<app::Json, px::AppError> close_connection(std::string id);
std::expected<std::uint32_t, px::AppError> close_all_connections();
std::expected<std::uint32_t, px::AppError> close_connections_by_host(std::string host);
std::expected<std::string, px::AppError> dump_connections_debug();

}  // namespace pexora::commands
