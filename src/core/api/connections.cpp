/*
 * Reads the controller's connection listing into typed records and closes single connections. A
 * fetched body first goes through a quick pass over a simdjson document that only says whether it
 * could be read. If it could not, a slower tree reader parses the body from the start and either
 * accepts it or words the fault, and a body with bad UTF-8 is repaired before a new attempt. Both
 * readers must give the same values for the same reply, so a field added or changed in one has to
 * be changed in the other.
 */
#include "core/api/connections.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/api/json_fields.h"
#include "core/api/proxies.h"
#include "px/utils/log.h"
#include "px/utils/strict_dom.h"
#include "px/utils/strict_json.h"
#include "px/utils/text.h"

namespace pexora::core::api {
namespace {

constexpr std::string_view kConnectionsLog = "pexora_lib::core::api";

using fields::cause;
using fields::http_error_text;
using fields::text_or_empty;
using px::AppError;

// A missing key and a value of the wrong kind get different messages, and both name the field, as
// in "missing field `upload`".
std::expected<std::uint64_t, std::string> req_u64(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  auto v = fields::as_unsigned<std::uint64_t>(*it);
  if (!v) return std::unexpected(fmt::format("\"{}\": expected an unsigned integer", key));
  return *v;
}

// Evaluates expr once, then either returns its error from the enclosing function or moves the
// value into target. The do/while(false) wrapper makes it a single statement, which the unbraced
// if before "rulePayload" relies on.
#define PX_TRY_SET(target, expr)                                     \
  do {                                                               \
    auto px_try_value = (expr);                                      \
    if (!px_try_value) return std::unexpected(px_try_value.error()); \
    (target) = std::move(*px_try_value);                             \
  } while (false)

// The fields are read in a fixed order and the first bad one ends the read, so a reply with
// several faults reports only the earliest in this list. The first six must be present, "host" and
// "dnsMode" may fall back to empty text, and the last three stay optional.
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

// Works like read_metadata: the first fault ends the read. Errors from the nested metadata pass
// through without a prefix, and parse_connections_with_tree adds the connection's index.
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
  // One link that is not a string refuses the whole connection. An empty list is accepted and
  // leaves chains empty.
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

// The same reading on simdjson's document, for the replies that pass the
// strict check. It only says whether the reply reads; when it does not, the
// tree reader above reads it again to word the fault.
namespace fast {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Copies the text into out, because the document that holds the original ends with read_fast and a
// view into it would dangle.
bool text(element v, std::string& out) {
  auto t = px::json::dom_text(v);
  if (!t) return false;
  out.assign(*t);
  return true;
}

// Null counts as read but leaves out untouched. In a fresh record that means empty, the same
// result as a missing key.
bool text_or_null(element v, std::optional<std::string>& out) {
  if (v.type() == element_type::NULL_VALUE) return true;
  auto t = px::json::dom_text(v);
  if (!t) return false;
  out.emplace(*t);
  return true;
}

bool u64(element v, std::uint64_t& out) {
  auto n = px::json::dom_unsigned(v);
  if (!n) return false;
  out = *n;
  return true;
}

// Walks the members once in the order the reply gives them, instead of looking up each key.
// Unknown keys are skipped, and the bits in required record which of the needed keys were seen.
bool read_metadata(element v, ConnectionMetadata& m) {
  simdjson::dom::object o;
  if (v.get(o) != simdjson::SUCCESS) return false;
  unsigned required = 0;  // one bit for each of the six required fields
  for (auto [key, value] : o) {
    bool ok = true;
    if (key == "network") {
      // The comma runs both parts: ok takes the answer of text(), then the bit is set. The bit is
      // set for a bad value too, but the check of ok at the end of the loop body returns before
      // that can count.
      ok = text(value, m.network), required |= 1u;
    } else if (key == "type") {
      ok = text(value, m.type), required |= 2u;
    } else if (key == "sourceIP") {
      ok = text(value, m.source_ip), required |= 4u;
    } else if (key == "destinationIP") {
      ok = text(value, m.destination_ip), required |= 8u;
    } else if (key == "sourcePort") {
      ok = text(value, m.source_port), required |= 16u;
    } else if (key == "destinationPort") {
      ok = text(value, m.destination_port), required |= 32u;
    } else if (key == "host") {
      ok = text(value, m.host);
    } else if (key == "dnsMode") {
      ok = text(value, m.dns_mode);
    } else if (key == "process") {
      ok = text_or_null(value, m.process);
    } else if (key == "processPath") {
      ok = text_or_null(value, m.process_path);
    } else if (key == "specialProxy") {
      ok = text_or_null(value, m.special_proxy);
    }
    if (!ok) return false;
  }
  // The six bits add up to 63. A reply without "host" still reaches 63, while one without
  // "sourcePort" stops at 47 and is refused.
  return required == 63u;
}

// Uses the same scheme as the metadata reader, with seven required keys. A missing "rulePayload"
// sets no bit and leaves the text empty, as in the tree reader.
bool read_connection(element v, Connection& c) {
  simdjson::dom::object o;
  if (v.get(o) != simdjson::SUCCESS) return false;
  unsigned required = 0;  // id, metadata, upload, download, start, chains, rule
  for (auto [key, value] : o) {
    bool ok = true;
    if (key == "id") {
      ok = text(value, c.id), required |= 1u;
    } else if (key == "metadata") {
      ok = read_metadata(value, c.metadata), required |= 2u;
    } else if (key == "upload") {
      ok = u64(value, c.upload), required |= 4u;
    } else if (key == "download") {
      ok = u64(value, c.download), required |= 8u;
    } else if (key == "start") {
      ok = text(value, c.start), required |= 16u;
    } else if (key == "chains") {
      simdjson::dom::array links;
      if (value.get(links) != simdjson::SUCCESS) return false;
      c.chains.reserve(links.size());
      for (element link : links) {
        auto t = px::json::dom_text(link);
        if (!t) return false;
        c.chains.emplace_back(*t);
      }
      required |= 32u;
    } else if (key == "rule") {
      ok = text(value, c.rule), required |= 64u;
    } else if (key == "rulePayload") {
      ok = text(value, c.rule_payload);
    }
    if (!ok) return false;
  }
  // Seven bits make 127; without "rule", worth 64, the sum is 63 and the read fails.
  return required == 127u;
}

// Gives nullopt for every misfit without saying which one. The caller is expected to turn to the
// tree reader for the wording.
std::optional<ConnectionsResponse> read_response(element root) {
  simdjson::dom::object o;
  if (root.get(o) != simdjson::SUCCESS) return std::nullopt;
  ConnectionsResponse out;
  unsigned required = 0;
  for (auto [key, value] : o) {
    bool ok = true;
    if (key == "downloadTotal") {
      ok = u64(value, out.download_total), required |= 1u;
    } else if (key == "uploadTotal") {
      ok = u64(value, out.upload_total), required |= 2u;
    } else if (key == "connections") {
      // Null is treated like a missing key: the field stays empty, and since "connections" has no
      // required bit, the reply can still be read.
      if (value.type() == element_type::NULL_VALUE) continue;
      simdjson::dom::array list;
      if (value.get(list) != simdjson::SUCCESS) return std::nullopt;
      // The records are created up front and filled in place. An empty list still gives a vector,
      // so "no connections" stays distinct from a null or missing member.
      std::vector<Connection> connections(list.size());
      std::size_t i = 0;
      for (element item : list) {
        if (!read_connection(item, connections[i++])) return std::nullopt;
      }
      out.connections = std::move(connections);
    } else if (key == "memory") {
      if (value.type() == element_type::NULL_VALUE) continue;
      std::uint64_t memory = 0;
      ok = u64(value, memory);
      // The assignment comes before the check of ok, but a bad value then returns nullopt and
      // drops out as a whole.
      out.memory = memory;
    }
    if (!ok) return std::nullopt;
  }
  // Only the two totals are required, with bits 1 and 2.
  if (required != 3u) return std::nullopt;
  return out;
}

}  // namespace fast

}  // namespace

namespace detail {
// Parses the body into a full tree and looks up each field by name, so that a fault can be
// described. If the third connection lacks its metadata, the text is "connections"[2]: missing
// field `metadata`, with the index counted from 0.
std::expected<ConnectionsResponse, std::string> parse_connections_with_tree(std::string_view body) {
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
  // A missing or null list leaves connections empty; any other value that is not a list is an
  // error.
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

}  // namespace detail

namespace {

// The template hands the body to the parser in the caller's own type, so a std::string is not
// narrowed to a view on the way. nullopt covers both a body the parser refuses and one that parses
// but does not fit the records; why goes to the parser alone.
template <typename Text>
std::optional<ConnectionsResponse> read_fast(const Text& body, px::json::DomRefusal* why) {
  auto dom = px::json::StrictDom::parse(body, why);
  if (!dom) return std::nullopt;
  return fast::read_response(dom->root());
}

}  // namespace

// A refusal by the quick reader is not final: the tree reader decides, and its error is the one
// returned.
std::expected<ConnectionsResponse, std::string> parse_connections_response(std::string_view body) {
  if (auto read = read_fast(body, nullptr)) return std::move(*read);
  return detail::parse_connections_with_tree(body);
}

std::expected<ConnectionsResponse, std::string> read_connections_reply(const std::string& body) {
  // Host names and process paths come from the network and the system; a
  // byte that is not UTF-8 must not cost the whole snapshot. The fast reader
  // checks the encoding as it goes, so the body is only repaired (and read
  // again) when that check fails.
  px::json::DomRefusal why = px::json::DomRefusal::Other;
  if (auto read = read_fast(body, &why)) return std::move(*read);
  // The second test finds bad bytes in a body that was refused for some other reason, and it runs
  // only when the parser did not already blame the encoding. After the repair the body goes
  // through both readers again from the start.
  if (why == px::json::DomRefusal::NotUtf8 || px::find_utf8_error(body)) {
    return parse_connections_response(px::lossy_utf8(body));
  }
  return detail::parse_connections_with_tree(body);
}

// The status is checked before the body is parsed, so a refusal is reported with its status and
// message and not as a malformed listing. No reply, a refusal and an unreadable body each end in
// an error, but only the last is logged here.
std::expected<ConnectionsResponse, AppError> fetch_core_connections(const CoreApiClient& client) {
  auto sent = core_api_request(client, "GET", "/connections").send();
  if (!sent) return std::unexpected(AppError::e4003(cause(http_error_text(sent.error()))));
  if (!is_success_status(sent->status)) return std::unexpected(refused_reply_error(*sent));
  auto parsed = read_connections_reply(sent->body);
  if (!parsed) {
    PX_ERROR(kConnectionsLog, "[get_connections] Parse error: {}", parsed.error());
    return std::unexpected(
        AppError::e4003(cause(fmt::format("error decoding response body: {}", parsed.error()))));
  }
  return std::move(*parsed);
}

std::expected<void, AppError> close_core_connection(const CoreApiClient& client,
                                                    std::string_view id) {
  // Encoding keeps the id within one path segment; a "/" or "?" in it would otherwise change which
  // resource the request names.
  auto sent = core_api_request(client, "DELETE", "/connections/" + encode_path_segment(id)).send();
  if (!sent) return std::unexpected(AppError::e4003(cause(http_error_text(sent.error()))));
  // Any 2xx counts as closed, including a 204 without a body. Another status, such as 404, becomes
  // E3003 with the status in its text.
  if (sent->status >= 200 && sent->status <= 299) return {};
  return std::unexpected(
      AppError::e3003(fmt::format("关闭连接失败: {}", status_text(sent->status))));
}

}  // namespace pexora::core::api
