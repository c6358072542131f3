/*
 * Chooses between systemd and foreground control, writes the unit's text and turns systemctl's
 * output into a service state. Nothing here runs systemctl or writes a file; the functions share
 * no state, and only unit_text builds on another, systemd_quote.
 */
#include "linux/systemd.h"

#include <sys/stat.h>

#include <sstream>

namespace pexora::helper::linux_os {

ControlMode control_mode(const Paths& paths) {
  struct stat st {};
  if (::lstat(paths.systemd_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return ControlMode::Systemd;
  return ControlMode::Foreground;
}

std::string systemd_quote(std::string_view word) {
  // An empty word must be quoted, or it would vanish from the command line.
  bool bare = !word.empty();
  for (const char c : word) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' ||
                       c == ':' || c == '@' || c == '=' || c == '%' || c == '$';
    // One character outside the list quotes the whole word: /opt/a b% becomes "/opt/a b%%".
    bare = bare && plain;
  }
  std::string out;
  if (!bare) out += '"';
  for (const char c : word) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (!bare && (c == '\\' || c == '"')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (!bare) out += '"';
  return out;
}

std::string unit_text(std::string_view description, const std::filesystem::path& binary) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + std::string(description) + "\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + systemd_quote(binary.string()) + "\n";
  text += "KillMode=mixed\n";
  // After a stop request systemd waits up to 20 seconds, then kills what remains.
  text += "TimeoutStopSec=20\n";
  return text;
}

// Lines may come in any order, and unknown ones such as SubState are skipped.
std::optional<os::ServiceState> parse_systemctl_show(std::string_view text) {
  std::string load;
  std::string active;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("LoadState=")) load = line.substr(10);
    if (line.starts_with("ActiveState=")) active = line.substr(12);
  }
  if (load != "loaded") return std::nullopt;
  if (active == "active" || active == "reloading") return os::ServiceState::Running;
  if (active == "activating") return os::ServiceState::StartPending;
  if (active == "deactivating") return os::ServiceState::StopPending;
  // Covers inactive and failed alike, and a missing ActiveState line.
  return os::ServiceState::Stopped;
}

}  // namespace pexora::helper::linux_os
