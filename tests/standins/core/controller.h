// The stand-in core's REST controller: the routes the desktop program calls,
// answered from the configuration, the selections made over it and the knobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/knobs.h"
#include "core/output.h"
#include "core/proxy.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace standin {

// The stand-in never creates a TUN device: an enabled TUN is logged as the
// real core logs a failed start, and stays off.
// Brings the configuration's TUN device up as far as a stand-in can: true
// as root, else the real core's failure line and false.
bool start_tun(const CoreConfig& config);
// A configuration whose TUN device did not come up reports it off.
void fail_tun_start(CoreConfig& config);

class Controller {
 public:
  // Called after a PATCH or a forced PUT /configs, for the inbound to follow.
  using ConfigChanged = std::function<void(const CoreConfig& before, const CoreConfig& after)>;

  Controller(CoreConfig config, std::filesystem::path config_path, CheckOptions check, Knobs base,
             RequestLog& log, ConnectionTable& table, ConfigChanged on_change);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Listens on the configured address, always on loopback; the address
  // listened on ("127.0.0.1:9090"), or the error in the real core's words.
  std::expected<std::string, std::string> start();
  // The controller on a Unix socket (world-writable, no secret, as the real
  // core's); the path listened on, or the error.
  std::expected<std::string, std::string> start_unix(const std::filesystem::path& path);
  // Stops both listeners and removes the socket file.
  void stop();
  // TUN comes up after the controller, as in the real core.
  void set_tun_enabled(bool enabled);

 private:
  struct History {
    std::string time;
    int delay = 0;
  };

  void dispatch(const httplib::Request& req, httplib::Response& res);
  // Records the request and answers the ones that go no further; false then.
  bool before_route(const httplib::Request& req, httplib::Response& res, bool unix_socket);

  void unix_accept_loop();
  void serve_unix_connection(int fd);

  void get_configs(httplib::Response& res);
  void patch_configs(const httplib::Request& req, httplib::Response& res);
  void put_configs(const httplib::Request& req, httplib::Response& res);
  void get_proxies(httplib::Response& res);
  void get_proxy(const std::string& name, httplib::Response& res);
  void put_proxy(const std::string& name, const httplib::Request& req, httplib::Response& res);
  void proxy_delay(const std::string& name, const httplib::Request& req, httplib::Response& res);
  void group_delay(const std::string& name, const httplib::Request& req, httplib::Response& res);
  void get_rules(httplib::Response& res);
  void get_connections(httplib::Response& res);
  void delete_connections(const std::string* id, httplib::Response& res);
  void stream(const std::string& what, httplib::Response& res);

  // Under mutex_.
  const Outbound* find_outbound(const std::string& name) const;
  std::vector<std::string> global_members() const;
  std::string now_of(const Outbound& group) const;
  nlohmann::json proxy_json(const Outbound& outbound) const;
  int delay_for(const std::string& name, const nlohmann::json& delays, int depth) const;
  void record_history(const std::string& name, int delay);
  void replace_config(CoreConfig next, bool force);

  std::filesystem::path config_path_;
  CheckOptions check_;
  Knobs base_;
  RequestLog& log_;
  ConnectionTable& table_;
  ConfigChanged on_change_;

  mutable std::mutex mutex_;
  CoreConfig config_;
  Outbound direct_;
  Outbound reject_;
  Outbound reject_drop_;
  Outbound pass_;
  Outbound compatible_;
  Outbound global_;
  std::map<std::string, std::string> selected_;
  std::map<std::string, std::vector<History>> history_;
  std::set<std::string> closed_ids_;
  std::uint64_t upload_total_ = 0;
  std::uint64_t download_total_ = 0;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  // The Unix socket controller: an accept thread and one detached thread per
  // connection, counted so that stop() can wait for them.
  int unix_fd_ = -1;
  int unix_wake_[2] = {-1, -1};
  std::filesystem::path unix_path_;
  std::thread unix_thread_;
  std::mutex unix_mutex_;
  std::condition_variable unix_idle_;
  std::set<int> unix_connections_;
};

}  // namespace standin
