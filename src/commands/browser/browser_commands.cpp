/*
 * Runs the isolated browser window and the records kept beside it: its session, its proxy settings
 * and the proxy probe; it also opens addresses in the system browser. The commands work on the
 * shared AppState and leave window work to the browser namespace, whose failures pass through
 * wrap() and reach the caller as E3003 records. Session and window are separate state: opening
 * starts the session before the window, closing ends it before the window goes. The readiness
 * check and external opening fail with app::Rejection instead.
 */
#include "commands/browser/browser_commands.h"

#include <fmt/format.h>

#include "browser/proxy_check.h"
#include "browser/session.h"
#include "browser/window.h"
#include "platform/opener.h"
#include "px/utils/log.h"
#include "px/utils/text.h"
#include "px/utils/url.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kBrowserCommandsLog = "pexora_lib::commands::browser";

using pexora::browser::DataType;

// The command's failure: a second runtime error carrying the first one's
// text as the user sees it ("运行时错误: Browser window not found"); the
// record's own display text of an E3003 leaves the carried text out.
std::string shown_text(const px::AppError& inner) {
  return inner.message();
}

// The inner code is not kept: whatever comes in, an E3003 goes out with only the message text.
// Each call adds a layer, so wrap a failure once, where the command returns it.
px::AppError wrapped(const px::AppError& inner) {
  return px::AppError::e3003(shown_text(inner));
}

template <typename T>
std::expected<T, px::AppError> wrap(std::expected<T, px::AppError> result) {
  if (!result) return std::unexpected(wrapped(result.error()));
  return result;
}

// The host of the authority as written: without user information, port or
// IPv6 brackets; empty when the address has none.
std::string_view written_host(std::string_view url) {
  auto parts = px::split_url(url);
  if (!parts || !parts->authority) return {};
  std::string_view authority = *parts->authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Must come before the colon search, since an IPv6 address is full of colons. "[::1]:80" has its
  // ']' at 4, so 3 characters from 1 give "::1"; without a ']' the count is huge and substr takes
  // the rest.
  if (authority.starts_with('[')) return authority.substr(1, authority.find(']') - 1);
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    return authority.substr(0, colon);
  }
  return authority;
}

// The host as the URL parser writes it (lower case, an IPv6 address in
// brackets), for an address that parses and has one.
std::optional<std::string> recorded_host(const std::string& url) {
  auto parsed = px::parse_url(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  std::string host = std::move(parsed->host);
  // After parsing, a colon can only belong to an IPv6 address, so "::1" is recorded as "[::1]" and
  // other hosts stay as they are.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host;
}

// The address as the page's URL parser takes it in: C0 controls and blanks
// around it dropped, tabs and line breaks anywhere removed.
std::string as_the_page_reads(std::string_view url) {
  // The cast matters: where char is signed, UTF-8 bytes from 0x80 up are negative and would be
  // trimmed as blanks.
  const auto c0_or_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!url.empty() && c0_or_blank(url.front())) url.remove_prefix(1);
  while (!url.empty() && c0_or_blank(url.back())) url.remove_suffix(1);
  std::string out;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// A script address would run in the page shown, a data or file address
// would show content of no site: none of them is handed to the page.
bool refused_scheme(std::string_view scheme) {
  // Schemes are case-insensitive, so "JavaScript" has to match too.
  const std::string lower = px::ascii_lower(scheme);
  return lower == "javascript" || lower == "data" || lower == "file";
}

// Shared by reload, back and forward; what is only the log text, script is what runs in the
// window.
std::expected<void, px::AppError> page_script(AppState& state, const char* what,
                                              const char* script) {
  PX_DEBUG(kBrowserCommandsLog, "{}", what);
  return wrap(browser::execute_browser_script(browser::shell_browser_windows(), state, script));
}

}  // namespace

