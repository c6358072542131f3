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

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, px::Runtime& runtime, std::shared_ptr<AppState> state);

  // True when the name is a command of the table; the call is then answered
  // exactly once (inline commands before this returns). False: the call is
  // released without an answer and the shell rejects it. Inline commands
  // ignore the payload; for the others a payload that is not a JSON object
  // holds no key, so the first required key a body reads is the one the
  // rejection names. The call's stop token reaches the body (CallEnv::stop,
  // current_stop_token()).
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
