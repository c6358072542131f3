/*
 * Gathers host facts, proxy status and core status into JSON on each call, keeping nothing between
 * calls.
 */
#include "commands/diagnostics/info.h"

#include "core/manager.h"
#include "diagnostics/diagnostic_info.h"
#include "system/proxy_status.h"

namespace pexora::commands::diagnostics {

using pexora::diagnostics::DiagnosticInfo;
using pexora::diagnostics::host_system_info;

app::Json get_diagnostic_info() {
  DiagnosticInfo info;
  info.system = host_system_info();
  info.proxy_status = system::status_snapshot();
  // One status snapshot supplies both version and uptime, so the two belong to the same moment.
  const core::CoreStatus status = core::core_manager()->status();
  info.core_version = status.version;
  info.uptime = status.uptime;
  return to_json(info);
}

app::Json get_system_info() {
  return to_json(host_system_info());
}

app::Json get_platform_info() {
  // Fixed values: nothing here asks the host, so they stay the same on every machine.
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
