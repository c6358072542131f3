// Facts about the host and the running system for the front end and the
// diagnostic archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.h"
#include "system/proxy_status.h"

namespace pexora::diagnostics {

inline constexpr std::string_view kAppVersion = "1.0.0";

struct SystemInfo {
  std::string os = "windows";
  std::string os_version = "Windows";
  std::string arch = "x86_64";
  std::string hostname = "unknown";
};

struct DiagnosticInfo {
  SystemInfo system;
  system::ProxyStatus proxy_status;
  std::string app_version{kAppVersion};
  std::optional<std::string> core_version;
  std::optional<std::uint64_t> uptime;
};

// The host facts: fixed texts of the desktop build and the computer name
// from COMPUTERNAME ("unknown" when unset or not UTF-8). Never fails.
SystemInfo host_system_info();

// {"os","osVersion","arch","hostname"}.
app::Json to_json(const SystemInfo& info);
// {"system","proxyStatus","appVersion","coreVersion","uptime"}.
app::Json to_json(const DiagnosticInfo& info);
// The archive's diagnostic.json: pretty, two spaces, no final line end.
std::string diagnostic_archive_text(const DiagnosticInfo& info);

}  // namespace pexora::diagnostics
