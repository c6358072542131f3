#include "px/utils/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <system_error>

#include "os/ip_literal.h"
#include "os/no_proxy.h"
#include "px/utils/atomic_file.h"
#include "px/utils/text.h"
#include "px/utils/url.h"

namespace px::http {
namespace {

// Response headers of one response; a server sending more is refused.
constexpr std::size_t max_header_bytes = 256 << 10;
// CA files are read whole into memory.
constexpr std::size_t max_ca_bundle_bytes = 16 << 20;
constexpr std::size_t max_extra_ca_bytes = 1 << 20;
// Used when libcurl cannot tell its built-in bundle.
constexpr const char* fallback_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

std::string_view trim_ows(std::string_view s) noexcept {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// The hosts an environment proxy is never asked for: the environment's own
// no_proxy list, and loopback. A loopback address through a proxy is the
// proxy's loopback, or for one on this machine the same place reached the
// long way, and the proxy named there is often this program's own port,
// not yet listening when the program starts.
std::string no_proxy_hosts() {
  constexpr std::string_view loopback = "localhost,127.0.0.0/8,::1";
  const std::string listed = os::environment_no_proxy();
  const std::string_view own = trim_ows(listed);
  if (own == "*") return "*";  // curl takes "*" only as the whole list
  if (own.empty()) return std::string(loopback);
  return fmt::format("{},{}", own, loopback);
}

bool is_http_url(std::string_view url) noexcept {
  const auto parts = split_url(url);
  return parts && parts->authority &&
         (ascii_iequals(*parts->scheme, "http") || ascii_iequals(*parts->scheme, "https"));
}

// RFC 9110 token characters, for methods and header names.
bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool has_line_break(std::string_view s) noexcept {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// curl's texts may quote a URL (a redirect target, say); mask every query in them.
std::string mask_urls_in_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t scheme_sep = text.find("://", pos);
    if (scheme_sep == std::string_view::npos) break;
    // The URL begins with its scheme, the letters and digits before "://".
    std::size_t start = scheme_sep;
    const auto alnum = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    while (start > pos && alnum(text[start - 1])) --start;
    std::size_t end = text.find_first_of(" \t\r\n\"'<>", scheme_sep);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(pos, start - pos));
    out.append(mask_url_query(text.substr(start, end - start)));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

Error make_error(ErrorKind kind, std::string message) {
  return Error{kind, std::move(message)};
}

// The URL with the ASCII letters of its host in lower case, as a URL parser
// writes the host, so that the request line, Host and the TLS name agree
// whatever case the address was given in.
std::string lower_case_host(std::string_view url) {
  std::string out(url);
  const auto parts = split_url(url);
  if (!parts || !parts->authority) return out;
  std::string_view authority = *parts->authority;
  std::size_t from = static_cast<std::size_t>(authority.data() - url.data());
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    from += at + 1;
    authority.remove_prefix(at + 1);
  }
  std::size_t length = authority.size();
  if (authority.starts_with('[')) {
    length = std::min(length, authority.find(']'));
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    length = colon;
  }
  for (std::size_t i = from; i < from + length; ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// "HOST:PORT:ADDR,ADDR" with IPv6 addresses in brackets, as curl takes them.
std::string resolve_entry(std::string_view host, std::uint16_t port,
                          const std::vector<std::string>& addrs) {
  std::string out = fmt::format("{}:{}:", host, port);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string& a = addrs[i];
    out += a.find(':') != std::string::npos && !a.starts_with('[') ? "[" + a + "]" : a;
  }
  return out;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port: what a redirect must keep for credentials to follow.
std::string origin_of(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::string(url);
  return fmt::format("{}://{}:{}", parsed->scheme, parsed->host,
                     parsed->port.value_or(default_port(parsed->scheme).value_or(0)));
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};

void free_easy(CURL* h) {
  curl_easy_cleanup(h);
}
void free_multi(CURLM* h) {
  curl_multi_cleanup(h);
}
void free_slist(curl_slist* l) {
  curl_slist_free_all(l);
}

using EasyPtr = std::unique_ptr<CURL, Deleter<CURL, free_easy>>;
using MultiPtr = std::unique_ptr<CURLM, Deleter<CURLM, free_multi>>;
using SlistPtr = std::unique_ptr<curl_slist, Deleter<curl_slist, free_slist>>;

bool slist_append(SlistPtr& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (next == nullptr) return false;
  static_cast<void>(list.release());
  list.reset(next);
  return true;
}

// The state one transfer's callbacks write into.
struct Transfer {
  const Request* request = nullptr;
  std::size_t max_body = 0;
  Response response;
  std::size_t header_bytes = 0;
  bool too_large = false;
  bool cancelled = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->max_body - t->response.body.size()) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 1xx, a followed redirect or a proxy's reply):
    // only the last one is reported.
    t->response.headers.clear();
    t->response.body.clear();
    t->header_bytes = 0;
  }
  t->header_bytes += n;
  if (t->header_bytes > max_header_bytes) {
    t->too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) return n;
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous header.
    const std::string_view more = trim_ows(line);
    if (!t->response.headers.empty() && !more.empty()) {
      std::string& value = t->response.headers.back().second;
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

bool is_tls_code(CURLcode code) noexcept {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

ErrorKind classify(CURLcode code, CURL* easy, const Transfer& t, bool via_proxy) {
  if (t.cancelled || code == CURLE_ABORTED_BY_CALLBACK) return ErrorKind::Cancelled;
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) return ErrorKind::TooLarge;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (via_proxy && code != CURLE_OPERATION_TIMEDOUT) {
    // An HTTP proxy that refused the tunnel; curl reports it as a connect or
    // receive failure.
    long connect_code = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code != 0 && connect_code / 100 != 2) return ErrorKind::Proxy;
  }
  if (is_tls_code(code)) return ErrorKind::Tls;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
      return ErrorKind::Connect;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return status == 0 ? ErrorKind::Connect : ErrorKind::Other;
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorKind::Resolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return ErrorKind::Proxy;
    case CURLE_TOO_MANY_REDIRECTS:
    // The first URL is checked before the transfer, so this is a redirect's.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::Redirect;
    case CURLE_URL_MALFORMAT:
      return ErrorKind::InvalidUrl;
    default:
      return ErrorKind::Other;
  }
}

std::string describe(CURLcode code, const char* error_buffer) {
  std::string text = curl_easy_strerror(code);
  const std::string_view detail = trim_ows(error_buffer);
  if (!detail.empty() && detail != text) {
    text += ": ";
    text += detail;
  }
  return mask_urls_in_text(text);
}

// The system bundle followed by the extra CA, so that the extra one adds to
// the trusted set instead of replacing it.
std::expected<std::string, Error> build_ca_blob(const std::filesystem::path& extra) {
  auto extra_pem = px::read_file(extra, max_extra_ca_bytes);
  if (!extra_pem) {
    return std::unexpected(make_error(
        ErrorKind::Tls,
        fmt::format("cannot read CA file {}: {}", extra.string(), extra_pem.error().message())));
  }
  std::string system_path = fallback_ca_bundle;
  if (EasyPtr probe{curl_easy_init()}) {
    char* builtin = nullptr;
    if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &builtin) == CURLE_OK &&
        builtin != nullptr && *builtin != '\0') {
      system_path = builtin;
    }
  }
  std::string blob;
  if (auto system_pem = px::read_file(system_path, max_ca_bundle_bytes))
    blob = std::move(*system_pem);
  if (!blob.empty() && blob.back() != '\n') blob.push_back('\n');
  blob += *extra_pem;
  return blob;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Connections a client keeps open for reuse, across all its threads. The
// limit of the multi handle a request runs on (4 for one transfer unless
// set) applies to the client's whole shared cache: a request that
// returns a connection beyond it closes the oldest, so with five or more in
// flight (a batch delay test keeps ten beside the emitters' polls) nearly
// every request paid for a new connection. A client never holds more than
// its peak of requests in flight.
constexpr long kMaxCachedConnections = 32;

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {
    init_curl_once();
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    if (options.extra_ca_file) {
      auto blob = build_ca_blob(*options.extra_ca_file);
      if (blob) {
        ca_blob = std::move(*blob);
      } else {
        setup_error = std::move(blob.error());
      }
    }
  }

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return locks[i < locks.size() ? i : 0];
  }

  std::expected<Response, Error> send(const Request& request) const;
  // One transfer; a redirect's target, when curl did not follow it, goes to
  // redirect_url.
  std::expected<Response, Error> transfer(const Request& request, std::string* redirect_url) const;
  // Redirects followed one hop at a time, so that each hop's host is looked
  // up as the first one was.
  std::expected<Response, Error> send_following(const Request& request) const;
  bool looks_up_names() const { return !options.pinned_hosts.empty() || bool(options.resolver); }
  // The CURLOPT_RESOLVE entry that dials the URL's host where the client's
  // pins or resolver say; none for an IP literal or a client without them.
  std::expected<std::optional<std::string>, Error> own_lookup(const std::string& url) const;
  // Checks the request and sets up state's easy handle for it; request must
  // outlive the transfer.
  std::expected<void, Error> prepare(detail::PreparedTransfer::State& state,
                                     const Request& request) const;
  std::expected<void, Error> configure(CURL* easy, const Request& request, Transfer& transfer,
                                       SlistPtr& request_headers, SlistPtr& connect_to,
                                       SlistPtr& resolve, char* error_buffer) const;

  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string ca_blob;
  std::optional<Error> setup_error;
};

