#include "commands/proxy/delay_commands.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/command.h"
#include "core/api/proxies.h"
#include "core/manager.h"
#include "events/event_names.h"
#include "px/utils/log.h"
#include "px/utils/runtime.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kDelayCommandsLog = "pexora_lib::commands::proxy::delay";

using app::Json;
namespace api = core::api;

void emit_delay_result(const DelayResultSink& sink, const Json& payload) {
  // A failed emission is ignored; it must not cost the later names theirs.
  try {
    sink(payload);
  } catch (const std::exception& e) {
    PX_WARN(kDelayCommandsLog, "Failed to emit delay result: {}", e.what());
  }
}

struct DelayResult {
  std::size_t index = 0;  // position in the batch's name list
  std::int32_t delay = -1;
};

// The batch's shared state: the names, the next one to take, and the bounded
// queue of finished results. Workers outlive an abandoned command safely.
struct Batch {
  api::CoreApiClient client;
  std::vector<std::string> names;
  std::string url;
  std::uint32_t timeout_ms = 0;

  std::mutex mutex;
  // The command waits here for a result, for no worker left, or for its
  // cancellation; a worker waits on the other for room in the queue.
  std::condition_variable results_ready;
  std::condition_variable space_free;
  std::size_t next = 0;
  std::size_t live_workers = 0;
  std::deque<DelayResult> ready;
  bool receiver_gone = false;
  std::atomic<bool> cancelled{false};

  // Hands in a worker's finished result (none at its start) and takes its
  // next name under one lock, and wakes the command only after letting go
  // of it: the worker goes from one reply to its next request without
  // waiting for the command, which would otherwise wake into the lock the
  // worker still holds and make the worker wait for it in turn.
  std::optional<std::size_t> finish_and_take(const std::optional<DelayResult>& done) {
    std::optional<std::size_t> index;
    {
      std::unique_lock lock(mutex);
      if (done) {
        space_free.wait(lock,
                        [&] { return receiver_gone || ready.size() < kDelayResultQueueCapacity; });
        if (receiver_gone) return std::nullopt;
        ready.push_back(*done);
      }
      if (!receiver_gone && next < names.size()) index = next++;
    }
    if (done) results_ready.notify_one();
    return index;
  }
};

std::int32_t one_test(const api::CoreApiClient& client, const std::string& name,
                      std::string_view url, std::uint32_t timeout_ms) noexcept {
  try {
    auto delay = api::test_proxy_delay_api(client, name, url, timeout_ms);
    return delay ? static_cast<std::int32_t>(*delay) : -1;
  } catch (...) {
    return -1;
  }
}

// One of at most ten workers: takes the next name, tests it and delivers the
// result before taking another, so no more than ten tests are in flight.
void run_delay_worker(const std::shared_ptr<Batch>& batch) {
  std::optional<DelayResult> done;
  while (auto index = batch->finish_and_take(done)) {
    done = DelayResult{
        *index, one_test(batch->client, batch->names[*index], batch->url, batch->timeout_ms)};
  }
}

// The tests go to the probe lane: the batch waits for them on the wait lane,
// and neither holds a worker another command needs.
bool try_spawn_detached(std::function<void()> task) {
  if (px::Runtime* rt = px::process_runtime()) return rt->spawn_probe(std::move(task));
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Ascending delay, every -1 last; ties keep their arrival order.
bool sorts_before(std::int32_t a, std::int32_t b) {
  return a != -1 && (b == -1 || a < b);
}

}  // namespace

Json delay_result_json(const std::string& name, std::int32_t delay) {
  Json out = Json::object();
  out["name"] = name;
  out["delay"] = delay;
  return out;
}

std::expected<Json, px::AppError> test_delay(std::string name, std::optional<std::string> url,
                                             std::optional<std::uint32_t> timeout) {
  api::CoreApiClient client = core::core_manager()->api_client();
  std::string test_url = url ? std::move(*url) : std::string(api::kDefaultDelayTestUrl);
  std::int32_t delay =
      one_test(client, name, test_url, timeout.value_or(api::kDefaultDelayTimeoutMs));
  return delay_result_json(name, delay);
}

std::expected<Json, px::AppError> test_all_delay(std::optional<std::string> group,
                                                 std::optional<std::string> url,
                                                 std::optional<std::uint32_t> timeout) {
  return run_delay_batch(
      std::move(group), std::move(url), timeout,
      [](const Json& payload) { app::emit_event(events::kDelayResult, payload); },
      app::current_stop_token());
}

