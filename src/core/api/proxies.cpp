/*
 * Turns typed calls on the controller's "/proxies" and "/group" paths into HTTP requests, and the
 * JSON replies into structs, maps or numbers. A call encodes the name it is given into the path,
 * sends through core_api_request, decides by status, and then parses the body; transport faults
 * and unreadable bodies come back as AppError values. The full proxy list has two readers: a quick
 * one on simdjson's document that says merely whether it could read the reply, and one on the JSON
 * tree that words the fault. Both must fill ProxyInfo alike. No state is kept between calls;
 * address, secret and connections come from the CoreApiClient passed in.
 */
#include "core/api/proxies.h"

#include <fmt/format.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "core/api/json_fields.h"
#include "px/utils/strict_dom.h"
#include "px/utils/strict_json.h"
#include "px/utils/text.h"

namespace pexora::core::api {
namespace {

using fields::cause;
using fields::http_error_text;
using px::AppError;

// Decoding failures read as the HTTP client's decode error around the JSON one.
px::CausePtr decode_cause(const std::string& json_error) {
  return cause(fmt::format("error decoding response body: {}", json_error));
}

// Looks the fields up by key in a fixed order and returns at the first fault, so a proxy with
// several faults reports one. Keys it does not know are ignored. A field added here needs its twin
// in fast::read_proxy_info, or the two readers give different results for the same reply.
std::expected<ProxyInfo, std::string> read_proxy_info(const Json& o) {
  // find() on a JSON value that is no object gives end(), so without this check a list or a number
  // would be reported as a missing `name`.
  if (!o.is_object()) return std::unexpected(std::string("expected a proxy object"));
  ProxyInfo p;
  auto name = fields::required_text(o, "name");
  if (!name) return std::unexpected(name.error());
  p.name = std::move(*name);
  auto type = fields::required_text(o, "type");
  if (!type) return std::unexpected(type.error());
  p.type = std::move(*type);
  for (auto [key, field] :
       {std::pair{"udp", &ProxyInfo::udp}, std::pair{"xudp", &ProxyInfo::xudp},
        std::pair{"tfo", &ProxyInfo::tfo}, std::pair{"hidden", &ProxyInfo::hidden}}) {
    auto v = fields::optional_bool(o, key);
    if (!v) return std::unexpected(v.error());
    // The star unwraps the expected and leaves the optional inside it: an absent or null flag
    // stays without a value, which is not the same as false.
    p.*field = *v;
  }
  // Required, unlike "all": an absent or null history fails the proxy, while an empty list is
  // accepted and means no measurements.
  auto history = o.find("history");
  if (history == o.end()) return std::unexpected(std::string("missing field `history`"));
  if (!history->is_array()) return std::unexpected(std::string("\"history\": expected a list"));
  p.history.reserve(history->size());
  for (const Json& h : *history) {
    if (!h.is_object()) return std::unexpected(std::string("\"history\": expected objects"));
    auto time = fields::required_text(h, "time");
    if (!time) return std::unexpected(time.error());
    auto delay = h.find("delay");
    if (delay == h.end()) return std::unexpected(std::string("missing field `delay`"));
    // Zero is accepted; -1, 1.5 and 4294967296 give no value here, and one such entry fails the
    // whole proxy.
    auto d = fields::as_unsigned<std::uint32_t>(*delay);
    if (!d) return std::unexpected(std::string("\"delay\": expected an integer from 0 to 2^32-1"));
    p.history.push_back(DelayHistory{std::move(*time), *d});
  }
  // Absent and null leave p.all without a value, while an empty list gives an empty vector, so the
  // two cases can still be told apart later.
  auto all = o.find("all");
  if (all != o.end() && !all->is_null()) {
    if (!all->is_array()) return std::unexpected(std::string("\"all\": expected a list"));
    std::vector<std::string> members;
    members.reserve(all->size());
    for (const Json& m : *all) {
      if (!m.is_string()) return std::unexpected(std::string("\"all\": expected strings"));
      members.push_back(m.get<std::string>());
    }
    p.all = std::move(members);
  }
  auto now = fields::optional_text(o, "now");
  if (!now) return std::unexpected(now.error());
  p.now = std::move(*now);
  auto icon = fields::optional_text(o, "icon");
  if (!icon) return std::unexpected(icon.error());
  p.icon = std::move(*icon);
  return p;
}

std::expected<Json, std::string> parse_json(std::string_view body) {
  auto parsed = px::json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  // *parsed is an lvalue, so without the move the whole tree would be copied into the result.
  return std::move(*parsed);
}

// The core keys the "proxies" map by name: a name given twice is read as
// its later entry; everywhere else the reply is read strictly.
std::expected<Json, std::string> parse_proxies_document(std::string_view body) {
  auto parsed = px::json::parse_strict_later_wins_in(body, "proxies");
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

// The same reading of GET /proxies on simdjson's document, for replies that
// pass the strict check; a reply it does not read goes to the tree reader,
// which words the fault.
namespace fast {

using simdjson::dom::element;
using simdjson::dom::element_type;

// True means the value was acceptable, not that one was stored: null returns true and leaves out
// as it was, which is empty for the fresh ProxyInfo the caller fills.
bool optional_bool(element v, std::optional<bool>& out) {
  if (v.type() == element_type::NULL_VALUE) return true;
  bool b = false;
  if (v.get(b) != simdjson::SUCCESS) return false;
  out = b;
  return true;
}

bool optional_text(element v, std::optional<std::string>& out) {
  if (v.type() == element_type::NULL_VALUE) return true;
  auto t = px::json::dom_text(v);
  if (!t) return false;
  out.emplace(*t);
  return true;
}

// False gives no reason and may leave out partly filled; the callers pass the failure up and drop
// the proxy, and the tree reader then finds the words for it.
bool read_history(element v, std::vector<DelayHistory>& out) {
  simdjson::dom::array list;
  if (v.get(list) != simdjson::SUCCESS) return false;
  out.reserve(list.size());
  for (element item : list) {
    simdjson::dom::object o;
    if (item.get(o) != simdjson::SUCCESS) return false;
    DelayHistory h;
    // Presence needs its own flags, since an empty time and a delay of 0 are valid values and
    // could not mark a missing key.
    bool has_time = false;
    bool has_delay = false;
    for (auto [key, value] : o) {
      if (key == "time") {
        auto t = px::json::dom_text(value);
        if (!t) return false;
        h.time.assign(*t);
        has_time = true;
      } else if (key == "delay") {
        auto d = px::json::dom_unsigned(value);
        if (!d || *d > std::numeric_limits<std::uint32_t>::max()) return false;
        h.delay = static_cast<std::uint32_t>(*d);
        has_delay = true;
      }
    }
    if (!has_time || !has_delay) return false;
    out.push_back(std::move(h));
  }
  return true;
}

// Walks the members once in the order they come, where the tree reader searches for each key.
// Missing fields therefore show up only after the loop, through the bits gathered in required.
bool read_proxy_info(element v, ProxyInfo& p) {
  simdjson::dom::object o;
  if (v.get(o) != simdjson::SUCCESS) return false;
  unsigned required = 0;  // name, type, history
  for (auto [key, value] : o) {
    bool ok = true;
    if (key == "name") {
      auto t = px::json::dom_text(value);
      ok = t.has_value();
      if (ok) p.name.assign(*t);
      required |= 1u;
    } else if (key == "type") {
      auto t = px::json::dom_text(value);
      ok = t.has_value();
      if (ok) p.type.assign(*t);
      required |= 2u;
    } else if (key == "history") {
      // The assignment binds tighter than the comma, so ok takes the result of read_history and
      // the bit is set afterwards; a failed read still returns false below.
      ok = read_history(value, p.history), required |= 4u;
    } else if (key == "udp") {
      ok = optional_bool(value, p.udp);
    } else if (key == "xudp") {
      ok = optional_bool(value, p.xudp);
    } else if (key == "tfo") {
      ok = optional_bool(value, p.tfo);
    } else if (key == "hidden") {
      ok = optional_bool(value, p.hidden);
    } else if (key == "all") {
      // Null counts as absent: p.all keeps no value and the loop goes on to the next key.
      if (value.type() == element_type::NULL_VALUE) continue;
      simdjson::dom::array members;
      if (value.get(members) != simdjson::SUCCESS) return false;
      std::vector<std::string> all;
      all.reserve(members.size());
      for (element m : members) {
        auto t = px::json::dom_text(m);
        if (!t) return false;
        all.emplace_back(*t);
      }
      p.all = std::move(all);
    } else if (key == "now") {
      ok = optional_text(value, p.now);
    } else if (key == "icon") {
      ok = optional_text(value, p.icon);
    }
    if (!ok) return false;
  }
  // 7 is 1 + 2 + 4, the bits of name, type and history. An entry with name and type alone ends at
  // 3 and is refused here, and the tree reader then reports the missing `history`.
  return required == 7u;
}

// No value means "not read by this path", not "invalid": parse_proxies_response then lets the tree
// reader decide.
std::optional<ProxiesResponse> read_response(std::string_view body) {
  auto dom = px::json::StrictDom::parse(body, nullptr, "proxies");
  if (!dom) return std::nullopt;
  simdjson::dom::object root;
  if (dom->root().get(root) != simdjson::SUCCESS) return std::nullopt;
  ProxiesResponse out;
  bool has_proxies = false;
  for (auto [key, value] : root) {
    if (key != "proxies") continue;
    simdjson::dom::object map;
    if (value.get(map) != simdjson::SUCCESS) return std::nullopt;
    out.proxies.reserve(map.size());
    for (auto [name, info] : map) {
      ProxyInfo p;
      if (!read_proxy_info(info, p)) return std::nullopt;
      // The key is a view into simdjson's document, so it is copied into a string that outlives
      // it. For a name given twice the later entry replaces the earlier, as in the tree reader.
      out.proxies.insert_or_assign(std::string(name), std::move(p));
    }
    has_proxies = true;
  }
  if (!has_proxies) return std::nullopt;
  return out;
}

}  // namespace fast

// The sum is made in 64 bits: the largest timeout, 4294967295, plus 1000 gives 4294968295, where
// 32 bits would wrap to 999.
std::chrono::milliseconds plus_ms(std::uint32_t timeout_ms, std::int64_t extra) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms) + extra);
}

}  // namespace

