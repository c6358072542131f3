#include "core/controller.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "support/peer_server.h"

namespace standin {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxBodyBytes = 1u << 20;
constexpr std::size_t kMaxLoggedBody = 64u << 10;
constexpr std::size_t kHistoryLength = 10;
constexpr int kMaxSleepMs = 30'000;
constexpr std::uint64_t kMemoryInUse = 25'165'824;

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void message(httplib::Response& res, int status, std::string_view text) {
  reply(res, status, json{{"message", text}});
}

void no_content(httplib::Response& res) {
  res.status = 204;
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kMaxSleepMs)));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The path's segments, each percent-decoded on its own so that a name holding
// "/" (sent as %2F) stays one segment.
std::vector<std::string> segments_of(const httplib::Request& req) {
  std::string_view raw = req.target.empty() ? std::string_view(req.path) : req.target;
  const bool decode = !req.target.empty();
  if (const auto query = raw.find('?'); query != std::string_view::npos) raw = raw.substr(0, query);
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= raw.size()) {
    const auto end = raw.find('/', start);
    const auto piece = raw.substr(start, end == std::string_view::npos ? end : end - start);
    out.push_back(decode ? percent_decode(piece) : std::string(piece));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!out.empty() && out.back().empty()) out.pop_back();  // trailing slash
  return out;
}

std::string loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1" || host.starts_with("127.")) return host;
  return "127.0.0.1";
}

std::optional<int> query_int(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) return std::nullopt;
  const std::string text = req.get_param_value(key);
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::optional<int> json_port(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  const auto port = value.get<std::int64_t>();
  if (port < 0 || port > 65535) return std::nullopt;
  return static_cast<int>(port);
}

Outbound builtin(std::string name, std::string type) {
  Outbound out;
  out.name = std::move(name);
  out.type = std::move(type);
  out.udp = true;
  return out;
}

}  // namespace

Controller::Controller(CoreConfig config, std::filesystem::path config_path, CheckOptions check,
                       Knobs base, RequestLog& log, ConnectionTable& table, ConfigChanged on_change)
    : config_path_(std::move(config_path)),
      check_(std::move(check)),
      base_(std::move(base)),
      log_(log),
      table_(table),
      on_change_(std::move(on_change)),
      config_(std::move(config)),
      direct_(builtin("DIRECT", "Direct")),
      reject_(builtin("REJECT", "Reject")),
      global_(builtin("GLOBAL", "Selector")) {
  global_.is_group = true;
  global_.members = global_members();
}

Controller::~Controller() {
  stop();
}

