// The TV side's pairing server: plain HTTP/1.1, one request per connection.
// Connections are served side by side on the server's own thread, each
// within its own deadline, so a silent or slow client delays nobody else;
// a request is read whole, with a size cap, before the session lock is
// taken; the reply is written in one piece, and the reply to GET
// /pairing/info fits in the 256 bytes the scan reads.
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
  // From accepting a connection to its request's last byte: a phone sends
  // its request as soon as it is connected.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(3);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(3);
  // Connections held at once; a new one beyond closes the oldest that has
  // not been answered.
  std::size_t max_connections = 64;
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
  std::string peer{};  // the client's address, as text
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

// A listening socket and the connections it has taken.
class PairingServer {
 public:
  ~PairingServer();
  PairingServer(const PairingServer&) = delete;
  PairingServer& operator=(const PairingServer&) = delete;

  // Listens on "host:port"; the failure is the system's text.
  static std::expected<std::unique_ptr<PairingServer>, std::string> bind(const std::string& host,
                                                                         std::uint16_t port,
                                                                         ServerLimits limits = {});

  // Called on the serving thread with each whole request and the way to
  // answer it, which it calls once.
  using Handler =
      std::function<void(const HttpRequest&, const std::function<void(const HttpReply&)>&)>;
  // Serves until interrupted, until stop is found set (looked at every
  // 500 ms), or until the listener fails (false). A connection whose
  // request does not arrive whole within the limits is closed unanswered.
  bool serve(const Handler& handler, const std::atomic<bool>& stop);
  // Closes the listener and every connection; after serve has returned.
  void close();

  // Ends serve() soon, from any thread, also before serve() began or after
  // the server is gone.
  std::function<void()> interrupter() const;

  std::uint16_t port() const noexcept;

 private:
  struct Impl;
  explicit PairingServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a listener could bind "host:port" now; closed again at once.
bool port_is_free(const std::string& host, std::uint16_t port);

// The server thread's body: serves requests until interrupted, the stop flag
// is set (looked at at least every 500 ms) or the server fails, then closes
// the listener and every connection and logs its end.
void pairing_server_loop(std::unique_ptr<PairingServer> server, std::shared_ptr<SessionSlot> slot,
                         std::shared_ptr<std::atomic<bool>> stop,
                         std::function<Clock::time_point()> now);

}  // namespace pexora::pairing
