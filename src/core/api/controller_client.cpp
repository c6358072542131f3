/*
 * Builds and sends HTTP calls to the core's controller and reads its version and configuration
 * replies. A call takes a client record, makes a request from it with chainable steps and sends
 * it; then a transport failure, the status and, where one is expected, the body are judged in that
 * order. A fault found while building is kept in the request and comes out at send, so the chain
 * needs no checks in between. Calls that change the configuration share one verdict on the reply,
 * while the readers refuse a body whose fields have the wrong type.
 */
#include "core/api/controller_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/api/json_fields.h"
#include "px/utils/log.h"
#include "px/utils/strict_json.h"
#include "px/utils/text.h"

namespace pexora::core::api {
namespace {

constexpr std::string_view kControllerClientLog = "pexora_lib::core::api";

using fields::cause;
using fields::http_error_text;
using fields::optional_bool;
using fields::optional_text;
using px::AppError;

// Header values cannot carry these; horizontal tab and bytes from 128 up can.
bool has_control_character(std::string_view text) {
  for (char c : text) {
    // char may be signed, and then byte 200 would be -56 and pass for a control character below
    // 32. The cast keeps bytes from 128 up in their real range.
    auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) return true;
  }
  return false;
}

// A port member, read like the shared member readers (json_fields.h).
std::expected<std::optional<std::uint16_t>, std::string> optional_port(const Json& object,
                                                                       std::string_view key) {
  // There are three outcomes: a missing or null key gives an empty optional, a fitting number
  // gives the port, and anything else is an error naming the key. 7890 is accepted, while 70000
  // does not fit in 16 bits and is refused.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::uint16_t>{};
  if (auto port = fields::as_unsigned<std::uint16_t>(*it))
    return std::optional<std::uint16_t>{*port};
  return std::unexpected(fmt::format("\"{}\": expected an integer from 0 to 65535", key));
}

// A body can be valid JSON and still be refused here, such as a list or a bare number, so callers
// may look up keys without checking the type again.
std::expected<Json, std::string> parse_object(std::string_view body) {
  auto parsed = px::json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  if (!parsed->is_object()) return std::unexpected(std::string("expected a JSON object"));
  return std::move(*parsed);
}

// The common end of the calls that change the core: 2xx is success, any
// other status carries the reply body as received.
std::expected<void, AppError> judge_change(
    const std::expected<px::http::Response, px::http::Error>& sent) {
  // No reply at all gives E4003, while a reply with a refusing status gives E5002, so the two
  // cases stay apart for the caller.
  if (!sent) return std::unexpected(AppError::e4003(cause(http_error_text(sent.error()))));
  if (sent->status >= 200 && sent->status <= 299) return {};
  return std::unexpected(AppError::e5002("config", px::lossy_utf8(sent->body)));
}

}  // namespace

// Trailing slashes are stripped from the base URL because request paths bring their own leading
// one: a base ending in "//" joined with "/configs" would otherwise hold three slashes in a row.
// An empty base stays empty. The limits set here apply to the HTTP client as a whole, and a single
// request can still set its own timeout.
CoreApiClient new_core_api_client(std::string base_url, std::optional<std::string> secret) {
  px::http::ClientOptions options;
  options.connect_timeout = kControllerConnectTimeout;
  options.request_timeout = kControllerRequestTimeout;
  options.proxy = std::nullopt;
  options.max_response_bytes = kMaxControllerResponseBytes;
  // The controller is on loopback: a compressed listing costs the core far
  // more time than the bytes it saves.
  options.accept_compressed = false;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return CoreApiClient{std::move(base_url), std::move(secret),
                       std::make_shared<const px::http::Client>(std::move(options))};
}

// A constructor cannot return an error, so a secret that does not fit in a header is noted in
// error_ and reported by send(). Without a secret no Authorization header is added. The path is
// appended as it stands, so it must begin with "/" and already be encoded.
CoreApiRequest::CoreApiRequest(const CoreApiClient& client, std::string_view method,
                               std::string_view path)
    : client_(client.client) {
  request_.method = std::string(method);
  request_.url = client.base_url + std::string(path);
  if (client.secret) {
    if (has_control_character(*client.secret)) {
      // The value itself is never repeated: it is a credential.
      error_ = px::http::Error{px::http::ErrorKind::Other,
                               "the controller secret contains a control character"};
    } else {
      request_.headers.emplace_back("Authorization", "Bearer " + *client.secret);
    }
  }
}

// Sets the limit for this request alone. Like json(), it returns the request itself so that calls
// can be chained up to send().
CoreApiRequest& CoreApiRequest::timeout(std::chrono::milliseconds t) {
  request_.timeout = t;
  return *this;
}

CoreApiRequest& CoreApiRequest::json(const Json& body) {
  // The arguments ask for compact output with non-ASCII text left unescaped. The replace handler
  // turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  request_.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Header names ignore case, so the search does too. It also keeps a second json() call from
  // adding the header twice.
  bool has_type = std::any_of(request_.headers.begin(), request_.headers.end(), [](const auto& h) {
    return px::ascii_iequals(h.first, "Content-Type");
  });
  if (!has_type) request_.headers.emplace_back("Content-Type", "application/json");
  return *this;
}

