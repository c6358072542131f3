// The program's one HTTP client layer, on libcurl. It takes proxy settings
// from the environment only when a client asks for that, never follows a
// redirect unless a request asks for it, fetches only http and https URLs,
// sends URL hosts in lower case, and tells a time-out apart from a failure to
// connect. Every subsystem that speaks HTTP goes through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace px::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A name lookup of a client's own: the addresses (IP literals) of a host
// name, or the resolver's error text. It may be called from any thread.
using HostResolver =
    std::function<std::expected<std::vector<std::string>, std::string>(std::string_view host)>;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole request; a request's own timeout replaces it.
  std::chrono::milliseconds request_timeout{30'000};
  bool http1_only = false;
  // None: no proxy at all, or the environment's (below). Otherwise
  // "socks5h://host:port", "socks5://..." or "http://host:port".
  std::optional<std::string> proxy;
  // No proxy given: honour http_proxy, https_proxy, all_proxy and no_proxy,
  // loopback always direct (the panel's clients built without a domain mask,
  // the gateway's), instead of using none.
  bool proxy_from_environment = false;
  std::string user_agent;
  // Trusted in addition to the system's store (tests, operator loopback CA).
  // Certificate checks are never turned off.
  std::optional<std::filesystem::path> extra_ca_file;
  // CURLOPT_CONNECT_TO entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT".
  std::vector<std::string> connect_to;
  // CURLOPT_RESOLVE entries, "HOST:PORT:ADDRESS[,ADDRESS]".
  std::vector<std::string> resolve;
  // Host names dialled at these addresses on whatever port a
  // request or a redirect it follows names; the request keeps its URL, so
  // its Host header and TLS name stay the host's.
  std::vector<std::pair<std::string, std::vector<std::string>>> pinned_hosts;
  // Looks up every other host name a request or a followed redirect names
  // (IP literals are taken as they are); its failure fails the request as
  // ErrorKind::Resolve. Empty: the system resolver, through libcurl.
  HostResolver resolver;
  // Sent with every request unless the request sets the same header.
  Headers default_headers;
  // Larger bodies fail with ErrorKind::TooLarge.
  std::size_t max_response_bytes = 64 << 20;
  // False: every request opens a fresh connection and keeps none afterwards
  // (probes that must test a new path each time).
  bool reuse_connections = true;
  // Offer every encoding curl can decode. A peer on loopback gains nothing by
  // compressing and spends its time on it, so its clients turn this off and
  // send no Accept-Encoding at all.
  bool accept_compressed = true;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's
  // Redirects are followed only when this is above 0, and only to http/https.
  int max_redirects = 0;
  // Stopping it aborts the transfer (ErrorKind::Cancelled).
  std::stop_token cancel;
};

struct Response {
  int status = 0;
  Headers headers;  // in the order received; names as sent
  std::string body;
  std::string effective_url;

  // The first header with this name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class ErrorKind : std::uint8_t {
  Timeout,     // connect or transfer time-out
  Connect,     // refused, unreachable, reset before a response
  Resolve,     // the name did not resolve
  Tls,         // handshake or certificate failure
  Proxy,       // the proxy refused or failed
  TooLarge,    // the body passed max_response_bytes
  InvalidUrl,  // not an http or https URL, or malformed
  Redirect,    // too many redirects, or to a scheme other than http/https
  Cancelled,
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // curl's description; never the URL's query

  bool is_timeout() const noexcept { return kind == ErrorKind::Timeout; }
  bool is_connect() const noexcept { return kind == ErrorKind::Connect; }
};

class Client;

namespace detail {
// One transfer set up with a client's settings exactly as Client::send sets
// it up, for code that drives several transfers at once on curl's multi
// interface (the race fetch). The client must outlive it.
class PreparedTransfer {
 public:
  struct State;  // defined beside the client
  explicit PreparedTransfer(std::unique_ptr<State> state) noexcept;
  ~PreparedTransfer();
  PreparedTransfer(PreparedTransfer&&) noexcept;
  PreparedTransfer& operator=(PreparedTransfer&&) noexcept;

  // The CURL* easy handle, to be added to a multi handle; it stays owned here
  // and must be removed from the multi handle before this object goes.
  void* easy_handle() const noexcept;
  // The outcome once curl reported the transfer done with this CURLcode,
  // worded and classified as Client::send words it. Call it once.
  std::expected<Response, Error> finish(int curl_code);

 private:
  std::unique_ptr<State> state_;
};

std::expected<PreparedTransfer, Error> prepare_transfer(const Client& client, Request request);
}  // namespace detail

// Thread-safe: each send uses its own transfer; connections are pooled.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  std::expected<Response, Error> send(const Request& request) const;
  std::expected<Response, Error> get(std::string url) const;

  const ClientOptions& options() const noexcept;

 private:
  friend std::expected<detail::PreparedTransfer, Error> detail::prepare_transfer(const Client&,
                                                                                 Request);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "OK", "Not Found", ...; "" for a status without a standard phrase.
std::string_view reason_phrase(int status) noexcept;

// A status as logs and error texts write it: "404 Not Found", and
// "599 <unknown status code>" for one without a standard phrase.
std::string status_text(int status);

// The URL with every query value replaced by "***", for logs and error texts.
// A password in the authority ("user:pass@host") is masked the same way.
std::string mask_url_query(std::string_view url);

}  // namespace px::http
