// Host and platform facts and the diagnostic record.
#include "commands/diagnostics/info.h"

#include <gtest/gtest.h>

#include "diagnostics/diagnostic_info.h"
#include "support/test_paths.h"

namespace pexora::commands::diagnostics {
namespace {

using pexora::diagnostics::DiagnosticInfo;

// The text is compared whole, so the order of the keys is pinned along with their values: they
// stand as listed here and are not sorted by name.
TEST(InfoTest, PlatformRecordIsFixed) {
  EXPECT_EQ(get_platform_info().dump(),
            R"({"platform":"desktop","os":"windows","arch":"x86_64","version":"Windows","isMobile":false,"isTv":false,"isDesktop":true})");
}

TEST(InfoTest, HostnameComesFromComputerName) {
  {
    // The inner scope ends this override before the next one begins, so the two settings of the
    // same variable never overlap.
    test_support::ScopedEnv name("COMPUTERNAME", "DESK-01");
    EXPECT_EQ(get_system_info().dump(),
              R"({"os":"windows","osVersion":"Windows","arch":"x86_64","hostname":"DESK-01"})");
  }
  test_support::ScopedEnv none("COMPUTERNAME", std::nullopt);
  EXPECT_EQ(get_system_info()["hostname"], "unknown");
  // The nested system record must use the same fallback as the direct call.
  const app::Json info = get_diagnostic_info();
  EXPECT_EQ(info["system"]["hostname"], "unknown");
}

TEST(InfoTest, DiagnosticRecordWithTheCoreStopped) {
  test_support::ensure_test_paths();
  const app::Json info = get_diagnostic_info();
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so the comparison fails on a moved key as well as on a
  // missing or added one.
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"system", "proxyStatus", "appVersion", "coreVersion", "uptime"}));
  EXPECT_EQ(info["appVersion"], "1.0.0");
  EXPECT_TRUE(info["coreVersion"].is_null());
  EXPECT_TRUE(info["uptime"].is_null());
  EXPECT_EQ(info["proxyStatus"]["mixedPort"], 7890);

  // Both fields are filled in, yet the expected text ends with null for each.
  DiagnosticInfo running;
  running.core_version = "v1";
  running.uptime = 5;
  const std::string text = diagnostic_archive_text(running);
  EXPECT_TRUE(text.ends_with("  \"coreVersion\": null,\n  \"uptime\": null\n}"));
}

}  // namespace
}  // namespace pexora::commands::diagnostics