std::expected<px::http::Response, px::http::Error> CoreApiRequest::send() const {
  // The fault kept from building comes first, so a request with an unusable secret never reaches
  // the network. A missing client is reported as an error instead of being dereferenced.
  if (error_) return std::unexpected(*error_);
  if (!client_) return std::unexpected(px::http::Error{px::http::ErrorKind::Other, "no client"});
  return client_->send(request_);
}

CoreApiRequest core_api_request(const CoreApiClient& client, std::string_view method,
                                std::string_view path) {
  return CoreApiRequest(client, method, path);
}

// Gives text such as "404 Not Found". A code without a known phrase, say 799, reads "799 <unknown
// status code>".
std::string status_text(int status) {
  std::string_view phrase = px::http::reason_phrase(status);
  return fmt::format("{:03} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

bool is_success_status(int status) noexcept {
  return status >= 200 && status <= 299;
}

AppError refused_reply_error(const px::http::Response& response) {
  // The core explains a refusal as {"message": ...}; a short plain body is
  // shown as it is, anything else only by its status.
  constexpr std::size_t kMaxReadBody = 4096;
  constexpr std::size_t kMaxShownText = 200;
  std::string message;
  // The larger limit bounds what is parsed, the smaller one what is shown. A plain body of 150
  // bytes is shown trimmed, while one of 300 bytes leaves just the status. A 3000-byte object is
  // still parsed, and its "message" is cut to 200 bytes. An object without a text "message" adds
  // nothing.
  if (response.body.size() <= kMaxReadBody) {
    auto parsed = px::json::parse_strict(response.body);
    if (!parsed) {
      if (response.body.size() <= kMaxShownText) message = px::trim_ascii(response.body);
    } else if (parsed->is_object() && parsed->contains("message") &&
               (*parsed)["message"].is_string()) {
      message = (*parsed)["message"].get<std::string>();
    }
  }
  // The cut counts bytes and can fall inside a multi-byte character, so the UTF-8 repair has to
  // come after it.
  message = px::lossy_utf8(std::string_view(message).substr(0, kMaxShownText));
  std::string text = fmt::format("the controller answered {}", status_text(response.status));
  if (!message.empty()) text += ": " + message;
  return AppError::e4003(cause(std::move(text)));
}

// "version" must be a string. "meta" and "premium" may be missing, but a value of the wrong type
// in either refuses the whole reply.
std::expected<VersionResponse, std::string> parse_version_response(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  VersionResponse out;
  auto version = object->find("version");
  if (version == object->end() || !version->is_string()) {
    return std::unexpected(std::string("\"version\": expected a string"));
  }
  out.version = version->get<std::string>();
  auto meta = optional_bool(*object, "meta");
  if (!meta) return std::unexpected(meta.error());
  auto premium = optional_bool(*object, "premium");
  if (!premium) return std::unexpected(premium.error());
  out.meta = *meta;
  out.premium = *premium;
  return out;
}

// Uses its own timeout in place of the client's general one. The error tells the cases apart:
// E3002 means the controller answered with a status outside 2xx, and E4003 means that it gave no
// reply or one that could not be read. Each failure is logged as a warning.
std::expected<VersionResponse, AppError> core_health_check(const CoreApiClient& client) {
  auto sent = core_api_request(client, "GET", "/version").timeout(kHealthCheckTimeout).send();
  if (!sent) {
    const px::http::Error& e = sent.error();
    // No response means no status to show.
    PX_WARN(kControllerClientLog,
            "[Core API] Health check request failed: {}, timeout={}, connect={}, status=None",
            http_error_text(e), e.is_timeout(), e.is_connect());
    return std::unexpected(AppError::e4003(cause(http_error_text(e))));
  }
  if (sent->status < 200 || sent->status > 299) {
    PX_WARN(kControllerClientLog, "Health check returned non-success status: {}",
            status_text(sent->status));
    return std::unexpected(AppError::e3002());
  }
  auto parsed = parse_version_response(sent->body);
  if (!parsed) {
    PX_WARN(kControllerClientLog, "Health check response parse failed: {}", parsed.error());
    return std::unexpected(AppError::e4003(cause(parsed.error())));
  }
  return std::move(*parsed);
}

std::expected<void, AppError> api_close_all_connections(const CoreApiClient& client) {
  // The path carries no id, so the request addresses the whole list; close_core_connection adds an
  // id to the same path to close just one.
  auto sent = core_api_request(client, "DELETE", "/connections").send();
  if (!sent) return std::unexpected(AppError::e4003(cause(http_error_text(sent.error()))));
  if (sent->status >= 200 && sent->status <= 299) return {};
  return std::unexpected(
      AppError::e3003(fmt::format("关闭所有连接失败: {}", status_text(sent->status))));
}

// Every key may be missing, which leaves its field without a value from the reply. A key that is
// present with the wrong type fails the whole read, and the first such fault is the one reported.
std::expected<ConfigResponse, std::string> parse_config_response(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  ConfigResponse out;
  struct PortField {
    std::string_view key;
    std::optional<std::uint16_t> ConfigResponse::*field;
  };
  // Pairs each JSON key with the member it fills, so that one loop reads all the ports. Another
  // port field needs only a new row here.
  static constexpr PortField kPorts[] = {
      {"port", &ConfigResponse::port},
      {"socks-port", &ConfigResponse::socks_port},
      {"mixed-port", &ConfigResponse::mixed_port},
      {"redir-port", &ConfigResponse::redir_port},
      {"tproxy-port", &ConfigResponse::tproxy_port},
  };
  for (const PortField& p : kPorts) {
    auto v = optional_port(*object, p.key);
    if (!v) return std::unexpected(v.error());
    // p.field is a pointer to a member, so this assigns to the member of out that the row names.
    out.*p.field = *v;
  }
  auto allow_lan = optional_bool(*object, "allow-lan");
  if (!allow_lan) return std::unexpected(allow_lan.error());
  out.allow_lan = *allow_lan;
  auto bind_address = optional_text(*object, "bind-address");
  if (!bind_address) return std::unexpected(bind_address.error());
  out.bind_address = std::move(*bind_address);
  auto mode = optional_text(*object, "mode");
  if (!mode) return std::unexpected(mode.error());
  out.mode = std::move(*mode);
  auto log_level = optional_text(*object, "log-level");
  if (!log_level) return std::unexpected(log_level.error());
  out.log_level = std::move(*log_level);
  auto ipv6 = optional_bool(*object, "ipv6");
  if (!ipv6) return std::unexpected(ipv6.error());
  out.ipv6 = *ipv6;
  // Only the device's state is read; a "tun" that is no object says nothing.
  if (auto tun = object->find("tun"); tun != object->end() && tun->is_object()) {
    auto enable = optional_bool(*tun, "enable");
    // The prefix tells this "enable" apart from a key at the top level of the reply.
    if (!enable) return std::unexpected(fmt::format("\"tun\": {}", enable.error()));
    out.tun_enable = *enable;
  }
  return out;
}

// Writes only the fields that are set, so the patch does not mention the others. The tests ask
// whether a value is present, not what it is: allow_lan set to false still gives {"allow-lan":
// false}, and an empty patch gives {}.
Json to_json(const CoreConfigPatch& patch) {
  Json out = Json::object();
  if (patch.port) out["port"] = *patch.port;
  if (patch.socks_port) out["socks-port"] = *patch.socks_port;
  if (patch.mixed_port) out["mixed-port"] = *patch.mixed_port;
  if (patch.allow_lan) out["allow-lan"] = *patch.allow_lan;
  if (patch.mode) out["mode"] = *patch.mode;
  if (patch.log_level) out["log-level"] = *patch.log_level;
  if (patch.ipv6) out["ipv6"] = *patch.ipv6;
  return out;
}

std::expected<ConfigResponse, AppError> api_get_configs(const CoreApiClient& client) {
  auto sent = core_api_request(client, "GET", "/configs").send();
  if (!sent) return std::unexpected(AppError::e4003(cause(http_error_text(sent.error()))));
  // Every field is optional, so a refusal's body would read as a record of
  // defaults (mode "rule", no ports) and pass for the core's settings.
  if (!is_success_status(sent->status)) return std::unexpected(refused_reply_error(*sent));
  auto parsed = parse_config_response(sent->body);
  if (!parsed) return std::unexpected(AppError::e4003(cause(parsed.error())));
  return std::move(*parsed);
}

std::expected<void, AppError> patch_core_config(const CoreApiClient& client,
                                                const CoreConfigPatch& patch) {
  return patch_core_config_json(client, to_json(patch));
}

// Sends the body exactly as given, which lets a caller pass keys that CoreConfigPatch does not
// have.
std::expected<void, AppError> patch_core_config_json(const CoreApiClient& client,
                                                     const Json& body) {
  return judge_change(core_api_request(client, "PATCH", "/configs").json(body).send());
}

namespace {

// Shared by both reload calls. "path" and "payload" are always sent, and each caller fills one and
// leaves the other empty. force changes only the query string, never the body.
std::expected<void, AppError> put_configs(const CoreApiClient& client, std::string_view path,
                                          std::string_view payload, bool force) {
  Json body = Json::object();
  body["path"] = std::string(path);
  body["payload"] = std::string(payload);
  return judge_change(core_api_request(client, "PUT", force ? "/configs?force=true" : "/configs")
                          .json(body)
                          .send());
}

}  // namespace

// Sends the location of the configuration, not its text; this function does not open the file or
// check that it exists.
std::expected<void, AppError> reload_core_config(const CoreApiClient& client,
                                                 std::string_view config_path, bool force) {
  return put_configs(client, config_path, "", force);
}

// Sends the YAML text itself, so no file is named in the request.
std::expected<void, AppError> reload_core_config_text(const CoreApiClient& client,
                                                      std::string_view yaml, bool force) {
  return put_configs(client, "", yaml, force);
}

}  // namespace pexora::core::api