// Works on bytes, not characters: "a/b" becomes "a%2Fb", and a two-byte UTF-8 letter such as C3 A9
// becomes "%C3%A9". The length reserved is a lower bound, since an escaped byte takes three.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed; a byte above 0x7F would then be negative, and b >> 4 could not
    // index kHex.
    auto b = static_cast<unsigned char>(c);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                b == '-' || b == '.' || b == '_' || b == '~';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

// Must run after percent_encode, which leaves dots alone; run before it, the "%" of "%2E" would
// itself be encoded to "%252E". Only a whole segment of one or two dots changes: "..a" stays as it
// is.
std::string escape_dot_segment(std::string segment) {
  // "." and ".." would be resolved away on the way (the HTTP client removes
  // dot segments), turning "/connections/.." into "/"; "%2E" is not.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return segment;
}

std::string encode_path_segment(std::string_view text) {
  return escape_dot_segment(percent_encode(text));
}

// Encodes twice: "a b" becomes "a%20b" and then "a%2520b", so one decoding still leaves an encoded
// name. Dots pass through both rounds, so the name ".." is escaped once, to "%2E%2E".
std::string encode_path_name(std::string_view name) {
  // The first encoding leaves only unreserved bytes and "%XX"; encoding it
  // again changes each "%" into "%25".
  return escape_dot_segment(percent_encode(percent_encode(name)));
}

