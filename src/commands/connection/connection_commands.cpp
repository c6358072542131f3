/*
 * Reads, filters, closes and dumps the core's live connections for the front end's commands.
 * Nothing is kept between calls: a command that reads takes a fresh snapshot from the core,
 * through a client obtained from the current manager, and works on that. Records go out in one
 * shape but through two writers, a JSON tree for the filtered views and directly written text for
 * the full list, so a change to the members has to be made in both. The view by host and the
 * closing by host share one selection and therefore agree on what matches.
 */
#include "commands/connection/connection_commands.h"

#include <fmt/format.h>

#include <utility>

#include "core/api/proxies.h"
#include "core/manager.h"
#include "px/utils/json_text.h"
#include "px/utils/log.h"
#include "px/utils/text.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kConnectionCommandsLog = "pexora_lib::commands::connection";

using app::Json;
namespace api = core::api;

// The messenger's short-link domain, looked for in a connection's host.
constexpr std::string_view kTelegramShortLinkDomain = "t.me";
constexpr std::string_view kNoTelegramText =
    "\n=== No Telegram connections found! ===\nTelegram traffic may not be captured by TUN.\n";

// Asks the manager anew on each call, so that a command uses the endpoint set at that moment.
api::CoreApiClient client() {
  return core::core_manager()->api_client();
}

// Converts the API error to the application's error here, so callers can pass it on unchanged.
// close_all_connections and dump_connections_debug read the core without it: the first uses one
// client for two requests, the second words its error differently.
std::expected<api::ConnectionsResponse, px::AppError> fetch() {
  auto got = api::fetch_core_connections(client());
  if (!got) return std::unexpected(px::runtime_error_from(got.error()));
  return std::move(*got);
}

// The list itself is optional: an absent one counts as zero, like an empty one.
std::size_t count_of(const api::ConnectionsResponse& r) {
  return r.connections ? r.connections->size() : 0;
}

// An absent figure becomes JSON null, which keeps it apart from a real 0.
Json memory_json(const api::ConnectionsResponse& r) {
  return r.memory ? Json(*r.memory) : Json(nullptr);
}

// The predicate takes one record and tells whether it belongs in the view. The result keeps the
// snapshot's order, an absent list gives an empty array, and a failed read returns before the
// predicate is called.
template <typename Keep>
std::expected<Json, px::AppError> filtered(Keep keep) {
  auto snapshot = fetch();
  if (!snapshot) return std::unexpected(snapshot.error());
  Json out = Json::array();
  if (!snapshot->connections) return out;
  for (const api::Connection& c : *snapshot->connections) {
    if (keep(c)) out.push_back(connection_info_json(c));
  }
  return out;
}

// Prepares dump text for the log, where the line breaks that shape the dump are unwanted. Only the
// two ends are cut, and a text made of blanks alone comes out empty.
std::string trimmed(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool is_telegram(const api::Connection& c) {
  const auto& m = c.metadata;
  return m.destination_ip.starts_with("149.154.") || m.destination_ip.starts_with("91.108.") ||
         m.host.find("telegram") != std::string::npos ||
         m.host.find(kTelegramShortLinkDomain) != std::string::npos;
}

// Links stay in their stored order: A and B give "A -> B", a single link gives itself, and no
// links give an empty text.
std::string joined_chains(const std::vector<std::string>& chains) {
  return fmt::format("{}", fmt::join(chains, " -> "));
}

}  // namespace

