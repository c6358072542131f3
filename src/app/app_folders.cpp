// The folder layout in force, switched once by the application setup.
#include "app/app_folders.h"

#include <atomic>

namespace pexora::app {
namespace {
std::atomic<bool> g_installed{false};
}  // namespace

FolderLayout folder_layout() {
  return g_installed.load(std::memory_order_acquire) ? FolderLayout::Installed
                                                     : FolderLayout::Standalone;
}

void enter_installed_layout() {
  g_installed.store(true, std::memory_order_release);
}

}  // namespace pexora::app
