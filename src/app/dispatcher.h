// The one door through which the front end reaches the back end: matches the
// command name, answers the inline commands at once and runs every other
// command as a task on the worker pool, or on the runtime's wait lane for the
// rows that spend their time waiting (Lane::Waits).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/command.h"
#include "app/command_table.h"

namespace px {
class Runtime;
}

namespace pexora::app {

// The shell's rejection of a name that is not in the table.
std::string unknown_command_text(std::string_view name);
// The rejection of a JSON payload that is not an object of named arguments.
std::string non_object_arguments_text(std::string_view name, const Json& payload);

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, px::Runtime& runtime, std::shared_ptr<AppState> state);

  // True when the name is a command of the table; the call is then answered
  // exactly once (inline commands before this returns). False: the call is
  // released without an answer and the shell rejects it. A JSON payload that
  // is not an object is rejected before any body runs. The call's stop token
  // reaches the body (CallEnv::stop, current_stop_token()).
  bool invoke(Call call) const;

  // Runs one row in the calling thread; for tests and benchmarks.
  Outcome run(std::size_t index, const Payload& payload, std::stop_token stop = {}) const;

 private:
  const CommandTable& table_;
  px::Runtime& runtime_;
  std::shared_ptr<AppState> state_;
};

// Sends an outcome through the resolver: the compact JSON text on success,
// the rejection value on failure.
void answer(Resolver& resolver, Outcome outcome);

}  // namespace pexora::app
