/*
 * Installs, opens and controls the helper service in one of two ways, chosen once when the Manager
 * is made. Under systemd the unit file marks the service as installed and systemctl does the work;
 * otherwise the install record marks it and the pid file tells whether it runs. Both ways write
 * the record, which names the user and the binary. Two entry points build the Manager:
 * make_service_manager with a given helper path, and connect_service_manager with the running
 * executable.
 */
#include "linux/service_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/identity.h"
#include "linux/detached.h"
#include "linux/files.h"
#include "linux/install_record.h"
#include "linux/proc.h"
#include "linux/run_program.h"
#include "linux/systemd.h"

namespace pexora::helper::linux_os {
namespace {

using os::ServiceState;
using Outcome = std::expected<void, std::string>;

// Bounds each systemctl call, including the time that start and stop wait for their job to finish;
// past it run_program kills systemctl and reports a failure.
constexpr std::chrono::seconds kSystemctlLimit{90};

// lstat also finds a symbolic link whose target is missing. Any error, not only a missing file,
// counts as absent.
bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// args must not be empty, since its first word names the command in the error. The reason is taken
// from standard error, or from standard output when that is empty, without its trailing line feeds
// and blanks.
Outcome systemctl(const std::vector<std::string>& args) {
  auto ran = run_program(std::string(kSystemctl), args, kSystemctlLimit);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0) {
    std::string why = ran->err.empty() ? ran->out : ran->err;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return std::unexpected("systemctl " + args.front() + " failed (exit code " +
                           std::to_string(ran->exit_code) + "): " + why);
  }
  return {};
}

Outcome write_unit(const Paths& paths, const std::filesystem::path& binary) {
  // Unit files are read line by line, so a line feed in the path would start a new line in the
  // unit.
  if (binary.string().find('\n') != std::string::npos)
    return std::unexpected("the helper's path holds a line feed: " + binary.string());
  if (auto made = make_dirs(paths.unit_file.parent_path(), 0755); !made) return made;
  return write_file_atomic(paths.unit_file, unit_text(kDescription, binary), 0644);
}

// The service where systemd is not in charge: a detached process known by its pid file. The object
// keeps no state of its own between calls, so each query reads the files afresh.
class ForegroundService final : public os::Service {
 public:
  ForegroundService(const Paths& paths, std::filesystem::path helper)
      : paths_(paths), helper_(std::move(helper)) {}

  std::expected<ServiceState, std::string> query() override {
    auto text = read_small_file(paths_.pid_file);
    // A missing pid file, an unreadable one and one whose process has ended all mean Stopped, so
    // this query never returns an error.
    if (!text) return ServiceState::Stopped;
    auto id = parse_pid_file(*text);
    return id && is_alive(*id) ? ServiceState::Running : ServiceState::Stopped;
  }
  Outcome start() override { return start_detached_service(paths_, helper_); }
  Outcome stop() override { return stop_running_service(paths_); }
  // open() asks for the record in this mode, so deleting it is what unregisters the service. A
  // running process is not stopped here.
  Outcome remove() override {
    if (::unlink(paths_.record.c_str()) != 0)
      return std::unexpected(paths_.record.string() + ": " + errno_text(errno));
    return {};
  }
  Outcome set_description(std::string_view) override { return {}; }
  Outcome set_binary(const std::filesystem::path& binary) override {
    // The user is worked out anew, so the record then names whoever asked for this change, not the
    // user it held before.
    return write_record(paths_.record, {requesting_user(), binary});
  }

 private:
  Paths paths_;
  std::filesystem::path helper_;
};

// The service as a systemd unit. systemd works from its loaded copy of the unit, so each change to
// the unit file is followed by daemon-reload.
class SystemdService final : public os::Service {
 public:
  explicit SystemdService(const Paths& paths) : paths_(paths) {}

