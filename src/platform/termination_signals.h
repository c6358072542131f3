// The system's requests to end the program (SIGINT and SIGTERM on Linux):
// taken in by one watcher thread and handed to the program by name, so that
// it can end the way the tray's quit does. A second request while the first
// is handled, or any request once the watcher is gone, ends the process at
// once with 128 + the signal's number.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace pexora::platform {

// First thing in main's thread, before any thread starts: the requests are
// held back in this thread and so in every thread started later. A thread
// that lets them through anyway (the web engine's script runtime has been
// seen to) only wakes the watcher.
void block_termination_signals();

// While it lives, its thread takes the requests in.
class TerminationWatch {
 public:
  virtual ~TerminationWatch() = default;
};

// Calls on_request once, on the watcher's thread, with the first request's
// name ("SIGTERM"); the thread ends after the call. Destroying the watch
// stops the thread: from then on a request ends the process at once, in the
// thread that runs then.
std::unique_ptr<TerminationWatch> watch_termination_signals(
    std::function<void(std::string_view name)> on_request);

}  // namespace pexora::platform