std::expected<void, Error> Client::Impl::configure(CURL* easy, const Request& request,
                                                   Transfer& transfer, SlistPtr& request_headers,
                                                   SlistPtr& connect_to, SlistPtr& resolve,
                                                   char* error_buffer) const {
  const auto fail = [](std::string what) {
    return std::unexpected(make_error(ErrorKind::Other, std::move(what)));
  };
  const auto clamp_ms = [](std::chrono::milliseconds ms) {
    // 0 would mean "no limit" to curl.
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(ms.count(), 1));
  };

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  const std::string url = lower_case_host(request.url);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (options.proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy->c_str());
  } else if (!options.proxy_from_environment) {
    // An empty proxy also shuts out http_proxy, ALL_PROXY and the like.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  } else {
    // Replaces the environment's no_proxy, which it includes.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy_hosts().c_str());
  }
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(options.connect_timeout));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   clamp_ms(request.timeout.value_or(options.request_timeout)));
  if (options.http1_only) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!options.reuse_connections) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!options.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  if (options.accept_compressed) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (!ca_blob.empty()) {
    curl_blob blob{};
    blob.data = const_cast<char*>(ca_blob.data());
    blob.len = ca_blob.size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }

  for (const std::string& entry : options.connect_to) {
    if (!slist_append(connect_to, entry)) return fail("out of memory");
  }
  if (connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.get());
  for (const std::string& entry : options.resolve) {
    if (!slist_append(resolve, entry)) return fail("out of memory");
  }
  auto own = own_lookup(url);
  if (!own) return std::unexpected(std::move(own.error()));
  if (*own && !slist_append(resolve, **own)) return fail("out of memory");
  if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());

  if (!is_token(request.method)) return fail("invalid request method");
  // The client's default headers, unless the request sets the same one.
  Headers headers;
  for (const auto& [name, value] : options.default_headers) {
    const bool overridden =
        std::any_of(request.headers.begin(), request.headers.end(),
                    [&](const auto& h) { return ascii_iequals(h.first, name); });
    if (!overridden) headers.emplace_back(name, value);
  }
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());
  for (const auto& [name, value] : headers) {
    if (!is_token(name) || has_line_break(value)) {
      return fail(fmt::format("invalid request header {:?}", name.substr(0, 64)));
    }
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!slist_append(request_headers, line)) return fail("out of memory");
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!slist_append(request_headers, "Expect:")) return fail("out of memory");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request_headers.get());

  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  return {};
}