std::expected<std::string, std::string> Controller::start() {
  server_ = std::make_unique<httplib::Server>();
  // Streams hold a worker each; leave room for ordinary requests beside them.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_payload_max_length(kMaxBodyBytes);
  server_->set_keep_alive_max_count(1000);
  // Every route goes through one handler: the body is read by then, so the
  // request log holds it.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    if (before_route(req, res)) dispatch(req, res);
  };
  server_->Get(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Post(".*", handler);

  std::string host;
  int port = 0;
  {
    std::lock_guard lock(mutex_);
    host = loopback_host(config_.controller_host);
    port = config_.controller_port;
  }
  pexora::test_support::use_peer_timeouts(*server_);
  if (!server_->bind_to_port(host, port)) {
    return std::unexpected(
        fmt::format("listen tcp {}:{}: bind: address already in use", host, port));
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

void Controller::stop() {
  stopping_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool Controller::before_route(const httplib::Request& req, httplib::Response& res) {
  const Knobs knobs = current_knobs(base_);
  std::optional<std::string> secret;
  {
    std::lock_guard lock(mutex_);
    secret = config_.secret;
  }
  const bool has_auth = req.has_header("Authorization");
  const bool auth_ok = !secret || req.get_header_value("Authorization") == "Bearer " + *secret ||
                       (req.has_param("token") && req.get_param_value("token") == *secret);

  json query = json::object();
  for (const auto& [key, value] : req.params) {
    if (key != "token") query[key] = value;
  }
  std::string body = req.body.substr(0, kMaxLoggedBody);
  if (secret) {
    for (auto at = body.find(*secret); at != std::string::npos; at = body.find(*secret, at)) {
      body.replace(at, secret->size(), "***");
    }
  }
  std::string target = req.target;
  if (const auto token = target.find("token="); secret && token != std::string::npos) {
    target = target.substr(0, token) + "token=***";
  }
  log_.append(json{{"method", req.method},
                   {"path", req.path},
                   {"target", target},
                   {"query", query},
                   {"has_auth", has_auth},
                   {"auth_ok", auth_ok},
                   {"body", body},
                   {"at_ms", unix_ms_now()}});

  sleep_ms(knobs.slow_ms);
  if (!auth_ok) {
    message(res, 401, "Unauthorized");
    return false;
  }
  const std::string key = req.method + " " + req.path;
  if (knobs.fail.contains(key) && knobs.fail[key].is_number_integer()) {
    message(res, knobs.fail[key].get<int>(), "stand-in failure");
    return false;
  }
  return true;
}

void Controller::dispatch(const httplib::Request& req, httplib::Response& res) {
  const auto seg = segments_of(req);
  const std::string& method = req.method;
  const auto n = seg.size();
  if (n == 0) {
    if (method == "GET") return reply(res, 200, {{"hello", "mihomo"}});
    return message(res, 405, "Method Not Allowed");
  }
  if (n == 1 && seg[0] == "version" && method == "GET") {
    return reply(res, 200, {{"meta", true}, {"version", current_knobs(base_).version}});
  }
  if (n == 1 && seg[0] == "configs") {
    if (method == "GET") return get_configs(res);
    if (method == "PATCH") return patch_configs(req, res);
    if (method == "PUT") return put_configs(req, res);
  }
  if (seg[0] == "proxies") {
    if (n == 1 && method == "GET") return get_proxies(res);
    if (n == 2 && method == "GET") return get_proxy(seg[1], res);
    if (n == 2 && method == "PUT") return put_proxy(seg[1], req, res);
    if (n == 3 && seg[2] == "delay" && method == "GET") return proxy_delay(seg[1], req, res);
  }
  if (n == 3 && seg[0] == "group" && seg[2] == "delay" && method == "GET") {
    return group_delay(seg[1], req, res);
  }
  if (n == 1 && seg[0] == "rules" && method == "GET") return get_rules(res);
  if (seg[0] == "connections") {
    if (n == 1 && method == "GET") return get_connections(res);
    if (n == 1 && method == "DELETE") return delete_connections(nullptr, res);
    if (n == 2 && method == "DELETE") return delete_connections(&seg[1], res);
  }
  if (n == 1 && method == "GET" &&
      (seg[0] == "traffic" || seg[0] == "memory" || seg[0] == "logs")) {
    return stream(seg[0], res);
  }
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain");
}

void Controller::get_configs(httplib::Response& res) {
  std::lock_guard lock(mutex_);
  const auto& c = config_;
  reply(res, 200,
        {{"port", c.port},
         {"socks-port", c.socks_port},
         {"redir-port", c.redir_port},
         {"tproxy-port", c.tproxy_port},
         {"mixed-port", c.mixed_port},
         {"tun",
          {{"enable", c.tun.enable},
           {"device", c.tun.device},
           {"stack", c.tun.stack},
           {"dns-hijack", c.tun.dns_hijack},
           {"auto-route", c.tun.auto_route},
           {"auto-detect-interface", c.tun.auto_detect_interface}}},
         {"allow-lan", c.allow_lan},
         {"bind-address", c.bind_address},
         {"mode", c.mode},
         {"log-level", c.log_level},
         {"ipv6", c.ipv6},
         {"unified-delay", c.unified_delay},
         {"interface-name", ""},
         {"tcp-concurrent", false},
         {"find-process-mode", "strict"},
         {"sniffing", false},
         {"authentication", json::array()},
         {"skip-auth-prefixes", json::array()},
         {"lan-allowed-ips", json::array()},
         {"lan-disallowed-ips", json::array()}});
}

void Controller::patch_configs(const httplib::Request& req, httplib::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return message(res, 400, "Body invalid");
  CoreConfig before;
  CoreConfig next;
  {
    std::lock_guard lock(mutex_);
    before = config_;
  }
  next = before;
  const std::array<std::pair<const char*, int*>, 5> ports = {{
      {"port", &next.port},
      {"socks-port", &next.socks_port},
      {"mixed-port", &next.mixed_port},
      {"redir-port", &next.redir_port},
      {"tproxy-port", &next.tproxy_port},
  }};
  for (const auto& [key, out] : ports) {
    if (!body.contains(key) || body[key].is_null()) continue;
    const auto port = json_port(body[key]);
    if (!port) return message(res, 400, "Body invalid");
    *out = *port;
  }
  auto read_bool = [&](const json& object, const char* key, bool& out) {
    if (!object.contains(key) || object[key].is_null()) return true;
    if (!object[key].is_boolean()) return false;
    out = object[key].get<bool>();
    return true;
  };
  auto read_text = [&](const json& object, const char* key, std::string& out) {
    if (!object.contains(key) || object[key].is_null()) return true;
    if (!object[key].is_string()) return false;
    out = object[key].get<std::string>();
    return true;
  };
  if (!read_bool(body, "allow-lan", next.allow_lan) || !read_bool(body, "ipv6", next.ipv6) ||
      !read_text(body, "bind-address", next.bind_address) || !read_text(body, "mode", next.mode) ||
      !read_text(body, "log-level", next.log_level)) {
    return message(res, 400, "Body invalid");
  }
  std::transform(next.mode.begin(), next.mode.end(), next.mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (next.mode != "rule" && next.mode != "global" && next.mode != "direct") {
    return message(res, 400, "Body invalid");
  }
  static const std::set<std::string> levels = {"debug", "info", "warning", "error", "silent"};
  if (!levels.contains(next.log_level)) return message(res, 400, "Body invalid");
  if (body.contains("tun") && !body["tun"].is_null()) {
    const json& tun = body["tun"];
    if (!tun.is_object() || !read_bool(tun, "enable", next.tun.enable) ||
        !read_bool(tun, "auto-route", next.tun.auto_route) ||
        !read_bool(tun, "auto-detect-interface", next.tun.auto_detect_interface) ||
        !read_text(tun, "stack", next.tun.stack) || !read_text(tun, "device", next.tun.device)) {
      return message(res, 400, "Body invalid");
    }
  }
  {
    std::lock_guard lock(mutex_);
    config_ = next;
  }
  if (on_change_) on_change_(before, next);
  no_content(res);
}

void Controller::put_configs(const httplib::Request& req, httplib::Response& res) {
  const json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (!body.is_object()) return message(res, 400, "Body invalid");
  const std::string path =
      body.value("path", json("")).is_string() ? body.value("path", std::string()) : std::string();
  const std::string payload = body.value("payload", json("")).is_string()
                                  ? body.value("payload", std::string())
                                  : std::string();
  std::expected<CoreConfig, std::string> next = std::unexpected(std::string());
  if (!payload.empty()) {
    next = parse_core_config(payload, check_);
  } else {
    const std::filesystem::path file = path.empty() ? config_path_ : std::filesystem::path(path);
    if (!file.is_absolute()) {
      return message(res, 400, fmt::format("path is not a absolute path: {}", path));
    }
    next = load_core_config(file, check_);
  }
  if (!next) {
    log_line("error", fmt::format("Parse config error: {}", next.error()));
    return message(res, 400, next.error());
  }
  log_line("info", "Start initial configuration in progress");
  CoreConfig before;
  {
    std::lock_guard lock(mutex_);
    before = config_;
    replace_config(*next);
  }
  log_line("info", "Initial configuration complete");
  if (on_change_) on_change_(before, *next);
  no_content(res);
}

void Controller::replace_config(CoreConfig next) {
  // The listeners of the controller stay where they are, as in the real core.
  next.controller_host = config_.controller_host;
  next.controller_port = config_.controller_port;
  config_ = std::move(next);
  global_.members = global_members();
  for (auto it = selected_.begin(); it != selected_.end();) {
    const Outbound* group = find_outbound(it->first);
    const bool keep = group && std::find(group->members.begin(), group->members.end(),
                                         it->second) != group->members.end();
    it = keep ? std::next(it) : selected_.erase(it);
  }
}

std::vector<std::string> Controller::global_members() const {
  std::vector<std::string> members = {"DIRECT", "REJECT"};
  for (const auto& group : config_.groups) members.push_back(group.name);
  for (const auto& proxy : config_.proxies) members.push_back(proxy.name);
  return members;
}

const Outbound* Controller::find_outbound(const std::string& name) const {
  if (name == "DIRECT") return &direct_;
  if (name == "REJECT") return &reject_;
  if (name == "GLOBAL") return &global_;
  for (const auto& group : config_.groups) {
    if (group.name == name) return &group;
  }
  for (const auto& proxy : config_.proxies) {
    if (proxy.name == name) return &proxy;
  }
  return nullptr;
}

std::string Controller::now_of(const Outbound& group) const {
  if (group.members.empty()) return "";
  auto last_delay = [&](const std::string& name) -> std::optional<int> {
    const auto it = history_.find(name);
    if (it == history_.end() || it->second.empty()) return std::nullopt;
    return it->second.back().delay;
  };
  if (group.type == "Selector") {
    const auto it = selected_.find(group.name);
    return it != selected_.end() ? it->second : group.members.front();
  }
  if (group.type == "URLTest") {
    std::string best = group.members.front();
    int best_delay = 0;
    for (const auto& member : group.members) {
      const auto delay = last_delay(member);
      if (delay && *delay > 0 && (best_delay == 0 || *delay < best_delay)) {
        best = member;
        best_delay = *delay;
      }
    }
    return best;
  }
  if (group.type == "Fallback") {
    for (const auto& member : group.members) {
      const auto delay = last_delay(member);
      if (!delay || *delay > 0) return member;
    }
    return group.members.front();
  }
  return "";
}

json Controller::proxy_json(const Outbound& outbound) const {
  json history = json::array();
  bool alive = true;
  if (const auto it = history_.find(outbound.name); it != history_.end()) {
    for (const auto& entry : it->second)
      history.push_back({{"time", entry.time}, {"delay", entry.delay}});
    if (!it->second.empty()) alive = it->second.back().delay > 0;
  }
  json out = {{"name", outbound.name}, {"type", outbound.type}, {"udp", outbound.udp},
              {"xudp", false},         {"tfo", false},          {"mptcp", false},
              {"smux", false},         {"uot", false},          {"id", ""},
              {"alive", alive},        {"history", history},    {"extra", json::object()},
              {"dialer-proxy", ""},    {"interface", ""},       {"routing-mark", 0}};
  if (outbound.is_group) {
    out["all"] = outbound.members;
    const std::string now = now_of(outbound);
    if (outbound.type == "Selector" || outbound.type == "URLTest" || outbound.type == "Fallback") {
      out["now"] = now;
    }
    out["hidden"] = outbound.hidden;
    if (outbound.icon) out["icon"] = *outbound.icon;
    if (outbound.test_url) out["testUrl"] = *outbound.test_url;
  }
  return out;
}

void Controller::get_proxies(httplib::Response& res) {
  std::lock_guard lock(mutex_);
  json proxies = json::object();
  for (const Outbound* outbound : {&direct_, &reject_, &global_}) {
    proxies[outbound->name] = proxy_json(*outbound);
  }
  for (const auto& group : config_.groups) proxies[group.name] = proxy_json(group);
  for (const auto& proxy : config_.proxies) proxies[proxy.name] = proxy_json(proxy);
  reply(res, 200, {{"proxies", proxies}});
}

void Controller::get_proxy(const std::string& name, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  const Outbound* outbound = find_outbound(name);
  if (!outbound) return message(res, 404, "Proxy not found");
  reply(res, 200, proxy_json(*outbound));
}

void Controller::put_proxy(const std::string& name, const httplib::Request& req,
                           httplib::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  std::lock_guard lock(mutex_);
  const Outbound* group = find_outbound(name);
  if (!group) return message(res, 404, "Proxy not found");
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    return message(res, 400, "Body invalid");
  }
  if (group->type != "Selector") return message(res, 400, "Must be a Selector");
  const std::string member = body["name"].get<std::string>();
  if (std::find(group->members.begin(), group->members.end(), member) == group->members.end()) {
    return message(res, 400, "Selector update error: proxy not exist");
  }
  selected_[name] = member;
  no_content(res);
}

int Controller::delay_for(const std::string& name, const json& delays, int depth) const {
  if (delays.contains(name) && delays[name].is_number_integer()) return delays[name].get<int>();
  if (const Outbound* outbound = find_outbound(name); outbound && outbound->is_group && depth < 8) {
    const std::string now = now_of(*outbound);
    if (!now.empty()) return delay_for(now, delays, depth + 1);
  }
  if (name == "REJECT") return -2;
  if (delays.contains("*") && delays["*"].is_number_integer()) return delays["*"].get<int>();
  return 100;
}

void Controller::record_history(const std::string& name, int delay) {
  auto& entries = history_[name];
  entries.push_back({rfc3339_now(), delay});
  if (entries.size() > kHistoryLength) entries.erase(entries.begin());
}

void Controller::proxy_delay(const std::string& name, const httplib::Request& req,
                             httplib::Response& res) {
  const auto timeout = query_int(req, "timeout");
  if (!req.has_param("url") || req.get_param_value("url").empty() || !timeout) {
    return message(res, 400, "Body invalid");
  }
  const Knobs knobs = current_knobs(base_);
  int delay = 0;
  {
    std::lock_guard lock(mutex_);
    if (!find_outbound(name)) return message(res, 404, "Proxy not found");
    delay = delay_for(name, knobs.delays, 0);
  }
  const bool timed_out = delay == -1 || delay > *timeout;
  if (knobs.delay_sleep) sleep_ms(timed_out ? *timeout : std::max(delay, 0));
  std::lock_guard lock(mutex_);
  if (timed_out) {
    record_history(name, 0);
    return message(res, 504, "Timeout");
  }
  if (delay < 0) {
    record_history(name, 0);
    return message(res, 503, "An error occurred in the delay test");
  }
  record_history(name, delay);
  reply(res, 200, {{"delay", delay}});
}

void Controller::group_delay(const std::string& name, const httplib::Request& req,
                             httplib::Response& res) {
  const auto timeout = query_int(req, "timeout");
  if (!req.has_param("url") || req.get_param_value("url").empty() || !timeout) {
    return message(res, 400, "Body invalid");
  }
  const Knobs knobs = current_knobs(base_);
  std::vector<std::pair<std::string, int>> results;
  {
    std::lock_guard lock(mutex_);
    const Outbound* group = find_outbound(name);
    if (!group) return message(res, 404, "Proxy not found");
    if (!group->is_group) return message(res, 404, "Proxy is not a group");
    for (const auto& member : group->members) {
      const bool seen = std::any_of(results.begin(), results.end(),
                                    [&](const auto& r) { return r.first == member; });
      if (!seen) results.emplace_back(member, delay_for(member, knobs.delays, 0));
    }
  }
  // The members are tested side by side: the answer comes after the slowest.
  int longest = 0;
  for (const auto& [member, delay] : results) {
    longest = std::max(longest, delay == -1 || delay > *timeout ? *timeout : std::max(delay, 0));
  }
  if (knobs.delay_sleep) sleep_ms(longest);
  json map = json::object();
  std::lock_guard lock(mutex_);
  for (const auto& [member, delay] : results) {
    const bool ok = delay >= 0 && delay <= *timeout;
    record_history(member, ok ? delay : 0);
    if (ok) map[member] = delay;
  }
  if (map.empty() && !results.empty()) return message(res, 504, "Timeout");
  reply(res, 200, map);
}

void Controller::get_rules(httplib::Response& res) {
  std::lock_guard lock(mutex_);
  json rules = json::array();
  for (const auto& rule : config_.rules) {
    rules.push_back(
        {{"type", rule.type}, {"payload", rule.payload}, {"proxy", rule.target}, {"size", -1}});
  }
  reply(res, 200, {{"rules", rules}});
}

void Controller::get_connections(httplib::Response& res) {
  const Knobs knobs = current_knobs(base_);
  json list = json::array();
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  {
    std::lock_guard lock(mutex_);
    upload_total_ += knobs.upload_step;
    download_total_ += knobs.download_step;
    upload = upload_total_;
    download = download_total_;
    for (const auto& connection : knobs.connections) {
      const bool closed = connection.is_object() && connection.contains("id") &&
                          connection["id"].is_string() &&
                          closed_ids_.contains(connection["id"].get<std::string>());
      if (!closed) list.push_back(connection);
    }
  }
  for (auto& live : table_.snapshot()) list.push_back(std::move(live));
  reply(res, 200,
        {{"downloadTotal", download + table_.download_total()},
         {"uploadTotal", upload + table_.upload_total()},
         {"connections", list},
         {"memory", kMemoryInUse}});
}

void Controller::delete_connections(const std::string* id, httplib::Response& res) {
  if (id) {
    {
      std::lock_guard lock(mutex_);
      closed_ids_.insert(*id);
    }
    table_.close(*id);
    return no_content(res);
  }
  const Knobs knobs = current_knobs(base_);
  {
    std::lock_guard lock(mutex_);
    for (const auto& connection : knobs.connections) {
      if (connection.is_object() && connection.contains("id") && connection["id"].is_string()) {
        closed_ids_.insert(connection["id"].get<std::string>());
      }
    }
  }
  table_.close_all();
  no_content(res);
}

void Controller::stream(const std::string& what, httplib::Response& res) {
  const Knobs knobs = current_knobs(base_);
  const int interval = std::max(knobs.stream_interval_ms, 10);
  res.set_chunked_content_provider(
      "application/json",
      [this, what, interval, knobs](std::size_t offset, httplib::DataSink& sink) {
        if (offset > 0) {
          for (int waited = 0; waited < interval; waited += 10) {
            if (stopping_ || !sink.is_writable()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
        if (stopping_) return false;
        json line;
        if (what == "traffic") {
          line = {{"up", knobs.upload_step},
                  {"down", knobs.download_step},
                  {"upTotal", table_.upload_total()},
                  {"downTotal", table_.download_total()}};
        } else if (what == "memory") {
          line = {{"inuse", kMemoryInUse}, {"oslimit", 0}};
        } else {
          line = {{"type", "info"}, {"payload", "stand-in core heartbeat"}};
        }
        const std::string text = line.dump() + "\n";
        return sink.write(text.data(), text.size());
      });
}

}  // namespace standin
