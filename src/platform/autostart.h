// Starting the program with the user's session. Windows: a string value
// under HKCU\Software\Microsoft\Windows\CurrentVersion\Run, written, queried
// and deleted through reg.exe; Linux: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<name>.desktop. Messages stay above this.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pexora::platform {

struct AutostartFailure {
  enum class Kind { CannotRun, Refused };
  Kind kind = Kind::CannotRun;  // CannotRun: the tool or file could not be used
  std::string text;             // the system's error text (CannotRun)
};

// Whether an entry of that name exists, whatever it runs. The failure is
// the system's text when the tool cannot be run.
std::expected<bool, std::string> autostart_entry_exists(std::string_view name);

// Creates or overwrites the entry so that it runs the program with the
// arguments (Windows: the value data is the quoted path followed by the
// arguments, each after a blank).
std::expected<void, AutostartFailure> write_autostart_entry(
    std::string_view name, const std::filesystem::path& program,
    const std::vector<std::string>& args);

// Removes the entry; what becomes of it is not reported.
void remove_autostart_entry(std::string_view name);

}  // namespace pexora::platform