// Everything one transfer owns while curl runs it.
struct detail::PreparedTransfer::State {
  std::optional<Request> owned_request;
  const Request* request = nullptr;
  Transfer transfer;
  SlistPtr request_headers;
  SlistPtr connect_to;
  SlistPtr resolve;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  EasyPtr easy;
  bool via_proxy = false;
  std::size_t max_response_bytes = 0;
  // Where a redirect curl did not follow points.
  std::string redirect_url;
};

using TransferState = detail::PreparedTransfer::State;

std::expected<void, Error> Client::Impl::prepare(TransferState& state,
                                                 const Request& request) const {
  if (!is_http_url(request.url)) {
    return std::unexpected(make_error(
        ErrorKind::InvalidUrl,
        fmt::format("not an http or https URL: {:?}", mask_url_query(request.url.substr(0, 200)))));
  }
  if (setup_error) return std::unexpected(*setup_error);
  if (share == nullptr) return std::unexpected(make_error(ErrorKind::Other, "curl init failed"));
  if (request.cancel.stop_requested()) {
    return std::unexpected(make_error(ErrorKind::Cancelled, "cancelled"));
  }
  state.easy.reset(curl_easy_init());
  if (!state.easy) return std::unexpected(make_error(ErrorKind::Other, "curl init failed"));
  state.request = &request;
  state.transfer.request = &request;
  state.transfer.max_body = options.max_response_bytes;
  state.via_proxy = options.proxy.has_value() || options.proxy_from_environment;
  state.max_response_bytes = options.max_response_bytes;
  return configure(state.easy.get(), request, state.transfer, state.request_headers,
                   state.connect_to, state.resolve, state.error_buffer.data());
}

