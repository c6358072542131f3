// The URL scheme registered through an XDG desktop entry and mimeapps.list.
#include "platform/linux/desktop_entry.h"

#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform/known_folders.h"
#include "platform/process.h"
#include "px/utils/atomic_file.h"

namespace pexora::platform {
namespace {

constexpr std::size_t kMaxMimeapps = 1 << 20;

// An Exec argument: double-quoted with ", `, $ and \ escaped, then "%"
// doubled (field codes), then backslashes doubled again for the string value.
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// A desktop entry value holds no line break.
std::string entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string desktop_exec_value(const std::filesystem::path& program,
                               const std::vector<std::string>& args) {
  std::string value = exec_argument(entry_value(program.string()));
  for (const std::string& arg : args) value += " " + exec_argument(entry_value(arg));
  return value;
}

std::string autostart_entry_text(std::string_view name, const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "X-GNOME-Autostart-enabled=true\n",
      entry_value(name), desktop_exec_value(program, args));
}

std::string desktop_file_name(const SchemeRegistration& r) {
  return fmt::format("{}-{}.desktop", r.identifier, r.scheme);
}

std::string desktop_entry_text(const SchemeRegistration& r) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=URL:{} protocol\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      entry_value(r.identifier), desktop_exec_value(r.executable), r.scheme);
}

std::string with_scheme_default(std::string_view mimeapps, std::string_view scheme,
                                std::string_view desktop_file) {
  const std::string key = fmt::format("x-scheme-handler/{}", scheme);
  const std::string line = fmt::format("{}={}", key, desktop_file);
  std::vector<std::string> lines;
  std::istringstream in{std::string(mimeapps)};
  for (std::string l; std::getline(in, l);) lines.push_back(l);

  auto is_group = [](const std::string& l) { return !l.empty() && l.front() == '['; };
  bool in_defaults = false;
  bool done = false;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (is_group(l)) {
      if (in_defaults && !done) {
        out.push_back(line);
        done = true;
      }
      in_defaults = l == "[Default Applications]";
    } else if (in_defaults && (l.starts_with(key + "=") || l.starts_with(key + " ="))) {
      if (!done) out.push_back(line);
      done = true;
      continue;
    }
    out.push_back(l);
  }
  if (in_defaults && !done) {
    out.push_back(line);
    done = true;
  }
  if (!done) {
    if (!out.empty() && !out.back().empty()) out.emplace_back();
    out.emplace_back("[Default Applications]");
    out.push_back(line);
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

std::expected<void, std::string> register_url_scheme(const SchemeRegistration& r) {
  std::error_code ec;
  std::filesystem::path apps = r.data_home / "applications";
  std::filesystem::create_directories(apps, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", apps.string(), ec.message()));
  std::filesystem::path entry = apps / desktop_file_name(r);
  if (auto w = px::write_file_atomic(entry, desktop_entry_text(r)); !w) {
    return std::unexpected(fmt::format("{}: {}", entry.string(), w.error().message()));
  }
  std::filesystem::create_directories(r.config_home, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", r.config_home.string(), ec.message()));
  std::filesystem::path list = r.config_home / "mimeapps.list";
  std::string old;
  if (std::filesystem::exists(list)) {
    auto read = px::read_file(list, kMaxMimeapps);
    if (!read) return std::unexpected(fmt::format("{}: {}", list.string(), read.error().message()));
    old = *read;
  }
  if (auto w =
          px::write_file_atomic(list, with_scheme_default(old, r.scheme, desktop_file_name(r)));
      !w) {
    return std::unexpected(fmt::format("{}: {}", list.string(), w.error().message()));
  }
  return {};
}

std::expected<void, std::string> register_url_scheme(std::string_view scheme,
                                                     std::string_view identifier) {
  auto exe = current_executable();
  if (!exe) return std::unexpected(fmt::format("/proc/self/exe: {}", exe.error()));
  auto data_home = system_known_folders().get(KnownFolder::UserData);
  auto config_home = system_known_folders().get(KnownFolder::RoamingAppData);
  if (!data_home || !config_home) {
    return std::unexpected(!data_home ? data_home.error() : config_home.error());
  }
  return register_url_scheme(
      {std::string(scheme), std::string(identifier), *exe, *data_home, *config_home});
}

}  // namespace pexora::platform
