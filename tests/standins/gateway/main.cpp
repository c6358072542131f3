// standin_gateway: a stand-in for the platform gateway, the relay in front of
// the panel. HTTPS on loopback under a test CA; it answers getSiteConfig with
// a sealed site configuration and relays api/push requests (path in the
// sealed "X-Path" header, sealed body) to an upstream panel or to a small
// built-in table. Faults come from STATE_DIR/knobs.json, re-read on every
// request; every request is recorded in STATE_DIR/requests.jsonl.
// See README.md beside this file.
//
// An HTTP/1.1 server of its own (Asio with OpenSSL) rather than cpp-httplib's:
// the push request carries a body also with GET, and cpp-httplib's server does
// not read the body of a GET.
#include <zlib.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "px/utils/base64.h"
#include "px/utils/crypto.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using asio::ip::tcp;

// The limits are shifts of a power of two: 64 << 10 is 65536 bytes, 16 << 20 is 16 MiB and 1 << 20
// is 1 MiB. The first two end the connection without an answer when exceeded.
constexpr std::size_t kMaxHeaderBytes = 64 << 10;
constexpr std::size_t kMaxBodyBytes = 16 << 20;
// read_knobs reads at most this much. A longer file is cut here, which normally breaks its JSON,
// and the request then runs as if no knobs were set.
constexpr std::size_t kMaxKnobBytes = 1 << 20;

// Filled by parse_args. The members from port on have usable defaults, and the ones above them
// must be non-empty. An empty upstream selects the built-in answers in Gateway::push.
struct Args {
  std::string cert;
  std::string key;
  std::string gateway_id;
  std::string crypto_key;
  fs::path state_dir;
  std::uint16_t port = 0;
  std::optional<std::string> upstream;
  std::optional<std::string> upstream_ca;
  std::optional<fs::path> site_config;
};

constexpr std::string_view kUsage =
    "usage: standin_gateway --cert FILE --key FILE --gateway-id ID --crypto-key TEXT\n"
    "                       --state-dir DIR [--port N] [--site-config FILE]\n"
    "                       [--upstream URL [--upstream-ca FILE]]\n";

// The gateway's key rule: Base64 of 16 or 32 bytes, else the text's own bytes.
std::optional<std::string> key_from_text(std::string_view text) {
  // The two readings cannot collide. Base64 text of 16 characters decodes to at most 12 bytes and
  // text of 32 to at most 24, so a raw key of either length falls through to the test below. A
  // 16-byte key in Base64 has 24 characters with padding, a 32-byte key 44.
  if (auto decoded = px::base64_decode(text);
      decoded && (decoded->size() == 16 || decoded->size() == 32)) {
    return *decoded;
  }
  if (text.size() == 16 || text.size() == 32) return std::string(text);
  return std::nullopt;
}

// The inverse of open_envelope: encryption first, Base64 outside. A failure comes back as nullopt,
// which shape turns into an empty body.
std::optional<std::string> seal(const std::string& key, std::string_view plain) {
  auto sealed = px::crypto::seal_with_fresh_nonce(key, plain);
  if (!sealed) return std::nullopt;
  return px::base64_encode(*sealed);
}