namespace {

// Members are appended in their fixed order straight to the object's list:
// the map's own insertion looks each key up first, which is most of the cost
// of a view of thousands of connections. Texts are copied or moved as the
// caller passes the record.
template <typename Record>
Json connection_info(Record&& c) {
  // The metadata takes the record's value category: a const reference for a record passed as an
  // lvalue, an rvalue reference for one passed with std::move. The forwards below therefore move
  // only in the second case, and each text is forwarded once.
  auto&& m = std::forward<Record>(c).metadata;
  auto take = [](auto&& text) -> std::string { return std::forward<decltype(text)>(text); };
  Json out = Json::object();
  // Appending to the underlying container skips the check for duplicate keys, so each name below
  // must appear once. The reference points into the object held by out, which must not be replaced
  // while members are being added.
  auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  // 18 is the number of members appended below; with room for them all, the list is not
  // reallocated while it fills. Adjust it when a member is added.
  members.reserve(18);
  members.emplace_back("id", take(std::forward<Record>(c).id));
  members.emplace_back("host", take(std::forward<decltype(m)>(m).host));
  members.emplace_back("destinationIp", take(std::forward<decltype(m)>(m).destination_ip));
  members.emplace_back("destinationPort", take(std::forward<decltype(m)>(m).destination_port));
  members.emplace_back("sourceIp", take(std::forward<decltype(m)>(m).source_ip));
  members.emplace_back("sourcePort", take(std::forward<decltype(m)>(m).source_port));
  members.emplace_back("network", take(std::forward<decltype(m)>(m).network));
  members.emplace_back("connType", take(std::forward<decltype(m)>(m).type));
  members.emplace_back("rule", take(std::forward<Record>(c).rule));
  members.emplace_back("rulePayload", take(std::forward<Record>(c).rule_payload));
  Json chains = Json::array();
  auto& links = chains.get_ref<Json::array_t&>();
  links.reserve(c.chains.size());
  for (auto&& link : std::forward<Record>(c).chains) {
    links.emplace_back(take(std::forward<decltype(link)>(link)));
  }
  members.emplace_back("chains", std::move(chains));
  // Reading the record here is still valid after the forwards above, since they move individual
  // texts and leave the counters alone.
  members.emplace_back("upload", c.upload);
  members.emplace_back("download", c.download);
  members.emplace_back("uploadSpeed", 0);
  members.emplace_back("downloadSpeed", 0);
  members.emplace_back("start", take(std::forward<Record>(c).start));
  // The member is present in either case, with null for a connection without a process path, so
  // the record's shape does not vary.
  if (m.process_path) {
    members.emplace_back("processPath", take(*std::forward<decltype(m)>(m).process_path));
  } else {
    members.emplace_back("processPath", nullptr);
  }
  members.emplace_back("dnsMode", take(std::forward<decltype(m)>(m).dns_mode));
  return out;
}

}  // namespace

// Copies the texts; the caller's record stays usable.
Json connection_info_json(const api::Connection& c) {
  return connection_info(c);
}

// For a record the caller is done with: its texts may be moved out, so they must not be relied on
// afterwards.
Json connection_info_json(api::Connection&& c) {
  return connection_info(std::move(c));
}

std::expected<std::vector<api::Connection>, px::AppError> select_connections_by_host(
    const std::string& host) {
  auto snapshot = fetch();
  if (!snapshot) return std::unexpected(snapshot.error());
  std::vector<api::Connection> out;
  if (!snapshot->connections) return out;
  // The needle is lowered once, each host inside the loop. An empty text is found at position 0 of
  // every host, so it selects all connections, including those without a host.
  std::string needle = px::unicode_lower(host);
  for (api::Connection& c : *snapshot->connections) {
    if (px::unicode_lower(c.metadata.host).find(needle) != std::string::npos) {
      // Moving is fine because the snapshot is local and dropped on return. The match has already
      // been decided, so the host is not read again.
      out.push_back(std::move(c));
    }
  }
  return out;
}

namespace {

void append_plain_key(std::string& out, std::string_view key) {
  // The keys are plain ASCII: nothing to escape.
  out += '"';
  out += key;
  out += "\":";
}

// Ends with a comma, so it suits only members that have another one after them; the last member of
// an object must be written without it.
void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  append_plain_key(out, key);
  px::json::append_string(out, value);
  out += ',';
}

// One record as connection_info_json builds it, written as text.
void append_connection(std::string& out, const api::Connection& c) {
  const api::ConnectionMetadata& m = c.metadata;
  // Names, order and the two fixed zero speeds repeat those of connection_info. Values go through
  // the JSON helpers, since hosts and rules come from outside and may need escaping.
  out += '{';
  append_text_member(out, "id", c.id);
  append_text_member(out, "host", m.host);
  append_text_member(out, "destinationIp", m.destination_ip);
  append_text_member(out, "destinationPort", m.destination_port);
  append_text_member(out, "sourceIp", m.source_ip);
  append_text_member(out, "sourcePort", m.source_port);
  append_text_member(out, "network", m.network);
  append_text_member(out, "connType", m.type);
  append_text_member(out, "rule", c.rule);
  append_text_member(out, "rulePayload", c.rule_payload);
  append_plain_key(out, "chains");
  out += '[';
  for (std::size_t i = 0; i < c.chains.size(); ++i) {
    if (i) out += ',';
    px::json::append_string(out, c.chains[i]);
  }
  out += "],";
  append_plain_key(out, "upload");
  px::json::append_unsigned(out, c.upload);
  out += ',';
  append_plain_key(out, "download");
  px::json::append_unsigned(out, c.download);
  // Both outer commas belong to this literal: the first closes off the download figure, the last
  // leads to "start".
  out += R"(,"uploadSpeed":0,"downloadSpeed":0,)";
  append_text_member(out, "start", c.start);
  append_plain_key(out, "processPath");
  if (m.process_path) {
    px::json::append_string(out, *m.process_path);
  } else {
    out += "null";
  }
  out += ',';
  // The last member is written by hand because append_text_member would leave a comma before the
  // closing brace.
  append_plain_key(out, "dnsMode");
  px::json::append_string(out, m.dns_mode);
  out += '}';
}

}  // namespace

