#include "browser/browser_records.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "px/utils/http.h"
#include "px/utils/text.h"
#include "px/utils/time.h"
#include "px/utils/url.h"
#include "px/utils/value_errors.h"

namespace pexora::browser {
namespace {

constexpr std::array<std::string_view, 7> kFields = {
    "proxy_host",   "proxy_port",       "window_width", "window_height",
    "window_title", "devtools_enabled", "user_agent"};

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::expected<std::string, std::string> text_field(const Json& v) {
  if (!v.is_string()) return std::unexpected(px::invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<double, std::string> float_field(const Json& v) {
  if (!v.is_number()) return std::unexpected(px::invalid_type(v, "f64"));
  return v.get<double>();
}

std::expected<std::uint16_t, std::string> port_field(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 65535) return std::unexpected(px::invalid_value(v, "u16"));
    return static_cast<std::uint16_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > 65535) return std::unexpected(px::invalid_value(v, "u16"));
    return static_cast<std::uint16_t>(n);
  }
  return std::unexpected(px::invalid_type(v, "u16"));
}

// Builds the record from the seven values in field order (null: not given).
std::expected<state::BrowserConfig, std::string> config_from_values(
    const std::array<const Json*, 7>& v) {
  for (std::size_t i = 0; i < 6; ++i) {
    if (v[i] == nullptr) return std::unexpected(missing_field(kFields[i]));
  }
  state::BrowserConfig c;
  auto host = text_field(*v[0]);
  if (!host) return std::unexpected(host.error());
  auto port = port_field(*v[1]);
  if (!port) return std::unexpected(port.error());
  auto width = float_field(*v[2]);
  if (!width) return std::unexpected(width.error());
  auto height = float_field(*v[3]);
  if (!height) return std::unexpected(height.error());
  auto title = text_field(*v[4]);
  if (!title) return std::unexpected(title.error());
  if (!v[5]->is_boolean()) return std::unexpected(px::invalid_type(*v[5], "a boolean"));
  c.proxy_host = std::move(*host);
  c.proxy_port = *port;
  c.window_width = *width;
  c.window_height = *height;
  c.window_title = std::move(*title);
  c.devtools_enabled = v[5]->get<bool>();
  if (v[6] != nullptr && !v[6]->is_null()) {
    auto agent = text_field(*v[6]);
    if (!agent) return std::unexpected(agent.error());
    c.user_agent = std::move(*agent);
  }
  return c;
}

constexpr std::string_view kHead =
    "\n        (function() {\n            'use strict';\n            try {\n                ";
constexpr std::string_view kTail =
    "\n                console.log('[Pexora] Session data cleared');\n"
    "            } catch (e) {\n"
    "                console.error('[Pexora] Failed to clear session data:', e);\n"
    "            }\n"
    "        })();\n"
    "        ";
constexpr std::string_view kCookies =
    "\n                    // Clear cookies\n"
    "                    document.cookie.split(\";\").forEach(function(c) {\n"
    "                        document.cookie = c.replace(/^ +/, \"\").replace(/=.*/, "
    "\"=;expires=\" + "
    "new Date().toUTCString() + \";path=/\");\n"
    "                    });\n"
    "                ";
constexpr std::string_view kLocalStorage = "localStorage.clear();";
constexpr std::string_view kSessionStorage = "sessionStorage.clear();";
constexpr std::string_view kCache =
    "\n                    // Clear caches\n"
    "                    if ('caches' in window) {\n"
    "                        caches.keys().then(function(names) {\n"
    "                            for (let name of names) caches.delete(name);\n"
    "                        });\n"
    "                    }\n"
    "                ";
constexpr std::string_view kIndexedDb =
    "\n                    // Clear IndexedDB\n"
    "                    if (indexedDB && indexedDB.databases) {\n"
    "                        indexedDB.databases().then(function(dbs) {\n"
    "                            dbs.forEach(function(db) {\n"
    "                                indexedDB.deleteDatabase(db.name);\n"
    "                            });\n"
    "                        });\n"
    "                    }\n"
    "                ";
constexpr std::string_view kHistory = "// History cannot be cleared via JavaScript";

std::string_view piece(DataType type) {
  switch (type) {
    case DataType::Cookies:
      return kCookies;
    case DataType::LocalStorage:
      return kLocalStorage;
    case DataType::SessionStorage:
      return kSessionStorage;
    case DataType::Cache:
      return kCache;
    case DataType::IndexedDB:
      return kIndexedDb;
    case DataType::History:
      return kHistory;
    case DataType::All:
      break;
  }
  return {};
}

}  // namespace

std::string utc_now_text() {
  std::string text = px::rfc3339_utc(px::now_utc());
  constexpr std::string_view kOffset = "+00:00";
  if (text.ends_with(kOffset)) text.replace(text.size() - kOffset.size(), kOffset.size(), "Z");
  return text;
}

Json status_reply(const state::BrowserStatus& status) {
  switch (status.kind) {
    case state::BrowserStatus::Kind::Idle:
      return "idle";
    case state::BrowserStatus::Kind::Opening:
      return "opening";
    case state::BrowserStatus::Kind::Open:
      return "open";
    case state::BrowserStatus::Kind::Closing:
      return "closing";
    case state::BrowserStatus::Kind::Error:
      break;
  }
  Json out;
  out["error"] = status.error;
  return out;
}

std::string status_log_form(const state::BrowserStatus& status) {
  switch (status.kind) {
    case state::BrowserStatus::Kind::Idle:
      return "Idle";
    case state::BrowserStatus::Kind::Opening:
      return "Opening";
    case state::BrowserStatus::Kind::Open:
      return "Open";
    case state::BrowserStatus::Kind::Closing:
      return "Closing";
    case state::BrowserStatus::Kind::Error:
      break;
  }
  return "Error(" + Json(status.error).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
}

