/*
 * Exercises the system proxy code from enabling to exit, with in-memory stores standing in for the
 * desktop's setting and a fake controller supplying the port. The fixture plugs its store into the
 * binary-wide forwarder, so writes made by a test and by the background guard land in the same
 * object. Tests then change the raw value behind the guard's back, wait for its next write, and
 * compare the setting, the captured log and the record in the state file. Because the guard
 * outlives the call that starts it, it has to be stopped before a test detaches the store or
 * expects an outside change to stay. Separate tests cover the parsing of raw settings and the
 * GNOME conversion, the latter against GSettings' own memory backend.
 */
#include "system/proxy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "core/manager.h"
#include "platform/linux/gsettings_proxy.h"
#include "px/utils/paths.h"
#include "state/app_data.h"
#include "support/app_data_reset.h"
#include "support/fake_controller.h"
#include "support/forwarding_proxy_store.h"
#include "support/log_capture.h"
#include "support/page_text.h"
#include "support/test_paths.h"

namespace pexora::system {
namespace {

// The binary's system proxy forwards to each test's store.
[[maybe_unused]] const ::testing::Environment* const kProxyEnvironment =
    ::testing::AddGlobalTestEnvironment(new test_support::ProxyStoreEnvironment);

using namespace std::chrono_literals;
using test_support::AimedController;
using test_support::LogCapture;
using test_support::page_text;

// Log target that picks the guard's own messages out of a capture. Tests count and compare exact
// texts under it, so it has to stay equal to the target the guard logs with.
constexpr std::string_view kGuardTarget = "pexora_lib::system::proxy::proxy_guard";

// The proxy setting of a pretend desktop: what was written, and a raw value
// that tests change behind the program's back.
class FakeBackend final : public SystemProxyBackend {
 public:
  // Has three outcomes: success, a refusal that leaves the setting as it was, and an error
  // returned after the setting has already changed.
  std::expected<void, std::string> write(const Write& request) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so writes() counts attempts, including refused ones.
    writes_.push_back(request);
    if (fail_writes_ && !apply_failed_writes_)
      return std::unexpected(std::string("system call failed"));
    // Switching off changes only the flag. The old server and bypass stay, so tests check enabled,
    // not the address, to see whether the proxy was cleared.
    raw_.enabled = request.use_proxy;
    if (request.use_proxy) {
      raw_.server = request.host + ":" + std::to_string(request.port);
      raw_.bypass = request.bypass;
    }
    changed_.notify_all();
    if (fail_writes_) return std::unexpected(std::string("system call failed"));
    return {};
  }
  std::expected<Raw, std::string> read() override {
    std::lock_guard lock(mutex_);
    // Counts failed reads too, since it comes before the failure check.
    ++reads_;
    changed_.notify_all();
    if (fail_reads_) return std::unexpected(std::string("no settings"));
    return raw_;
  }

  // Plays another program or the user: the change is not recorded as a write, so a later rise in
  // writes() is the doing of the code under test.
  void set_raw(Raw raw) {
    std::lock_guard lock(mutex_);
    raw_ = std::move(raw);
  }
  Raw raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  // applied: the write takes effect and fails all the same, as one that
  // fails part-way does.
  void fail_writes(bool fail, bool applied = false) {
    // Both flags are set on each call, so a plain fail_writes(true) also ends an earlier "applied"
    // mode.
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
    apply_failed_writes_ = applied;
  }
  void fail_reads(bool fail) {
    std::lock_guard lock(mutex_);
    fail_reads_ = fail;
  }
  std::vector<Write> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Waits until at least n writes happened (or a generous bound passed).
  bool wait_for_writes(std::size_t n) {
    // n is the total since the store was made, not a number of further writes: after one enable,
    // the guard's first repair is write 2. The result is false if the time runs out first.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return writes_.size() >= n; });
  }
  bool wait_for_reads(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return reads_ >= n; });
  }

 private:
  // Guards the fields below, which the test thread and the guard both reach. It is mutable so that
  // the const getters can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Raw raw_;
  std::vector<Write> writes_;
  int reads_ = 0;
  bool fail_writes_ = false;
  bool apply_failed_writes_ = false;
  bool fail_reads_ = false;
};

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    test_support::ForwardingProxyStore::get().use(backend_);
    controller_.reply("GET /configs", 200, R"({"mixed-port":7897})");
  }
  void TearDown() override {
    // The guard goes first: one still running would keep using the forwarder while the store is
    // taken away. The noted address is dropped next, so that the following test in this process
    // does not inherit it.
    stop_proxy_guard();
    note_program_proxy(std::nullopt);
    test_support::ForwardingProxyStore::get().use(nullptr);
  }

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  AimedController controller_;
};

