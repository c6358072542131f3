/*
 * Keeps the current browsing session and the bounded list of ended ones in a store shared between
 * threads. A session is created by start_session, changed in place by record_domain and
 * clear_session_state, and moved to the history by end_session or by the next start. Each part of
 * the store has its own mutex, and readers get copies, so nothing handed out refers to locked
 * data.
 */
#include "browser/session.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "px/utils/crypto.h"
#include "px/utils/log.h"

namespace pexora::browser {
namespace {

constexpr std::string_view kSessionLog = "pexora_lib::browser::session";

// Called with the history's lock held.
void append_to_history(std::vector<state::BrowserSession>& history, state::BrowserSession session) {
  // Trimming after the push keeps the newest entries: with 20 stored the push makes 21, and 21 -
  // 20 = 1 is erased from the front.
  history.push_back(std::move(session));
  if (history.size() > kSessionHistoryLimit) {
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(
                                                         history.size() - kSessionHistoryLimit));
  }
}

}  // namespace

state::BrowserSession start_session(state::BrowserSessionStore& store) {
  {
    std::unique_lock current(store.current_mutex);
    std::optional<state::BrowserSession> old = std::exchange(store.current, std::nullopt);
    if (old) {
      std::unique_lock history(store.history_mutex);
      append_to_history(store.history, std::move(*old));
    }
  }
  // Built with no lock held; until it is stored below, current_session returns none.
  state::BrowserSession session;
  session.id = px::crypto::uuid_v4_text();
  session.created_at = utc_now_text();
  // Copied, not read from the clock again, so a new session's two times are equal.
  session.last_activity = session.created_at;
  {
    std::unique_lock current(store.current_mutex);
    store.current = session;
  }
  PX_INFO(kSessionLog, "Browser session started: {}", session.id);
  return session;
}

std::optional<state::BrowserSession> end_session(state::BrowserSessionStore& store) {
  std::optional<state::BrowserSession> ended;
  {
    std::unique_lock current(store.current_mutex);
    ended = std::exchange(store.current, std::nullopt);
  }
  // With no current session the history stays untouched and nothing is logged.
  if (!ended) return std::nullopt;
  PX_INFO(kSessionLog, "Browser session ended: {}", ended->id);
  {
    std::unique_lock history(store.history_mutex);
    // Copied, not moved, because the session is still returned below.
    append_to_history(store.history, *ended);
  }
  return ended;
}

void record_domain(state::BrowserSessionStore& store, const std::string& host) {
  std::unique_lock current(store.current_mutex);
  if (!store.current) return;
  auto& domains = store.current->domains;
  // Hosts keep the order of their first visit: a, b, a gives [a, b]. The activity time moves on
  // even for a host already listed.
  if (std::find(domains.begin(), domains.end(), host) == domains.end()) domains.push_back(host);
  store.current->last_activity = utc_now_text();
}

void clear_session_state(state::BrowserSessionStore& store, const std::vector<DataType>& types) {
  PX_INFO(kSessionLog, "Clearing browser session data: {}", data_types_log_form(types));
  {
    std::unique_lock current(store.current_mutex);
    // Set whatever the list holds, even an empty one; the loop below only logs the kinds.
    if (store.current) store.current->cleared = true;
  }
  for (DataType type : types) {
    switch (type) {
      case DataType::Cookies:
        PX_DEBUG(kSessionLog, "Clearing cookies");
        break;
      case DataType::LocalStorage:
        PX_DEBUG(kSessionLog, "Clearing local storage");
        break;
      case DataType::SessionStorage:
        PX_DEBUG(kSessionLog, "Clearing session storage");
        break;
      case DataType::Cache:
        PX_DEBUG(kSessionLog, "Clearing cache");
        break;
      case DataType::IndexedDB:
        PX_DEBUG(kSessionLog, "Clearing IndexedDB");
        break;
      case DataType::History:
        PX_DEBUG(kSessionLog, "Clearing history");
        break;
      case DataType::All:
        PX_DEBUG(kSessionLog, "Clearing all session data");
        break;
    }
  }
}

std::optional<state::BrowserSession> current_session(const state::BrowserSessionStore& store) {
  // The returned copy is made before the lock is released.
  std::shared_lock current(store.current_mutex);
  return store.current;
}

std::vector<state::BrowserSession> session_history(const state::BrowserSessionStore& store) {
  std::shared_lock history(store.history_mutex);
  return store.history;
}

void clear_session_history(state::BrowserSessionStore& store) {
  {
    std::unique_lock history(store.history_mutex);
    store.history.clear();
  }
  PX_INFO(kSessionLog, "Browser session history cleared");
}

}  // namespace pexora::browser
