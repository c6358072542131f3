// The proxy-state snapshot against a fake controller and a system proxy
// setting played by the test.
#include "system/proxy_status.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/system/proxy_status.h"
#include "px/utils/log.h"
#include "support/fake_controller.h"
#include "support/forwarding_proxy_store.h"
#include "system/proxy.h"
#include "system/tun_state.h"

namespace pexora::system {
namespace {

using test_support::AimedController;

// A system proxy setting that reads as given, or fails to read.
class StatusProxyStore final : public platform::SystemProxyStore {
 public:
  std::expected<void, std::string> write(const Write&) override { return {}; }
  std::expected<Raw, std::string> read() override {
    std::lock_guard lock(mutex_);
    if (!raw_) return std::unexpected(std::string("no settings"));
    return *raw_;
  }
  void set(std::optional<Raw> raw) {
    std::lock_guard lock(mutex_);
    raw_ = std::move(raw);
  }

 private:
  std::mutex mutex_;
  std::optional<Raw> raw_;
};

class ProxyStatusTest : public ::testing::Test {
 protected:
  // The binary's system proxy forwards to the store (proxy_test.cpp
  // installs the forwarder for the whole binary).
  void SetUp() override { test_support::ForwardingProxyStore::get().use(store_); }
  void TearDown() override {
    test_support::ForwardingProxyStore::get().use(nullptr);
    tun_manager().set_enabled(false);
    px::log::replace({});
  }

  std::shared_ptr<StatusProxyStore> store_ = std::make_shared<StatusProxyStore>();
};

TEST_F(ProxyStatusTest, SnapshotReadsTunTheCoreAndTheSystemProxyWithItsKeysInOrder) {
  {
    AimedController controller;
    controller.reply("GET /configs", 200, R"({"mixed-port":7897,"port":7001,"allow-lan":true})");
    store_->set(platform::SystemProxyStore::Raw{true, "10.0.0.5:3128", ""});
    tun_manager().set_enabled(true);
    EXPECT_EQ(commands::get_proxy_status().dump(),
              R"({"systemProxyEnabled":true,"tunEnabled":true,"mixedPort":7897,)"
              R"("httpPort":7897,"socksPort":7897,"allowLan":true})");

    // A refusal (a wrong secret) is no answer, and no "mixed-port" is 7890.
    controller.reply("GET /configs", 401, R"({"message":"Unauthorized","allow-lan":true})");
    EXPECT_EQ(status_snapshot(), (ProxyStatus{true, true, 7890, 7890, 7890, false}));
    controller.reply("GET /configs", 200, R"({"port":7001})");
    EXPECT_EQ(status_snapshot(), (ProxyStatus{true, true, 7890, 7890, 7890, false}));
  }
  // No core, an unreadable setting: the fallbacks, never a failure.
  store_->set(std::nullopt);
  tun_manager().set_enabled(false);
  EXPECT_EQ(status_snapshot(), ProxyStatus{});
  EXPECT_EQ(to_json(ProxyStatus{}).dump(),
            R"({"systemProxyEnabled":false,"tunEnabled":false,"mixedPort":7890,)"
            R"("httpPort":7890,"socksPort":7890,"allowLan":false})");
}

}  // namespace
}  // namespace pexora::system