// Unpacks the JSON text of a command's error. The code check does not end the test, so the message
// is still returned for comparison; text that is not JSON throws and fails the test.
std::string message_of(const std::string& error_json) {
  auto record = nlohmann::json::parse(error_json);
  EXPECT_EQ(record["code"], "E3003");
  return record["message"].get<std::string>();
}

TEST_F(SystemProxyTest, WriteChecksTheAddressAndJoinsTheBuiltInBypassList) {
  SystemProxyConfig config = guarded_proxy_request("127.0.0.1:7890");
  ASSERT_TRUE(set_system_proxy(config));
  ASSERT_EQ(backend_->writes().size(), 1u);
  const auto write = backend_->writes()[0];
  EXPECT_TRUE(write.use_proxy);
  EXPECT_EQ(write.host, "127.0.0.1");
  EXPECT_EQ(write.port, 7890);
  EXPECT_EQ(write.bypass,
            "localhost;127.*;192.168.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;"
            "172.21.*;172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;"
            "172.29.*;172.30.*;172.31.*;<local>");

  // The secondary address counts only while there is no primary: 7891 is used here, but 7892
  // below, where both are set.
  config.primary_server.reset();
  config.secondary_server = "127.0.0.1:7891";
  ASSERT_TRUE(set_system_proxy(config));
  EXPECT_EQ(backend_->writes().back().port, 7891);
  // A leading plus sign in the port is accepted and dropped.
  config.primary_server = "127.0.0.1:+7892";
  ASSERT_TRUE(set_system_proxy(config));
  EXPECT_EQ(backend_->writes().back().port, 7892);

  const std::size_t before = backend_->writes().size();
  config.primary_server.reset();
  config.secondary_server.reset();
  auto none = set_system_proxy(config);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "No proxy address specified");
  // The forms refused are a missing port, a second colon, a negative port, one past the 16-bit
  // limit of 65535, an empty port and a bracketed IPv6 address. The error quotes the address as
  // given.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:7890:1", "127.0.0.1:-1", "127.0.0.1:65536",
                          "127.0.0.1:", "[::1]:7890"}) {
    config.primary_server = bad;
    auto refused = set_system_proxy(config);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), std::string("Invalid proxy address: ") + bad);
  }
  EXPECT_EQ(backend_->writes().size(), before) << "a refused request never reaches the system";

  // The store's reason is kept in both errors; only the prefix tells a failed set from a failed
  // clear.
  backend_->fail_writes(true);
  auto failed = set_system_proxy(guarded_proxy_request("127.0.0.1:7890"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Failed to set system proxy: system call failed");
  auto not_cleared = clear_system_proxy();
  ASSERT_FALSE(not_cleared);
  EXPECT_EQ(not_cleared.error().text(), "Failed to clear system proxy: system call failed");
}

// A store with dial-up and VPN entries, recording the connections written.
class PhoneBookBackend final : public SystemProxyBackend {
 public:
  // Notes the plain write under the name "LAN", so that one list shows the order across all
  // connections.
  std::expected<void, std::string> write(const Write&) override {
    written.emplace_back("LAN");
    return {};
  }
  std::expected<Raw, std::string> read() override { return Raw{}; }
  std::expected<PhoneBook, std::string> phone_book() override {
    // Fails the whole lookup, unlike a size_error inside a returned book, which only causes the
    // entries to be skipped.
    if (book_error) return std::unexpected(*book_error);
    return book;
  }
  std::expected<void, std::string> write_entry(const std::string& entry, const Write&) override {
    // Noted before the refusal, so the entry that fails is still seen in the list.
    written.push_back(entry);
    if (entry == fail_on) return std::unexpected(std::string("system call failed"));
    return {};
  }

  PhoneBook book;
  std::optional<std::string> book_error;
  std::string fail_on;
  // These fields have no lock, so this store must not be shared with a running guard.
  std::vector<std::string> written;
};

TEST_F(SystemProxyTest, EveryPhoneBookEntryIsWrittenAfterTheLanConnection) {
  struct Case {
    const char* name;
    SystemProxyBackend::PhoneBook book;
    std::optional<std::string> book_error;
    std::string fail_on;
    std::vector<std::string> written;
    std::string failure;  // empty: the write succeeds
  };
  // The LAN connection is written before the list is looked up, so it is set even when the call
  // then fails. In the last case "VPN A" refuses, which ends the run: "Dial-up B" is not tried and
  // the LAN write is not undone.
  const Case cases[] = {
      {"two entries", {{"VPN A", "Dial-up B"}, std::nullopt}, std::nullopt, "",
       {"LAN", "VPN A", "Dial-up B"}, ""},
      {"entries of unknown size", {{}, "The parameter is incorrect."}, std::nullopt, "", {"LAN"},
       ""},
      {"the list cannot be had", {}, "system call failed", "", {"LAN"}, "system call failed"},
      {"an entry refuses", {{"VPN A", "Dial-up B"}, std::nullopt}, std::nullopt, "VPN A",
       {"LAN", "VPN A"}, "system call failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<PhoneBookBackend>();
    store->book = c.book;
    store->book_error = c.book_error;
    store->fail_on = c.fail_on;
    test_support::ForwardingProxyStore::get().use(store);
    LogCapture logs;
    auto set = set_system_proxy(guarded_proxy_request("127.0.0.1:7890"));
    EXPECT_EQ(store->written, c.written);
    if (c.failure.empty()) {
      EXPECT_TRUE(set.has_value());
    } else {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().text(), "Failed to set system proxy: " + c.failure);
    }
    // Starts at 1 to pass over "LAN". The log line is expected for an entry that took the setting
    // and must be absent for the one that refused.
    for (std::size_t i = 1; i < c.written.size(); ++i) {
      EXPECT_EQ(logs.contains("Proxy setting written for connection: " + c.written[i]),
                c.written[i] != c.fail_on)
          << c.written[i];
    }
    EXPECT_EQ(logs.contains("Phone-book entries skipped, the size of their list is unknown: "
                            "The parameter is incorrect."),
              c.book.size_error.has_value());
  }
  // Clearing reaches the same connections.
  auto store = std::make_shared<PhoneBookBackend>();
  store->book.entries = {"VPN A"};
  test_support::ForwardingProxyStore::get().use(store);
  ASSERT_TRUE(clear_system_proxy());
  EXPECT_EQ(store->written, (std::vector<std::string>{"LAN", "VPN A"}));
}

TEST(SystemProxyReadTest, InterpretsServerListsPortsAndBypass) {
  struct Case {
    SystemProxyBackend::Raw raw;
    std::optional<std::string> server;
  };
  // In a per-protocol list the http entry wins wherever it stands and in any letter case; a lone
  // socks entry is used as it is. A host without a port gets 80. An empty server or a switched-off
  // setting gives no address.
  const Case cases[] = {
      {{true, "127.0.0.1:7890", ""}, "127.0.0.1:7890"},
      {{true, "https=127.0.0.1:7891;http=127.0.0.1:7890", ""}, "127.0.0.1:7890"},
      {{true, "https=127.0.0.1:7891; HTTP=127.0.0.1:7893", ""}, "127.0.0.1:7893"},
      {{true, "socks=10.0.0.1:1080", ""}, "10.0.0.1:1080"},
      {{true, "proxy.example", ""}, "proxy.example:80"},
      {{true, "", ""}, std::nullopt},
      {{false, "127.0.0.1:7890", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interpret_system_proxy(c.raw).server, c.server) << c.raw.server;
  }
  // The list is split at semicolons, entries are trimmed and empty ones dropped, so five pieces
  // give three entries.
  auto state = interpret_system_proxy({true, "h:1", " localhost ;;127.*; <local>"});
  EXPECT_EQ(state.bypass, (std::vector<std::string>{"localhost", "127.*", "<local>"}));
}

TEST(GSettingsProxyTest, BypassEntriesTakeGnomesFormsAndReadBack) {
  using platform::bypass_from_gnome;
  using platform::gnome_ignore_hosts;
  // The number of octets before the star sets the prefix length at eight bits each: 127.* becomes
  // /8 and 192.168.* becomes /16. "<local>" has no counterpart and is left out.
  EXPECT_EQ(gnome_ignore_hosts("localhost;127.*;192.168.*;10.*;172.16.*;172.31.*;<local>"),
            (std::vector<std::string>{"localhost", "127.0.0.0/8", "192.168.0.0/16", "10.0.0.0/8",
                                      "172.16.0.0/16", "172.31.0.0/16"}));
  // Only octet wildcards are ranges; the rest passes, "<local>" in any case
  // and empty entries go.
  EXPECT_EQ(gnome_ignore_hosts(" 10.1.2.* ;;*.example.com;256.*;01.*;1.2.3.4.*;*;<LOCAL>;::1"),
            (std::vector<std::string>{"10.1.2.0/24", "*.example.com", "256.*", "01.*", "1.2.3.4.*",
                                      "*", "::1"}));
  EXPECT_TRUE(gnome_ignore_hosts("").empty());

  EXPECT_EQ(bypass_from_gnome({"127.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.1.0.0/8",
                               "192.168.1.0/25", "fe80::/10", "*.lan", " ", "192.168.1.1"}),
            "127.*;10.1.*;10.1.2.*;10.1.0.0/8;192.168.1.0/25;fe80::/10;*.lan;192.168.1.1");
}

TEST(GSettingsProxyTest, WritesAndReadsTheGnomeProxySettings) {
  // The in-memory store: nothing of the machine's own settings is touched.
  test_support::ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  // Made only after the variable is set, because GSettings chooses its backend from it.
  auto settings = platform::make_gsettings_proxy_backend();
  const auto request = guarded_proxy_request("127.0.0.1:7890");
  std::string bypass;
  for (const auto& entry : request.bypass) bypass += (bypass.empty() ? "" : ";") + entry;
  SystemProxyBackend::Write write{true, "127.0.0.1", 7890, bypass};
  auto written = settings->write(write);
  // Only an error that says something is not installed skips the test; any other fails it just
  // below.
  if (!written && written.error().find("not installed") != std::string::npos) {
    GTEST_SKIP() << written.error();
  }
  ASSERT_TRUE(written) << written.error();
  auto raw = settings->read();
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->enabled);
  EXPECT_EQ(raw->server, "127.0.0.1:7890");
  // The built-in list reads back in its own forms, but for "<local>", which
  // GNOME cannot hold.
  std::vector<std::string> expected = request.bypass;
  // Makes sure that the entry removed next really is "<local>"; otherwise a changed list would
  // lose some other entry unnoticed.
  ASSERT_EQ(expected.back(), "<local>");
  expected.pop_back();
  EXPECT_EQ(interpret_system_proxy(*raw).bypass, expected);

  // Direct: switched off, the address left where it was.
  ASSERT_TRUE(settings->write({}));
  raw = settings->read();
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->enabled);
  EXPECT_EQ(raw->server, "127.0.0.1:7890");
  // The stored address alone does not count: with the switch off, no proxy is reported.
  EXPECT_EQ(interpret_system_proxy(*raw).server, std::nullopt);
}

