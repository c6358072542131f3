// The URL scheme's handler on Linux: an XDG desktop entry under the user's
// data home and its x-scheme-handler default in the user's mimeapps.list.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url_scheme.h"

namespace pexora::platform {

struct SchemeRegistration {
  std::string scheme;                 // "pexoraapp"
  std::string identifier;             // "com.core.Trovadex"
  std::filesystem::path executable;   // absolute path of the running program
  std::filesystem::path data_home;    // $XDG_DATA_HOME (applications/ below it)
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME (mimeapps.list in it)
};

// An Exec value that runs program with args: each quoted whole by the desktop
// entry rules (", `, $ and \ escaped, % doubled), line breaks written as
// escapes, so no argument can split or add a field code.
std::string desktop_exec_value(const std::filesystem::path& program,
                               const std::vector<std::string>& args = {});

// The XDG autostart entry that starts program with args at sign-in.
std::string autostart_entry_text(std::string_view name, const std::filesystem::path& program,
                                 const std::vector<std::string>& args);

// "<identifier>-<scheme>.desktop"
std::string desktop_file_name(const SchemeRegistration& registration);

// The desktop entry's text; Exec quotes the path by the desktop entry rules.
std::string desktop_entry_text(const SchemeRegistration& registration);

// mimeapps.list with "x-scheme-handler/<scheme>=<file>" set in its
// [Default Applications] group; every other line is kept.
std::string with_scheme_default(std::string_view mimeapps, std::string_view scheme,
                                std::string_view desktop_file);

// Writes both files atomically; the error names the file that failed. The
// overload of url_scheme.h fills the registration from this process and the
// XDG folders.
std::expected<void, std::string> register_url_scheme(const SchemeRegistration& registration);

}  // namespace pexora::platform
