// The Linux autostart entry and the IPv4 default route.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/autostart.h"
#include "platform/linux/route_table.h"
#include "platform/network_interfaces.h"
#include "support/temp_files.h"
#include "support/test_paths.h"

namespace pexora::platform {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// Pointing XDG_CONFIG_HOME into a temporary folder keeps the test away from the user's real
// autostart entries. Nothing exists below that folder yet, so the write has to create the
// directories itself.
TEST(AutostartEntry, WritesAQuotedDesktopEntryUnderTheConfigHomeAndRemovesIt) {
  TempDir dir("px-autostart");
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  const auto entry = dir.path() / "config" / "autostart" / "Qelvolink.desktop";

  ASSERT_EQ(autostart_entry_exists("Qelvolink"), false);
  ASSERT_TRUE(write_autostart_entry("Qelvolink", "/opt/My App/100%/Tro\"va$dex", {"--minimized"}));
  // Two rules of the desktop entry format meet here. A percent sign is doubled because Exec uses
  // it for field codes. A quote or dollar sign gets a backslash for the quoting, and that
  // backslash is doubled again as the escape of a string value, so Tro"va$dex stands in the file
  // as Tro\\"va\\$dex. Arguments are quoted even when they hold nothing special.
  EXPECT_EQ(test_support::read_text(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Qelvolink\n"
            "Exec=\"/opt/My App/100%%/Tro\\\\\"va\\\\$dex\" \"--minimized\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(autostart_entry_exists("Qelvolink"), true);

  // Another program's entry of that name is overwritten.
  std::ofstream(entry) << "[Desktop Entry]\nExec=/usr/bin/other\n";
  ASSERT_TRUE(write_autostart_entry("Qelvolink", "/opt/app/Trovadex", {}));
  EXPECT_EQ(test_support::read_text(entry).find("other"), std::string::npos);

  remove_autostart_entry("Qelvolink");
  EXPECT_EQ(autostart_entry_exists("Qelvolink"), false);
  remove_autostart_entry("Qelvolink");  // nothing there: no complaint either
}

// Each block sets up its own environment, and std::nullopt stands for an unset variable. Without
// XDG_CONFIG_HOME the entry goes below .config in HOME.
TEST(AutostartEntry, FallsBackToHomeAndReportsWhatCannotBeUsed) {
  TempDir dir("px-autostart");
  {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", dir.path().string());
    ASSERT_TRUE(write_autostart_entry("Qelvolink", "/opt/app/Trovadex", {"--minimized"}));
    EXPECT_TRUE(
        std::filesystem::exists(dir.path() / ".config" / "autostart" / "Qelvolink.desktop"));
  }
  {
    // A file where the folder belongs: not written, and no entry there.
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "blocked").string());
    std::filesystem::create_directories(dir.path() / "blocked");
    // A plain file in this place makes it impossible to create the folder, whatever rights the
    // test runs with. The error text has to name the path that stood in the way.
    std::ofstream(dir.path() / "blocked" / "autostart") << "a file";
    auto written = write_autostart_entry("Qelvolink", "/opt/app/Trovadex", {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, AutostartFailure::Kind::CannotRun);
    EXPECT_NE(written.error().text.find("autostart"), std::string::npos) << written.error().text;
    EXPECT_EQ(autostart_entry_exists("Qelvolink"), false);
  }
  {
    // No folder to look in at all.
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(autostart_entry_exists("Qelvolink"));
    EXPECT_FALSE(write_autostart_entry("Qelvolink", "/opt/app/Trovadex", {}));
  }
}

// The rows have the layout of /proc/net/route, with addresses as hexadecimal in little-endian byte
// order: 0101A8C0 is 192.168.1.1. In Flags, bit 1 means up, 2 a gateway and 4 a host route. A
// default route needs destination 0, mask 0 and the up bit; among those the smallest metric wins.
TEST(DefaultRoute, TheLowestMetricDefaultRouteThatIsUp) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* what;
    std::string rows;
    std::optional<std::string> iface;
  };
  // In the first case eth0 wins with metric 100 over 600 although it is listed last. The down
  // route loses despite its metric of 0, and the host route fails on its mask of FFFFFFFF.
  const Case cases[] = {
      {"two defaults and a LAN route",
       "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0"},
      {"equal metrics: the first listed",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "wlan0"},
      {"a default that is down", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
       std::nullopt},
      {"a host route of 0.0.0.0 is no default",
       "eth0\t00000000\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n", std::nullopt},
      {"only routes to networks", "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       std::nullopt},
      {"a broken row is skipped",
       "eth0\tzz\n"
       "tun0\t00000000\t00000000\t0001\t0\t0\t5\t00000000\t0\t0\t0\n",
       "tun0"},
      {"no rows", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_route_interface(header + c.rows), c.iface) << c.what;
  }

  // This machine's table reads; an address, when there is a default route,
  // is an IPv4 text.
  auto routed = default_route_ipv4();
  // An unreadable table is an error, but a machine without a default route gives an empty optional
  // and passes.
  ASSERT_TRUE(routed) << routed.error();
  if (*routed) {
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, (*routed)->c_str(), &address), 1) << **routed;
  }
}

}  // namespace
}  // namespace pexora::platform