TEST_F(SystemProxyTest, MixedPortComesFromTheControllerThenTheConfigurationFile) {
  EXPECT_EQ(read_mixed_port(), 7897);

  const auto data = px::app_data_dir().value();
  std::filesystem::create_directories(data);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // port is read. Opening it replaces the previous content.
  auto write_runtime = [&](std::string_view text) { std::ofstream(data / "runtime.yaml") << text; };
  write_runtime("mixed-port: 7899\n");
  // An accepted answer without "mixed-port" gives the default 7890, neither its own "port" of 1
  // nor the 7899 in the file.
  controller_.reply("GET /configs", 200, R"({"port":1})");
  EXPECT_EQ(read_mixed_port(), 7890) << "a controller answer wins over the files";
  // A refusal (a wrong secret) is no answer: the files decide, not the default.
  controller_.reply("GET /configs", 401, R"({"message":"Unauthorized"})");
  EXPECT_EQ(read_mixed_port(), 7899);

  // Nothing answers at this address, so from here on the file alone decides.
  core::core_manager()->set_api_endpoint(test_support::closed_base_url(), std::nullopt);
  // A usable "mixed-port" comes first, then "port", then 7890. A value above 65535, a fraction, a
  // boolean or a quoted hex text counts as unusable and falls through to the next. 0x1ED5 is 4096
  // + 3584 + 208 + 5 = 7893.
  const std::pair<const char*, int> files[] = {
      {"mixed-port: 7899\n", 7899},
      {"port: 8080\n", 8080},
      {"mixed-port: '7891'\n", 7891},
      {"mixed-port: 70000\n", 7890},
      {"mixed-port: 70000\nport: 8081\n", 8081},
      {"- not a mapping\n", 7890},
      // An integer in any YAML form; a text only in decimal; foreign tags
      // looked through, core-schema ones honoured.
      {"mixed-port: 0x1ED5\n", 7893},
      {"mixed-port: !custom 7894\n", 7894},
      {"mixed-port: !custom '7895'\n", 7895},
      {"mixed-port: !!str 7896\n", 7896},
      {"mixed-port: '0x1ED5'\nport: 8082\n", 8082},
      {"mixed-port: 7890.5\nport: 8083\n", 8083},
      {"mixed-port: true\nport: !!int '8084'\n", 8084},
  };
  // The file is rewritten between reads within one process, so the port must not be cached.
  for (const auto& [text, port] : files) {
    write_runtime(text);
    EXPECT_EQ(read_mixed_port(), port) << text;
  }
  // Removed so that later tests in this binary do not pick up its port.
  std::filesystem::remove(data / "runtime.yaml");
}

