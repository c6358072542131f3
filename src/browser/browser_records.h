// The in-app browser's records as the front end sees them, and the small pure
// pieces around them: the kinds of site data and the clearing script, the
// navigation script, the proxy probe's result and the browser's own error
// record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/browser_types.h"

namespace pexora::browser {

using Json = nlohmann::ordered_json;

// "2026-12-15T08:30:00.123Z": UTC with the zone written "Z", a fraction only
// when it is not zero.
std::string utc_now_text();

// The status reply: "idle", "opening", "open", "closing" or {"error": text}.
Json status_reply(const state::BrowserStatus& status);
// Idle, Opening, Open, Closing, Error("text").
std::string status_log_form(const state::BrowserStatus& status);

// The record with its keys in field order; user_agent null when absent.
Json config_json(const state::BrowserConfig& config);
// Reads the record from an object (or a list of the seven values in field
// order); the error is the reader's text ("missing field `window_title`").
std::expected<state::BrowserConfig, std::string> config_from_json(const Json& value);

Json session_json(const state::BrowserSession& session);

enum class DataType : std::uint8_t {
  Cookies,
  LocalStorage,
  SessionStorage,
  Cache,
  IndexedDB,
  History,
  All
};

std::string_view data_type_name(DataType type);
// The kinds named by the texts, order and repetitions kept; a text that names
// no kind is skipped.
std::vector<DataType> parse_data_types(const std::vector<std::string>& texts);
// "[Cookies, LocalStorage]"
std::string data_types_log_form(const std::vector<DataType>& types);
// The page script that clears the kinds in the page's own origin.
std::string build_clear_script(const std::vector<DataType>& types);

// A JavaScript string literal holding the text exactly: quotes, backslashes,
// line terminators and every other control character escaped, so nothing of
// the text can end the literal.
std::string js_string_literal(std::string_view text);
// The one statement that sends the page to the address.
std::string navigation_script(std::string_view url);

// The schemes the browser window may be sent to: http, https, and the
// blank page.
bool is_browsable_url(std::string_view url);

// The address for a log line: query values and any password masked.
std::string url_for_log(std::string_view url);
// Some("...") or None, as an optional address appears in the open line.
std::string optional_url_for_log(const std::optional<std::string>& url);

struct ProxyCheckResult {
  bool available = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
};
Json proxy_check_json(const ProxyCheckResult& result);

// The browser's structured error, a record of its own.
struct BrowserError {
  std::string code;
  std::string message;
  std::string timestamp;
  bool recoverable = true;
  std::optional<std::string> suggested_action;
};
BrowserError browser_not_open_error();
BrowserError proxy_unavailable_error(std::optional<std::string> details);
// As a reply: code, message, timestamp, recoverable, suggested_action.
Json browser_error_record(const BrowserError& error);
// As a failure value: the keys in byte order.
Json browser_error_sorted(const BrowserError& error);

}  // namespace pexora::browser
