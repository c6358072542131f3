// The loopback bridge: the program without a window, driven over HTTP on
// 127.0.0.1 by a browser or a test.
//
//   POST /invoke/<command>   body: the JSON object of arguments ({} when empty)
//     200 with the reply's JSON text; 400 with the rejection's JSON value;
//     404 with "Command <name> not found" as a JSON string.
//   GET /events              server-sent events: "event: <name>" / "data: <json>"
//
// Every request carries "Authorization: Bearer <token>" (the event stream may
// pass ?token= instead, as a browser's EventSource cannot set headers); the
// token is random for each run. A request whose Origin is not the bridge's own
// is refused with 403. The bridge stands in for the main window: events reach
// its event stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/shell.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace pexora::app {
class Dispatcher;
}

namespace pexora::shell {

struct BridgeAddress {
  std::string host;        // a loopback address
  std::uint16_t port = 0;  // 0: any free port
};

// "127.0.0.1:PORT" (or "[::1]:PORT"); anything not on loopback is refused.
std::expected<BridgeAddress, std::string> parse_bridge_address(std::string_view text);

class LoopbackBridge final : public Shell {
 public:
  LoopbackBridge(const app::Dispatcher& dispatcher, BridgeAddress address);
  ~LoopbackBridge() override;

  // Binds and starts serving; the error text says why it could not.
  std::expected<void, std::string> start();
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  const std::string& token() const noexcept { return token_; }
  std::uint16_t port() const noexcept { return port_; }
  // "bridge http://127.0.0.1:<port> <token>"
  std::string announcement() const;

  void emit(std::string_view event, const Json& payload) override;
  bool window_exists(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool is_window_visible(std::string_view label) const override;
  int run() override;
  void exit(int code) override;

  // Stops serving and ends every event stream.
  void stop();

 private:
  struct Subscriber;
  void install_routes();
  bool authorised(const httplib::Request& request, bool allow_query_token) const;
  bool origin_allowed(const httplib::Request& request) const;

  const app::Dispatcher& dispatcher_;
  BridgeAddress address_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;

  std::mutex subscribers_mutex_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;

  mutable std::mutex state_mutex_;
  std::condition_variable exit_cv_;
  std::optional<int> exit_code_;
  bool main_visible_ = true;
};

}  // namespace pexora::shell