// An absent list is written as an empty array. With both totals 0 and no memory figure the reply
// is {"connections":[],"uploadTotal":0,"downloadTotal":0,"memory":null,"count":0}.
std::string connections_reply_text(const api::ConnectionsResponse& snapshot) {
  const std::size_t count = count_of(snapshot);
  std::string out;
  // About 400 bytes a record; one growth at most for longer ones.
  out.reserve(128 + count * 400);
  out += R"({"connections":[)";
  if (snapshot.connections) {
    bool first = true;
    for (const api::Connection& c : *snapshot.connections) {
      if (!first) out += ',';
      first = false;
      append_connection(out, c);
    }
  }
  out += R"(],"uploadTotal":)";
  px::json::append_unsigned(out, snapshot.upload_total);
  out += R"(,"downloadTotal":)";
  px::json::append_unsigned(out, snapshot.download_total);
  out += R"(,"memory":)";
  if (snapshot.memory) {
    px::json::append_unsigned(out, *snapshot.memory);
  } else {
    out += "null";
  }
  // The count comes from the same snapshot as the array, so it equals the number of elements
  // written.
  out += R"(,"count":)";
  px::json::append_unsigned(out, count);
  out += '}';
  return out;
}

std::expected<app::JsonText, px::AppError> get_connections() {
  auto snapshot = fetch();
  if (!snapshot) return std::unexpected(snapshot.error());
  // Written straight from the records: a tree of some 180,000 values for
  // 10,000 connections cost several times the reading.
  return app::JsonText{connections_reply_text(*snapshot)};
}

std::expected<Json, px::AppError> get_connection_stats() {
  auto snapshot = fetch();
  if (!snapshot) return std::unexpected(snapshot.error());
  Json out = Json::object();
  out["activeCount"] = count_of(*snapshot);
  out["uploadTotal"] = snapshot->upload_total;
  out["downloadTotal"] = snapshot->download_total;
  out["memory"] = memory_json(*snapshot);
  return out;
}

// Matches a part of either the rule's type or its payload, with case respected. An empty text
// matches every connection.
std::expected<Json, px::AppError> get_connections_by_rule(std::string rule) {
  return filtered([&](const api::Connection& c) {
    return c.rule.find(rule) != std::string::npos || c.rule_payload.find(rule) != std::string::npos;
  });
}

// Matching ignores case here, because the selection is the one close_connections_by_host uses; the
// rule and proxy views respect case.
std::expected<Json, px::AppError> get_connections_by_host(std::string host) {
  auto selected = select_connections_by_host(host);
  if (!selected) return std::unexpected(selected.error());
  Json out = Json::array();
  for (const api::Connection& c : *selected) out.push_back(connection_info_json(c));
  return out;
}

// One matching link anywhere in the chain is enough, so a group's name finds connections that went
// through it as well as the final node's. An empty text matches every connection that has at least
// one link.
std::expected<Json, px::AppError> get_connections_by_proxy(std::string proxy) {
  return filtered([&](const api::Connection& c) {
    for (const std::string& link : c.chains) {
      if (link.find(proxy) != std::string::npos) return true;
    }
    return false;
  });
}

// Success is JSON null, as there is nothing to report; a failed request comes back as an error.
std::expected<Json, px::AppError> close_connection(std::string id) {
  PX_INFO(kConnectionCommandsLog, "Closing connection: {}", id);
  auto closed = api::close_core_connection(client(), id);
  if (!closed) return std::unexpected(px::runtime_error_from(closed.error()));
  PX_INFO(kConnectionCommandsLog, "Connection closed: {}", id);
  return Json(nullptr);
}

