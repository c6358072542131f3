// The TV side's pairing server: plain HTTP/1.1, one request per connection,
// served one at a time on a thread of its own. A request is read whole, with
// a size cap and a deadline, before the session lock is taken, so a slow or
// endless client never holds the pairing commands; the reply is written in
// one piece, and the reply to GET /pairing/info fits in the 256 bytes the
// scan reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pairing/session.h"

namespace pexora::pairing {

struct ServerLimits {
  std::size_t max_head_bytes = 8 << 10;
  std::size_t max_body_bytes = 64 << 10;
  // From accepting a connection to its request's last byte.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(5);
};

enum class BodyState : std::uint8_t {
  Complete,
  TooLarge,    // over max_body_bytes
  Unreadable,  // a length the server cannot take (chunked, malformed)
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string body;
  BodyState body_state = BodyState::Complete;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The reply as sent: status line, the headers, Content-Length (not for 204),
// "Connection: close", the body.
std::string reply_bytes(const HttpReply& reply);

// Answers one request against the slot, under its lock; answer is called
// with the reply while the lock is held (so the reply is on its way before
// a command sees the change). Empties the slot of an expired session.
void handle_pairing_request(SessionSlot& slot, const HttpRequest& request, Clock::time_point now,
                            const std::function<void(const HttpReply&)>& answer);

// The parse of a request head ("METHOD TARGET HTTP/1.x", header fields,
// the empty line): the request without its body and what the body needs.
struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::size_t> content_length;  // none: no body
  bool chunked = false;
  bool malformed_length = false;
  bool expect_continue = false;
};
std::expected<RequestHead, std::string> parse_request_head(std::string_view head);

// A listening socket and the wait for its next request.
class PairingServer {
 public:
  ~PairingServer();
  PairingServer(const PairingServer&) = delete;
  PairingServer& operator=(const PairingServer&) = delete;

  // Listens on "host:port"; the failure is the system's text.
  static std::expected<std::unique_ptr<PairingServer>, std::string> bind(const std::string& host,
                                                                         std::uint16_t port,
                                                                         ServerLimits limits = {});

  enum class Wait : std::uint8_t { Request, Timeout, Failed };
  // Waits up to `wait` for a connection and reads its request. A connection
  // whose request does not arrive whole within the limits is closed and
  // counts as no request.
  Wait next_request(std::chrono::milliseconds wait, HttpRequest& request);
  // Writes the reply to the connection of the last request and closes it.
  void reply(const HttpReply& reply);
  // Closes that connection without a reply.
  void drop();

  std::uint16_t port() const noexcept;

 private:
  struct Impl;
  explicit PairingServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a listener could bind "host:port" now; closed again at once.
bool port_is_free(const std::string& host, std::uint16_t port);

// The server thread's body: serves requests until the stop flag is set
// (looked at between requests and at least every 500 ms) or the server
// fails, then logs its end.
void pairing_server_loop(std::unique_ptr<PairingServer> server, std::shared_ptr<SessionSlot> slot,
                         std::shared_ptr<std::atomic<bool>> stop,
                         std::function<Clock::time_point()> now);

}  // namespace pexora::pairing
