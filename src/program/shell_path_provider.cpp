/*
 * Builds the program's config, data and cache directories by looking up a known folder on each
 * call and appending the bundle identifier; nothing here creates the directory.
 */
#include "program/shell_path_provider.h"

#include <fmt/format.h>

#include "app/app_context.h"

namespace pexora::app {

// Only a reference is kept, so folders must outlive this provider.
ShellPathProvider::ShellPathProvider(const platform::KnownFolders& folders) : folders_(folders) {}

px::PathResult ShellPathProvider::resolve(platform::KnownFolder folder,
                                          std::string_view operation) const {
  auto base = folders_.get(folder);
  // The operation leads the text, showing which directory was asked for.
  if (!base)
    return std::unexpected(px::AppError::e3003(fmt::format("{}: {}", operation, base.error())));
  return *base / kBundleIdentifier;
}

px::PathResult ShellPathProvider::config_dir() const {
  return resolve(platform::KnownFolder::RoamingAppData, "config_dir");
}

px::PathResult ShellPathProvider::data_dir() const {
  return resolve(platform::KnownFolder::RoamingAppData, "data_dir");
}

px::PathResult ShellPathProvider::cache_dir() const {
  return resolve(platform::KnownFolder::LocalAppData, "cache_dir");
}

}  // namespace pexora::app