std::expected<std::string, px::AppError> open_browser(AppState& state,
                                                      std::optional<std::string> url) {
  PX_INFO(kBrowserCommandsLog, "Opening isolated browser, url: {}",
          pexora::browser::optional_url_for_log(url));
  // A local copy, so host and port come from one reading of the settings.
  const auto config = state.browser_config();
  auto probe = pexora::browser::check_proxy_reachable(config.proxy_host, config.proxy_port);
  // An unreachable proxy is only logged; the window is opened all the same. Callers that need the
  // proxy up ask check_browser_ready first.
  if (!probe.available) {
    PX_WARN(kBrowserCommandsLog, "Proxy not available: {}",
            probe.error.value_or("Proxy unavailable"));
  }
  pexora::browser::start_session(*state.browser.session_store);
  return wrap(browser::open_browser_window(browser::shell_browser_windows(), state, url));
}

void close_browser(AppState& state, std::optional<bool> clear_session) {
  PX_INFO(kBrowserCommandsLog, "Closing isolated browser");
  pexora::browser::end_session(*state.browser.session_store);
  // A missing flag counts as true; only an explicit false is passed on as false.
  browser::close_browser_window(browser::shell_browser_windows(), state,
                                clear_session.value_or(true));
}

app::Json get_browser_status(AppState& state) {
  return pexora::browser::status_reply(state.browser_status());
}

bool is_browser_open(AppState& state) {
  return state.is_browser_window_open();
}

std::expected<void, px::AppError> browser_navigate(AppState& state, std::string url) {
  PX_INFO(kBrowserCommandsLog, "Browser navigating to: {}", pexora::browser::url_for_log(url));
  // Noted before the scheme check and the navigation, so these are hosts asked for, not pages
  // reached. A relative address has no host and is not noted.
  if (auto host = recorded_host(url)) {
    pexora::browser::record_domain(*state.browser.session_store, *host);
  }
  // The scheme is judged on this form: " java\nscript:x" reads as "javascript:x" and is refused,
  // though the raw text shows no such scheme.
  const std::string seen = as_the_page_reads(url);
  const auto parts = px::split_url(seen);
  if (parts && refused_scheme(*parts->scheme)) {
    // Wrapped by hand, so that it has the same two layers as a failure coming from the window.
    return std::unexpected(wrapped(px::AppError::e3003(fmt::format(
        "Invalid URL: {}: addresses are not navigated", px::ascii_lower(*parts->scheme)))));
  }
  auto* windows = browser::shell_browser_windows();
  // Having parts means the address names its own scheme. It goes on as the caller wrote it; the
  // reduced form is used for the check above and for relative addresses below.
  if (parts) return wrap(browser::navigate_browser_window(windows, state, url));
  // A relative address is taken against the page's own, as the page would.
  auto current = browser::browser_window_url(windows, state);
  if (!current) return std::unexpected(wrapped(current.error()));
  auto target = px::resolve_url_reference(*current, seen);
  if (!target) {
    return std::unexpected(
        wrapped(px::AppError::e3003("Invalid URL: relative URL without a base")));
  }
  return wrap(browser::navigate_browser_window(windows, state, *target));
}

std::expected<std::string, px::AppError> browser_get_url(AppState& state) {
  return wrap(browser::browser_window_url(browser::shell_browser_windows(), state));
}

std::expected<void, px::AppError> browser_refresh(AppState& state) {
  return page_script(state, "Browser refresh", "window.location.reload();");
}

std::expected<void, px::AppError> browser_go_back(AppState& state) {
  return page_script(state, "Browser go back", "window.history.back();");
}

std::expected<void, px::AppError> browser_go_forward(AppState& state) {
  return page_script(state, "Browser go forward", "window.history.forward();");
}

app::Json get_browser_config(AppState& state) {
  return pexora::browser::config_json(state.browser_config());
}

void update_browser_config(AppState& state, pexora::state::BrowserConfig config) {
  PX_INFO(kBrowserCommandsLog, "Updating browser config");
  state.set_browser_config(std::move(config));
}

void update_browser_proxy_port(AppState& state, std::uint16_t port) {
  PX_INFO(kBrowserCommandsLog, "Updating browser proxy port to: {}", port);
  state.set_browser_proxy_port(port);
}

app::Json get_browser_session(AppState& state) {
  auto session = pexora::browser::current_session(*state.browser.session_store);
  // No current session gives JSON null, not an error.
  return session ? pexora::browser::session_json(*session) : app::Json();
}

