// The user's per-application folders, as the operating system names them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pexora::platform {

enum class KnownFolder {
  RoamingAppData,  // settings and data that follow the user
  LocalAppData,    // machine-local data and caches
  UserData,        // the user's data home (desktop entries live below it)
};

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // An absolute path, or the failure text.
  virtual std::expected<std::filesystem::path, std::string> get(KnownFolder folder) const = 0;
};

// The platform's implementation (on Linux: the XDG base directories).
const KnownFolders& system_known_folders();

}  // namespace pexora::platform
