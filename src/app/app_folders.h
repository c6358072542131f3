// Which folders the program's own files follow, decided here once for all of
// them (the app data record, the stored subscription, the GeoIP database).
//
// Once the setup has stored the shell's handle the program runs as the
// installed application: its files live below the bundle identifier in the
// roaming folder, and the resources shipped with it are there to be found.
// Before that (early start-up, or code run without a shell) every file keeps
// its standalone place, and no shipped resource is assumed.
#pragma once

#include <filesystem>
#include <optional>

namespace pexora::app {

enum class FolderLayout { Standalone, Installed };

FolderLayout folder_layout();

// The installed application's own folder: the roaming folder below the
// bundle identifier. None in the standalone layout, or when the system names
// no roaming folder.
std::optional<std::filesystem::path> installed_app_dir();

// Called when the shell's handle is stored; the layout never goes back.
void enter_installed_layout();

}  // namespace pexora::app