std::expected<std::uint32_t, px::AppError> close_all_connections() {
  PX_INFO(kConnectionCommandsLog, "Closing all connections...");
  // One client serves both requests, so the count and the closing go to the same endpoint.
  api::CoreApiClient c = client();
  auto snapshot = api::fetch_core_connections(c);
  if (!snapshot) return std::unexpected(px::runtime_error_from(snapshot.error()));
  // Taken before the closing, since the close request returns no number here. If the snapshot
  // cannot be read, the function has already returned and nothing is closed.
  auto count = static_cast<std::uint32_t>(count_of(*snapshot));
  auto closed = api::api_close_all_connections(c);
  if (!closed) return std::unexpected(px::runtime_error_from(closed.error()));
  PX_INFO(kConnectionCommandsLog, "All connections closed: {} connections", count);
  return count;
}

std::expected<std::uint32_t, px::AppError> close_connections_by_host(std::string host) {
  PX_INFO(kConnectionCommandsLog, "Closing connections for host: {}", host);
  auto selected = select_connections_by_host(host);
  if (!selected) return std::unexpected(selected.error());
  // Counts the connections selected, before any is closed; failed closes do not lower it. With no
  // match it is 0 and the loop sends nothing.
  auto count = static_cast<std::uint32_t>(selected->size());
  api::CoreApiClient c = client();
  for (const api::Connection& conn : *selected) {
    (void)api::close_core_connection(c, conn.id);  // one failed close does not stop the rest
  }
  PX_INFO(kConnectionCommandsLog, "Closed {} connections for host: {}", count, host);
  return count;
}

std::expected<std::string, px::AppError> dump_connections_debug() {
  PX_INFO(kConnectionCommandsLog, "=== [DEBUG] Dumping all connections ===");
  auto snapshot = api::fetch_core_connections(client());
  if (!snapshot) {
    return std::unexpected(
        px::AppError::e3003("Failed to get connections: " + snapshot.error().reason()));
  }
  std::size_t count = count_of(*snapshot);
  // This wording is for the log line alone; the dump's header carries the count and the two totals
  // without memory.
  std::string memory = snapshot->memory ? fmt::format("Some({})", *snapshot->memory) : "None";
  PX_INFO(kConnectionCommandsLog,
          "[DEBUG] Total connections: {}, upload: {}, download: {}, memory: {}", count,
          snapshot->upload_total, snapshot->download_total, memory);
  std::string dump = fmt::format(
      "=== Mihomo Connections Dump ===\nTotal: {}\nUpload: {} bytes\n"
      "Download: {} bytes\n\n",
      count, snapshot->upload_total, snapshot->download_total);
  // Holds pointers into the snapshot's list, which is neither changed nor moved before the second
  // pass below. Collecting them first lets the heading state their number ahead of the lines.
  std::vector<const api::Connection*> telegram;
  if (snapshot->connections) {
    for (const api::Connection& c : *snapshot->connections) {
      const auto& m = c.metadata;
      std::string line = fmt::format(
          "[{}] {} {}:{} -> {}:{} | rule: {} {} | chains: {} | up/down: {}/{} | dns: {}\n",
          m.network, m.type, m.source_ip, m.source_port, m.destination_ip, m.destination_port,
          c.rule, c.rule_payload, joined_chains(c.chains), c.upload, c.download, m.dns_mode);
      // The log gets the trimmed line while the dump keeps the line break. A Telegram connection
      // is listed here and again in the section below, there with its host.
      PX_INFO(kConnectionCommandsLog, "[DEBUG] {}", trimmed(line));
      dump += line;
      if (is_telegram(c)) telegram.push_back(&c);
    }
  }
  if (!telegram.empty()) {
    std::string head = fmt::format("\n=== Found {} Telegram connections ===\n", telegram.size());
    PX_INFO(kConnectionCommandsLog, "[DEBUG] {}", trimmed(head));
    dump += head;
    for (const api::Connection* c : telegram) {
      const auto& m = c->metadata;
      std::string line = fmt::format("  TG: {} -> {}:{} | rule: {} {} | proxy: {} | dns: {}\n",
                                     m.host, m.destination_ip, m.destination_port, c->rule,
                                     c->rule_payload, joined_chains(c->chains), m.dns_mode);
      PX_INFO(kConnectionCommandsLog, "[DEBUG] {}", trimmed(line));
      dump += line;
    }
  } else {
    PX_WARN(kConnectionCommandsLog, "[DEBUG] {}", trimmed(kNoTelegramText));
    dump += kNoTelegramText;
  }
  PX_INFO(kConnectionCommandsLog, "=== [DEBUG] Dump complete ===");
  return dump;
}

}  // namespace pexora::commands
