/*
 * Turns the core controller's proxy listing into JSON for the front end and passes a member
 * selection back to the controller. Each command asks the manager for a client and makes one
 * request; nothing is kept between calls, so two commands can see different states. The group
 * commands work from a single full listing, so a group, its members and the GLOBAL order come from
 * the same reply. Controller failures are converted by runtime_error_from.
 */
#include "commands/proxy/proxy_commands.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/manager.h"
#include "px/utils/log.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kProxyCommandsLog = "pexora_lib::commands::proxy";

using app::Json;
namespace api = core::api;

api::CoreApiClient core_client() {
  return core::core_manager()->api_client();
}

// An absent text becomes null rather than a missing key, which keeps it distinct from an empty
// text.
Json optional_text_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json proxy_node_json(const api::ProxyInfo& info) {
  Json out = Json::object();
  out["name"] = info.name;
  out["type"] = info.type;
  // Server and port are null for every proxy; the keys are still written so that the record has
  // its full set.
  out["server"] = nullptr;
  out["port"] = nullptr;
  std::optional<std::int32_t> latency;
  // The last history entry counts as the current one: delays 120 then 0 give latency 0 and alive
  // false. With no history, latency is null and alive is also false.
  if (!info.history.empty()) latency = static_cast<std::int32_t>(info.history.back().delay);
  out["latency"] = latency ? Json(*latency) : Json(nullptr);
  out["alive"] = latency.has_value() && *latency > 0;
  Json history = Json::array();
  for (const api::DelayHistory& h : info.history) {
    Json entry = Json::object();
    entry["time"] = h.time;
    entry["delay"] = static_cast<std::int32_t>(h.delay);
    history.push_back(std::move(entry));
  }
  out["history"] = std::move(history);
  out["udp"] = info.udp.value_or(false);
  out["xudp"] = info.xudp.value_or(false);
  out["tfo"] = info.tfo.value_or(false);
  out["hidden"] = info.hidden.value_or(false);
  out["icon"] = optional_text_json(info.icon);
  return out;
}

Json proxy_group_json(const std::string& key, const api::ProxyInfo& info) {
  Json out = Json::object();
  out["name"] = key;
  out["type"] = info.type;
  out["now"] = info.now.value_or("");
  out["all"] = info.all ? Json(*info.all) : Json::array();
  // An unset hidden stays null here, whereas proxy_node_json turns it into false.
  out["hidden"] = info.hidden ? Json(*info.hidden) : Json(nullptr);
  out["icon"] = optional_text_json(info.icon);
  return out;
}

// Names missing from the order share the highest rank, so neither of two such names sorts before
// the other. With B at 0 and A at 1, B comes before A, and A before an unlisted X.
bool compare_by_global_order(const std::map<std::string, std::size_t>& order, const std::string& a,
                             const std::string& b) {
  auto rank = [&](const std::string& name) {
    auto it = order.find(name);
    return it == order.end() ? std::numeric_limits<std::uint64_t>::max()
                             : static_cast<std::uint64_t>(it->second);
  };
  return rank(a) < rank(b);
}

std::expected<Json, px::AppError> get_proxies() {
  auto listed = api::get_core_proxies(core_client());
  if (!listed) return std::unexpected(px::runtime_error_from(listed.error()));
  Json out = Json::object();
  // The object's key is the listing's key, while the name inside the record comes from the proxy's
  // own info.
  for (const auto& [name, info] : listed->proxies) out[name] = proxy_node_json(info);
  return out;
}

std::expected<Json, px::AppError> get_proxy(std::string name) {
  auto info = api::get_core_proxy(core_client(), name);
  if (!info) return std::unexpected(px::runtime_error_from(info.error()));
  return proxy_node_json(*info);
}

std::expected<Json, px::AppError> get_proxy_groups() {
  auto listed = api::get_core_proxies(core_client());
  if (!listed) return std::unexpected(px::runtime_error_from(listed.error()));
  std::map<std::string, std::size_t> order;
  auto global = listed->proxies.find("GLOBAL");
  if (global != listed->proxies.end() && global->second.all) {
    const auto& names = *global->second.all;
    // A name that GLOBAL lists twice keeps its later position, since the assignment overwrites the
    // earlier one.
    for (std::size_t i = 0; i < names.size(); ++i) order[names[i]] = i;
  }
  // These pointers refer to entries inside the listing, so sorting moves no proxy data, and the
  // listing must stay alive and unchanged until the output is built.
  std::vector<const std::pair<const std::string, api::ProxyInfo>*> groups;
  for (const auto& entry : listed->proxies) {
    if (api::is_group_type(entry.second.type)) groups.push_back(&entry);
  }
  // Stability keeps groups outside GLOBAL's list in the listing's own order; without a GLOBAL
  // entry the order is empty and every group stays where it was.
  std::stable_sort(groups.begin(), groups.end(), [&](const auto* a, const auto* b) {
    return compare_by_global_order(order, a->first, b->first);
  });
  Json out = Json::array();
  for (const auto* entry : groups) out.push_back(proxy_group_json(entry->first, entry->second));
  return out;
}

std::expected<Json, px::AppError> get_group_proxies(std::string group) {
  auto listed = api::get_core_proxies(core_client());
  if (!listed) return std::unexpected(px::runtime_error_from(listed.error()));
  auto it = listed->proxies.find(group);
  if (it == listed->proxies.end()) {
    return std::unexpected(px::AppError::e3003("Group not found: " + group));
  }
  Json out = Json::array();
  // A name that exists but has no member list answers with an empty array, unlike an unknown name,
  // which is an error.
  if (!it->second.all) return out;
  for (const std::string& member : *it->second.all) {
    auto m = listed->proxies.find(member);
    // A member without an entry in the listing is skipped, so the answer can be shorter than the
    // group's list.
    if (m != listed->proxies.end()) out.push_back(proxy_node_json(m->second));
  }
  return out;
}

// Neither name is checked here; the controller's reply decides, and success answers null.
std::expected<Json, px::AppError> select_proxy(std::string group, std::string proxy) {
  PX_INFO(kProxyCommandsLog, "Selecting proxy: {} in group: {}", proxy, group);
  auto selected = api::select_core_proxy(core_client(), group, proxy);
  if (!selected) return std::unexpected(px::runtime_error_from(selected.error()));
  PX_INFO(kProxyCommandsLog, "Proxy selected: {} in group: {}", proxy, group);
  return Json(nullptr);
}

}  // namespace pexora::commands