std::expected<ProxyInfo, std::string> parse_proxy_info(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::unexpected(parsed.error());
  return read_proxy_info(*parsed);
}

namespace detail {
// One unreadable proxy fails the whole list, and the error names the entry, as in "proxies"."A":
// missing field `type`.
std::expected<ProxiesResponse, std::string> parse_proxies_with_tree(std::string_view body) {
  auto parsed = parse_proxies_document(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("expected a JSON object"));
  auto proxies = parsed->find("proxies");
  if (proxies == parsed->end()) return std::unexpected(std::string("missing field `proxies`"));
  if (!proxies->is_object()) return std::unexpected(std::string("\"proxies\": expected a map"));
  ProxiesResponse out;
  out.proxies.reserve(proxies->size());
  for (auto& [name, info] : proxies->items()) {
    auto p = read_proxy_info(info);
    if (!p) return std::unexpected(fmt::format("\"proxies\".\"{}\": {}", name, p.error()));
    out.proxies.insert_or_assign(name, std::move(*p));
  }
  return out;
}
}  // namespace detail

// The quick reader may refuse a reply that the tree reader accepts, at the cost of a second parse,
// but it must not accept one that the tree reader refuses or reads differently, because its
// success is final.
std::expected<ProxiesResponse, std::string> parse_proxies_response(std::string_view body) {
  if (auto read = fast::read_response(body)) return std::move(*read);
  return detail::parse_proxies_with_tree(body);
}

