// The folder layout in force, switched once by the application setup.
#include "app/app_folders.h"

#include <atomic>

#include "app/app_context.h"
#include "platform/known_folders.h"

namespace pexora::app {
namespace {
// Starts as standalone and is only ever set to true.
std::atomic<bool> g_installed{false};
}  // namespace

FolderLayout folder_layout() {
  // Acquire pairs with the release store below: a thread that sees the installed layout also sees
  // what was written before the switch.
  return g_installed.load(std::memory_order_acquire) ? FolderLayout::Installed
                                                     : FolderLayout::Standalone;
}

std::optional<std::filesystem::path> installed_app_dir() {
  if (folder_layout() != FolderLayout::Installed) return std::nullopt;
  auto roaming = platform::system_known_folders().get(platform::KnownFolder::RoamingAppData);
  if (!roaming) return std::nullopt;
  // Only joins the path; no folder is created here.
  return *roaming / kBundleIdentifier;
}

void enter_installed_layout() {
  // Calling this again changes nothing.
  g_installed.store(true, std::memory_order_release);
}

}  // namespace pexora::app
