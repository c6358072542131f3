// The one shared state object of the desktop program. Each part sits behind
// its own lock, held only to copy or replace the value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "state/browser_types.h"

namespace pexora {

// The 15-byte product text shared by the tray tooltip and the browser title.
std::string product_title();

struct TrafficStats {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t upload_speed = 0;
  std::uint64_t download_speed = 0;
};

// {"upload","download","upload_speed","download_speed"} in this order.
nlohmann::ordered_json to_reply(const TrafficStats& stats);

struct AppConfig {
  bool auto_launch = false;
  std::string version = "1.0.0";
  std::string language = "zh-CN";
  std::string theme = "system";
  std::string accent_color = "#6366f1";
  bool minimize_to_tray = false;
  bool show_notifications = true;
};

struct BrowserState {
  std::shared_ptr<state::BrowserSessionStore> session_store =
      std::make_shared<state::BrowserSessionStore>();
  mutable std::shared_mutex status_mutex;
  state::BrowserStatus status;
  mutable std::shared_mutex config_mutex;
  state::BrowserConfig config;
  mutable std::shared_mutex window_label_mutex;
  std::optional<std::string> window_label;
};

struct AppState {
  AppState();

  BrowserState browser;

  mutable std::shared_mutex app_config_mutex;
  AppConfig app_config;

  mutable std::shared_mutex traffic_stats_mutex;
  TrafficStats traffic_stats;

  mutable std::shared_mutex connected_mutex;
  bool connected = false;

  // Copy or replace one part under its own lock.
  TrafficStats traffic() const;
  bool is_connected() const;
  void set_connected(bool value);
  bool auto_launch() const;

  state::BrowserStatus browser_status() const;
  void set_browser_status(state::BrowserStatus status);
  std::optional<std::string> browser_window_label() const;
  void set_browser_window_label(std::optional<std::string> label);
  bool is_browser_window_open() const;
  state::BrowserConfig browser_config() const;
  void set_browser_config(state::BrowserConfig config);
  void set_browser_proxy_port(std::uint16_t port);
};

}  // namespace pexora
