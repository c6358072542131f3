#include "commands/auth/user_refresh.h"

#include <utility>

#include "app/app_handle.h"
#include "commands/auth/log_targets.h"
#include "commands/auth/session_commands.h"
#include "events/event_names.h"
#include "px/api/cache.h"
#include "px/api/v2board/user.h"
#include "px/utils/log.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kUserRefreshLog = "px_api::cache";
constexpr auto kUserRefreshPeriod = std::chrono::seconds(60);

}  // namespace

UserRefreshTask::UserRefreshTask(Clock::duration period, Pass pass)
    : pass_(std::move(pass)), period_(period) {}

bool UserRefreshTask::start() {
  const auto shown = std::chrono::duration_cast<std::chrono::seconds>(period());
  // A task told to stop may still wait for its tick; the loop ends it first,
  // so that it can never run a pass beside the new one.
  if (!loop_.start([this](std::stop_token stop, px::BackgroundLoop& loop) { run(stop, loop); })) {
    PX_WARN(kUserRefreshLog, "[UserRefresh] Already running, skip start");
    return false;
  }
  PX_INFO(kUserRefreshLog, "[UserRefresh] Starting user info refresh task (interval: {}s)",
          shown.count());
  return true;
}

void UserRefreshTask::stop() {
  loop_.request_stop();
  PX_INFO(kUserRefreshLog, "[UserRefresh] Stop signal sent");
}

void UserRefreshTask::set_period(Clock::duration period) {
  std::lock_guard lock(mutex_);
  period_ = period;
}

UserRefreshTask::Clock::duration UserRefreshTask::period() const {
  std::lock_guard lock(mutex_);
  return period_;
}

void UserRefreshTask::run(std::stop_token stop, px::BackgroundLoop& loop) {
  struct Live {
    explicit Live(std::atomic<int>& count) : count_(count) { ++count_; }
    ~Live() { --count_; }
    std::atomic<int>& count_;
  } live(live_loops_);
  Clock::time_point next = Clock::now() + period();
  while (loop.wait_until(stop, next)) {
    if (Clock::now() < next) continue;  // woken early by a notify
    next += period();                   // missed ticks come at once until caught up
    PX_DEBUG(kUserRefreshLog, "[RefreshTask] Refreshing user info...");
    try {
      if (pass_) pass_();
    } catch (...) {
      // A pass reports its own failures; the loop goes on.
    }
  }
  PX_INFO(kUserRefreshLog, "[UserRefresh] User info refresh task stopped");
  PX_INFO(kUserRefreshLog, "[UserRefresh] Task guard dropped, running reset to false");
}

UserRefreshTask& user_refresh_task() {
  // Never freed: a pass may still run while the program exits.
  static UserRefreshTask* task = new UserRefreshTask(kUserRefreshPeriod, refresh_user_once);
  return *task;
}

bool user_refresh_running() {
  return user_refresh_task().running();
}
void stop_user_refresh() {
  user_refresh_task().stop();
}
void start_user_refresh() {
  (void)user_refresh_task().start();
}
bool get_user_refresh_status() {
  return user_refresh_running();
}

void refresh_user_once() {
  px::api::cache_invalidate(px::api::CacheKey::user_info());
  auto user = get_cached_user_info();
  if (!user) {
    const std::string record = px::serialize_app_error(user.error());
    logs::session::warn("[UserRefresh] Failed to refresh user info: {}", record);
    PX_WARN(kUserRefreshLog, "[RefreshTask] Failed to refresh user info: {}", record);
    return;
  }
  if (app::app_handle()) {
    (void)app::emit_event(events::kUserInfoUpdated,
                          shell::Json::parse(px::api::serialize_user(*user), nullptr, false));
  }
  logs::session::debug("[UserRefresh] User info refreshed");
}

}  // namespace pexora::commands