app::Json get_browser_session_history(AppState& state) {
  // Made an array up front, so an empty history is [] and not null.
  app::Json out = app::Json::array();
  for (const auto& session : pexora::browser::session_history(*state.browser.session_store)) {
    out.push_back(pexora::browser::session_json(session));
  }
  return out;
}

void clear_browser_session_history(AppState& state) {
  pexora::browser::clear_session_history(*state.browser.session_store);
}

app::Json clear_browser_session(AppState& state,
                                std::optional<std::vector<std::string>> data_types) {
  PX_INFO(kBrowserCommandsLog, "Clearing browser session data");
  // No list means everything; a given list, even an empty one, goes through the parser.
  std::vector<DataType> types =
      data_types ? pexora::browser::parse_data_types(*data_types) : std::vector{DataType::All};
  // The stored state is cleared with or without a window; the page's own data needs a script,
  // which runs only in an open one. With the window closed, no error arises and success is true.
  pexora::browser::clear_session_state(*state.browser.session_store, types);
  std::vector<std::string> errors;
  if (state.is_browser_window_open()) {
    auto ran = browser::execute_browser_script(browser::shell_browser_windows(), state,
                                               pexora::browser::build_clear_script(types));
    // A failed script does not fail the command; it is reported inside the reply.
    if (!ran) errors.push_back("Script execution error: " + shown_text(ran.error()));
  }
  app::Json out;
  out["success"] = errors.empty();
  out["cleaned_types"] = app::Json::array();
  // Lists the types requested, also when the script failed, so read it together with success and
  // errors.
  for (DataType type : types) {
    out["cleaned_types"].push_back(std::string(pexora::browser::data_type_name(type)));
  }
  out["timestamp"] = pexora::browser::utc_now_text();
  out["errors"] = errors;
  return out;
}

app::Json check_proxy(std::string host, std::uint16_t port) {
  return pexora::browser::proxy_check_json(pexora::browser::check_proxy_reachable(host, port));
}

// The same probe as check_proxy, but aimed at the stored browser settings instead of the caller's
// host and port.
app::Json check_browser_proxy(AppState& state) {
  const auto config = state.browser_config();
  return pexora::browser::proxy_check_json(
      pexora::browser::check_proxy_reachable(config.proxy_host, config.proxy_port));
}

// Yields true or a rejection, never false. The window is tested first, so with no window open the
// proxy is not probed and the caller sees only the not-open error.
std::expected<bool, app::Rejection> check_browser_ready(AppState& state) {
  if (!state.is_browser_window_open()) {
    return std::unexpected(app::Rejection::value(
        pexora::browser::browser_error_sorted(pexora::browser::browser_not_open_error())));
  }
  const auto config = state.browser_config();
  auto probe = pexora::browser::check_proxy_reachable(config.proxy_host, config.proxy_port);
  if (!probe.available) {
    return std::unexpected(app::Rejection::value(pexora::browser::browser_error_sorted(
        pexora::browser::proxy_unavailable_error(probe.error))));
  }
  return true;
}

app::Json get_browser_not_open_error() {
  return pexora::browser::browser_error_record(pexora::browser::browser_not_open_error());
}

app::Json get_proxy_unavailable_error(std::optional<std::string> details) {
  return pexora::browser::browser_error_record(
      pexora::browser::proxy_unavailable_error(std::move(details)));
}

// Unlike page_script, the text comes from the caller, and it is not logged here.
std::expected<void, px::AppError> browser_execute_script(AppState& state, std::string script) {
  return wrap(browser::execute_browser_script(browser::shell_browser_windows(), state, script));
}

std::expected<void, app::Rejection> open_external_url(std::string url) {
  PX_INFO(kBrowserCommandsLog, "Opening URL in system browser: {}",
          pexora::browser::url_for_log(url));
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected(app::Rejection("Invalid URL: must start with http:// or https://"));
  }
  // "https://" alone, or "http:///x", would have the opener guess at a host.
  if (written_host(url).empty()) {
    return std::unexpected(app::Rejection("Invalid URL: empty host"));
  }
  // The address is one argument of the opener, never a shell's input.
  if (auto opened = platform::system_opener().open_url(url); !opened) {
    return std::unexpected(app::Rejection("Failed to open URL: " + opened.error()));
  }
  return {};
}

}  // namespace pexora::commands
