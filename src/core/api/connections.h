// The controller's live connection list (GET /connections) and the close of
// one connection (DELETE /connections/{id}).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/controller_client.h"
#include "px/utils/app_error.h"

namespace pexora::core::api {

struct ConnectionMetadata {
  std::string network;
  std::string type;
  std::string source_ip;
  std::string destination_ip;
  std::string source_port;
  std::string destination_port;
  std::string host;      // empty when the core left it out
  std::string dns_mode;  // empty when the core left it out
  std::optional<std::string> process;
  std::optional<std::string> process_path;
  std::optional<std::string> special_proxy;

  bool operator==(const ConnectionMetadata&) const = default;
};

struct Connection {
  std::string id;
  ConnectionMetadata metadata;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::string start;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;

  bool operator==(const Connection&) const = default;
};

struct ConnectionsResponse {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::optional<std::vector<Connection>> connections;  // null or missing: none
  std::optional<std::uint64_t> memory;

  bool operator==(const ConnectionsResponse&) const = default;
};

std::expected<ConnectionsResponse, std::string> parse_connections_response(std::string_view body);

// The body of GET /connections as fetch_core_connections reads it: bytes
// that are not UTF-8 become U+FFFD first.
std::expected<ConnectionsResponse, std::string> read_connections_reply(const std::string& body);

namespace detail {
// The tree reader alone: parse_connections_response reads a reply that the
// fast document takes on that document, and any other with this reader, so
// checks can prove that both read alike.
std::expected<ConnectionsResponse, std::string> parse_connections_with_tree(std::string_view body);
}  // namespace detail

// GET /connections; a body that does not decode is logged and gives E4003.
std::expected<ConnectionsResponse, px::AppError> fetch_core_connections(
    const CoreApiClient& client);

// DELETE /connections/{id}, the id percent-encoded as one path segment.
std::expected<void, px::AppError> close_core_connection(const CoreApiClient& client,
                                                        std::string_view id);

}  // namespace pexora::core::api