Json config_json(const state::BrowserConfig& c) {
  Json out;
  out["proxy_host"] = c.proxy_host;
  out["proxy_port"] = c.proxy_port;
  out["window_width"] = c.window_width;
  out["window_height"] = c.window_height;
  out["window_title"] = c.window_title;
  out["devtools_enabled"] = c.devtools_enabled;
  out["user_agent"] = c.user_agent ? Json(*c.user_agent) : Json();
  return out;
}

std::expected<state::BrowserConfig, std::string> config_from_json(const Json& value) {
  std::array<const Json*, 7> values{};
  if (value.is_array()) {
    if (value.size() > kFields.size()) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct BrowserConfig with 7 elements", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) values[i] = &value[i];
    if (value.size() < 6) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct BrowserConfig with 7 elements", value.size()));
    }
    return config_from_values(values);
  }
  if (!value.is_object()) return std::unexpected(px::invalid_type(value, "struct BrowserConfig"));
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto it = value.find(std::string(kFields[i]));
    if (it != value.end()) values[i] = &*it;
  }
  return config_from_values(values);
}

Json session_json(const state::BrowserSession& s) {
  Json out;
  out["id"] = s.id;
  out["created_at"] = s.created_at;
  out["last_activity"] = s.last_activity;
  out["domains"] = s.domains;
  out["cleared"] = s.cleared;
  return out;
}

std::string_view data_type_name(DataType type) {
  switch (type) {
    case DataType::Cookies:
      return "Cookies";
    case DataType::LocalStorage:
      return "LocalStorage";
    case DataType::SessionStorage:
      return "SessionStorage";
    case DataType::Cache:
      return "Cache";
    case DataType::IndexedDB:
      return "IndexedDB";
    case DataType::History:
      return "History";
    case DataType::All:
      return "All";
  }
  return "All";
}

std::vector<DataType> parse_data_types(const std::vector<std::string>& texts) {
  static constexpr std::pair<std::string_view, DataType> kNames[] = {
      {"cookies", DataType::Cookies},
      {"localstorage", DataType::LocalStorage},
      {"local_storage", DataType::LocalStorage},
      {"sessionstorage", DataType::SessionStorage},
      {"session_storage", DataType::SessionStorage},
      {"cache", DataType::Cache},
      {"indexeddb", DataType::IndexedDB},
      {"indexed_db", DataType::IndexedDB},
      {"history", DataType::History},
      {"all", DataType::All},
  };
  std::vector<DataType> out;
  for (const std::string& text : texts) {
    std::string lower = px::unicode_lower(text);
    for (const auto& [name, type] : kNames) {
      if (lower == name) {
        out.push_back(type);
        break;
      }
    }
  }
  return out;
}

std::string data_types_log_form(const std::vector<DataType>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ", ";
    out += data_type_name(types[i]);
  }
  return out + "]";
}

std::string build_clear_script(const std::vector<DataType>& types) {
  std::vector<std::string_view> pieces;
  for (DataType type : types) {
    if (type == DataType::All) {
      pieces = {kCookies, kLocalStorage, kSessionStorage, kCache, kIndexedDb};
      break;
    }
    pieces.push_back(piece(type));
  }
  std::string script(kHead);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) script += '\n';
    script += pieces[i];
  }
  script += kTail;
  return script;
}

std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\'':
        out += "\\'";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line in older script engines.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string navigation_script(std::string_view url) {
  return "window.location.href = " + js_string_literal(url) + ";";
}

bool is_browsable_url(std::string_view url) {
  if (url == "about:blank") return true;
  auto parts = px::split_url(url);
  if (!parts || !parts->scheme) return false;
  std::string scheme = px::ascii_lower(*parts->scheme);
  return (scheme == "http" || scheme == "https") && parts->authority && !parts->authority->empty();
}

std::string url_for_log(std::string_view url) {
  return px::http::mask_url_query(url);
}

std::string optional_url_for_log(const std::optional<std::string>& url) {
  if (!url) return "None";
  return "Some(" + Json(url_for_log(*url)).dump(-1, ' ', false, Json::error_handler_t::replace) +
         ")";
}

Json proxy_check_json(const ProxyCheckResult& r) {
  Json out;
  out["available"] = r.available;
  out["latency_ms"] = r.latency_ms ? Json(*r.latency_ms) : Json();
  out["error"] = r.error ? Json(*r.error) : Json();
  return out;
}

BrowserError browser_not_open_error() {
  return {"E7005", "浏览器未打开", utc_now_text(), true, "请先打开浏览器"};
}

BrowserError proxy_unavailable_error(std::optional<std::string> details) {
  return {"E7002", details ? std::move(*details) : std::string("代理隧道不可用"), utc_now_text(),
          true, "请确保 VPN 已连接"};
}

Json browser_error_record(const BrowserError& e) {
  Json out;
  out["code"] = e.code;
  out["message"] = e.message;
  out["timestamp"] = e.timestamp;
  out["recoverable"] = e.recoverable;
  out["suggested_action"] = e.suggested_action ? Json(*e.suggested_action) : Json();
  return out;
}

Json browser_error_sorted(const BrowserError& e) {
  Json out;
  out["code"] = e.code;
  out["message"] = e.message;
  out["recoverable"] = e.recoverable;
  out["suggested_action"] = e.suggested_action ? Json(*e.suggested_action) : Json();
  out["timestamp"] = e.timestamp;
  return out;
}

}  // namespace pexora::browser