  std::expected<ServiceState, std::string> query() override {
    auto ran =
        run_program(std::string(kSystemctl),
                    {"show", "--property=LoadState,ActiveState,SubState", std::string(kUnitName)},
                    kSystemctlLimit);
    if (!ran) return std::unexpected(ran.error());
    // systemctl show also exits 0 for a unit it does not know, so that case is left to the parsed
    // properties below.
    if (ran->exit_code != 0)
      return std::unexpected("systemctl show failed (exit code " + std::to_string(ran->exit_code) +
                             ")");
    auto state = parse_systemctl_show(ran->out);
    if (!state) return std::unexpected(std::string(kUnitName) + " is not loaded");
    return *state;
  }
  Outcome start() override { return systemctl({"start", std::string(kUnitName)}); }
  Outcome stop() override { return systemctl({"stop", std::string(kUnitName)}); }
  Outcome remove() override {
    // The unit file decides whether the service is installed, so failing to delete it is an error.
    // The record goes after it, and its result is not looked at.
    if (::unlink(paths_.unit_file.c_str()) != 0)
      return std::unexpected(paths_.unit_file.string() + ": " + errno_text(errno));
    ::unlink(paths_.record.c_str());
    return systemctl({"daemon-reload"});
  }
  // Nothing to store: write_unit always puts the fixed description into the unit.
  Outcome set_description(std::string_view) override { return {}; }
  Outcome set_binary(const std::filesystem::path& binary) override {
    // The three steps stop at the first failure, and files already written stay as they are.
    if (auto written = write_record(paths_.record, {requesting_user(), binary}); !written)
      return written;
    if (auto written = write_unit(paths_, binary); !written) return written;
    return systemctl({"daemon-reload"});
  }

 private:
  Paths paths_;
};

// Opens or creates the service in the mode found at construction, which then holds for the
// object's life. Services it returns get their own copy of the paths and do not depend on it.
class Manager final : public os::ServiceManager {
 public:
  Manager(const Paths& paths, std::filesystem::path helper)
      : paths_(paths), helper_(std::move(helper)), mode_(control_mode(paths)) {}

  std::expected<std::unique_ptr<os::Service>, std::string> open(std::string_view name,
                                                                os::ServiceAccess) override {
    if (name != kServiceName) return std::unexpected(std::string(name) + " is not a known service");
    if (mode_ == ControlMode::Systemd) {
      if (!present(paths_.unit_file))
        return std::unexpected(paths_.unit_file.string() + ": " + errno_text(ENOENT));
      return std::make_unique<SystemdService>(paths_);
    }
    // The record must parse as well as exist, so a damaged one makes open() fail with its reason.
    if (auto record = read_record(paths_.record); !record) return std::unexpected(record.error());
    return std::make_unique<ForegroundService>(paths_, helper_);
  }

  std::expected<std::unique_ptr<os::Service>, std::string> create(
      const os::ServiceRegistration& registration) override {
    const bool systemd = mode_ == ControlMode::Systemd;
    // Looks at the same file that open() relies on in this mode. Under systemd a record alone does
    // not block a new create, so a create that failed while writing the unit can be tried again.
    if (present(systemd ? paths_.unit_file : paths_.record))
      return std::unexpected("the service exists already");
    if (auto written = write_record(paths_.record, {requesting_user(), registration.binary});
        !written)
      return std::unexpected(written.error());
    if (!systemd) return std::make_unique<ForegroundService>(paths_, registration.binary);
    if (auto written = write_unit(paths_, registration.binary); !written)
      return std::unexpected(written.error());
    if (auto reloaded = systemctl({"daemon-reload"}); !reloaded)
      return std::unexpected(reloaded.error());
    return std::make_unique<SystemdService>(paths_);
  }

 private:
  Paths paths_;
  std::filesystem::path helper_;
  ControlMode mode_;
};

}  // namespace

std::unique_ptr<os::ServiceManager> make_service_manager(const Paths& paths,
                                                         std::filesystem::path helper) {
  return std::make_unique<Manager>(paths, std::move(helper));
}

}  // namespace pexora::helper::linux_os

namespace pexora::helper::os {

// Only creating is checked for root here; with other access the manager is handed out, and a step
// that needs more rights fails on its own. The running executable is taken as the helper.
std::expected<std::unique_ptr<ServiceManager>, std::string> connect_service_manager(
    ManagerAccess access) {
  // Registering a service that runs as root takes root.
  if (access == ManagerAccess::CreateService && ::geteuid() != 0)
    return std::unexpected(linux_os::errno_text(EACCES));
  auto self = current_executable();
  if (!self) return std::unexpected(self.error());
  return linux_os::make_service_manager(linux_os::service_paths(), *self);
}

}  // namespace pexora::helper::os
