// The in-app browser's records kept in the shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexora::state {

// Idle, Opening, Open, Closing, or Error with the failure text.
struct BrowserStatus {
  enum class Kind : std::uint8_t { Idle, Opening, Open, Closing, Error };
  Kind kind = Kind::Idle;
  std::string error;  // Error only

  static BrowserStatus failed(std::string text) { return {Kind::Error, std::move(text)}; }
  bool operator==(const BrowserStatus&) const = default;
};

struct BrowserConfig {
  std::string proxy_host = "127.0.0.1";
  std::uint16_t proxy_port = 7890;
  double window_width = 420.0;
  double window_height = 650.0;
  std::string window_title;
  bool devtools_enabled = false;
  std::optional<std::string> user_agent;
};

// One opening of the browser: when it began, when it was last used, which
// hosts were visited and whether its site data were cleared.
struct BrowserSession {
  std::string id;
  std::string created_at;
  std::string last_activity;
  std::vector<std::string> domains;
  bool cleared = false;
};

// Shared by pointer so that the browser window's handlers can record into it.
struct BrowserSessionStore {
  using Callback = std::function<void(const BrowserSession&)>;

  mutable std::shared_mutex current_mutex;
  std::optional<BrowserSession> current;
  mutable std::shared_mutex history_mutex;
  std::vector<BrowserSession> history;
  mutable std::shared_mutex callbacks_mutex;
  std::vector<Callback> callbacks;
};

}  // namespace pexora::state