TEST_F(SystemProxyTest, GuardRestoresWhatOthersChangeAndStopsCleanly) {
  LogCapture logs;
  ASSERT_TRUE(enable_program_proxy());
  EXPECT_EQ(guarded_proxy_address(), "127.0.0.1:7897");
  EXPECT_EQ(backend_->raw().server, "127.0.0.1:7897");
  EXPECT_TRUE(logs.contains("[ProxyGuard] Started: 127.0.0.1:7897, interval=0s"));
  EXPECT_TRUE(logs.contains("System proxy enabled: 127.0.0.1:7897"));

  // Only the switch changes here, not the address; the guard has to notice that as well. Enabling
  // was write 1, so its repair is write 2.
  backend_->set_raw({false, "127.0.0.1:7897", ""});
  ASSERT_TRUE(backend_->wait_for_writes(2));
  EXPECT_TRUE(backend_->raw().enabled);

  // Now the address changes while the proxy stays on, and the repair is write 3.
  backend_->set_raw({true, "127.0.0.1:8888", ""});
  ASSERT_TRUE(backend_->wait_for_writes(3));
  EXPECT_EQ(backend_->raw().server, "127.0.0.1:7897");

  stop_proxy_guard();
  // Taken after the stop, when the guard can no longer add to it.
  const std::size_t writes = backend_->writes().size();
  backend_->set_raw({false, "", ""});
  // Several periods of a guard that should be gone; the stop joined it, so
  // nothing can come later either.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(backend_->writes().size(), writes);
  EXPECT_EQ(guarded_proxy_address(), std::nullopt);

  const auto guard = logs.messages(kGuardTarget);
  auto has = [&](std::string_view m) { return std::ranges::find(guard, m) != guard.end(); };
  EXPECT_TRUE(has("[ProxyGuard] System proxy was disabled externally"));
  EXPECT_TRUE(has("[ProxyGuard] System proxy changed: 127.0.0.1:7897 -> 127.0.0.1:8888"));
  EXPECT_TRUE(has("[ProxyGuard] Restoring system proxy to 127.0.0.1:7897"));
  EXPECT_TRUE(has("[ProxyGuard] Received stop signal"));
  // The stop message is the last one under this target, so the loop logged nothing after it was
  // reported stopped.
  EXPECT_EQ(guard.back(), "[ProxyGuard] Stopped");
}

