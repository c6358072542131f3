#include "commands/diagnostics/info.h"

#include <utility>

#include "core/manager.h"
#include "platform/host_name.h"
#include "px/utils/text.h"

namespace pexora::commands::diagnostics {

SystemInfo host_system_info() {
  SystemInfo info;
  if (auto name = platform::computer_name(); name && !px::find_utf8_error(*name)) {
    info.hostname = std::move(*name);
  }
  return info;
}

app::Json to_json(const SystemInfo& info) {
  app::Json out = app::Json::object();
  out["os"] = info.os;
  out["osVersion"] = info.os_version;
  out["arch"] = info.arch;
  out["hostname"] = info.hostname;
  return out;
}

app::Json to_json(const DiagnosticInfo& info) {
  app::Json out = app::Json::object();
  out["system"] = to_json(info.system);
  out["proxyStatus"] = commands::to_json(info.proxy_status);
  out["appVersion"] = info.app_version;
  out["coreVersion"] = info.core_version ? app::Json(*info.core_version) : app::Json();
  out["uptime"] = info.uptime ? app::Json(*info.uptime) : app::Json();
  return out;
}

std::string diagnostic_archive_text(const DiagnosticInfo& info) {
  DiagnosticInfo copy = info;
  // The archive never asks the core.
  copy.core_version.reset();
  copy.uptime.reset();
  return to_json(copy).dump(2);
}

app::Json get_diagnostic_info() {
  DiagnosticInfo info;
  info.system = host_system_info();
  info.proxy_status = status_snapshot();
  const core::CoreStatus status = core::core_manager()->status();
  info.core_version = status.version;
  info.uptime = status.uptime;
  return to_json(info);
}

app::Json get_system_info() {
  return to_json(host_system_info());
}

app::Json get_platform_info() {
  app::Json out = app::Json::object();
  out["platform"] = "desktop";
  out["os"] = "windows";
  out["arch"] = "x86_64";
  out["version"] = "Windows";
  out["isMobile"] = false;
  out["isTv"] = false;
  out["isDesktop"] = true;
  return out;
}

}  // namespace pexora::commands::diagnostics
