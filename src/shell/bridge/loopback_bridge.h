// The loopback bridge: the program without a window, driven over HTTP on
// 127.0.0.1 by a browser or a test.
//
//   POST /invoke/<command>   body: the JSON object of arguments ({} when empty)
//     200 with the reply's JSON text; 400 with the rejection's JSON value;
//     404 with "Command <name> not found" as a JSON string. A plugin command
//     ("plugin:vpn|getVpnStatus") the front end's capability does not grant
//     gets 403 with "Command <name> not allowed by ACL".
//   GET /events              server-sent events: "event: <name>" / "data: <json>"
//
// Every request carries "Authorization: Bearer <token>" (the event stream may
// pass ?token= instead, as a browser's EventSource cannot set headers); the
// token is random for each run. A request whose Origin is not the bridge's own
// is refused with 403, and so is one whose Host is not the bridge's address
// (127.0.0.1:PORT, [::1]:PORT or localhost:PORT); more than one Authorization
// field is refused with 400. A body that is not JSON is refused with 400, as
// is one nested deeper than 128 levels; one over 8 MiB with 413. A JSON body
// that is not an object carries no arguments: a command that reads none
// answers it, one that needs an argument refuses it with its argument error
// (400). The bridge stands in for the main window: events reach its event
// stream.
//
// The connections are served by one thread of their own (asio); the commands
// run on the dispatcher's workers. A command whose client hangs up before the
// answer has its stop token requested.
//
// Any local process may connect, so a connection that has not shown the
// token costs little and never keeps the front end out: its request head must
// arrive within the head time-out of its opening, and at the connection cap
// the oldest such connection is closed to make room. Only when every open
// connection has shown the token is a new one past the cap refused (503),
// and then only if its own request does not carry the token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "shell/headless_browser_windows.h"
#include "shell/shell.h"

namespace pexora::app {
class CallRouter;
class Dispatcher;
class PluginHost;
}  // namespace pexora::app

namespace pexora::shell {

struct BridgeAddress {
  std::string host;        // a loopback address
  std::uint16_t port = 0;  // 0: any free port
};

// "127.0.0.1:PORT" (or "[::1]:PORT"); anything not on loopback is refused.
std::expected<BridgeAddress, std::string> parse_bridge_address(std::string_view text);

// What one client may cost the bridge.
struct BridgeLimits {
  // Event streams included; past it, room is made (see above).
  std::size_t max_connections = 1024;
  std::size_t max_head_bytes = 32 << 10;
  std::size_t max_body_bytes = 8 << 20;
  std::size_t max_json_depth = 128;
  // Until the request's last header field: from the connection's opening (or
  // from the answer before) while the connection has not shown the token;
  // from the request's first byte once it has.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(5);
  // From the end of the head to the body's last byte.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // A kept-alive connection that has shown the token, with no request under
  // way.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  std::size_t max_queued_events = 4096;  // per stream; the oldest go first
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(10);
};

class LoopbackBridge final : public Shell {
 public:
  LoopbackBridge(const app::Dispatcher& dispatcher, BridgeAddress address,
                 BridgeLimits limits = {});
  ~LoopbackBridge() override;

  // The program's own plugins, which answer "plugin:NAME|COMMAND" calls the
  // front end's capability grants; set before start(). Without them every
  // plugin call is "not found".
  void set_plugins(const app::PluginHost* plugins) { plugins_ = plugins; }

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
  // The browser's windows are records only: there is no display.
  BrowserWindows* browser_windows() override { return &browser_; }

  // Stops serving and ends every event stream; commands still running have
  // their stop tokens requested.
  void stop();

  // Connections open now (event streams included).
  std::size_t open_connections() const;

 private:
  class Server;

  const app::Dispatcher& dispatcher_;
  const app::PluginHost* plugins_ = nullptr;
  const app::FrontendCapability capability_;
  std::unique_ptr<app::CallRouter> router_;  // from start() on
  BridgeAddress address_;
  BridgeLimits limits_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;

  mutable std::mutex state_mutex_;
  std::condition_variable exit_cv_;
  std::optional<int> exit_code_;
  bool main_visible_ = true;
  HeadlessBrowserWindows browser_;
};

}  // namespace pexora::shell