TEST_F(SystemProxyTest, ReapplyingKeepsOneGuardAndAFailedWriteKeepsTheOldOne) {
  LogCapture logs;
  ASSERT_TRUE(enable_program_proxy());
  controller_.reply("GET /configs", 200, R"({"mixed-port":7898})");
  ASSERT_TRUE(enable_program_proxy());
  EXPECT_EQ(guarded_proxy_address(), "127.0.0.1:7898");
  // The second enable stopped the first guard once; the new one is still running, so a count of 2
  // would mean that it had been stopped too.
  EXPECT_EQ(std::ranges::count(logs.messages(kGuardTarget), "[ProxyGuard] Received stop signal"),
            1);

  // The setting is written before the guard is replaced. The refused write leaves both the setting
  // and the old guard at 7898, so that guard has nothing to repair meanwhile.
  backend_->fail_writes(true);
  controller_.reply("GET /configs", 200, R"({"mixed-port":7899})");
  auto failed = enable_program_proxy();
  ASSERT_FALSE(failed);
  // The command carries the write's reason, once.
  EXPECT_EQ(message_of(page_text(failed.error())),
            "运行时错误: Failed to set system proxy: system call failed");
  EXPECT_EQ(guarded_proxy_address(), "127.0.0.1:7898");
}

TEST_F(SystemProxyTest, OverlappingStartsLeaveOneGuardOfTheLastStart) {
  LogCapture logs;
  constexpr int kStarts = 20;
  std::vector<std::jthread> starters;
  // Two threads make ten starts apiece, one with port 7001 and the other with 7002, so the final
  // address shows which start came last.
  for (int t = 0; t < 2; ++t) {
    starters.emplace_back([t] {
      for (int i = 0; i < kStarts / 2; ++i) start_proxy_guard(static_cast<std::uint16_t>(7001 + t));
    });
  }
  // Destroying a jthread joins it, so all twenty starts are over before the address is read.
  starters.clear();
  const auto address = guarded_proxy_address();
  // Either thread may finish last, so both ports are right.
  EXPECT_TRUE(address == "127.0.0.1:7001" || address == "127.0.0.1:7002") << address.value_or("");
  // Every start ended the loop of the one before; only the last one runs.
  auto exits = [&] {
    return std::ranges::count(logs.messages(kGuardTarget), "[ProxyGuard] Guard loop exited");
  };
  // Twenty starts give nineteen ended loops. The count is exact without waiting because a start
  // returns only after the previous loop has ended.
  EXPECT_EQ(exits(), kStarts - 1);
  stop_proxy_guard();
  EXPECT_EQ(exits(), kStarts);
}

