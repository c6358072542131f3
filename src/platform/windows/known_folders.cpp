// Known folders through SHGetKnownFolderPath. Desktop entries have no
// Windows counterpart; the user's data home is the local application data,
// where per-user programs keep what does not roam.
#include "platform/known_folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace pexora::platform {
namespace {

class ShellKnownFolders final : public KnownFolders {
 public:
  std::expected<std::filesystem::path, std::string> get(KnownFolder folder) const override {
    const KNOWNFOLDERID& id =
        folder == KnownFolder::RoamingAppData ? FOLDERID_RoamingAppData : FOLDERID_LocalAppData;
    wchar_t* path = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::filesystem::path folder_path;
    if (SUCCEEDED(result) && path != nullptr) folder_path = path;
    // Released whatever the result: the call may allocate even when it fails.
    ::CoTaskMemFree(path);
    // The same text as the other systems' folders give, which the path
    // provider's messages carry.
    if (folder_path.empty() || !folder_path.is_absolute()) {
      return std::unexpected(std::string("unknown path"));
    }
    return folder_path;
  }
};

}  // namespace

const KnownFolders& system_known_folders() {
  static const ShellKnownFolders folders;
  return folders;
}

}  // namespace pexora::platform
