#include "core/api/connections.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/api/json_fields.h"
#include "core/api/proxies.h"
#include "px/utils/log.h"
#include "px/utils/strict_json.h"
#include "px/utils/text.h"

namespace pexora::core::api {
namespace {

constexpr std::string_view log_target = "pexora_lib::core::api";

using fields::cause;
using fields::http_error_text;
using fields::text_or_empty;
using px::AppError;

std::expected<std::uint64_t, std::string> req_u64(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  auto v = fields::as_unsigned<std::uint64_t>(*it);
  if (!v) return std::unexpected(fmt::format("\"{}\": expected an unsigned integer", key));
  return *v;
}

#define PX_TRY_SET(target, expr)                                     \
  do {                                                               \
    auto px_try_value = (expr);                                      \
    if (!px_try_value) return std::unexpected(px_try_value.error()); \
    (target) = std::move(*px_try_value);                             \
  } while (false)

std::expected<ConnectionMetadata, std::string> read_metadata(const Json& o) {
  if (!o.is_object()) return std::unexpected(std::string("\"metadata\": expected an object"));
  ConnectionMetadata m;
  PX_TRY_SET(m.network, fields::required_text(o, "network"));
  PX_TRY_SET(m.type, fields::required_text(o, "type"));
  PX_TRY_SET(m.source_ip, fields::required_text(o, "sourceIP"));
  PX_TRY_SET(m.destination_ip, fields::required_text(o, "destinationIP"));
  PX_TRY_SET(m.source_port, fields::required_text(o, "sourcePort"));
  PX_TRY_SET(m.destination_port, fields::required_text(o, "destinationPort"));
  PX_TRY_SET(m.host, text_or_empty(o, "host"));
  PX_TRY_SET(m.dns_mode, text_or_empty(o, "dnsMode"));
  PX_TRY_SET(m.process, fields::optional_text(o, "process"));
  PX_TRY_SET(m.process_path, fields::optional_text(o, "processPath"));
  PX_TRY_SET(m.special_proxy, fields::optional_text(o, "specialProxy"));
  return m;
}

std::expected<Connection, std::string> read_connection(const Json& o) {
  if (!o.is_object()) return std::unexpected(std::string("expected a connection object"));
  Connection c;
  PX_TRY_SET(c.id, fields::required_text(o, "id"));
  auto metadata = o.find("metadata");
  if (metadata == o.end()) return std::unexpected(std::string("missing field `metadata`"));
  PX_TRY_SET(c.metadata, read_metadata(*metadata));
  PX_TRY_SET(c.upload, req_u64(o, "upload"));
  PX_TRY_SET(c.download, req_u64(o, "download"));
  PX_TRY_SET(c.start, fields::required_text(o, "start"));
  auto chains = o.find("chains");
  if (chains == o.end()) return std::unexpected(std::string("missing field `chains`"));
  if (!chains->is_array()) return std::unexpected(std::string("\"chains\": expected a list"));
  c.chains.reserve(chains->size());
  for (const Json& link : *chains) {
    if (!link.is_string()) return std::unexpected(std::string("\"chains\": expected strings"));
    c.chains.push_back(link.get<std::string>());
  }
  PX_TRY_SET(c.rule, fields::required_text(o, "rule"));
  // The core leaves "rulePayload" out for rules without one.
  if (o.contains("rulePayload"))
    PX_TRY_SET(c.rule_payload, fields::required_text(o, "rulePayload"));
  return c;
}

#undef PX_TRY_SET

}  // namespace

std::expected<ConnectionsResponse, std::string> parse_connections_response(std::string_view body) {
  auto parsed = px::json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  if (!parsed->is_object()) return std::unexpected(std::string("expected a JSON object"));
  ConnectionsResponse out;
  auto down = req_u64(*parsed, "downloadTotal");
  if (!down) return std::unexpected(down.error());
  out.download_total = *down;
  auto up = req_u64(*parsed, "uploadTotal");
  if (!up) return std::unexpected(up.error());
  out.upload_total = *up;
  auto list = parsed->find("connections");
  if (list != parsed->end() && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(std::string("\"connections\": expected a list"));
    std::vector<Connection> connections;
    connections.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto c = read_connection((*list)[i]);
      if (!c) return std::unexpected(fmt::format("\"connections\"[{}]: {}", i, c.error()));
      connections.push_back(std::move(*c));
    }
    out.connections = std::move(connections);
  }
  auto memory = parsed->find("memory");
  if (memory != parsed->end() && !memory->is_null()) {
    auto m = fields::as_unsigned<std::uint64_t>(*memory);
    if (!m) return std::unexpected(std::string("\"memory\": expected an unsigned integer"));
    out.memory = *m;
  }
  return out;
}

std::expected<ConnectionsResponse, AppError> fetch_core_connections(const CoreApiClient& client) {
  auto sent = core_api_request(client, "GET", "/connections").send();
  if (!sent) return std::unexpected(AppError::e4003(cause(http_error_text(sent.error()))));
  if (!is_success_status(sent->status)) return std::unexpected(refused_reply_error(*sent));
  // Host names and process paths come from the network and the system; a
  // byte that is not UTF-8 must not cost the whole snapshot.
  std::string repaired;
  std::string_view body = sent->body;
  if (px::find_utf8_error(body)) {
    repaired = px::lossy_utf8(body);
    body = repaired;
  }
  auto parsed = parse_connections_response(body);
  if (!parsed) {
    PX_ERROR("[get_connections] Parse error: {}", parsed.error());
    return std::unexpected(
        AppError::e4003(cause(fmt::format("error decoding response body: {}", parsed.error()))));
  }
  return std::move(*parsed);
}

std::expected<void, AppError> close_core_connection(const CoreApiClient& client,
                                                    std::string_view id) {
  auto sent = core_api_request(client, "DELETE", "/connections/" + encode_path_segment(id)).send();
  if (!sent) return std::unexpected(AppError::e4003(cause(http_error_text(sent.error()))));
  if (sent->status >= 200 && sent->status <= 299) return {};
  return std::unexpected(
      AppError::e3003(fmt::format("关闭连接失败: {}", status_text(sent->status))));
}

}  // namespace pexora::core::api
