/*
 * Answers the controller's HTTP API from an in-memory configuration, over TCP through cpp-httplib
 * and over a Unix socket through a small HTTP/1.1 reader of its own. Both ways lead through
 * before_route, which records and may refuse a request, and then dispatch, which picks a handler
 * from the path segments. The handlers share the configuration, the selections, the delay history
 * and the closed connection ids under mutex_, while unix_mutex_ guards the set of open Unix
 * connections. Group state is worked out on demand: a delay test writes history, and now_of reads
 * it back to say which member a group uses. stop() ends both listeners and must finish before the
 * object goes, so the destructor calls it.
 */
#include "core/controller.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "support/go_url.h"
#include "support/peer_server.h"

namespace standin {
namespace {

using nlohmann::json;

// A PUT /configs payload carries a whole configuration (the real core reads
// any body): room for the largest file the stand-in reads, escaped as JSON.
constexpr std::size_t kMaxBodyBytes = 4 * kMaxConfigBytes;
// Bounds only the copy kept in the request log; the handlers still parse the whole body.
constexpr std::size_t kMaxLoggedBody = 64u << 10;
constexpr std::size_t kHistoryLength = 10;
// Caps each call of sleep_ms. A group test may name a time-out of up to 2147483647 ms, which would
// otherwise hold a worker for over three weeks.
constexpr int kMaxSleepMs = 30'000;
constexpr std::uint64_t kMemoryInUse = 25'165'824;
// Checked before each further read, so the buffer can pass it by one 4096-byte chunk before the
// connection is dropped.
constexpr std::size_t kMaxHeadBytes = 16u << 10;
// Limits the wait for each read, not for a whole request: every arriving chunk starts it afresh.
constexpr int kUnixIdleMs = 60'000;
constexpr std::size_t kMaxUnixConnections = 32;
// The real core's error texts.
constexpr std::string_view kNotFound = "Resource not found";
constexpr std::string_view kBodyInvalid = "Body invalid";

// The replace handler matters: names and messages can hold bytes that are not UTF-8, on which
// dump() would throw by default. They come out as U+FFFD instead.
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

using pexora::test_support::go_escape_path;
using pexora::test_support::go_hex_digit;
using pexora::test_support::go_unescape;

// Lenient decoding, for the path a request record shows.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  // A malformed or cut-off escape is copied as it stands, so "%4" and "%zz" survive, while "%41"
  // gives 4 * 16 + 1 = 65, "A". The i + 2 test keeps both digit reads inside the text.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && go_hex_digit(text[i + 1]) >= 0 &&
        go_hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(go_hex_digit(text[i + 1]) * 16 + go_hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_is_space && text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// The segments the real core's router matches on: Go decodes the path once
// and keeps the raw text only when it differs from Go's own escaping of the
// decoded one (so "%2F" keeps a "/" inside a segment); the router routes on
// the raw text if kept, else on the decoded one. None when the path holds a
// malformed escape, which Go's server refuses outright.
std::optional<std::vector<std::string>> route_segments(const httplib::Request& req) {
  std::string_view raw = req.target.empty() ? std::string_view(req.path) : req.target;
  if (const auto query = raw.find('?'); query != std::string_view::npos) raw = raw.substr(0, query);
  auto decoded = go_unescape(raw);
  if (!decoded) return std::nullopt;
  // "/proxies/a%20b" decodes to "/proxies/a b", which escapes back to the same raw text, so the
  // decoded form is split. "/proxies/a%2Fb" decodes to "/proxies/a/b", which does not escape back
  // to it, so the raw form is split and "a%2Fb" stays one segment for name_param to decode.
  const std::string route = go_escape_path(*decoded) == raw ? *decoded : std::string(raw);
  std::vector<std::string> out;
  // Starts behind the leading slash. For "/" the loop yields one empty segment, which the
  // trailing-slash step drops, so the root has no segments at all.
  std::size_t start = 1;
  while (start <= route.size()) {
    const auto end = route.find('/', start);
    out.push_back(route.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!out.empty() && out.back().empty()) out.pop_back();  // trailing slash
  return out;
}

// A proxy or group name from its route segment: decoded once more, as the
// real core does, and kept as it is when that fails.
std::string name_param(const std::string& segment) {
  // "/proxies/50%25" reaches this point already decoded as "50%". Decoding that again fails on the
  // lone "%", and the fallback keeps the name usable.
  return go_unescape(segment).value_or(segment);
}

std::string loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1" || host.starts_with("127.")) return host;
  return "127.0.0.1";
}

// strconv.ParseInt(text, 10, bits): an optional sign, decimal digits, and
// the range of a signed integer of that many bits.
std::optional<std::int64_t> go_parse_int(std::string_view text, int bits) {
  // from_chars takes a minus sign but no plus, so a plus is removed by hand. The test after it
  // refuses "+-5", which would otherwise pass as -5.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+') || (plus && text.starts_with('-'))) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  // With 16 bits the limit is 32768, so -32768 to 32767 pass and 32768 is refused. The callers use
  // 16 and 32.
  const std::int64_t limit = std::int64_t{1} << (bits - 1);
  if (value < -limit || value >= limit) return std::nullopt;
  return value;
}

// The delay test's time-out in milliseconds, read as the real core reads it.
std::optional<int> timeout_param(const httplib::Request& req, int bits) {
  // A missing time-out becomes empty text, which go_parse_int refuses, so the delay handlers
  // answer 400 rather than assume a default.
  const std::string text = req.has_param("timeout") ? req.get_param_value("timeout") : "";
  const auto value = go_parse_int(text, bits);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);  // at most 32 bits wide
}

// Takes JSON integers from 0 to 65535 only: 0 is valid and means the listener is off, while "7890"
// as a string and 7890.0 are refused.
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

// Tells whether TUN counts as up and logs the matching line. The environment knob is read once per
// process, on the first call; the effective user is looked at on each call.
bool start_tun(const CoreConfig& config) {
  // No device is ever made; as root the real core would make one, so the
  // stand-in reports it up, and without root it fails as the real one does.
  static const bool refused = [] {
    // Unset, empty and "0" leave TUN allowed; any other value makes it fail even as root.
    const char* knob = std::getenv("STANDIN_CORE_NO_TUN");
    return knob != nullptr && *knob != '\0' && std::string_view(knob) != "0";
  }();
  if (::geteuid() == 0 && !refused) {
    log_line("info", fmt::format("[TUN] Tun adapter listening at: {}", config.tun.device));
    return true;
  }
  log_line("error", "Start TUN listening error: configure tun interface: operation not permitted");
  return false;
}

// Clears the enable flag when the start fails, so the stored configuration, and with it GET
// /configs, shows the outcome rather than the wish. With TUN off it neither tries nor logs
// anything.
void fail_tun_start(CoreConfig& config) {
  if (!config.tun.enable) return;
  config.tun.enable = start_tun(config);
}

// Sets the flag alone: no start is tried and on_change_ is not called.
void Controller::set_tun_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  config_.tun.enable = enabled;
}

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
      reject_drop_(builtin("REJECT-DROP", "RejectDrop")),
      pass_(builtin("PASS", "Pass")),
      compatible_(builtin("COMPATIBLE", "Compatible")),
      global_(builtin("GLOBAL", "Selector")) {
  // Done in the body because global_members() reads config_, which must have been moved in by
  // then. The built-ins live beside config_, so a reload replaces the groups and proxies but not
  // them.
  global_.is_group = true;
  global_.members = global_members();
}

Controller::~Controller() {
  // The server and accept threads run on this object through a captured pointer, so they have to
  // end before its members do.
  stop();
}

// Binds on the calling thread, so that a taken port comes back as an error, and only then listens
// on a thread of its own. On success the text is the address really bound, after loopback_host.
std::expected<std::string, std::string> Controller::start() {
  server_ = std::make_unique<httplib::Server>();
  // Streams hold a worker each; leave room for ordinary requests beside them.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_payload_max_length(kMaxBodyBytes);
  server_->set_keep_alive_max_count(1000);
  // As the real core's (Go sets it on every connection): a reply's head and
  // body go out in two writes, which Nagle's algorithm would hold until the
  // client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // Every route goes through one handler: the body is read by then, so the
  // request log holds it.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // When before_route returns false it has already filled in the response, and dispatch would
    // overwrite it.
    if (before_route(req, res, false)) dispatch(req, res);
  };
  server_->Get(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Post(".*", handler);

  std::string host;
  int port = 0;
  {
    // Host and port are copied out so that mutex_ is not held during the bind and the wait for the
    // server.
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
  // A stop before the server thread runs would be missed, and its join hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // An IPv6 host holds colons itself and needs brackets before the port: "::1" and 9090 give
  // "[::1]:9090".
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

// May be called twice, as when the destructor follows an explicit stop: by then no thread is
// joinable and unix_fd_ is -1, so the Unix steps are skipped.
void Controller::stop() {
  // Set before anything is joined, because running streams and the Unix loops poll this flag to
  // end; a worker inside a stream would otherwise hold up the joins below.
  stopping_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  if (unix_thread_.joinable()) {
    // The accept loop sleeps in poll() without a time-out, so the flag alone would not wake it; a
    // byte in the pipe does.
    const char byte = 1;
    (void)!::write(unix_wake_[1], &byte, 1);
    // Joined before the connection set is walked: only that thread adds connections, so from here
    // on the set can only shrink.
    unix_thread_.join();
    std::unique_lock lock(unix_mutex_);
    // Shuts the sockets down but does not close them. That wakes a thread blocked on its socket,
    // while the descriptor stays owned, and is closed, by that thread.
    for (const int fd : unix_connections_) ::shutdown(fd, SHUT_RDWR);
    // The connection threads are detached, so this wait takes the place of a join. It releases
    // unix_mutex_ while waiting, which they need to remove themselves from the set.
    unix_idle_.wait(lock, [this] { return unix_connections_.empty(); });
  }
  if (unix_fd_ >= 0) {
    ::close(unix_fd_);
    ::close(unix_wake_[0]);
    ::close(unix_wake_[1]);
    unix_fd_ = -1;
    // The error is dropped on purpose: a socket file that is already gone must not make the
    // shutdown fail.
    std::error_code ec;
    std::filesystem::remove(unix_path_, ec);
  }
}

// Runs ahead of dispatch on both listeners and returns false once it has written the answer
// itself. The record is appended first, so refused requests show in the log too; then come the
// malformed path, the configured delay, the secret and the configured failure, in that order.
bool Controller::before_route(const httplib::Request& req, httplib::Response& res,
                              bool unix_socket) {
  const Knobs knobs = current_knobs(base_);
  std::optional<std::string> secret;
  {
    std::lock_guard lock(mutex_);
    secret = config_.secret;
  }
  // Records only that a header was sent, not its value. With no secret configured every request
  // passes; otherwise the header must be exactly "Bearer " and the secret, or the token parameter
  // must equal it.
  const bool has_auth = req.has_header("Authorization");
  // The Unix socket controller has no secret, as the real core's; the secret
  // is still kept out of the record.
  const bool auth_ok = unix_socket || !secret ||
                       req.get_header_value("Authorization") == "Bearer " + *secret ||
                       (req.has_param("token") && req.get_param_value("token") == *secret);

  // One value is kept per key, so of a repeated parameter the last one visited stays. The token is
  // left out altogether.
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
  // Cuts the target from the token to its end, so "/logs?token=abc&level=info" is recorded as
  // "/logs?token=***". The parameters behind it can still be read in "query".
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

  // Comes before the secret is judged, so a malformed escape gets 400 whether or not the caller is
  // authorized.
  if (!route_segments(req)) {
    res.status = 400;
    res.set_content("400 Bad Request", "text/plain; charset=utf-8");
    return false;
  }
  // Sits ahead of the secret check, so refusals for a wrong secret and configured failures are
  // slowed like ordinary answers.
  sleep_ms(knobs.slow_ms);
  if (!auth_ok) {
    message(res, 401, "Unauthorized");
    return false;
  }
  // The knob's keys have the form "GET /rules": method, one space, and the decoded path without
  // its query. The number stored there becomes the status; a value that is not an integer is
  // ignored.
  const std::string key = req.method + " " + req.path;
  if (knobs.fail.contains(key) && knobs.fail[key].is_number_integer()) {
    message(res, knobs.fail[key].get<int>(), "stand-in failure");
    return false;
  }
  return true;
}

// Expects before_route to have passed the request, so the empty fallback for a malformed path is
// not reached in practice. A known path with the wrong method falls through to the 404 at the end;
// only the root answers 405.
void Controller::dispatch(const httplib::Request& req, httplib::Response& res) {
  const auto seg = route_segments(req).value_or(std::vector<std::string>{});
  const std::string& method = req.method;
  const auto n = seg.size();
  // Has to come first, since the tests below read seg[0].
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
    if (n == 2 && method == "GET") return get_proxy(name_param(seg[1]), res);
    if (n == 2 && method == "PUT") return put_proxy(name_param(seg[1]), req, res);
    if (n == 3 && seg[2] == "delay" && method == "GET") {
      return proxy_delay(name_param(seg[1]), req, res);
    }
  }
  if (n == 3 && seg[0] == "group" && seg[2] == "delay" && method == "GET") {
    return group_delay(name_param(seg[1]), req, res);
  }
  if (n == 1 && seg[0] == "rules" && method == "GET") return get_rules(res);
  if (seg[0] == "connections") {
    if (n == 1 && method == "GET") return get_connections(res);
    if (n == 1 && method == "DELETE") return delete_connections(nullptr, res);
    // The id is passed as the route segment stands, without the second decoding that proxy and
    // group names get. The pointer into seg stays valid because the call finishes before seg goes.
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
  // Held until the reply is built, since c refers to config_ itself. The secret and the
  // controller's address are left out of the answer, and the entries from "interface-name" on are
  // fixed values.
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

// Edits a copy and stores it only when every field has passed, so a refused request leaves the
// running configuration as it was, even if earlier fields were fine.
void Controller::patch_configs(const httplib::Request& req, httplib::Response& res) {
  // Exceptions are off: text that is not JSON gives a discarded value, which is no object and so
  // ends in the same 400.
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return message(res, 400, kBodyInvalid);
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
    // An absent or null field means "leave as it is", unlike 0, which switches the listener off.
    if (!body.contains(key) || body[key].is_null()) continue;
    const auto port = json_port(body[key]);
    if (!port) return message(res, 400, kBodyInvalid);
    *out = *port;
  }
  // False means only that the value has the wrong type. An absent or null key returns true and
  // leaves out untouched; read_text works alike.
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
    return message(res, 400, kBodyInvalid);
  }
  // Lower-cased before the checks, so "Rule" or "WARNING" is accepted and stored in the form the
  // comparisons below expect.
  for (std::string* text : {&next.mode, &next.log_level}) {
    std::transform(text->begin(), text->end(), text->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (next.mode != "rule" && next.mode != "global" && next.mode != "direct") {
    return message(res, 400, kBodyInvalid);
  }
  static const std::set<std::string> levels = {"debug", "info", "warning", "error", "silent"};
  if (!levels.contains(next.log_level)) return message(res, 400, kBodyInvalid);
  if (body.contains("tun") && !body["tun"].is_null()) {
    const json& tun = body["tun"];
    if (!tun.is_object() || !read_bool(tun, "enable", next.tun.enable) ||
        !read_bool(tun, "auto-route", next.tun.auto_route) ||
        !read_bool(tun, "auto-detect-interface", next.tun.auto_detect_interface) ||
        !read_text(tun, "stack", next.tun.stack) || !read_text(tun, "device", next.tun.device)) {
      return message(res, 400, kBodyInvalid);
    }
  }
  // Runs after all checks, so a refused request logs no TUN start. It looks at the merged
  // configuration, so with TUN already on, a PATCH that changes only the mode goes through the
  // start again.
  fail_tun_start(next);
  {
    std::lock_guard lock(mutex_);
    config_ = next;
  }
  // Called with mutex_ released, so the callback can use methods that take it, such as
  // set_tun_enabled.
  if (on_change_) on_change_(before, next);
  no_content(res);
}

// Reloads from the payload if there is one, else from the named file, else from the running file.
// Parsing happens before mutex_ is taken, so a long one does not hold up other requests.
void Controller::put_configs(const httplib::Request& req, httplib::Response& res) {
  // An empty body counts as an empty object, which leads to a reload of the running file.
  const json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (!body.is_object()) return message(res, 400, kBodyInvalid);
  // The type is tested first because asking value() for a string throws when the stored value is,
  // say, a number. Anything but a string counts as not given.
  const std::string path =
      body.value("path", json("")).is_string() ? body.value("path", std::string()) : std::string();
  const std::string payload = body.value("payload", json("")).is_string()
                                  ? body.value("payload", std::string())
                                  : std::string();
  std::expected<CoreConfig, std::string> next = std::unexpected(std::string());
  if (!payload.empty()) {
    next = parse_core_config(payload, check_);
  } else {
    // As the real core: the running file when none is named, and only a
    // file below the home or a SAFE_PATHS folder, the text given judged as
    // it stands.
    const std::filesystem::path file = path.empty() ? config_path_ : std::filesystem::path(path);
    if (!file.is_absolute()) return message(res, 400, "path is not a absolute path");
    if (auto fault = unsafe_path_fault(file, check_)) return message(res, 400, *fault);
    next = load_core_config(file, check_);
  }
  // A configuration that fails its checks changes nothing: the running one stays, and the caller
  // gets the parser's line with a 400.
  if (!next) {
    log_line("error", fmt::format("Parse config error: {}", next.error()));
    return message(res, 400, next.error());
  }
  // Only the exact text "true" forces; "1" or "True" gives an ordinary reload.
  const bool force = req.has_param("force") && req.get_param_value("force") == "true";
  log_line("info", "Start initial configuration in progress");
  CoreConfig before;
  CoreConfig after;
  {
    std::lock_guard lock(mutex_);
    // Both copies are taken under the same lock as the replacement, so the pair handed to the
    // callback describes this reload and no other change between.
    before = config_;
    replace_config(std::move(*next), force);
    after = config_;
  }
  log_line("info", "Initial configuration complete");
  // Only a forced reload touches the inbound listeners.
  if (on_change_ && force) on_change_(before, after);
  no_content(res);
}

// The caller must hold mutex_. Delay history is not touched, so a proxy that keeps its name keeps
// its past results across the reload.
void Controller::replace_config(CoreConfig next, bool force) {
  // The controller belongs to the process: address, socket and secret stay.
  next.controller_host = config_.controller_host;
  next.controller_port = config_.controller_port;
  next.controller_unix = config_.controller_unix;
  next.secret = config_.secret;
  // Inbound listeners move only on a forced reload.
  if (!force) {
    next.port = config_.port;
    next.socks_port = config_.socks_port;
    next.mixed_port = config_.mixed_port;
    next.redir_port = config_.redir_port;
    next.tproxy_port = config_.tproxy_port;
    next.allow_lan = config_.allow_lan;
    next.bind_address = config_.bind_address;
  }
  // Has to run before the move, so that config_ never holds an enabled TUN that failed to start.
  fail_tun_start(next);
  config_ = std::move(next);
  // Derived from the new groups and proxies, hence after the move, and before the selections are
  // checked because GLOBAL can have one too.
  global_.members = global_members();
  // Drops a selection whose group is gone or no longer lists the chosen member; now_of then falls
  // back to the group's first member. erase() returns the next iterator, so the loop advances in
  // one place only.
  for (auto it = selected_.begin(); it != selected_.end();) {
    const Outbound* group = find_outbound(it->first);
    const bool keep = group && std::find(group->members.begin(), group->members.end(),
                                         it->second) != group->members.end();
    it = keep ? std::next(it) : selected_.erase(it);
  }
}

// The order counts: GLOBAL is a Selector, so until something is chosen its current member is the
// first one here, DIRECT.
std::vector<std::string> Controller::global_members() const {
  std::vector<std::string> members = {"DIRECT", "REJECT"};
  for (const auto& group : config_.groups) members.push_back(group.name);
  for (const auto& proxy : config_.proxies) members.push_back(proxy.name);
  return members;
}

// Built-ins win over groups and groups over plain proxies; an unknown name gives null. The pointer
// may lead into config_, so use it only while holding mutex_: a reload replaces those vectors.
const Outbound* Controller::find_outbound(const std::string& name) const {
  for (const Outbound* builtin :
       {&direct_, &reject_, &reject_drop_, &pass_, &compatible_, &global_}) {
    if (builtin->name == name) return builtin;
  }
  for (const auto& group : config_.groups) {
    if (group.name == name) return &group;
  }
  for (const auto& proxy : config_.proxies) {
    if (proxy.name == name) return &proxy;
  }
  return nullptr;
}

// Works out the current member on each call instead of storing it, so new delay results count at
// once. The caller must hold mutex_, as it reads selected_ and history_.
std::string Controller::now_of(const Outbound& group) const {
  if (group.members.empty()) return "";
  auto last_delay = [&](const std::string& name) -> std::optional<int> {
    const auto it = history_.find(name);
    if (it == history_.end() || it->second.empty()) return std::nullopt;
    return it->second.back().delay;
  };
  if (group.type == "Selector") {
    // A stored choice is a current member: put_proxy checks it on entry, and replace_config prunes
    // it on a reload.
    const auto it = selected_.find(group.name);
    return it != selected_.end() ? it->second : group.members.front();
  }
  // Takes the lowest positive last delay; best_delay 0 means none was found yet. With last delays
  // A 0, B 120 and C 80, A is skipped, B leads with 120 and C wins with 80. On a tie the earlier
  // member stays, and with no usable result the first one does.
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
  // Picks the first member not known to be down. An untested member counts as up, so with A last
  // at 0 and B never tested, B is chosen. If all have failed, it is the first again.
  if (group.type == "Fallback") {
    for (const auto& member : group.members) {
      const auto delay = last_delay(member);
      if (!delay || *delay > 0) return member;
    }
    return group.members.front();
  }
  // Other group types have no single current member; proxy_json then leaves "now" out, and
  // delay_for goes on to its defaults.
  return "";
}

json Controller::proxy_json(const Outbound& outbound) const {
  json history = json::array();
  // Untested means alive. Once there are results only the newest decides, and a failed test is
  // stored as delay 0.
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

// The whole listing is built under one lock, so each group's "now" agrees with the histories shown
// beside it.
void Controller::get_proxies(httplib::Response& res) {
  std::lock_guard lock(mutex_);
  json proxies = json::object();
  for (const Outbound* outbound :
       {&direct_, &reject_, &reject_drop_, &pass_, &compatible_, &global_}) {
    proxies[outbound->name] = proxy_json(*outbound);
  }
  for (const auto& group : config_.groups) proxies[group.name] = proxy_json(group);
  for (const auto& proxy : config_.proxies) proxies[proxy.name] = proxy_json(proxy);
  reply(res, 200, {{"proxies", proxies}});
}

void Controller::get_proxy(const std::string& name, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  const Outbound* outbound = find_outbound(name);
  if (!outbound) return message(res, 404, kNotFound);
  reply(res, 200, proxy_json(*outbound));
}

void Controller::put_proxy(const std::string& name, const httplib::Request& req,
                           httplib::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  std::lock_guard lock(mutex_);
  const Outbound* group = find_outbound(name);
  // An unknown name gives 404 even when the body is malformed too, because the lookup precedes the
  // body checks.
  if (!group) return message(res, 404, kNotFound);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    return message(res, 400, kBodyInvalid);
  }
  // Only a Selector can be set by hand, and that includes GLOBAL; the choice of a URLTest or
  // Fallback group follows from its delay history.
  if (group->type != "Selector") return message(res, 400, "Must be a Selector");
  const std::string member = body["name"].get<std::string>();
  if (std::find(group->members.begin(), group->members.end(), member) == group->members.end()) {
    return message(res, 400, "Selector update error: proxy not exist");
  }
  selected_[name] = member;
  no_content(res);
}

// Gives the delay a test would measure, without testing: positive milliseconds, -1 for no answer,
// or -2 for an immediate failure. A knob under the exact name wins, then a group takes its current
// member's value, then the built-ins, then "*", then 100. With {"A": 50, "*": 200}, a Selector set
// to A gives 50, and a plain proxy B gives 200. The caller holds mutex_.
int Controller::delay_for(const std::string& name, const json& delays, int depth) const {
  if (delays.contains(name) && delays[name].is_number_integer()) return delays[name].get<int>();
  // The depth limit ends the recursion when groups contain one another; at depth 8 the group is
  // treated like a plain name and gets "*" or 100.
  if (const Outbound* outbound = find_outbound(name); outbound && outbound->is_group && depth < 8) {
    const std::string now = now_of(*outbound);
    if (!now.empty()) return delay_for(now, delays, depth + 1);
  }
  // Without a knob of their own: REJECT-DROP never answers, REJECT, PASS and
  // COMPATIBLE fail at once.
  if (name == "REJECT-DROP") return -1;
  if (name == "REJECT" || name == "PASS" || name == "COMPATIBLE") return -2;
  if (delays.contains("*") && delays["*"].is_number_integer()) return delays["*"].get<int>();
  return 100;
}

// Expects mutex_ to be held. Newest entries are at the back, which now_of and proxy_json rely on,
// and the eleventh pushes out the oldest.
void Controller::record_history(const std::string& name, int delay) {
  auto& entries = history_[name];
  entries.push_back({rfc3339_now(), delay});
  if (entries.size() > kHistoryLength) entries.erase(entries.begin());
}

// Takes mutex_ twice, once to look up the delay and once to record the result, so that other
// requests go on while it sleeps.
void Controller::proxy_delay(const std::string& name, const httplib::Request& req,
                             httplib::Response& res) {
  const Knobs knobs = current_knobs(base_);
  int delay = 0;
  {
    std::lock_guard lock(mutex_);
    // The name is looked up before the query is read.
    if (!find_outbound(name)) return message(res, 404, kNotFound);
    delay = delay_for(name, knobs.delays, 0);
  }
  // Read as 16 bits, so a time-out of 40000 is refused here although the group test takes it.
  const auto timeout = timeout_param(req, 16);
  if (!timeout) return message(res, 400, kBodyInvalid);
  const std::string url = req.has_param("url") ? req.get_param_value("url") : "";
  // A time-out of 0 or less has run out before the test starts; a test
  // without a URL fails at once.
  const bool timed_out = *timeout <= 0 || delay == -1 || delay > *timeout;
  const bool failed = !timed_out && (url.empty() || delay <= 0);
  // A timed-out test takes the whole time-out and a good one its delay, while a failure answers at
  // once. With delay 300 and time-out 200, the 504 comes after 200 ms.
  if (knobs.delay_sleep && !failed) sleep_ms(timed_out ? *timeout : delay);
  // The configuration may have been replaced during the sleep. That does no harm, as the history
  // goes by name and no pointer from the lookup is kept.
  std::lock_guard lock(mutex_);
  if (timed_out) {
    record_history(name, 0);
    return message(res, 504, "Timeout");
  }
  if (failed) {
    record_history(name, 0);
    return message(res, 503, "An error occurred in the delay test");
  }
  record_history(name, delay);
  reply(res, 200, {{"delay", delay}});
}

// Tests every member in one go: delays are fixed under the first lock, and results are stored
// under a second after the sleep.
void Controller::group_delay(const std::string& name, const httplib::Request& req,
                             httplib::Response& res) {
  const Knobs knobs = current_knobs(base_);
  std::vector<std::pair<std::string, int>> results;
  {
    std::lock_guard lock(mutex_);
    const Outbound* group = find_outbound(name);
    if (!group || !group->is_group) return message(res, 404, kNotFound);
    for (const auto& member : group->members) {
      // A member listed twice is tested once, so it does not get two history entries for one test.
      const bool seen = std::any_of(results.begin(), results.end(),
                                    [&](const auto& r) { return r.first == member; });
      if (!seen) results.emplace_back(member, delay_for(member, knobs.delays, 0));
    }
  }
  // The group's test reads its time-out as a 32-bit number.
  const auto timeout = timeout_param(req, 32);
  if (!timeout) return message(res, 400, kBodyInvalid);
  const bool has_url = req.has_param("url") && !req.get_param_value("url").empty();
  // The one test of success, used for the waiting time, the history and the reply alike. Without a
  // URL or with a time-out of 0 or less, no member answers.
  auto answered = [&](int delay) {
    return has_url && *timeout > 0 && delay > 0 && delay <= *timeout;
  };
  // The members are tested side by side: the answer comes after the slowest.
  int longest = 0;
  // With a time-out of 200 and delays 50, 300 and -1, the members take 50, 200 and 200 ms, so the
  // wait is 200. An immediate failure (-2) adds nothing.
  for (const auto& [member, delay] : results) {
    const bool timed_out = delay == -1 || delay > *timeout;
    longest = std::max(longest, timed_out ? *timeout : answered(delay) ? delay : 0);
  }
  if (knobs.delay_sleep && has_url) sleep_ms(longest);
  json map = json::object();
  std::lock_guard lock(mutex_);
  for (const auto& [member, delay] : results) {
    // Failures are recorded as 0 but left out of the reply. These entries can change which member
    // a URLTest or Fallback group uses next.
    record_history(member, answered(delay) ? delay : 0);
    if (answered(delay)) map[member] = delay;
  }
  if (map.empty()) return message(res, 504, "get delay: all proxies timeout");
  reply(res, 200, map);
}

namespace {
// A JSON string as the other replies write it: plain text as it is, anything
// else (escapes, bytes that are not UTF-8) through the JSON writer.
void append_json_text(std::string& out, std::string_view text) {
  // Bytes from 0x7F up, which include all non-ASCII UTF-8, take the slower path as well as quotes,
  // backslashes and control characters.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}
}  // namespace

// Written as text: a tree of 50,000 rules and its writer took the sanitizer
// build over ten seconds. The bytes are those of the tree's writer (keys in
// its sorted order).
void Controller::get_rules(httplib::Response& res) {
  std::string body = R"({"rules":[)";
  {
    std::lock_guard lock(mutex_);
    // 96 bytes a rule is only an estimate that saves repeated growth; longer rules still fit, as
    // the string grows when needed.
    body.reserve(body.size() + config_.rules.size() * 96);
    bool first = true;
    for (const auto& rule : config_.rules) {
      // The comma goes before every rule but the first, so an empty list closes as {"rules":[]}.
      body += first ? R"({"payload":)" : R"(,{"payload":)";
      first = false;
      append_json_text(body, rule.payload);
      body += R"(,"proxy":)";
      append_json_text(body, rule.target);
      body += R"(,"size":-1,"type":)";
      append_json_text(body, rule.type);
      body += '}';
    }
  }
  body += "]}";
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

void Controller::get_connections(httplib::Response& res) {
  const Knobs knobs = current_knobs(base_);
  json list = json::array();
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  {
    std::lock_guard lock(mutex_);
    // The totals move with each read of this endpoint, not with time: with a step of 1000, the
    // third read has 3000 from here, plus what table_ counts.
    upload_total_ += knobs.upload_step;
    download_total_ += knobs.download_step;
    upload = upload_total_;
    download = download_total_;
    for (const auto& connection : knobs.connections) {
      // An entry without a string id cannot be matched against the closed ids and so is always
      // listed.
      const bool closed = connection.is_object() && connection.contains("id") &&
                          connection["id"].is_string() &&
                          closed_ids_.contains(connection["id"].get<std::string>());
      if (!closed) list.push_back(connection);
    }
  }
  // The table's own connections are added after mutex_ is released and are not filtered through
  // closed_ids_, which applies to the knob's entries.
  for (auto& live : table_.snapshot()) list.push_back(std::move(live));
  reply(res, 200,
        {{"downloadTotal", download + table_.download_total()},
         {"uploadTotal", upload + table_.upload_total()},
         {"connections", list},
         {"memory", kMemoryInUse}});
}

// A null id closes everything. An id that matches nothing still gets 204, and it is remembered, so
// a knob connection that turns up later under that id is hidden.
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

// The provider runs after this method has returned, so it holds its own copies of what and the
// knobs; the values stay fixed for the life of the stream.
void Controller::stream(const std::string& what, httplib::Response& res) {
  const Knobs knobs = current_knobs(base_);
  // At least 10 ms, since an interval of 0 would make the provider write without a pause.
  const int interval = std::max(knobs.stream_interval_ms, 10);
  res.set_chunked_content_provider(
      "application/json",
      [this, what, interval, knobs](std::size_t offset, httplib::DataSink& sink) {
        // The first line goes out at once and the wait comes before each later one. It is cut into
        // 10 ms slices so that a stop or a client that left is noticed soon; an interval of 25
        // takes three slices, 30 ms.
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

// ---------------------------------------------------------------------------
// The Unix socket controller: plain HTTP/1.1 read here and answered through
// the same routes (cpp-httplib serves TCP only).

namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Reached by statuses outside this list, such as one chosen through the failure knob. Clients
    // go by the number, so any phrase will do.
    default:
      return "Status";
  }
}

bool send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a client that has left into an error return; without it SIGPIPE would end
    // the process. One send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Fills req from one request head (request line and headers); false when it is malformed.
bool parse_head(std::string_view head, httplib::Request& req) {
  // The head comes without its closing blank line, so a request without headers has no line break
  // at all: at is then npos, the whole text is the request line, and the header loop is skipped.
  std::size_t at = head.find("\r\n");
  const std::string_view line = head.substr(0, at);
  const auto first = line.find(' ');
  const auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  req.method = std::string(line.substr(0, first));
  req.target = std::string(line.substr(first + 1, second - first - 1));
  req.version = std::string(line.substr(second + 1));
  if (!req.target.starts_with('/') || !req.version.starts_with("HTTP/1.")) return false;
  // at marks the line break before the next header, so each field starts two bytes on. Headers go
  // into cpp-httplib's map, whose lookup ignores case, so "authorization" is found as well.
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const auto next = head.find("\r\n", at + 2);
    const std::string_view field =
        head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
    at = next;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace(std::string(field.substr(0, colon)), std::string(value));
  }
  const std::string_view target = req.target;
  const auto query = target.find('?');
  // Serves the request record and the failure knob; routing decodes the target itself in
  // route_segments. A "+" stays a plus in the path and means a space only in the query.
  req.path = percent_decode(target.substr(0, query), false);
  if (query != std::string_view::npos) {
    std::string_view rest = target.substr(query + 1);
    // "a=b+c&flag" gives a as "b c" and flag as empty text: a parameter without "=" is kept with
    // no value.
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      req.params.emplace(
          percent_decode(pair.substr(0, eq), true),
          eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  return true;
}

}  // namespace

// Sets up the listener, the wake pipe and the accept thread, and returns the path as text. Errors
// come back in the wording of Go's listener.
std::expected<std::string, std::string> Controller::start_unix(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The comparison leaves room for the closing zero byte, which the zeroed address already holds.
  if (text.size() >= sizeof address.sun_path) {
    return std::unexpected(fmt::format("listen unix {}: bind: invalid argument", text));
  }
  std::copy(text.begin(), text.end(), address.sun_path);
  // A failure to make the folder is not reported here; the bind below then fails and gives the
  // reason.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // A socket left by an earlier run is replaced, as the real core does.
  ::unlink(text.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("listen unix {}: socket failed", text));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 || ::pipe2(unix_wake_, O_CLOEXEC) != 0) {
    // Read before close(), which may overwrite errno.
    std::string reason = std::strerror(errno);
    ::close(fd);
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return std::unexpected(fmt::format("listen unix {}: bind: {}", text, reason));
  }
  ::chmod(text.c_str(), 0666);
  // Stored before the thread starts, as the accept loop reads it straight away.
  unix_fd_ = fd;
  unix_path_ = path;
  unix_thread_ = std::thread([this] { unix_accept_loop(); });
  return text;
}

// Waits on the listener and the wake pipe together, and hands each client to a detached thread. An
// interrupted poll or a failed accept just starts another round.
void Controller::unix_accept_loop() {
  while (!stopping_) {
    std::array<pollfd, 2> fds = {pollfd{unix_fd_, POLLIN, 0}, pollfd{unix_wake_[0], POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0 || stopping_) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(unix_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard lock(unix_mutex_);
      // Beyond the limit a client is closed without any reply.
      if (unix_connections_.size() >= kMaxUnixConnections) {
        ::close(client);
        continue;
      }
      // Entered before its thread starts, so stop(), which joins this loop first, finds every
      // connection that still has to be ended.
      unix_connections_.insert(client);
    }
    std::thread([this, client] {
      serve_unix_connection(client);
      // Closing and erasing share one lock: the system may hand the freed number to the next
      // client at once, and that client's entry must not be inserted until the old one is erased.
      // stop() likewise cannot shut down a reused number.
      std::lock_guard lock(unix_mutex_);
      ::close(client);
      unix_connections_.erase(client);
      unix_idle_.notify_all();
    }).detach();
  }
}

// Serves requests on one connection in turn until the client leaves, asks to close, sends
// something malformed or goes idle. It never closes fd; the thread that called it does so after
// the return.
void Controller::serve_unix_connection(int fd) {
  std::string buffer;
  // Appends one chunk to the buffer. False covers a stop, a minute without data, the client's end
  // of stream and an error alike, and each ends the connection.
  auto fill = [&]() {
    pollfd p{fd, POLLIN, 0};
    if (stopping_ || ::poll(&p, 1, kUnixIdleMs) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  while (!stopping_) {
    std::size_t head_end = 0;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes || !fill()) return;
    }
    httplib::Request req;
    httplib::Response res;
    // Only bodies with a Content-Length are read. A chunked one is refused, since its bytes would
    // otherwise be taken for the next request.
    if (!parse_head(std::string_view(buffer).substr(0, head_end), req) ||
        req.has_header("Transfer-Encoding")) {
      send_text(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    std::size_t length = 0;
    if (req.has_header("Content-Length")) {
      const std::string text = req.get_header_value("Content-Length");
      // The whole text must be an unsigned number, so "-1", "12x" and an overflowing value get the
      // same 413 as a body that is too large. Without the header the length stays 0.
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (ec != std::errc{} || ptr != text.data() + text.size() || length > kMaxBodyBytes) {
        send_text(fd,
                  "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\n"
                  "Content-Length: 0\r\n\r\n");
        return;
      }
    }
    // Skips the four bytes of the blank line. Part of the body, or all of it, may already have
    // arrived with the head.
    const std::size_t body_start = head_end + 4;
    while (buffer.size() < body_start + length) {
      if (!fill()) return;
    }
    req.body = buffer.substr(body_start, length);
    // What remains is the start of the next request, if the client sent several without waiting,
    // and the next round begins with it.
    buffer.erase(0, body_start + length);
    // HTTP/1.0 closes whatever its Connection header says; later versions stay open unless asked
    // to close.
    const bool close =
        req.version == "HTTP/1.0" || lower_text(req.get_header_value("Connection")) == "close";

    if (before_route(req, res, true)) dispatch(req, res);
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason_phrase(res.status));
    for (const auto& [key, value] : res.headers) head += fmt::format("{}: {}\r\n", key, value);
    if (res.content_provider_) {
      // A stream: chunked until the client leaves or the controller stops.
      if (!send_text(fd, head + "Transfer-Encoding: chunked\r\n\r\n")) return;
      bool ok = true;
      bool done = false;
      std::size_t offset = 0;
      httplib::DataSink sink;
      // Frames each write as one chunk: the size in hexadecimal, the data, a line break. 26 bytes
      // go out as "1a", then the data. After a failed send, ok stays false and nothing more is
      // written.
      sink.write = [&](const char* data, std::size_t size) {
        ok = ok && send_text(fd, fmt::format("{:x}\r\n", size)) &&
             send_text(fd, std::string_view(data, size)) && send_text(fd, "\r\n");
        // The provider goes by this count: a value above 0 tells it that the first line is out and
        // the waiting may begin.
        offset += size;
        return ok;
      };
      // Does not look at the socket, so a client that has left is noticed only when the next send
      // fails.
      sink.is_writable = [&] { return ok && !stopping_; };
      sink.done = [&] { done = true; };
      while (ok && !done && !stopping_ && res.content_provider_(offset, 0, sink)) {
      }
      // The empty chunk tells the client that the stream ended properly. The connection is closed
      // after a stream, so no further request is read from it.
      if (ok) send_text(fd, "0\r\n\r\n");
      return;
    }
    // A 204 has no body by the HTTP standard, so it gets neither a length nor content; other
    // answers need the length for the client to find the next one on the same connection.
    if (res.status != 204) head += fmt::format("Content-Length: {}\r\n", res.body.size());
    if (close) head += "Connection: close\r\n";
    if (!send_text(fd, head + "\r\n" + (res.status == 204 ? std::string() : res.body)) || close) {
      return;
    }
  }
}

}  // namespace standin
