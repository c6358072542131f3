#include "commands/auth/user_refresh.h"

#include <utility>

#include "app/app_handle.h"
#include "commands/auth/log_targets.h"
#include "commands/auth/session_commands.h"
#include "px/api/cache.h"
#include "px/api/v2board/user.h"
#include "px/utils/log.h"

namespace pexora::commands {
namespace {

constexpr std::string_view log_target = "px_api::cache";
constexpr auto kUserRefreshPeriod = std::chrono::seconds(60);

}  // namespace

UserRefreshTask::UserRefreshTask(Clock::duration period, Pass pass)
    : pass_(std::move(pass)), period_(period) {}

UserRefreshTask::~UserRefreshTask() {
  std::jthread old;
  bool on_own_thread = false;
  {
    std::lock_guard lock(mutex_);
    running_.store(false, std::memory_order_release);
    ++generation_;
    old = std::move(thread_);
    on_own_thread = old.get_id() == std::this_thread::get_id();
  }
  wake_.notify_all();
  if (old.joinable() && !on_own_thread) {
    old.request_stop();
    old.join();
  } else if (old.joinable()) {
    old.detach();
  }
  // A loop that let its own thread go still counts itself live until its
  // last touch of this object.
  while (live_.load(std::memory_order_acquire) > 0 && !on_own_thread) std::this_thread::yield();
}

bool UserRefreshTask::current(std::uint64_t generation) const {
  return running_.load(std::memory_order_acquire) && generation_ == generation;
}

bool UserRefreshTask::start() {
  std::uint64_t generation = 0;
  std::jthread old;
  std::chrono::seconds shown{};
  {
    std::lock_guard lock(mutex_);
    if (running_.load(std::memory_order_acquire)) {
      PX_WARN("[UserRefresh] Already running, skip start");
      return false;
    }
    running_.store(true, std::memory_order_release);
    generation = ++generation_;
    old = std::move(thread_);
    shown = std::chrono::duration_cast<std::chrono::seconds>(period_);
  }
  PX_INFO("[UserRefresh] Starting user info refresh task (interval: {}s)", shown.count());
  // A task told to stop may still wait for its tick: end it first, so that
  // it can neither run a pass beside the new one nor reset the new flag.
  if (old.joinable()) {
    old.request_stop();
    wake_.notify_all();
    old.join();
  }
  std::lock_guard lock(mutex_);
  if (generation_ != generation) return true;  // a later start or stop took over
  live_.fetch_add(1, std::memory_order_acq_rel);
  thread_ = std::jthread([this, generation](std::stop_token stop) { loop(stop, generation); });
  return true;
}

void UserRefreshTask::stop() {
  {
    std::lock_guard lock(mutex_);
    running_.store(false, std::memory_order_release);
  }
  wake_.notify_all();
  PX_INFO("[UserRefresh] Stop signal sent");
}

void UserRefreshTask::set_period(Clock::duration period) {
  std::lock_guard lock(mutex_);
  period_ = period;
}

void UserRefreshTask::loop(std::stop_token stop, std::uint64_t generation) {
  struct Guard {
    UserRefreshTask& task;
    std::uint64_t generation;
    ~Guard() {
      {
        std::lock_guard lock(task.mutex_);
        // Only the current task owns the flag; a stopped one leaves it to
        // the task that replaced it.
        if (task.generation_ == generation) task.running_.store(false, std::memory_order_release);
      }
      PX_INFO("[UserRefresh] Task guard dropped, running reset to false");
      task.live_.fetch_sub(1, std::memory_order_acq_rel);
    }
  } guard{*this, generation};

  std::unique_lock lock(mutex_);
  Clock::time_point next = Clock::now() + period_;
  while (current(generation) && !stop.stop_requested()) {
    wake_.wait_until(lock, stop, next, [&] { return !current(generation); });
    if (!current(generation) || stop.stop_requested()) break;
    if (Clock::now() < next) continue;  // woken early by a notify
    next += period_;                    // missed ticks come at once until caught up
    lock.unlock();
    PX_DEBUG("[RefreshTask] Refreshing user info...");
    try {
      if (pass_) pass_();
    } catch (...) {
      // A pass reports its own failures; the loop goes on.
    }
    lock.lock();
  }
  // A loop that ends while its handle is still stored (stopped, not
  // replaced) would never be joined: the process-wide task is never freed.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  lock.unlock();
  PX_INFO("[UserRefresh] User info refresh task stopped");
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
    PX_WARN("[RefreshTask] Failed to refresh user info: {}", record);
    return;
  }
  if (app::app_handle()) {
    (void)app::emit_event("user_info_updated",
                          shell::Json::parse(px::api::serialize_user(*user), nullptr, false));
  }
  logs::session::debug("[UserRefresh] User info refreshed");
}

}  // namespace pexora::commands