std::expected<Json, px::AppError> run_delay_batch(std::optional<std::string> group,
                                                  std::optional<std::string> url,
                                                  std::optional<std::uint32_t> timeout,
                                                  const DelayResultSink& sink,
                                                  std::stop_token stop) {
  auto batch = std::make_shared<Batch>();
  batch->client = core::core_manager()->api_client();
  batch->url = url ? std::move(*url) : std::string(api::kDefaultDelayTestUrl);
  batch->timeout_ms = timeout.value_or(api::kDefaultDelayTimeoutMs);

  auto listed = api::get_core_proxies(batch->client);
  if (!listed) return std::unexpected(px::runtime_error_from(listed.error()));
  if (group) {
    auto it = listed->proxies.find(*group);
    if (it != listed->proxies.end() && it->second.all) batch->names = *it->second.all;
  } else {
    for (const auto& [name, info] : listed->proxies) {
      if (!api::is_group_type(info.type)) batch->names.push_back(name);
    }
  }
  const std::size_t total = batch->names.size();
  PX_INFO(kDelayCommandsLog, "Testing delay for {} proxies (streaming mode)", total);

  // Each worker holds a ticket; a task the runtime drops unstarted releases
  // its ticket too, so the command knows when no worker is left.
  struct WorkerTicket {
    std::shared_ptr<Batch> b;
    ~WorkerTicket() {
      std::lock_guard lock(b->mutex);
      --b->live_workers;
      b->results_ready.notify_all();
    }
  };
  for (std::size_t i = 0; i < std::min(total, kMaxDelayTestsInFlight); ++i) {
    {
      std::lock_guard lock(batch->mutex);
      ++batch->live_workers;
    }
    auto ticket = std::make_shared<WorkerTicket>(batch);
    try_spawn_detached([ticket] { run_delay_worker(ticket->b); });
  }

  // Ends the workers' waits and takes, should this command leave early.
  struct ReceiverGuard {
    Batch& b;
    ~ReceiverGuard() {
      std::lock_guard lock(b.mutex);
      b.receiver_gone = true;
      b.space_free.notify_all();
    }
  } guard{*batch};
  // Nobody waits for the answer any more (the caller went away): the names
  // not yet taken are not tested.
  std::stop_callback on_cancel(stop, [&] {
    std::lock_guard lock(batch->mutex);
    batch->cancelled = true;
    batch->receiver_gone = true;
    batch->results_ready.notify_all();
    batch->space_free.notify_all();
  });

  std::vector<DelayResult> results;
  results.reserve(total);
  std::uint32_t success = 0;
  std::uint32_t failed = 0;
  // Results taken from the queue together, emitted one by one in the order
  // they arrived.
  std::deque<DelayResult> arrived;
  while (results.size() < total) {
    if (batch->cancelled) {
      PX_INFO(kDelayCommandsLog, "Delay test cancelled after {} of {} proxies", results.size(),
              total);
      return std::unexpected(px::AppError::e3003("Delay test cancelled"));
    }
    if (arrived.empty()) {
      std::unique_lock lock(batch->mutex);
      batch->results_ready.wait(lock, [&] {
        return batch->cancelled || !batch->ready.empty() || batch->live_workers == 0;
      });
      if (batch->cancelled) continue;
      if (batch->ready.empty()) {
        // No worker is left (none could start): the command tests the rest
        // itself, so every name still gets its one result.
        if (batch->next >= total) break;  // cannot happen: every taken name was delivered
        std::size_t index = batch->next++;
        lock.unlock();
        arrived.push_back(DelayResult{
            index, one_test(batch->client, batch->names[index], batch->url, batch->timeout_ms)});
      } else {
        arrived.swap(batch->ready);
        lock.unlock();
        batch->space_free.notify_all();
      }
    }
    DelayResult r = arrived.front();
    arrived.pop_front();
    emit_delay_result(sink, delay_result_json(batch->names[r.index], r.delay));
    if (r.delay > 0) {
      ++success;
    } else {
      ++failed;
    }
    results.push_back(r);
  }
  std::stable_sort(results.begin(), results.end(), [](const DelayResult& a, const DelayResult& b) {
    return sorts_before(a.delay, b.delay);
  });
  PX_INFO(kDelayCommandsLog, "Delay test completed: {} success, {} failed", success, failed);

  Json list = Json::array();
  for (const DelayResult& r : results) {
    list.push_back(delay_result_json(batch->names[r.index], r.delay));
  }
  Json out = Json::object();
  out["results"] = std::move(list);
  out["successCount"] = success;
  out["failedCount"] = failed;
  return out;
}

std::expected<Json, app::Rejection> test_group_delay(std::string group,
                                                     std::optional<std::string> url,
                                                     std::optional<std::uint32_t> timeout) {
  api::CoreApiClient client = core::core_manager()->api_client();
  std::string test_url = url ? std::move(*url) : std::string(api::kDefaultDelayTestUrl);
  PX_INFO(kDelayCommandsLog, "Testing group delay for '{}' via core batch API", group);
  auto delays = api::test_group_delay_api(client, group, test_url,
                                          timeout.value_or(api::kDefaultDelayTimeoutMs));
  if (!delays) {
    return std::unexpected(
        app::Rejection(fmt::format("Group delay test failed: {}", delays.error().reason())));
  }
  PX_INFO(kDelayCommandsLog, "Group delay test completed: {} nodes", delays->size());
  Json out = Json::object();
  for (const auto& [name, delay] : *delays) out[name] = static_cast<std::int32_t>(delay);
  return out;
}

}  // namespace pexora::commands