TEST_F(SystemProxyTest, DisableStopsTheGuardFirstThenClears) {
  LogCapture logs;
  ASSERT_TRUE(disable_program_proxy()) << "also without a guard";
  EXPECT_TRUE(logs.contains("[ProxyGuard] Stopped"));
  EXPECT_TRUE(logs.contains("System proxy cleared"));

  ASSERT_TRUE(enable_program_proxy());
  // A guard still running during the clear would take it for an outside change and switch the
  // proxy back on.
  ASSERT_TRUE(disable_program_proxy());
  EXPECT_FALSE(backend_->raw().enabled);
  EXPECT_EQ(guarded_proxy_address(), std::nullopt);
  // With the address forgotten, a later exit has nothing of this program's to clear.
  EXPECT_EQ(proxy_set_by_program(), std::nullopt);
}

TEST_F(SystemProxyTest, ExitClearsOnlyAProxyThisProgramSet) {
  // Never set by us: the user's own proxy stays.
  backend_->set_raw({true, "10.0.0.5:3128", ""});
  // With no address noted as set by this program, the exit does not write at all.
  clear_program_proxy_at_exit();
  EXPECT_TRUE(backend_->writes().empty());

  // Ours and still standing: the guard is stopped and the proxy cleared.
  ASSERT_TRUE(enable_program_proxy());
  clear_program_proxy_at_exit();
  EXPECT_FALSE(backend_->raw().enabled);
  EXPECT_EQ(guarded_proxy_address(), std::nullopt);
  // Gives a guard that survived the exit time to show itself by a write.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(backend_->raw().enabled) << "no guard writes it back";

  // Ours, but another program has since pointed it elsewhere: left alone. The
  // guard is stopped first, so that it cannot undo the other program's change
  // however slow the machine is.
  ASSERT_TRUE(enable_program_proxy());
  stop_proxy_guard();
  backend_->set_raw({true, "10.0.0.5:3128", ""});
  const std::size_t writes = backend_->writes().size();
  clear_program_proxy_at_exit();
  EXPECT_EQ(backend_->writes().size(), writes);
  EXPECT_EQ(backend_->raw().server, "10.0.0.5:3128");
}

