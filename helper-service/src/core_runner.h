// The core runner: the one slot that holds the core the last successful
// START began, its output readers, and the stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/protocol.h"
#include "os/system.h"

namespace pexora::helper {

// How long the core has to remove its TUN device after the polite request
// before it is ended by force.
inline constexpr std::chrono::seconds kCoreStopGrace{5};

// The folder a configuration path names: its parent as text, "" for a
// bare file name, "." for a root.
std::string config_dir_of(std::string_view config_path);

// The core never runs in a folder or on a file the caller named: START reads
// the configuration (a regular file of at most this size), writes its copy
// under this name into the service's own folder, and runs the core there.
inline constexpr std::size_t kMaxConfigBytes = 32 << 20;
inline constexpr std::string_view kConfigCopyName = "config.yaml";
// What the core loads from its home besides, copied there from the
// resources beside the service (as the desktop program does into its own
// folder) when missing or older; the largest taken.
inline constexpr std::string_view kHomeResources[] = {"geoip.metadb", "geosite.dat"};
inline constexpr std::size_t kMaxResourceBytes = 256 << 20;

// How long an ended core's last output may take to reach the log.
inline constexpr std::chrono::seconds kCoreOutputDrain{2};

// Counts a core's output readers that have not reached the end of their
// stream, so that a stop can let the core's last lines reach the log.
class OutputDrain {
 public:
  void open_one();
  void close_one();
  // Whether every reader ended within limit.
  bool wait_closed(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable closed_;
  int open_ = 0;
};

class CoreRunner : public CoreControl {
 public:
  std::string start(const std::string& config_path, const std::string& core_path,
                    os::Caller& caller) override;
  void stop() override { kill_core_child(); }
  // A core that ended by itself is reaped and no longer counts.
  std::optional<std::uint32_t> running_pid() override;

  // Ends and reaps a held core, then empties the slot.
  void kill_core_child();
  // The service's stop: ends the held core, and every START from now on,
  // including one that is reading its configuration already, starts none.
  void close();

 private:
  // Ends the held core and waits (bounded) for its last output.
  void end_child();

  std::mutex mutex_;
  std::unique_ptr<os::CoreProcess> child_;
  std::shared_ptr<OutputDrain> drain_;
  bool closed_ = false;
};

// The process-wide slot; made on first use and never freed, so that the
// core's reader threads may outlive everything else.
CoreRunner& core_slot();

// The longest line of the core's output that is kept; the rest of a longer
// one is dropped, so that a line that never ends holds no more memory than
// this.
inline constexpr std::size_t kMaxCoreLineBytes = 64 * 1024;

// Cuts a stream into lines: each ends at "\n", which is removed with one
// "\r" before it; a line longer than kMaxCoreLineBytes is handed on as its
// first part (cut back to whole UTF-8 characters) once, and its rest up to
// its end dropped.
class OutputLines {
 public:
  using Emit = std::function<void(std::string_view line)>;
  explicit OutputLines(Emit emit) : emit_(std::move(emit)) {}
  void feed(std::string_view bytes);
  // The stream ended: the unfinished last line, if any.
  void finish();

 private:
  void emit(std::string_view line);

  Emit emit_;
  std::string pending_;
  bool dropping_ = false;  // inside a line already handed on, cut
};

// Logs each line of one of the core's output streams until it ends.
void read_core_output(std::unique_ptr<os::OutputPipe> pipe, std::string_view stream_name);

}  // namespace pexora::helper
