#include "app/dispatcher.h"

#include <exception>

#include <fmt/format.h>

#include "px/utils/log.h"
#include "px/utils/runtime.h"

namespace pexora::app {
namespace {
constexpr std::string_view log_target = "pexora_lib::app::dispatcher";
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

Dispatcher::Dispatcher(const CommandTable& table, px::Runtime& runtime,
                       std::shared_ptr<AppState> state)
    : table_(table), runtime_(runtime), state_(std::move(state)) {}

void answer(Resolver& resolver, Outcome outcome) {
  if (outcome.ok) {
    resolver.reply(outcome.value.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    resolver.reject(std::move(outcome.value));
  }
}

Outcome Dispatcher::run(std::size_t index, const Payload& payload) const {
  const CommandSpec& spec = table_.spec(index);
  CallEnv env{spec.name, state_};
  try {
    return table_.body(index)(payload, env);
  } catch (const std::exception& e) {
    // Exceptions never cross the command boundary.
    PX_ERROR("command {} failed with an exception: {}", spec.name, e.what());
    return Outcome::failure(Json(
        px::serialize_app_error(px::AppError::e3003(fmt::format("{}: {}", spec.name, e.what())))));
  } catch (...) {
    PX_ERROR("command {} failed with an unknown exception", spec.name);
    return Outcome::failure(Json(px::serialize_app_error(
        px::AppError::e3003(fmt::format("{}: unknown failure", spec.name)))));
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
  bool queued = runtime_.spawn([this, task, i] { answer(task->resolver, run(i, task->payload)); });
  if (!queued) {
    // The runtime is shutting down: answer rather than leave the page waiting.
    answer(task->resolver, Outcome::failure(Json(px::serialize_app_error(px::AppError::e3003(
                               fmt::format("{}: the program is exiting", task->name))))));
  }
  return true;
}

}  // namespace pexora::app