// Undoes the layers from the outside in. The prefix of the error tells which layer failed, and
// push copies that text into the request record.
std::expected<std::string, std::string> open_envelope(const std::string& key,
                                                      std::string_view envelope) {
  auto data = px::base64_decode(envelope);
  if (!data) return std::unexpected("invalid base64: " + data.error());
  auto plain = px::crypto::open_with_leading_nonce(key, *data);
  if (!plain) return std::unexpected("decrypt failed: " + plain.error());
  return *plain;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of the zlib wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  // deflateBound gives the largest size the output can take, so a single deflate call with
  // Z_FINISH is enough and no output loop is needed.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case. Cutting it to total_out removes the unused zero
  // bytes, which would otherwise follow the gzip trailer.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Folds ASCII letters alone, whatever the locale: 'A' is 65 and becomes 97. That suffices for
// header names and for the "close" token.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// ---- HTTP messages ----

struct HttpRequest {
  std::string method;
  std::string target;
  // A list rather than a map, so arrival order and repeated names are kept. The names stay as the
  // client wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Compares names without regard to case, as HTTP requires, and returns the first match when a
  // header is repeated.
  std::optional<std::string> header(std::string_view name) const {
    const std::string wanted = lower(std::string(name));
    for (const auto& [n, v] : headers) {
      if (lower(n) == wanted) return v;
    }
    return std::nullopt;
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Codes outside this table, such as the 405 of site_config or an unusual one from a knob, still
// need a word in the status line and get the neutral "Status".
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The '\r' matters because read_request splits lines at '\n' alone and leaves the carriage
  // return at the end of each one.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// ---- The gateway ----

class Gateway {
 public:
  // The key is passed in already decoded by key_from_text. The crypto_key inside args is still the
  // text from the command line and must not be used for sealing.
  explicit Gateway(Args args, std::string key) : args_(std::move(args)), key_(std::move(key)) {}

  // Runs on the thread of its connection, possibly beside other calls. The knobs are read once at
  // the top, so one request sees a single consistent set even if the file changes meanwhile.
  HttpResponse handle(const HttpRequest& request) {
    const Json knobs = read_knobs();
    Json record = Json::object();
    record["method"] = request.method;
    record["target"] = request.target;
    Json headers = Json::object();
    // Lower-cased names give the record one spelling to look up. When a header is repeated the
    // last value stays here, whereas HttpRequest::header returns the first.
    for (const auto& [n, v] : request.headers) headers[lower(n)] = v;
    record["headers"] = headers;
    // The length of the body as received, that is of the sealed text. The opened body is added by
    // push.
    record["body_len"] = request.body.size();

    // The tests below go from general to specific, which separates a wrong gateway id from a wrong
    // path. The last two compare the whole target, so a query string after "getSiteConfig" leads
    // to the unknown route.
    const std::string prefix = "/client/" + args_.gateway_id + "/";
    HttpResponse response;
    if (!request.target.starts_with("/client/")) {
      record["route"] = "unknown";
      response = {404, "text/plain", {}, "404 page not found"};
    } else if (!request.target.starts_with(prefix)) {
      record["route"] = "unknown_client";
      response = {404, "application/json", {}, R"({"code":404,"message":"unknown client"})"};
    } else if (request.target == prefix + "getSiteConfig") {
      record["route"] = "getSiteConfig";
      response = site_config(request, knobs.value("site_config", Json::object()), record);
    } else if (request.target == prefix + "api/push") {
      record["route"] = "push";
      response = push(request, knobs, record);
    } else {
      record["route"] = "unknown";
      response = {404, "text/plain", {}, "404 page not found"};
    }
    record["status"] = response.status;
    // The record is written before the delay, so a test can already find the request in the file
    // while its answer is being held back.
    write_record(record);

    // The general delay and that of the route add up: 100 at the top level and 250 under "push"
    // hold a push answer for 350 ms. The sleep blocks this connection's thread, not the others.
    int delay = knobs.value("delay_ms", 0);
    delay += route_knobs(knobs, record["route"]).value("delay_ms", 0);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return response;
  }

 private:
  // Must pick the same knob objects that handle gives to site_config and push. Unknown routes have
  // none and get just the general delay.
  static Json route_knobs(const Json& knobs, const Json& route) {
    if (route == "getSiteConfig") return knobs.value("site_config", Json::object());
    if (route == "push") return knobs.value("push", Json::object());
    return Json::object();
  }

  // A missing file, broken JSON and JSON that is not an object all count as no knobs. The false
  // passed to parse makes it return a discarded value instead of throwing.
  Json read_knobs() const {
    std::ifstream in(args_.state_dir / "knobs.json", std::ios::binary);
    if (!in) return Json::object();
    std::string text(kMaxKnobBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // gcount is the number of bytes really read. Without the resize the zero filling would follow
    // the JSON text and make it invalid.
    text.resize(static_cast<std::size_t>(in.gcount()));
    Json parsed = Json::parse(text, nullptr, false);
    return parsed.is_object() ? parsed : Json::object();
  }

  void write_record(const Json& record) {
    // Connections run on separate threads, and the lock keeps their lines from mixing in the file.
    std::lock_guard lock(record_mutex_);
    std::ofstream out(args_.state_dir / "requests.jsonl", std::ios::app | std::ios::binary);
    // Opened bodies and header values can hold bytes that are not UTF-8. The replace handler
    // substitutes them, where the default handler would make dump throw and lose the record.
    out << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  }

  std::string site_document() const {
    if (args_.site_config) {
      // Read again for each request, so an edited file takes effect without a restart. A file that
      // cannot be opened gives an empty document.
      std::ifstream in(*args_.site_config, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
    return R"({"api_path":"api/v1","crisp_id":null,"invite_code":"STANDIN","ui_control":{"showSupport":true,"showGiftCard":false}})";
  }

  // Shapes an answer by the knobs of its route: a sealed plaintext unless a
  // fault replaces it.
  HttpResponse shape(int status, std::string plain, const Json& k) const {
    HttpResponse r;
    // The knob wins over the status passed in. It applies to every form of answer below, since
    // they all start from this response.
    r.status = k.value("status", status);
    r.content_type = k.value("content_type", std::string("text/plain; charset=utf-8"));
    // From here the first fault that is set wins, in the order empty, html, plain_body,
    // raw_bytes_hex. Each returns before the sealing step, so its body goes out unsealed.
    if (k.value("empty", false)) return r;
    if (k.value("html", false)) {
      // The page is marked as HTML unless the knob names a type. The status is left alone, so a
      // page titled 502 goes out with 200 unless the status knob says otherwise.
      r.content_type = k.value("content_type", std::string("text/html; charset=utf-8"));
      r.body = std::string("<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>") +
               "<body><center><h1>502 Bad Gateway</h1></center><hr><center>" +
               std::string(300, '.') + "</center></body></html>\n";
      return r;
    }
    if (auto it = k.find("plain_body"); it != k.end() && it->is_string()) {
      r.body = it->get<std::string>();
      return r;
    }
    if (k.value("raw_bytes_hex", std::string()).size() > 0) {
      const std::string hex = k["raw_bytes_hex"].get<std::string>();
      // Two digits make one byte, so "1f8b" gives 0x1f and 0x8b. A single digit left at the end is
      // ignored.
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        r.body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      return r;
    }
    // Compression comes before sealing, so the client finds gzip data after it has opened the
    // envelope. A plaintext_hex given as well replaces the compressed text too.
    if (k.value("gzip", false)) plain = gzip(plain);
    if (auto it = k.find("plaintext_hex"); it != k.end() && it->is_string()) {
      plain.clear();
      const std::string hex = it->get<std::string>();
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        plain.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
    }
    std::string key = key_;
    if (auto it = k.find("seal_key"); it != k.end() && it->is_string()) {
      // A seal_key of no usable length falls back to the gateway's own key, and the answer can
      // then be opened normally.
      key = key_from_text(it->get<std::string>()).value_or(key_);
    }
    r.body = seal(key, plain).value_or("");
    return r;
  }

  HttpResponse site_config(const HttpRequest& request, const Json& k, Json& record) const {
    if (request.method != "GET") return {405, "text/plain", {}, "method not allowed"};
    std::string document = site_document();
    // The knob replaces the file and the built-in document. A string is sent as written, which
    // allows invalid JSON; other values are serialized.
    if (auto it = k.find("document"); it != k.end()) {
      document = it->is_string() ? it->get<std::string>() : it->dump();
    }
    // Keeps the plaintext before shape applies its faults, so a test can compare it with what the
    // client made of the answer.
    record["document"] = document;
    return shape(200, document, k);
  }

  HttpResponse push(const HttpRequest& request, const Json& knobs, Json& record) const {
    const Json k = knobs.value("push", Json::object());
    auto x_path = request.header("X-Path");
    if (!x_path) {
      record["x_path_error"] = "missing";
      return {400, "application/json", {}, R"({"code":400,"message":"missing X-Path"})"};
    }
    auto path = open_envelope(key_, *x_path);
    // Both envelopes are opened before either result is judged, so the record holds the outcome of
    // each even when both fail.
    auto body = open_envelope(key_, request.body);
    if (path) {
      record["path"] = *path;
    } else {
      record["path_error"] = path.error();
    }
    if (body) {
      record["body"] = *body;
    } else {
      record["body_error"] = body.error();
    }
    if (!path || !body) {
      // This answer and the one for a missing header bypass shape, so they are neither sealed nor
      // changed by the push knobs.
      return {400, "application/json", {}, R"({"code":400,"message":"invalid envelope"})"};
    }

    // The answer that stands when there is no upstream, no "routes" entry and no built-in path
    // that fits.
    int status = 404;
    std::string answer = R"({"message":"Not Found"})";
    std::vector<std::pair<std::string, std::string>> extra;
    // An upstream takes precedence over the "routes" knob and the built-in answer, which are not
    // consulted when one is set.
    if (args_.upstream) {
      auto forwarded = forward(request, *path, *body);
      if (!forwarded) {
        record["upstream_error"] = forwarded.error();
        return {502, "text/plain", {}, "upstream failed: " + forwarded.error()};
      }
      status = forwarded->status;
      answer = forwarded->body;
    } else if (auto routes = knobs.value("routes", Json::object()); routes.contains(*path)) {
      // Entries are keyed by the opened path exactly as the client sealed it. A string body is
      // sent as it is, another value as JSON, and an entry without a body answers null.
      const Json& route = routes[*path];
      status = route.value("status", 200);
      const Json& b = route.contains("body") ? route["body"] : Json(nullptr);
      answer = b.is_string() ? b.get<std::string>() : b.dump();
    } else if (*path == "guest/comm/config" || path->ends_with("/guest/comm/config")) {
      status = 200;
      answer = R"({"data":{"is_email_verify":0,"is_invite_force":0,"email_whitelist_suffix":)"
               R"(["example.com"],"is_recaptcha":0,"recaptcha_site_key":null,)"
               R"("app_description":"Stand-in panel","app_url":"https://panel.test","logo":null}})";
    }
    HttpResponse r = shape(status, answer, k);
    // Carries the status from before the knobs, outside the sealed body. With an upstream 200 and
    // a status knob of 503, the client gets 503 and this header still says 200.
    r.headers.emplace_back("X-Standin-Upstream-Status", std::to_string(status));
    return r;
  }

  struct Forwarded {
    int status;
    std::string body;
  };

  // Sends the opened request on and waits for the answer. An error means that no answer came at
  // all; a 404 or 500 from the upstream is a normal result. Of the answer, the status and body are
  // kept and its headers dropped.
  std::expected<Forwarded, std::string> forward(const HttpRequest& request, const std::string& path,
                                                const std::string& body) const {
    // The upstream URL may carry a path prefix of its own.
    const std::string& upstream = *args_.upstream;
    const auto scheme = upstream.find("://");
    // The search for the path must start behind "://", or its slashes would be taken for it. With
    // the scheme "http" the mark is at 4 and the search starts at 7. Without a path, slash is npos
    // and origin becomes the whole URL.
    const auto slash = upstream.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    const std::string origin = upstream.substr(0, slash);
    std::string base_path = slash == std::string::npos ? std::string() : upstream.substr(slash);
    while (base_path.ends_with('/')) base_path.pop_back();

    httplib::Client client(origin);
    if (args_.upstream_ca) client.set_ca_cert_path(args_.upstream_ca->c_str());
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    httplib::Request req;
    req.method = request.method;
    // Trailing slashes were removed above, so a base of "/base/" and the path "api/v1/x" give
    // "/base/api/v1/x". The sealed path is expected without a leading slash.
    req.path = base_path + "/" + path;
    for (const auto& [n, v] : request.headers) {
      const std::string l = lower(n);
      // These headers describe the connection to the gateway, not the next one. Content-Length in
      // particular counts the sealed body, which differs in length from the opened one sent here.
      if (l == "x-path" || l == "host" || l == "content-length" || l == "connection" ||
          l == "accept-encoding" || l == "expect" || l == "transfer-encoding") {
        continue;
      }
      req.headers.emplace(n, v);
    }
    req.body = body;
    // Tested after the headers are copied, so a Content-Type from the client is kept.
    if (!body.empty() && !req.has_header("Content-Type")) {
      req.headers.emplace("Content-Type", "application/json");
    }
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    if (!client.send(req, res, error)) return std::unexpected(httplib::to_string(error));
    return Forwarded{res.status, res.body};
  }

  Args args_;
  std::string key_;
  // Guards the record file alone. args_ and key_ are not changed after construction, so threads
  // read them without a lock.
  std::mutex record_mutex_;
};

// ---- Connections ----

template <typename Stream>
std::optional<HttpRequest> read_request(Stream& stream, asio::streambuf& buffer) {
  // Returning nullopt makes serve_connection close without an answer. The buffer belongs to the
  // caller, because a read can bring in bytes beyond this request that the next call needs.
  asio::error_code ec;
  asio::read_until(stream, buffer, "\r\n\r\n", ec);
  if (ec) return std::nullopt;
  if (buffer.size() > kMaxHeaderBytes) return std::nullopt;
  std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  const std::size_t end = data.find("\r\n\r\n");
  std::string head = data.substr(0, end);
  // The 4 is the length of the blank-line terminator. What remains is the start of the body, since
  // read_until may read past its delimiter.
  buffer.consume(end + 4);

  HttpRequest request;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  {
    std::istringstream first(trim(line));
    std::string version;
    first >> request.method >> request.target >> version;
    if (request.method.empty() || request.target.empty()) return std::nullopt;
  }
  while (std::getline(lines, line)) {
    // Splits at the first colon, so a value such as "localhost:8443" stays whole. Lines without a
    // colon are skipped.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // The body is measured by Content-Length alone. A chunked body could not be told apart from the
  // next request.
  if (request.header("Transfer-Encoding")) return std::nullopt;
  std::size_t length = 0;
  if (auto cl = request.header("Content-Length")) length = std::stoull(*cl);
  if (length > kMaxBodyBytes) return std::nullopt;
  // Part of the body may have come in with the headers: with 300 of 1000 bytes buffered, the loop
  // reads until the other 700 are there. The method plays no part, so a GET body is read as well.
  while (buffer.size() < length) {
    asio::read(stream, buffer, asio::transfer_at_least(1), ec);
    if (ec) return std::nullopt;
  }
  request.body.assign(asio::buffers_begin(buffer.data()),
                      asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
  // Removes this body alone and leaves any bytes of a following request in place.
  buffer.consume(length);
  return request;
}

std::string serialize(const HttpResponse& r, bool keep_alive) {
  std::string out =
      "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason(r.status)) + "\r\n";
  out += "Content-Type: " + r.content_type + "\r\n";
  for (const auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
  // Written even for an empty body, because on a kept connection the client finds the end of the
  // answer by this number.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// Serves one client until it asks to close, sends something unreadable or the connection breaks.
// The stream owns the socket, so each return closes it.
void serve_connection(tcp::socket socket, asio::ssl::context& tls, Gateway& gateway) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
  asio::error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  // Declared outside the loop so that bytes read ahead survive from one request to the next.
  asio::streambuf buffer;
  for (;;) {
    auto request = read_request(stream, buffer);
    if (!request) break;
    HttpResponse response;
    // A knob of the wrong JSON type or bad hex digits throws inside handle. Catching it here
    // answers 500 with the reason; an exception leaving a detached thread would end the whole
    // process.
    try {
      response = gateway.handle(*request);
    } catch (const std::exception& e) {
      response = {500, "text/plain", {}, std::string("stand-in failure: ") + e.what()};
    }
    const auto connection = request->header("Connection");
    // HTTP/1.1 connections persist by default, so a missing Connection header means keep-alive.
    const bool keep_alive = !connection || lower(*connection) != "close";
    asio::write(stream, asio::buffer(serialize(response, keep_alive)), ec);
    if (ec || !keep_alive) break;
  }
  stream.shutdown(ec);
}

// Each flag takes exactly one value, so the loop moves two arguments at a time. A flag at the end
// without a value or an unknown flag gives nullopt, and a repeated flag keeps its last value.
std::optional<Args> parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--cert") {
      args.cert = value;
    } else if (flag == "--key") {
      args.key = value;
    } else if (flag == "--gateway-id") {
      args.gateway_id = value;
    } else if (flag == "--crypto-key") {
      args.crypto_key = value;
    } else if (flag == "--state-dir") {
      args.state_dir = value;
    } else if (flag == "--port") {
      args.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (flag == "--upstream") {
      args.upstream = value;
    } else if (flag == "--upstream-ca") {
      args.upstream_ca = value;
    } else if (flag == "--site-config") {
      args.site_config = value;
    } else {
      return std::nullopt;
    }
  }
  if (args.cert.empty() || args.key.empty() || args.gateway_id.empty() || args.crypto_key.empty() ||
      args.state_dir.empty()) {
    return std::nullopt;
  }
  return args;
}

}  // namespace

// Exit code 2 means unusable arguments or key, 1 a failure during setup or while accepting, such
// as an unreadable certificate or a port in use.
int main(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  if (!args) {
    std::cerr << kUsage;
    return 2;
  }
  auto key = key_from_text(args->crypto_key);
  if (!key) {
    std::cerr << "standin_gateway: crypto key must be Base64 of 16 or 32 bytes, or 16 or 32 "
                 "bytes of text\n";
    return 2;
  }
  // The error code overload does not throw, and a directory that already exists is no error.
  std::error_code fs_ec;
  fs::create_directories(args->state_dir, fs_ec);

  try {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(args->cert);
    tls.use_private_key_file(args->key, asio::ssl::context::pem);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), args->port));
    Gateway gateway(*args, *key);

    // Asked from the acceptor, since with port 0 the system has picked the number. endl flushes,
    // so a parent process reading the pipe gets the line at once.
    std::cout << "listening https://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      // The socket moves into the thread, and the lambda is mutable so that it can move it on. tls
      // and gateway are shared by reference and therefore must stay declared outside this loop.
      std::thread([s = std::move(socket), &tls, &gateway]() mutable {
        serve_connection(std::move(s), tls, gateway);
      }).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "standin_gateway: " << e.what() << "\n";
    return 1;
  }
}
