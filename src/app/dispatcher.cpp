#include "app/dispatcher.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "px/utils/log.h"
#include "px/utils/memory_trim.h"
#include "px/utils/runtime.h"

namespace pexora::app {
namespace {
constexpr std::string_view kDispatcherLog = "pexora_lib::app::dispatcher";

thread_local std::stop_token t_current_stop;

// Makes a call's stop token the thread's own while its body runs.
class CurrentStop {
 public:
  explicit CurrentStop(std::stop_token stop) : saved_(std::exchange(t_current_stop, stop)) {}
  ~CurrentStop() { t_current_stop = std::move(saved_); }
  CurrentStop(const CurrentStop&) = delete;
  CurrentStop& operator=(const CurrentStop&) = delete;

 private:
  std::stop_token saved_;
};
}  // namespace

std::stop_token current_stop_token() noexcept {
  return t_current_stop;
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

Dispatcher::Dispatcher(const CommandTable& table, px::Runtime& runtime,
                       std::shared_ptr<AppState> state)
    : table_(table), runtime_(runtime), state_(std::move(state)) {}

void answer(Resolver& resolver, Outcome outcome) {
  if (outcome.ok && outcome.text) {
    resolver.reply(std::move(*outcome.text));
  } else if (outcome.ok) {
    resolver.reply(outcome.value.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    resolver.reject(std::move(outcome.value));
  }
}

Outcome Dispatcher::run(std::size_t index, const Payload& payload, std::stop_token stop) const {
  const CommandSpec& spec = table_.spec(index);
  CallEnv env{spec.name, state_, stop};
  CurrentStop current(std::move(stop));
  try {
    return table_.body(index)(payload, env);
  } catch (const std::exception& e) {
    // Exceptions never cross the command boundary.
    PX_ERROR(kDispatcherLog, "command {} failed with an exception: {}", spec.name, e.what());
    return Outcome::failure(
        to_rejection(px::AppError::e3003(fmt::format("{}: {}", spec.name, e.what()))));
  } catch (...) {
    PX_ERROR(kDispatcherLog, "command {} failed with an unknown exception", spec.name);
    return Outcome::failure(
        to_rejection(px::AppError::e3003(fmt::format("{}: unknown failure", spec.name))));
  }
}

bool Dispatcher::invoke(Call call) const {
  std::optional<std::size_t> index = find_command(call.name);
  if (!index) return false;
  if (table_.spec(*index).mode == Mode::Inline) {
    // Fixed answers; any arguments sent are ignored.
    answer(call.resolver, run(*index, Payload{Json::object()}));
    return true;
  }
  auto task = std::make_shared<Call>(std::move(call));
  std::size_t i = *index;
  auto run_task = [this, task, i] {
    answer(task->resolver, run(i, task->payload, task->stop));
    // A large call leaves its peak in the allocator's arenas; a trim shortly
    // after hands the free pages back.
    px::MemoryTrimmer::instance().note_work();
  };
  const bool queued = table_.spec(i).lane == Lane::Waits ? runtime_.spawn_waiting(run_task)
                                                         : runtime_.spawn(run_task);
  if (!queued) {
    // The runtime is shutting down: answer rather than leave the page waiting.
    answer(task->resolver, Outcome::failure(to_rejection(px::AppError::e3003(
                               fmt::format("{}: the program is exiting", task->name)))));
  }
  return true;
}

}  // namespace pexora::app
