// The front end's view of the core's proxies and groups, and member selection.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "app/command.h"
#include "core/api/proxies.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

// The front end's record of one proxy: {"name","type","server","port",
// "latency","alive","history","udp","xudp","tfo","hidden","icon"}.
app::Json proxy_node_json(const core::api::ProxyInfo& info);
// {"name","type","now","all","hidden","icon"}; the name is the map key.
app::Json proxy_group_json(const std::string& key, const core::api::ProxyInfo& info);
// Names in GLOBAL's list first, in its order; the others after them.
bool compare_by_global_order(const std::map<std::string, std::size_t>& order, const std::string& a,
                             const std::string& b);

std::expected<app::Json, px::AppError> get_proxies();
std::expected<app::Json, px::AppError> get_proxy(std::string name);
std::expected<app::Json, px::AppError> get_proxy_groups();
std::expected<app::Json, px::AppError> get_group_proxies(std::string group);
std::expected<app::Json, px::AppError> select_proxy(std::string group, std::string proxy);

}  // namespace pexora::commands
