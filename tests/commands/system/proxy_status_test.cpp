/*
 * Drives the allow-LAN toggle against a fake controller and a settings file on disk, and the
 * choice of local addresses against literal adapter lists. The toggle tests share a fixture that
 * stores settings and keeps the file's text, so a test can show that one value changed or that
 * nothing did. The controller is asked first and the file written second: a refused or failed
 * request leaves the file alone, while a failed save after an accepted request still counts as
 * success. The address tests need neither, since adapters come in as a value and the default route
 * as a callback.
 */
#include "commands/system/proxy_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/manager.h"
#include "px/config/settings/settings_manager.h"
#include "px/utils/paths.h"
#include "support/error_records.h"
#include "support/fake_controller.h"
#include "support/forwarding_proxy_store.h"
#include "support/log_lines.h"
#include "support/page_text.h"
#include "support/temp_files.h"
#include "support/test_paths.h"

namespace pexora::commands {
namespace {

// The binary's system proxy forwards to each test's store.
[[maybe_unused]] const ::testing::Environment* const kProxyEnvironment =
    ::testing::AddGlobalTestEnvironment(new test_support::ProxyStoreEnvironment);

using platform::AddressFamily;
using test_support::AimedController;
using test_support::page_text;

class AllowLanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    dir_ = *px::config_dir();
    // Starts from an empty folder, so a file or folder left at the settings path by an earlier
    // test cannot affect this one.
    std::filesystem::remove_all(dir_);
    // Stored settings that differ from the defaults elsewhere too.
    auto manager = px::config::settings::new_settings_manager();
    ASSERT_TRUE(manager);
    auto settings = px::config::settings::default_user_settings();
    settings.proxy.mixed_port = 7999;
    settings.general.theme_mode = "dark";
    ASSERT_TRUE(manager->save_settings_file(settings));
    // Read back from disk, so later comparisons cover the whole file in the layout the settings
    // manager writes.
    before_ = test_support::read_text(settings_file());
  }
  // GoogleTest runs this after a failed assertion too, so log handling set up in a test body does
  // not carry over to the next test.
  void TearDown() override { px::log::replace({}); }

  std::filesystem::path settings_file() const { return dir_ / "settings.yaml"; }

  std::filesystem::path dir_;
  std::string before_;
};

TEST_F(AllowLanTest, TheCoreGetsOnlyAllowLanAndTheSettingsChangeOnlyThere) {
  AimedController controller;
  controller.reply("PATCH /configs", 204);
  auto lines = test_support::capture_log_lines("pexora_lib::commands::system::proxy");
  ASSERT_TRUE(toggle_allow_lan(true));

  const auto seen = controller.requests();
  // One request with one key: the stored port 7999 and the dark theme must not travel to the core
  // along with the flag.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].body, R"({"allow-lan":true})");
  std::string expected = before_;
  const auto at = expected.find("allow_lan: false");
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of "allow_lan: false"; the rest of the text stays, so any other change in the
  // file fails the comparison.
  expected.replace(at, 16, "allow_lan: true");
  EXPECT_EQ(test_support::read_text(settings_file()), expected);
  EXPECT_EQ(lines->lines(), (std::vector<std::string>{"INFO Toggling allow-lan: true",
                                                      "INFO Allow-lan set to: true"}));
}

TEST_F(AllowLanTest, WithoutACoreNothingIsStored) {
  // 0 is no HTTP status here but marks the round in which no controller listens at all.
  for (int status : {0, 500}) {
    SCOPED_TRACE(status);
    // Optional, so the round without a controller never builds one and points the core manager at
    // a closed address instead.
    std::optional<AimedController> controller;
    if (status != 0) {
      controller.emplace();
      controller->reply("PATCH /configs", status, R"({"message":"Body invalid"})");
    } else {
      core::core_manager()->set_api_endpoint(test_support::closed_base_url(), std::nullopt);
    }
    auto toggled = toggle_allow_lan(true);
    ASSERT_FALSE(toggled);
    test_support::e3003_message(page_text(toggled.error()));
    EXPECT_EQ(test_support::read_text(settings_file()), before_);
  }
}

TEST_F(AllowLanTest, AStoreThatCannotSaveIsOnlyAWarning) {
  // A folder where the file belongs: it neither reads nor can be replaced.
  std::filesystem::remove(settings_file());
  std::filesystem::create_directories(settings_file());
  AimedController controller;
  controller.reply("PATCH /configs", 204);
  auto lines = test_support::capture_log_lines("pexora_lib::commands::system::proxy");
  // The result is still success, because the core has already accepted the value when the save
  // fails.
  EXPECT_TRUE(toggle_allow_lan(false));
  const auto seen = lines->lines();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].starts_with("WARN Failed to persist allow_lan setting: ")) << seen[1];
  EXPECT_EQ(seen[2], "INFO Allow-lan set to: false");
  std::filesystem::remove_all(settings_file());
}

TEST(LocalIpTest, AdaptersIPv4InOrderElseTheDefaultRoute) {
  using platform::InterfaceList;
  const auto v4 = [](std::string text) {
    return platform::InterfaceAddress{AddressFamily::IPv4, std::move(text)};
  };
  const auto v6 = [](std::string text) {
    return platform::InterfaceAddress{AddressFamily::IPv6, std::move(text)};
  };
  using Route = std::expected<std::optional<std::string>, std::string>;
  struct Case {
    const char* what;
    AdapterQuery adapters;
    Route route;
    std::vector<std::string> expected;
    // Whether the route callback must run; it is a fallback, so usable adapter addresses have to
    // keep it from being called.
    bool route_asked;
  };
  // Loopback and link-local addresses in both families, so nothing here is usable and the route
  // decides.
  const InterfaceList local_only = {{"lo", {v4("127.0.0.1"), v6("::1")}},
                                    {"eth0", {v4("169.254.3.4"), v6("fe80::1")}}};
  const std::vector<Case> cases = {
      {"two LAN addresses in adapter order",
       InterfaceList{{"lo", {v4("127.0.0.1")}},
                     {"eth0", {v4("169.254.3.4"), v6("2001:db8::1"), v4("192.168.1.5")}},
                     {"wlan0", {v4("10.0.0.7")}}},
       std::optional<std::string>("192.168.1.9"),
       {"192.168.1.5", "10.0.0.7"},
       false},
      {"only loopback and link-local, no default route",
       local_only,
       std::optional<std::string>(),
       {},
       true},
      {"the default route's address",
       local_only,
       std::optional<std::string>("192.168.1.9"),
       {"192.168.1.9"},
       true},
      {"a loopback default route", local_only, std::optional<std::string>("127.0.0.2"), {}, true},
      {"the adapter query failed",
       std::unexpected(std::string("denied")),
       std::optional<std::string>("10.1.1.1"),
       {"10.1.1.1"},
       true},
      {"the route query failed too",
       std::unexpected(std::string("denied")),
       std::unexpected(std::string("no table")),
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool asked = false;
    EXPECT_EQ(local_ip_addresses(c.adapters,
                                 [&] {
                                   asked = true;
                                   return c.route;
                                 }),
              c.expected);
    EXPECT_EQ(asked, c.route_asked);
  }
}

}  // namespace
}  // namespace pexora::commands
