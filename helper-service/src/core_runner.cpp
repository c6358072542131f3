#include "core_runner.h"

#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "base/identity.h"
#include "base/service_log.h"
#include "base/text.h"

namespace pexora::helper {
namespace {

namespace fs = std::filesystem;

// Paths cross the protocol as UTF-8, whatever the system's own narrow
// encoding (Windows: the ANSI code page).
fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(utf8_path(path), ec);
}

// Why the core path is not the core executable beside the service; none when
// it is. canonical receives the path to run. Both sides are final paths, so
// a link or junction cannot lead from the service's directory elsewhere.
std::optional<std::string> core_path_refusal(const std::string& core_path, fs::path& canonical) {
  auto resolved = os::final_path(utf8_path(core_path));
  if (!resolved) return "cannot resolve the path (" + resolved.error() + ")";
  canonical = *resolved;
  auto self = os::current_executable();
  if (!self) return "the service's own location is unknown (" + self.error() + ")";
  auto own_dir = os::final_path(self->parent_path());
  if (!own_dir) return "the service's own location is unknown (" + own_dir.error() + ")";
  const std::string expected_name = std::string(kCoreName) + std::string(os::executable_suffix());
  if (!ascii_iequals(path_text(canonical.filename()), expected_name))
    return "not the core executable " + expected_name;
  if (canonical.parent_path() != *own_dir) return "not in the service's directory";
  if (!os::is_plain_file(canonical)) return "not a regular file";
  return std::nullopt;
}

// The configuration's bytes, or the whole failure reply. Only a regular file
// itself is taken: a link, device or FIFO could make the service read (and
// the core report errors about) something else. It is read with the rights
// of the client who named it, so that nobody has the service read for them
// what they may not read themselves.
std::expected<std::string, std::string> read_config(const std::string& path, os::Caller& caller) {
  auto bytes = caller.read_as_caller(utf8_path(path), kMaxConfigBytes);
  if (bytes) return std::move(*bytes);
  std::string message;
  switch (bytes.error().refusal) {
    case os::ReadRefusal::NotPlain:
      message = "Invalid config path: not a regular file: " + path;
      break;
    case os::ReadRefusal::TooLarge:
      message = "Invalid config path: larger than " + std::to_string(kMaxConfigBytes >> 20) +
                " MiB: " + path;
      break;
    case os::ReadRefusal::Unreadable:
      message = "Invalid config path: cannot be read (" + bytes.error().why + "): " + path;
      break;
  }
  log_core(message);
  return std::unexpected("ERR|" + message);
}

// Where a shipped resource lies: "resources" beside the service, else
// share/trovadex/resources beside its bin folder, as for the desktop
// program. Only the service's own places count, as for the core.
std::optional<fs::path> shipped_resource(std::string_view name) {
  auto self = os::current_executable();
  if (!self) return std::nullopt;
  const fs::path dir = self->parent_path();
  for (const fs::path& base :
       {dir / "resources", dir / ".." / "share" / "trovadex" / "resources"}) {
    fs::path candidate = base / fs::path(std::u8string(name.begin(), name.end()));
    if (os::is_plain_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Brings the resources the core loads into its home: copied when missing
// there or when the shipped one is newer. A failure is logged; the core
// then reports what it misses itself.
void sync_home_resources(const fs::path& home) {
  for (const std::string_view name : kHomeResources) {
    const std::string text(name);
    auto source = shipped_resource(name);
    if (!source) {
      log_core(text + " not found beside the service");
      continue;
    }
    const fs::path target = home / fs::path(std::u8string(name.begin(), name.end()));
    std::error_code source_ec;
    std::error_code target_ec;
    const auto source_time = fs::last_write_time(*source, source_ec);
    const auto target_time = fs::last_write_time(target, target_ec);
    if (!target_ec && os::is_plain_file(target) && !source_ec && source_time <= target_time)
      continue;
    auto bytes = os::read_plain_file(*source, kMaxResourceBytes);
    if (!bytes) {
      log_core("Failed to read " + path_text(*source) + ": " + bytes.error().why);
      continue;
    }
    if (auto written = os::write_private_file(target, *bytes); !written) {
      log_core("Failed to copy " + text + ": " + written.error());
      continue;
    }
    log_core("Copied " + text + " to " + path_text(target));
  }
}

void start_reader(std::unique_ptr<os::OutputPipe> pipe, std::string_view stream_name,
                  std::shared_ptr<OutputDrain> drain) {
  if (!pipe) return;
  drain->open_one();
  try {
    std::thread([pipe = std::move(pipe), stream_name, drain]() mutable {
      read_core_output(std::move(pipe), stream_name);
      drain->close_one();
    }).detach();
  } catch (const std::system_error&) {
    // Without a reader the core's output is lost, but the core runs.
    drain->close_one();
  }
}

}  // namespace

std::string config_dir_of(std::string_view config_path) {
  fs::path path = utf8_path(config_path);
  if (path.empty() || path == path.root_path()) return path.empty() ? "" : ".";
  // A trailing separator names the same entry.
  while (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  if (path == path.root_path()) return ".";
  return path_text(path.parent_path());
}

std::string CoreRunner::start(const std::string& config_path, const std::string& core_path,
                              os::Caller& caller) {
  log_core("start_core called: config=" + config_path + ", core=" + core_path);
  if (!exists(config_path)) {
    const std::string message = "Config file not found: " + config_path;
    log_core(message);
    return "ERR|" + message;
  }
  if (!exists(core_path)) {
    const std::string message = "Core binary not found: " + core_path;
    log_core(message);
    return "ERR|" + message;
  }
  fs::path program;
  if (auto refusal = core_path_refusal(core_path, program))
    return "ERR|Invalid core path: " + *refusal;
  auto config = read_config(config_path, caller);
  if (!config) return config.error();

  std::lock_guard lock(mutex_);
  // The service's stop came while this was on its way: it ended what ran,
  // and nothing it did not see may start.
  if (closed_) {
    const std::string message = "Failed to spawn core process: the service is stopping";
    log_core(message);
    return "ERR|" + message;
  }
  if (child_) {
    log_core("Stopping existing core process...");
    end_child();
  }
  auto home = os::core_home_dir();
  const fs::path copy = home ? *home / fs::path(kConfigCopyName) : fs::path();
  std::expected<void, std::string> written = std::unexpected(home ? "" : home.error());
  if (home) written = os::write_private_file(copy, *config);
  if (!written) {
    const std::string message = "Failed to write the core's configuration: " + written.error();
    log_core(message);
    return "ERR|" + message;
  }
  const std::string home_text = path_text(*home);
  log_core("Config dir: " + home_text);
  sync_home_resources(*home);

  auto started =
      os::spawn_core({.program = program, .args = {"-d", home_text, "-f", path_text(copy)}});
  if (!started) {
    const std::string message = "Failed to spawn core process: " + started.error();
    log_core(message);
    return "ERR|" + message;
  }
  log_core("Core process spawned with PID: " + std::to_string(started->process->pid()));
  drain_ = std::make_shared<OutputDrain>();
  start_reader(std::move(started->out), "stdout", drain_);
  start_reader(std::move(started->err), "stderr", drain_);
  child_ = std::move(started->process);
  log_core("Core process started successfully");
  return "OK|Started";
}

std::optional<std::uint32_t> CoreRunner::running_pid() {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  if (child_->ended()) {
    child_.reset();
    return std::nullopt;
  }
  return child_->pid();
}

void CoreRunner::kill_core_child() {
  std::lock_guard lock(mutex_);
  if (!child_) return;
  end_child();
  child_.reset();
  drain_.reset();
}

void CoreRunner::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (!child_) return;
  end_child();
  child_.reset();
  drain_.reset();
}

void CoreRunner::end_child() {
  child_->terminate(kCoreStopGrace);
  // What the core said while it ended (its TUN clean-up) belongs in the log
  // before whatever comes next; a grandchild that holds the pipes does not
  // hold the stop.
  if (drain_) drain_->wait_closed(kCoreOutputDrain);
}

void OutputDrain::open_one() {
  std::lock_guard lock(mutex_);
  ++open_;
}

void OutputDrain::close_one() {
  std::lock_guard lock(mutex_);
  --open_;
  closed_.notify_all();
}

bool OutputDrain::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return closed_.wait_for(lock, limit, [&] { return open_ <= 0; });
}

CoreRunner& core_slot() {
  static CoreRunner* const slot = new CoreRunner;
  return *slot;
}

void OutputLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    if (!dropping_) {
      if (pending_.size() + part.size() <= kMaxCoreLineBytes) {
        pending_.append(part);
      } else {
        pending_.append(part.substr(0, kMaxCoreLineBytes - pending_.size()));
        std::string_view head = pending_;
        // A character the cut went through goes whole.
        if (auto error = check_utf8(head); error && !error->error_len)
          head = head.substr(0, error->valid_up_to);
        emit(head);
        pending_.clear();
        dropping_ = true;
      }
    }
    if (end == std::string_view::npos) return;
    if (!dropping_) emit(pending_);
    pending_.clear();
    dropping_ = false;
    bytes.remove_prefix(end + 1);
  }
}

void OutputLines::finish() {
  if (!dropping_ && !pending_.empty()) emit(pending_);
  pending_.clear();
  dropping_ = false;
}

void OutputLines::emit(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  emit_(line);
}

void read_core_output(std::unique_ptr<os::OutputPipe> pipe, std::string_view stream_name) {
  const std::string prefix = "[mihomo " + std::string(stream_name) + "] ";
  OutputLines lines([&](std::string_view line) {
    // A line that is not UTF-8 is dropped rather than written into the log.
    if (!check_utf8(line)) log_core(prefix + std::string(line));
  });
  std::vector<char> buffer(8 * 1024);
  while (true) {
    const std::size_t n = pipe->read(buffer.data(), buffer.size());
    if (n == 0) break;
    lines.feed(std::string_view(buffer.data(), n));
  }
  lines.finish();
}

}  // namespace pexora::helper