// The record as the state file holds it, read from the disk as a new run
// would read it.
std::optional<std::string> record_on_disk() {
  // Drops the state held in memory, so that the next lookup has to load the file.
  test_support::reset_app_data_store();
  auto recorded = state::recorded_system_proxy();
  EXPECT_TRUE(recorded) << recorded.error().reason();
  // A failed lookup also comes back as no record, but the expectation above has already failed the
  // test by then.
  return recorded.value_or(std::nullopt);
}

TEST_F(SystemProxyTest, TheStateFileRecordsTheProxyFromItsWriteUntilItIsCleared) {
  ASSERT_TRUE(enable_program_proxy());
  EXPECT_EQ(record_on_disk(), "127.0.0.1:7897");

  // A write that fails leaves the record naming what the setting names.
  controller_.reply("GET /configs", 200, R"({"mixed-port":7899})");
  // The store refuses and keeps 7897, so the record must not move on to 7899.
  backend_->fail_writes(true);
  ASSERT_FALSE(enable_program_proxy());
  EXPECT_EQ(record_on_disk(), "127.0.0.1:7897");
  EXPECT_EQ(proxy_set_by_program(), "127.0.0.1:7897");
  // This time the setting changes although the call reports failure. The record follows what the
  // setting now names, so a later clear can recognise the address.
  backend_->fail_writes(true, true);
  ASSERT_FALSE(enable_program_proxy());
  EXPECT_EQ(record_on_disk(), "127.0.0.1:7899") << "the setting names it after all";
  backend_->fail_writes(false);

  // A clear that fails keeps it; one that works removes it.
  backend_->fail_writes(true);
  // The failed clear leaves the proxy on, so the record has to survive for the exit or the next
  // run to try again.
  ASSERT_FALSE(disable_program_proxy());
  EXPECT_EQ(record_on_disk(), "127.0.0.1:7899");
  backend_->fail_writes(false);
  ASSERT_TRUE(disable_program_proxy());
  EXPECT_EQ(record_on_disk(), std::nullopt);

  ASSERT_TRUE(enable_program_proxy());
  clear_program_proxy_at_exit();
  EXPECT_EQ(record_on_disk(), std::nullopt);
}

