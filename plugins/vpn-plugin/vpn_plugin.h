// The program's own shell plugin "vpn". On phones it drives the platform's
// VPN service; the desktop build answers its 30 commands at once with fixed
// values or refuses them naming Android, keeps no state and emits nothing.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugin.h"

namespace pexora::vpn_plugin {

inline constexpr std::string_view kPluginName = "vpn";
inline constexpr std::string_view kPackageName = "vpn-plugin";

// The commands in the plugin's own order, which is also that of its default
// permission group.
extern const std::array<std::string_view, 30> kCommandNames;

struct Permission {
  std::string identifier;  // "allow-" or "deny-" + command
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

struct PermissionManifest {
  std::vector<Permission> permissions;     // two per command
  std::vector<std::string> default_group;  // "allow-" + every command, in order
};
const PermissionManifest& permission_manifest();

class VpnPlugin final : public app::Plugin {
 public:
  // Writes "[vpn-plugin] init() called" to standard error.
  VpnPlugin();

  std::string_view name() const override { return kPluginName; }
  // Two lines on standard error and one log record; never fails.
  std::expected<void, std::string> setup() override;
  // Starts the command as a task of the process runtime (inline without
  // one); names are compared exactly.
  bool invoke(std::string_view command, app::Call& call) override;
};

// What a command answers for these arguments, run in the calling thread.
app::Outcome run_command(std::string_view command, const app::Payload& payload);

}  // namespace pexora::vpn_plugin
