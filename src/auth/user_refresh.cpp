#include "auth/user_refresh.h"

#include <utility>

#include "app/app_handle.h"
#include "auth/user_info.h"
#include "events/event_names.h"
#include "px/api/cache.h"
#include "px/api/v2board/user.h"
#include "px/utils/log.h"

namespace pexora::auth {
namespace {

constexpr std::string_view kUserRefreshLog = "px_api::cache";
// Its outcome is also recorded under the session commands' target.
constexpr std::string_view kUserRefreshSessionLog = "pexora_lib::commands::auth::session";
constexpr auto kUserRefreshPeriod = std::chrono::seconds(60);

}  // namespace

UserRefreshTask::UserRefreshTask(Clock::duration period, Pass pass)
    : UserRefreshTask(period, PublishingPass([pass = std::move(pass)](const Publish&) {
                        if (pass) pass();
                      })) {}

UserRefreshTask::UserRefreshTask(Clock::duration period, PublishingPass pass)
    : pass_(std::move(pass)), period_(period) {}

UserRefreshTask::~UserRefreshTask() {
  std::lock_guard control(control_);
  std::vector<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    tasks = std::move(finishing_);
    if (current_) tasks.push_back(std::move(current_));
  }
  for (auto& task : tasks) task->loop.request_stop();
  tasks.clear();  // each loop waits for its body here, outside the lock its body takes
}

bool UserRefreshTask::start() {
  std::lock_guard control(control_);
  // Ended tasks and a stopped one that only waited for its tick: joined
  // below, outside the lock, at once (neither can begin another pass).
  std::vector<std::unique_ptr<Task>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = finishing_.begin(); it != finishing_.end();) {
      if ((*it)->loop.running()) {
        ++it;
      } else {
        ended.push_back(std::move(*it));
        it = finishing_.erase(it);
      }
    }
    if (current_ && current_->loop.running() && !current_->loop.stop_requested()) {
      PX_WARN(kUserRefreshLog, "[UserRefresh] Already running, skip start");
      return false;
    }
    if (current_) {
      // Told to stop already. One in the middle of a pass is left to finish
      // it: the new task never waits for the panel on its behalf.
      if (current_->in_pass) {
        finishing_.push_back(std::move(current_));
      } else {
        ended.push_back(std::move(current_));
      }
    }
    current_ = std::make_unique<Task>();
    current_->generation = ++generation_;
    // Started under the lock, so that a stop() cannot fall between the
    // record and the start and be lost.
    Task* task = current_.get();
    task->loop.start(
        [this, task](std::stop_token stop, px::BackgroundLoop& loop) { run(stop, loop, *task); });
  }
  ended.clear();
  const auto shown = std::chrono::duration_cast<std::chrono::seconds>(period());
  PX_INFO(kUserRefreshLog, "[UserRefresh] Starting user info refresh task (interval: {}s)",
          shown.count());
  return true;
}

void UserRefreshTask::stop() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    if (current_) current_->loop.request_stop();
  }
  PX_INFO(kUserRefreshLog, "[UserRefresh] Stop signal sent");
}

bool UserRefreshTask::running() const {
  std::lock_guard lock(mutex_);
  return current_ && current_->loop.running() && !current_->loop.stop_requested();
}

int UserRefreshTask::live_loops() const {
  std::lock_guard lock(mutex_);
  int n = current_ && current_->loop.running() ? 1 : 0;
  for (const auto& task : finishing_) n += task->loop.running() ? 1 : 0;
  return n;
}

void UserRefreshTask::set_period(Clock::duration period) {
  std::lock_guard lock(mutex_);
  period_ = period;
}

UserRefreshTask::Clock::duration UserRefreshTask::period() const {
  std::lock_guard lock(mutex_);
  return period_;
}

bool UserRefreshTask::publish(std::uint64_t generation, const std::function<void()>& announce) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return false;
  announce();
  return true;
}

void UserRefreshTask::run(std::stop_token stop, px::BackgroundLoop& loop, Task& task) {
  Clock::time_point next = Clock::now() + period();
  while (loop.wait_until(stop, next)) {
    if (Clock::now() < next) continue;  // woken early by a notify
    next += period();                   // missed ticks come at once until caught up
    {
      // Looked at under the lock a start takes, so that a start finds the
      // task either in its pass or unable to begin one.
      std::lock_guard lock(mutex_);
      if (stop.stop_requested()) break;
      task.in_pass = true;
    }
    PX_DEBUG(kUserRefreshLog, "[RefreshTask] Refreshing user info...");
    try {
      pass_([this, generation = task.generation](const std::function<void()>& announce) {
        return publish(generation, announce);
      });
    } catch (...) {
      // A pass reports its own failures; the loop goes on.
    }
    std::lock_guard lock(mutex_);
    task.in_pass = false;
  }
  PX_INFO(kUserRefreshLog, "[UserRefresh] User info refresh task stopped");
  PX_INFO(kUserRefreshLog, "[UserRefresh] Task guard dropped, running reset to false");
}

UserRefreshTask& user_refresh_task() {
  // Never freed: a pass may still run while the program exits.
  static UserRefreshTask* task = new UserRefreshTask(
      kUserRefreshPeriod,
      UserRefreshTask::PublishingPass(
          [](const UserRefreshTask::Publish& publish) { refresh_user_once(publish); }));
  return *task;
}

bool user_refresh_running() {
  return user_refresh_task().running();
}
void stop_user_refresh() {
  user_refresh_task().stop();
}

void refresh_user_once() {
  refresh_user_once([](const std::function<void()>& announce) {
    announce();
    return true;
  });
}

void refresh_user_once(const UserRefreshTask::Publish& publish) {
  px::api::cache_invalidate(px::api::CacheKey::user_info());
  auto user = get_cached_user_info();
  if (!user) {
    const std::string record = px::serialize_app_error(user.error());
    PX_WARN(kUserRefreshSessionLog, "[UserRefresh] Failed to refresh user info: {}", record);
    PX_WARN(kUserRefreshLog, "[RefreshTask] Failed to refresh user info: {}", record);
    return;
  }
  // A pass that outlived its task (a log-out, a new sign-in) announces
  // nothing: the record may be the signed-out user's.
  const bool announced = publish([&] {
    if (app::app_handle()) {
      (void)app::emit_event(events::kUserInfoUpdated,
                            shell::Json::parse(px::api::serialize_user(*user), nullptr, false));
    }
  });
  if (!announced) {
    PX_DEBUG(kUserRefreshLog, "[UserRefresh] Refresh task stopped meanwhile; not announced");
    return;
  }
  PX_DEBUG(kUserRefreshSessionLog, "[UserRefresh] User info refreshed");
}

}  // namespace pexora::auth