namespace {

std::expected<Response, Error> finish_transfer(TransferState& state, CURLcode result) {
  if (result != CURLE_OK) {
    const ErrorKind kind = classify(result, state.easy.get(), state.transfer, state.via_proxy);
    std::string message;
    switch (kind) {
      case ErrorKind::Cancelled:
        message = "cancelled";
        break;
      case ErrorKind::TooLarge:
        message =
            fmt::format("the response passed the limit of {} bytes",
                        state.transfer.header_bytes > max_header_bytes ? max_header_bytes
                                                                       : state.max_response_bytes);
        break;
      default:
        message = describe(result, state.error_buffer.data());
    }
    return std::unexpected(make_error(kind, std::move(message)));
  }

  long status = 0;
  curl_easy_getinfo(state.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  state.transfer.response.status = static_cast<int>(status);
  char* effective = nullptr;
  if (curl_easy_getinfo(state.easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    state.transfer.response.effective_url = effective;
  }
  char* redirect = nullptr;
  if (curl_easy_getinfo(state.easy.get(), CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
      redirect != nullptr) {
    state.redirect_url = redirect;
  }
  return std::move(state.transfer.response);
}

}  // namespace

std::expected<std::optional<std::string>, Error> Client::Impl::own_lookup(
    const std::string& url) const {
  if (!looks_up_names()) return std::nullopt;
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty() || os::is_ip_literal(parsed->host)) return std::nullopt;
  const std::uint16_t port = parsed->port.value_or(default_port(parsed->scheme).value_or(80));
  for (const auto& [host, addrs] : options.pinned_hosts) {
    if (ascii_lower(host) == parsed->host) return resolve_entry(parsed->host, port, addrs);
  }
  if (!options.resolver) return std::nullopt;
  auto addrs = options.resolver(parsed->host);
  if (!addrs) {
    return std::unexpected(
        make_error(ErrorKind::Resolve,
                   fmt::format("Could not resolve host: {}: {}", parsed->host, addrs.error())));
  }
  if (addrs->empty()) {
    return std::unexpected(make_error(
        ErrorKind::Resolve, fmt::format("Could not resolve host: {}: no address", parsed->host)));
  }
  return resolve_entry(parsed->host, port, *addrs);
}

std::expected<Response, Error> Client::Impl::send(const Request& request) const {
  if (request.max_redirects > 0 && looks_up_names()) return send_following(request);
  return transfer(request, nullptr);
}

std::expected<Response, Error> Client::Impl::send_following(const Request& request) const {
  Request hop = request;
  hop.max_redirects = 0;
  for (int followed = 0;; ++followed) {
    std::string next;
    auto response = transfer(hop, &next);
    if (!response || next.empty() || !is_redirect_status(response->status)) return response;
    if (followed == request.max_redirects) {
      const std::string detail = fmt::format("Maximum ({}) redirects followed", followed);
      return std::unexpected(
          make_error(ErrorKind::Redirect, describe(CURLE_TOO_MANY_REDIRECTS, detail.c_str())));
    }
    if (!is_http_url(next)) {
      return std::unexpected(make_error(
          ErrorKind::Redirect, fmt::format("redirect to a URL that is not http or https: {:?}",
                                           mask_url_query(next.substr(0, 200)))));
    }
    // As curl does: 303 turns every method but HEAD into GET, 301 and 302
    // turn POST into GET; 307 and 308 keep the request.
    const int status = response->status;
    if ((status == 303 && hop.method != "HEAD") ||
        ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
    }
    // Credentials stay with the origin they were given for.
    if (origin_of(next) != origin_of(hop.url)) {
      std::erase_if(hop.headers, [](const auto& h) {
        return ascii_iequals(h.first, "Authorization") || ascii_iequals(h.first, "Cookie");
      });
    }
    hop.url = std::move(next);
  }
}

std::expected<Response, Error> Client::Impl::transfer(const Request& request,
                                                      std::string* redirect_url) const {
  TransferState state;
  if (auto ok = prepare(state, request); !ok) return std::unexpected(std::move(ok.error()));
  CURL* easy = state.easy.get();
  // One multi handle per thread, kept between requests: a new one costs a
  // socket pair (its wake-up channel) and its closing, some 40 us a request.
  // It holds no connection of its own (they are in the client's share) and
  // is idle between requests, so every client may use it.
  thread_local MultiPtr multi;
  if (!multi) {
    multi.reset(curl_multi_init());
    if (multi) curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  }
  if (!multi) return std::unexpected(make_error(ErrorKind::Other, "curl init failed"));

  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return std::unexpected(make_error(ErrorKind::Other, "curl could not start the transfer"));
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  {
    // Wakes the poll below at once, instead of at the next progress tick.
    std::stop_callback wake(request.cancel, [m = multi.get()] { curl_multi_wakeup(m); });
    while (!done) {
      if (request.cancel.stop_requested()) {
        state.transfer.cancelled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc == CURLM_OK && running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            result = msg->data.result;
            done = true;
          }
        }
        if (!done) {
          result = CURLE_FAILED_INIT;
          done = true;
        }
        break;
      }
      if (mc == CURLM_OK) mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), easy);
        // A multi handle that failed is not trusted with the next request.
        multi.reset();
        return std::unexpected(make_error(ErrorKind::Other, curl_multi_strerror(mc)));
      }
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  auto response = finish_transfer(state, result);
  if (redirect_url != nullptr) *redirect_url = std::move(state.redirect_url);
  return response;
}

