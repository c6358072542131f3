/*
 * Getters return copies made under a shared lock, and setters overwrite the value under an
 * exclusive one, so no caller keeps a reference into the shared state. No method holds two locks
 * at once, so values from separate calls may belong to different moments.
 */
#include "state/app_state.h"

#include <mutex>

namespace pexora {

std::string product_title() {
  return "Qelvolink Proxy";
}

nlohmann::ordered_json to_reply(const TrafficStats& s) {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys and put
  // "download" first.
  nlohmann::ordered_json j;
  j["upload"] = s.upload;
  j["download"] = s.download;
  j["upload_speed"] = s.upload_speed;
  j["download_speed"] = s.download_speed;
  return j;
}

AppState::AppState() {
  // Needs no lock, since no other thread can reach the object during construction.
  browser.config.window_title = product_title() + " Browser";
}

TrafficStats AppState::traffic() const {
  // One lock covers all four counters, so the copy never mixes two updates made under the
  // exclusive lock.
  std::shared_lock lock(traffic_stats_mutex);
  return traffic_stats;
}

bool AppState::is_connected() const {
  std::shared_lock lock(connected_mutex);
  return connected;
}

void AppState::set_connected(bool value) {
  std::unique_lock lock(connected_mutex);
  connected = value;
}

bool AppState::auto_launch() const {
  std::shared_lock lock(app_config_mutex);
  return app_config.auto_launch;
}

state::BrowserStatus AppState::browser_status() const {
  std::shared_lock lock(browser.status_mutex);
  return browser.status;
}

void AppState::set_browser_status(state::BrowserStatus status) {
  std::unique_lock lock(browser.status_mutex);
  browser.status = std::move(status);
}

std::optional<std::string> AppState::browser_window_label() const {
  std::shared_lock lock(browser.window_label_mutex);
  return browser.window_label;
}

void AppState::set_browser_window_label(std::optional<std::string> label) {
  std::unique_lock lock(browser.window_label_mutex);
  browser.window_label = std::move(label);
}

bool AppState::is_browser_window_open() const {
  // Locks through browser_status(), so a caller must not already hold status_mutex.
  return browser_status().kind == state::BrowserStatus::Kind::Open;
}

state::BrowserConfig AppState::browser_config() const {
  std::shared_lock lock(browser.config_mutex);
  return browser.config;
}

void AppState::set_browser_config(state::BrowserConfig config) {
  std::unique_lock lock(browser.config_mutex);
  browser.config = std::move(config);
}

void AppState::set_browser_proxy_port(std::uint16_t port) {
  std::unique_lock lock(browser.config_mutex);
  // Changes the field in place; browser_config() followed by set_browser_config() could overwrite
  // another thread's change made in between.
  browser.config.proxy_port = port;
}

}  // namespace pexora
