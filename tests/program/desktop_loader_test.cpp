/*
 * Loads small fake modules through load_desktop_module and checks both outcomes: a table whose
 * functions can be called, or an error text naming the file and the reason.
 */
#include "program/desktop_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_files.h"

namespace pexora::app {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

TEST(DesktopLoader, AFittingModuleGivesItsTable) {
  auto module = load_desktop_module(PX_FAKE_DESKTOP_OK);
  ASSERT_TRUE(module.has_value()) << module.error();
  // The version must match this program's own. The toolkit's error text then shows that a call
  // through the table arrives in the fake module.
  EXPECT_EQ((*module)->version, shell::kDesktopModuleVersion);
  auto toolkit = (*module)->init_toolkit();
  ASSERT_FALSE(toolkit.has_value());
  EXPECT_EQ(toolkit.error(), "fake toolkit");
}

TEST(DesktopLoader, AWrongModuleIsRefusedWithTheReason) {
  test_support::TempDir dir("desktop-loader");
  const auto garbage = dir.path() / "trovadex-desktop.so";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // loader opens the file.
  std::ofstream(garbage) << "not an ELF file";
  const struct {
    std::filesystem::path file;
    std::string reason;
  } cases[] = {
      {dir.path() / "absent.so", "is missing"},
      {dir.path(), "is missing"},
      {garbage, "cannot load the desktop module"},
      {PX_FAKE_DESKTOP_UNRESOLVED, "px_fake_symbol_nobody_defines"},
      {PX_FAKE_DESKTOP_NO_ENTRY, "has no entry point trovadex_desktop_module"},
      {PX_FAKE_DESKTOP_OLD, "does not fit this program"},
  };
  // A directory counts as missing, just like an absent file. The unresolved symbol must be
  // reported by name at load time, not at a first call later.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto module = load_desktop_module(c.file);
    ASSERT_FALSE(module.has_value());
    EXPECT_THAT(module.error(), AllOf(HasSubstr(c.file.string()), HasSubstr(c.reason)));
  }
}

}  // namespace
}  // namespace pexora::app