namespace detail {

PreparedTransfer::PreparedTransfer(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}
PreparedTransfer::~PreparedTransfer() = default;
PreparedTransfer::PreparedTransfer(PreparedTransfer&&) noexcept = default;
PreparedTransfer& PreparedTransfer::operator=(PreparedTransfer&&) noexcept = default;

void* PreparedTransfer::easy_handle() const noexcept {
  return state_ ? state_->easy.get() : nullptr;
}

std::expected<Response, Error> PreparedTransfer::finish(int curl_code) {
  if (!state_) return std::unexpected(make_error(ErrorKind::Other, "moved-from transfer"));
  return finish_transfer(*state_, static_cast<CURLcode>(curl_code));
}

std::expected<PreparedTransfer, Error> prepare_transfer(const Client& client, Request request) {
  if (!client.impl_) return std::unexpected(make_error(ErrorKind::Other, "moved-from http client"));
  auto state = std::make_unique<PreparedTransfer::State>();
  state->owned_request = std::move(request);
  if (auto ok = client.impl_->prepare(*state, *state->owned_request); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return PreparedTransfer(std::move(state));
}

}  // namespace detail

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::expected<Response, Error> Client::send(const Request& request) const {
  if (!impl_) return std::unexpected(make_error(ErrorKind::Other, "moved-from http client"));
  return impl_->send(request);
}

std::expected<Response, Error> Client::get(std::string url) const {
  Request request;
  request.url = std::move(url);
  return send(request);
}

const ClientOptions& Client::options() const noexcept {
  static const ClientOptions moved_from;
  return impl_ ? impl_->options : moved_from;
}

std::string_view reason_phrase(int status) noexcept {
  struct Reason {
    int status;
    std::string_view phrase;
  };
  // Sorted by status.
  static constexpr Reason reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto* it = std::lower_bound(std::begin(reasons), std::end(reasons), status,
                                    [](const Reason& r, int s) { return r.status < s; });
  return it != std::end(reasons) && it->status == status ? it->phrase : std::string_view();
}

std::string status_text(int status) {
  const std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

std::string mask_url_query(std::string_view url) {
  const UrlParts parts = split_url_reference(url);
  const auto offset = [&](std::string_view piece) {
    return static_cast<std::size_t>(piece.data() - url.data());
  };
  // The text before the query and the fragment.
  std::string_view head = url;
  if (parts.query) {
    head = url.substr(0, offset(*parts.query) - 1);
  } else if (parts.fragment) {
    head = url.substr(0, offset(*parts.fragment) - 1);
  }

  std::string out;
  out.reserve(url.size() + 8);
  // A password in the authority ("user:pass@host") is as secret as a token.
  // The authority is the one behind the first "://", also in a text that is
  // not quite a URL (a blank before the scheme), so that none goes unmasked.
  if (const std::size_t sep = head.find("://"); sep != std::string_view::npos) {
    const std::string_view authority = *split_url_reference(head.substr(sep + 1)).authority;
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    if (at != std::string_view::npos && colon < at) {
      const std::size_t from = offset(authority);
      out.append(head.substr(0, from + colon + 1));
      out.append("***");
      head.remove_prefix(from + at);
    }
  }
  out.append(head);

  if (parts.query) {
    out.push_back('?');
    std::string_view query = *parts.query;
    bool first = true;
    while (true) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      if (!first) out.push_back('&');
      first = false;
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.append(pair);
      } else {
        out.append(pair.substr(0, eq + 1));
        out.append("***");
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  if (parts.fragment) {
    out.push_back('#');
    out.append(*parts.fragment);
  }
  return out;
}

}  // namespace px::http
