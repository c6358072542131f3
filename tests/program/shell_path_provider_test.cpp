/*
 * Checks that the application's directories are built below the platform's known folders, and how
 * those folders are derived from the environment. The first test puts a fake behind the provider;
 * the second uses the real lookup and therefore changes HOME and the XDG variables of the whole
 * process.
 */
#include "program/shell_path_provider.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pexora::app {
namespace {

class FakeFolders final : public platform::KnownFolders {
 public:
  // Can be switched after the provider is built, which works because the provider asks this same
  // object on each call.
  bool fail = false;
  std::expected<std::filesystem::path, std::string> get(platform::KnownFolder f) const override {
    if (fail) return std::unexpected(std::string("unknown path"));
    return f == platform::KnownFolder::LocalAppData ? "/local" : "/roaming";
  }
};

TEST(ShellPathProvider, JoinsTheBundleIdentifierBelowTheKnownFolders) {
  FakeFolders folders;
  ShellPathProvider provider(folders);
  EXPECT_EQ(*provider.config_dir(), "/roaming/com.core.Trovadex");
  // Configuration and data share one directory; only the cache lies below the local folder.
  EXPECT_EQ(*provider.data_dir(), *provider.config_dir());
  EXPECT_EQ(*provider.cache_dir(), "/local/com.core.Trovadex");
  folders.fail = true;
  auto failed = provider.data_dir();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), px::ErrorCode::E3003);
  EXPECT_EQ(failed.error().text(), "data_dir: unknown path");
  EXPECT_EQ(provider.cache_dir().error().text(), "cache_dir: unknown path");
}

TEST(KnownFolders, FollowTheXdgVariablesAndIgnoreRelativeOnes) {
  const auto& folders = platform::system_known_folders();
  const char* home = std::getenv("HOME");
  // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
  std::string saved_home = home != nullptr ? home : "";
  ::setenv("HOME", "/home/tester", 1);
  ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*folders.get(platform::KnownFolder::RoamingAppData), "/xdg/config");
  // XDG_CACHE_HOME is relative, so it counts as unset and the default below HOME is used.
  EXPECT_EQ(*folders.get(platform::KnownFolder::LocalAppData), "/home/tester/.cache");
  EXPECT_EQ(*folders.get(platform::KnownFolder::UserData), "/home/tester/.local/share");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "not-absolute", 1);
  // Neither source is usable now: the XDG variable is unset and HOME is relative.
  auto none = folders.get(platform::KnownFolder::RoamingAppData);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "unknown path");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace pexora::app