std::expected<ProxiesResponse, AppError> get_core_proxies(const CoreApiClient& client) {
  auto sent = core_api_request(client, "GET", "/proxies").send();
  if (!sent) return std::unexpected(AppError::e4003(cause(http_error_text(sent.error()))));
  if (!is_success_status(sent->status)) return std::unexpected(refused_reply_error(*sent));
  auto parsed = parse_proxies_response(sent->body);
  if (!parsed) return std::unexpected(AppError::e4003(decode_cause(parsed.error())));
  return std::move(*parsed);
}

std::expected<ProxyInfo, AppError> get_core_proxy(const CoreApiClient& client,
                                                  std::string_view name) {
  auto sent = core_api_request(client, "GET", "/proxies/" + encode_path_name(name)).send();
  if (!sent) return std::unexpected(AppError::e4003(cause(http_error_text(sent.error()))));
  // Tested before the general status check, so that an unknown name gives E4001 with the name as
  // the caller wrote it, not in its encoded form.
  if (sent->status == 404) return std::unexpected(AppError::e4001(std::string(name)));
  if (!is_success_status(sent->status)) return std::unexpected(refused_reply_error(*sent));
  auto parsed = parse_proxy_info(sent->body);
  if (!parsed) return std::unexpected(AppError::e4003(decode_cause(parsed.error())));
  return std::move(*parsed);
}

// Compares in lower case, so "URLTest" and "urltest" both count as groups.
bool is_group_type(std::string_view type) {
  std::string lower = px::unicode_lower(type);
  return lower == "relay" || lower == "urltest" || lower == "selector" || lower == "fallback" ||
         lower == "loadbalance";
}

// The group goes encoded into the path, the chosen proxy as plain text into the JSON body. On
// success the reply's body is not read.
std::expected<void, AppError> select_core_proxy(const CoreApiClient& client, std::string_view group,
                                                std::string_view proxy) {
  Json body = Json::object();
  body["name"] = std::string(proxy);
  auto sent =
      core_api_request(client, "PUT", "/proxies/" + encode_path_name(group)).json(body).send();
  if (!sent) return std::unexpected(AppError::e4003(cause(http_error_text(sent.error()))));
  if (sent->status >= 200 && sent->status <= 299) return {};
  return std::unexpected(AppError::e3003(
      fmt::format("选择代理失败: {} - {}", status_text(sent->status), px::lossy_utf8(sent->body))));
}