TEST_F(SystemProxyTest, StartClearsOnlyAProxyThatStillNamesTheRecordedAddress) {
  struct Case {
    const char* what;
    std::optional<std::string> recorded;  // what a killed run left in the file
    SystemProxyBackend::Raw desktop;
    bool read_fails;
    bool cleared;
    std::optional<std::string> record_after;
  };
  const SystemProxyBackend::Raw ours = {true, "127.0.0.1:7897", "localhost"};
  // Host and port must both match: a record of 7890 does not claim a proxy on 7897. A mismatch or
  // a switched-off proxy drops the record, while an unreadable setting keeps it, since nothing was
  // learned about whose proxy it is.
  const std::vector<Case> cases = {
      {"still pointing at the dead core", "127.0.0.1:7897", ours, false, true, std::nullopt},
      {"the user's own proxy since",
       "127.0.0.1:7897",
       {true, "10.0.0.5:3128", "corp"},
       false,
       false,
       std::nullopt},
      {"switched off since",
       "127.0.0.1:7897",
       {false, "127.0.0.1:7897", ""},
       false,
       false,
       std::nullopt},
      {"another port of ours", "127.0.0.1:7890", ours, false, false, std::nullopt},
      {"no record: a proxy like ours is still the user's", std::nullopt, ours, false, false,
       std::nullopt},
      {"the setting cannot be read", "127.0.0.1:7897", ours, true, false, "127.0.0.1:7897"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left noted, so that the "no record" case really starts without
    // one.
    note_program_proxy(std::nullopt);
    if (c.recorded) {
      // Written straight to the state, without enabling anything, as a run that was killed would
      // leave it.
      ASSERT_TRUE(state::record_system_proxy(*c.recorded));
    }
    test_support::reset_app_data_store();  // a new run reads the file afresh
    backend_->set_raw(c.desktop);
    backend_->fail_reads(c.read_fails);
    const std::size_t writes = backend_->writes().size();
    LogCapture logs;

    clear_proxy_left_by_earlier_run();

    backend_->fail_reads(false);
    if (c.cleared) {
      // Exactly one more write, and it is a switch-off.
      ASSERT_EQ(backend_->writes().size(), writes + 1);
      EXPECT_FALSE(backend_->writes().back().use_proxy);
      EXPECT_TRUE(
          logs.contains("System proxy still points at 127.0.0.1:7897, set by an earlier "
                        "run that did not clear it; clearing it"));
    } else {
      EXPECT_EQ(backend_->writes().size(), writes);
      const SystemProxyBackend::Raw now = backend_->raw();
      // Compares the bypass list as well, so a rewrite of the same address with other exceptions
      // would show.
      EXPECT_EQ(std::tie(now.enabled, now.server, now.bypass),
                std::tie(c.desktop.enabled, c.desktop.server, c.desktop.bypass))
          << "left exactly as it was";
    }
    // What stays recorded is this run's to clear at its exit.
    EXPECT_EQ(proxy_set_by_program(), c.record_after);
    // Reloads the file, so this checks what the next run will find, not just what this one
    // remembers.
    EXPECT_EQ(record_on_disk(), c.record_after);
    // Cleaning up after an earlier run must not start a guard.
    EXPECT_EQ(guarded_proxy_address(), std::nullopt);
  }
  // Relies on the unreadable case being the last in the table: its address is still noted, so the
  // exit recognises this proxy and clears it now that reads work again.
  backend_->set_raw({true, "127.0.0.1:7897", ""});
  clear_program_proxy_at_exit();
  EXPECT_FALSE(backend_->raw().enabled) << "the exit tried again";
}

}  // namespace
}  // namespace pexora::system
