// The browsing sessions: the current one and the history of ended ones (the
// 20 newest, oldest first). The only nesting of the store's locks is the
// current session's before the history's, in start_session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "browser/browser_records.h"
#include "state/browser_types.h"

namespace pexora::browser {

inline constexpr std::size_t kSessionHistoryLimit = 20;

// Ends the current session into the history and makes a new one current.
state::BrowserSession start_session(state::BrowserSessionStore& store);
// Takes the current session out into the history; none when there was none.
std::optional<state::BrowserSession> end_session(state::BrowserSessionStore& store);
// Adds the host to the current session's hosts (once) and marks its activity.
void record_domain(state::BrowserSessionStore& store, const std::string& host);
// The session step of a clearing: the current session is marked cleared.
void clear_session_state(state::BrowserSessionStore& store, const std::vector<DataType>& types);

std::optional<state::BrowserSession> current_session(const state::BrowserSessionStore& store);
std::vector<state::BrowserSession> session_history(const state::BrowserSessionStore& store);
void clear_session_history(state::BrowserSessionStore& store);

}  // namespace pexora::browser
