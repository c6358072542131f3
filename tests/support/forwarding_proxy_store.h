// The system proxy's parts of a test binary: a settings store that forwards
// to the store the running test hands it (with none, the setting can be
// neither read nor written), and a guard that looks every 20 ms. The binary
// installs them before any test runs:
//
//   const auto* const kProxy =
//       ::testing::AddGlobalTestEnvironment(new test_support::ProxyStoreEnvironment);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "system/proxy.h"

namespace pexora::test_support {

class ForwardingProxyStore final : public platform::SystemProxyStore {
 public:
  // The binary's one store, never freed: the guard may outlive the tests.
  static std::shared_ptr<ForwardingProxyStore> shared() {
    static auto* store = new std::shared_ptr<ForwardingProxyStore>(new ForwardingProxyStore);
    return *store;
  }
  static ForwardingProxyStore& get() { return *shared(); }

  // The store the next calls go to; null: none.
  void use(std::shared_ptr<platform::SystemProxyStore> store) {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
  }

  std::expected<void, std::string> write(const Write& request) override {
    auto store = current();
    if (!store) return std::unexpected(std::string(kNone));
    return store->write(request);
  }
  std::expected<Raw, std::string> read() override {
    auto store = current();
    if (!store) return std::unexpected(std::string(kNone));
    return store->read();
  }
  std::expected<PhoneBook, std::string> phone_book() override {
    auto store = current();
    if (!store) return std::unexpected(std::string(kNone));
    return store->phone_book();
  }
  std::expected<void, std::string> write_entry(const std::string& entry,
                                               const Write& request) override {
    auto store = current();
    if (!store) return std::unexpected(std::string(kNone));
    return store->write_entry(entry, request);
  }

 private:
  static constexpr std::string_view kNone = "no proxy setting in this test";

  ForwardingProxyStore() = default;
  std::shared_ptr<platform::SystemProxyStore> current() {
    std::lock_guard lock(mutex_);
    return store_;
  }

  std::mutex mutex_;
  std::shared_ptr<platform::SystemProxyStore> store_;
};

class ProxyStoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(system::install_system_proxy(
        system::SystemProxyParts{ForwardingProxyStore::shared(), std::chrono::milliseconds(20)}))
        << "the system proxy was in use before the tests";
  }
};

}  // namespace pexora::test_support
