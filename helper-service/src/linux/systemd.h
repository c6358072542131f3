// The service as a systemd unit, where systemd runs: the unit's text, its
// ExecStart quoting and what systemctl reports.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "linux/paths.h"
#include "os/system.h"

namespace pexora::helper::linux_os {

inline constexpr std::string_view kUnitName = "Trovadex_service.service";
inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";

enum class ControlMode { Foreground, Systemd };

// systemd runs where its runtime directory is (as sd_booted() tells).
ControlMode control_mode(const Paths& paths);

// One word of a systemd command line: bare when it holds nothing systemd
// reads specially, else in double quotes with "\" and "\"" escaped; "%"
// and "$" are doubled in either form.
std::string systemd_quote(std::string_view word);

// The unit: started on demand (no [Install] section), the helper without
// arguments, SIGTERM to the helper alone so that it ends the core itself.
std::string unit_text(std::string_view description, const std::filesystem::path& binary);

// The state from `systemctl show --property=LoadState,ActiveState,SubState`;
// none when the unit is not loaded.
std::optional<os::ServiceState> parse_systemctl_show(std::string_view text);

}  // namespace pexora::helper::linux_os