// A delay of 0 is passed on as a number; null, a fraction or a negative value is an error.
std::expected<std::uint32_t, std::string> parse_delay_response(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("expected a JSON object"));
  auto delay = parsed->find("delay");
  if (delay == parsed->end()) return std::unexpected(std::string("missing field `delay`"));
  auto d = fields::as_unsigned<std::uint32_t>(*delay);
  if (!d) return std::unexpected(std::string("\"delay\": expected an integer from 0 to 2^32-1"));
  return *d;
}

std::expected<std::uint32_t, AppError> test_proxy_delay_api(const CoreApiClient& client,
                                                            std::string_view name,
                                                            std::string_view url,
                                                            std::uint32_t timeout_ms) {
  // Adjusted before its two uses, so the limit sent to the core and the one on the HTTP request
  // start from the same number.
  timeout_ms = core_delay_timeout(timeout_ms);
  // The test address is encoded as a query value: a "&" in it becomes "%26" and cannot begin a new
  // parameter.
  std::string path = fmt::format("/proxies/{}/delay?url={}&timeout={}", encode_path_name(name),
                                 percent_encode(url), timeout_ms);
  // The request waits 1000 ms longer than the core measures, 6000 for a timeout of 5000, which
  // leaves time for the core's own 504 to arrive and be reported as E3002 instead of a transport
  // fault.
  auto sent = core_api_request(client, "GET", path).timeout(plus_ms(timeout_ms, 1000)).send();
  if (!sent) return std::unexpected(AppError::e4003(cause(http_error_text(sent.error()))));
  if (sent->status == 504) return std::unexpected(AppError::e3002());
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected(AppError::e4001(std::string(name)));
  }
  auto parsed = parse_delay_response(sent->body);
  if (!parsed) return std::unexpected(AppError::e4003(decode_cause(parsed.error())));
  return *parsed;
}

// The reply is itself the map from member name to delay. An empty result is a success and covers
// an unknown group, no member answering, and an empty reply object alike.
std::expected<std::map<std::string, std::uint32_t>, AppError> test_group_delay_api(
    const CoreApiClient& client, std::string_view group, std::string_view url,
    std::uint32_t timeout_ms) {
  timeout_ms = core_delay_timeout(timeout_ms);
  std::string path = fmt::format("/group/{}/delay?url={}&timeout={}", encode_path_name(group),
                                 percent_encode(url), timeout_ms);
  // The margin over the core's timeout is 5000 ms here, against 1000 for a single proxy.
  auto sent = core_api_request(client, "GET", path).timeout(plus_ms(timeout_ms, 5000)).send();
  if (!sent) return std::unexpected(AppError::e4003(cause(http_error_text(sent.error()))));
  std::map<std::string, std::uint32_t> out;
  // The core's own "no such group" and "no member answered": nothing measured.
  if (sent->status == 404 || sent->status == 504) return out;
  if (!is_success_status(sent->status)) return std::unexpected(refused_reply_error(*sent));
  auto parsed = parse_json(sent->body);
  if (!parsed) return std::unexpected(AppError::e4003(decode_cause(parsed.error())));
  if (!parsed->is_object()) {
    return std::unexpected(AppError::e4003(decode_cause("expected a JSON object")));
  }
  for (auto& [name, value] : parsed->items()) {
    auto d = fields::as_unsigned<std::uint32_t>(value);
    // One bad value fails the call, and the delays already read are dropped with it.
    if (!d) {
      return std::unexpected(AppError::e4003(
          decode_cause(fmt::format("\"{}\": expected an integer from 0 to 2^32-1", name))));
    }
    out[name] = *d;
  }
  return out;
}

}  // namespace pexora::core::api
