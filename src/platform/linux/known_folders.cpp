// Known folders from the XDG base directories: XDG_CONFIG_HOME (roaming),
// XDG_CACHE_HOME (local) and XDG_DATA_HOME (user data), each falling back to
// its usual place under HOME. Relative values are ignored, as the XDG rules
// say, so that a folder is never relative.
#include <cstdlib>
#include <optional>

#include "platform/known_folders.h"

namespace pexora::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

class XdgKnownFolders final : public KnownFolders {
 public:
  std::expected<std::filesystem::path, std::string> get(KnownFolder folder) const override {
    const char* env = nullptr;
    const char* fallback = nullptr;
    switch (folder) {
      case KnownFolder::RoamingAppData:
        env = "XDG_CONFIG_HOME";
        fallback = ".config";
        break;
      case KnownFolder::LocalAppData:
        env = "XDG_CACHE_HOME";
        fallback = ".cache";
        break;
      case KnownFolder::UserData:
        env = "XDG_DATA_HOME";
        fallback = ".local/share";
        break;
    }
    if (auto p = absolute_env(env)) return *p;
    if (auto home = absolute_env("HOME")) return *home / fallback;
    return std::unexpected(std::string("unknown path"));
  }
};

}  // namespace

const KnownFolders& system_known_folders() {
  static const XdgKnownFolders folders;
  return folders;
}

}  // namespace pexora::platform
