#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "px/config/mihomo/config.h"
#include "px/config/mihomo/dns.h"
#include "px/config/mihomo/ports.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "support/log_lines.h"
#include "support/temp_files.h"

namespace px::config::mihomo {
namespace {

namespace fs = std::filesystem;
using settings::UserSettings;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
// Passed in place of the current time so that the generated header, and with it the golden file,
// is the same on every run.
constexpr std::string_view kGeneratedAt = "2025-03-04 09:05:07";

// --- Shared fixtures -------------------------------------------------------

class TempDirProvider final : public PathProvider {
 public:
  explicit TempDirProvider(fs::path root) : root_(std::move(root)) {}
  PathResult config_dir() const override { return root_ / "config"; }
  PathResult data_dir() const override { return root_ / "data"; }
  PathResult cache_dir() const override { return root_ / "cache"; }

 private:
  fs::path root_;
};

// Stays empty when another provider was already installed; otherwise it is set once in data_dir()
// and read again by the exit handler.
fs::path g_root;

void remove_root() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing, since an exception leaving an
  // atexit handler would terminate the process.
  fs::remove_all(g_root, ec);
}

// The data directory of this binary's path provider, installed once.
fs::path data_dir() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An existing provider is kept, and then no directory is made and no cleanup is registered, so
    // this binary never deletes a root it did not create.
    if (paths_initialized()) return;
    g_root = pexora::test_support::make_temp_dir("px-mihomo-tests");
    // g_root was constructed before this registration, so the handler runs before g_root is
    // destroyed at exit and can still read the path.
    std::atexit(remove_root);
    init_paths(std::make_unique<TempDirProvider>(g_root));
  });
  return *app_data_dir();
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // code under test opens it. Old content is truncated, and binary mode keeps the text byte for
  // byte.
  std::ofstream(p, std::ios::binary) << text;
}

// Returns the permission bits without the file type. A failed stat gives 0, which cannot equal the
// 0600 or 0700 the tests expect, so a missing file shows up as a mismatch.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777U;
}

// Compares with the golden file; PX_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(std::string_view name, const std::string& text) {
  // In update mode nothing is compared, so such a run passes whatever the text is. The ASSERT
  // below leaves only this helper; the calling test carries on after it.
  const fs::path path = fs::path(PX_TEST_DATA_DIR) / name;
  if (std::getenv("PX_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(text, pexora::test_support::read_text(path)) << "golden " << name << " differs";
}

// Captures by log target, so callers also receive DNS messages from the same module and must
// filter them when they compare port messages alone.
auto capture_logs() {
  return pexora::test_support::capture_log_lines("px_core::config::mihomo");
}

// A probe over a fixed set of taken ports that records what it was asked.
struct FakePorts {
  std::set<std::uint16_t> taken;
  std::vector<std::uint16_t> probed;
  // The returned probe holds a pointer to this object, so the FakePorts must outlive it and stay
  // in place. Each query is recorded before it is answered, whether or not the port is taken.
  PortProbe probe() {
    return [this](std::uint16_t p) {
      probed.push_back(p);
      return taken.count(p) == 0;
    };
  }
};

// Keeps expected port numbers independent of what happens to be listening on the machine running
// the tests.
bool all_free(std::uint16_t) {
  return true;
}

class MihomoConfigTest : public ::testing::Test {
 protected:
  // The override file must be absent at the start, or a test that expects the built-in DNS section
  // could pick up one left by an earlier test. Creating the directory first lets tests write into
  // it directly.
  void SetUp() override {
    dir_ = data_dir();
    fs::create_directories(dir_);
    fs::remove(dir_ / kDnsConfigFileName);
  }
  void TearDown() override {
    // Resets the logger so that a sink installed by one test does not go on receiving lines from
    // the next.
    log::replace({});
    fs::remove(dir_ / kDnsConfigFileName);
  }

  fs::path dir_;
};

// --- Ports -----------------------------------------------------------------

TEST(PortAvailability, AListenerTakesThePortUntilItCloses) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port is left at zero from the initializer, so bind lets the kernel pick a free port and
  // the test cannot collide with a fixed one.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  // Writes the port the kernel chose back into addr; before this call addr still holds zero.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  EXPECT_FALSE(is_port_available(port));
  ::close(fd);
  EXPECT_TRUE(is_port_available(port));
  EXPECT_TRUE(is_port_available(0));  // the system picks one
}

// The search goes upward one port at a time, passes over excluded ports without probing them, and
// gives nullopt once 65535 is used up. With 7890 and 7891 taken it asks about 7890, 7891 and 7892
// and returns 7892.
TEST(PortAvailability, SearchSkipsExcludedPortsAndStopsAt65535) {
  struct Case {
    const char* name;
    std::uint16_t start;
    std::vector<std::uint16_t> excluded;
    std::set<std::uint16_t> taken;
    std::optional<std::uint16_t> want;
    // The exact sequence of queries, which the result alone would not show: an excluded port must
    // not appear here, and nothing may follow 65535.
    std::vector<std::uint16_t> probed;
  };
  // In the last row 0 and 1 are listed as taken so that a search whose 16-bit counter wrapped past
  // 65535 would leave them in the probe record.
  const Case cases[] = {
      {"start free", 7890, {}, {}, 7890, {7890}},
      {"taken ports walked", 7890, {}, {7890, 7891}, 7892, {7890, 7891, 7892}},
      {"excluded start not probed", 7890, {7890}, {}, 7891, {7891}},
      {"65535 taken", 65535, {}, {65535}, std::nullopt, {65535}},
      {"65535 excluded", 65535, {65535}, {}, std::nullopt, {}},
      {"nothing free, no wrap",
       65533,
       {},
       {65533, 65534, 65535, 0, 1},
       std::nullopt,
       {65533, 65534, 65535}},
  };
  for (const Case& c : cases) {
    FakePorts ports{c.taken, {}};
    EXPECT_EQ(find_available_port(c.start, c.excluded, ports.probe()), c.want) << c.name;
    EXPECT_EQ(ports.probed, c.probed) << c.name;
  }
  const std::vector<std::uint16_t> list = {1, 80};
  EXPECT_TRUE(port_in_list(80, list));
  EXPECT_FALSE(port_in_list(8080, list));
}

// Text without a colon is read whole, so "9091" gives 9091, and in "[::1]:9092" only the last
// colon counts. A leading plus and port 0 are accepted; an empty port, a minus, a space, trailing
// text or a value above 65535 gives nullopt.
TEST(ControllerAddressPort, DigitsAfterTheLastColon) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"127.0.0.1:9097", 9097}, {"[::1]:9092", 9092},      {":7777", 7777},
      {"9091", 9091},           {"127.0.0.1:+9096", 9096}, {"127.0.0.1:0", 0},
      {"127.0.0.1:", {}},       {"127.0.0.1:70000", {}},   {"127.0.0.1:-1", {}},
      {"127.0.0.1: 9096", {}},  {"127.0.0.1:9096/x", {}},  {"", {}},
  };
  for (const auto& [address, port] : cases) {
    EXPECT_EQ(controller_address_port(address), port) << address;
  }
}

// --- Default configuration -------------------------------------------------

TEST_F(MihomoConfigTest, DefaultSettingsGiveTheGoldenFiles) {
  const MihomoConfig config =
      generate_default_config(settings::default_user_settings(), std::string(kSecret), all_free);

  EXPECT_EQ(config.mixed_port, 7890);
  EXPECT_EQ(config.external_controller, "127.0.0.1:9090");
  EXPECT_EQ(config.secret, std::string(kSecret));
  EXPECT_FALSE(config.tun.has_value());
  EXPECT_FALSE(config.proxies || config.proxy_groups || config.rule_providers ||
               config.proxy_providers);
  EXPECT_EQ(config.rules, std::vector<std::string>{"MATCH,DIRECT"});
  // The section in the record is the variant for false, whereas the override text written
  // alongside reads back as the variant for true, as the DnsOverride test checks.
  EXPECT_EQ(config.dns, default_dns_config(false));
  expect_golden("config.yaml", config_file_text(config, kGeneratedAt));

  // The override file was written on the way, private to the user.
  const fs::path override_file = dir_ / kDnsConfigFileName;
  EXPECT_EQ(pexora::test_support::read_text(override_file), write_dns_override_yaml());
  // Only the owner may read or write the file.
  EXPECT_EQ(mode_of(override_file), 0600U);
  expect_golden("dns_config.yaml", write_dns_override_yaml());
}

// The mixed port is settled first and then excluded from the controller's search. In the second
// case 7890 moves to 7891, so a controller asking for 7891 is treated as occupied and ends at
// 7892, although the probe reports 7891 as free.
TEST_F(MihomoConfigTest, TakenPortsMoveUpAndAreLogged) {
  struct Case {
    const char* name;
    std::uint16_t mixed;
    std::uint16_t controller;
    std::set<std::uint16_t> taken;
    std::uint16_t want_mixed;
    std::uint16_t want_controller;
    // Order matters: the warnings for both ports come before either change message. When nothing
    // is free the requested ports are kept, so only warnings appear.
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"mixed taken",
       7890,
       9090,
       {7890},
       7891,
       9090,
       {"WARN Port 7890 is occupied, searching for alternative...",
        "INFO Mixed port changed: 7890 -> 7891"}},
      {"controller equals the chosen mixed port",
       7890,
       7891,
       {7890},
       7891,
       7892,
       {"WARN Port 7890 is occupied, searching for alternative...",
        "WARN Port 7891 is occupied, searching for alternative...",
        "INFO Mixed port changed: 7890 -> 7891", "INFO Controller port changed: 7891 -> 7892"}},
      {"nothing free up to 65535",
       65534,
       65535,
       {65534, 65535},
       65534,
       65535,
       {"WARN Port 65534 is occupied, searching for alternative...",
        "WARN Port 65535 is occupied, searching for alternative..."}},
  };
  for (const Case& c : cases) {
    UserSettings s = settings::default_user_settings();
    s.proxy.mixed_port = c.mixed;
    s.proxy.controller_port = c.controller;
    FakePorts ports{c.taken, {}};
    // The previous iteration's generation created this file; removing it gives each case the same
    // starting state.
    fs::remove(dir_ / kDnsConfigFileName);
    auto sink = capture_logs();
    const MihomoConfig config = generate_default_config(s, std::string(kSecret), ports.probe());
    EXPECT_EQ(config.mixed_port, c.want_mixed) << c.name;
    EXPECT_EQ(config.external_controller, fmt::format("127.0.0.1:{}", c.want_controller)) << c.name;
    std::vector<std::string> port_lines;
    for (const auto& line : sink->lines()) {
      // DNS messages share the captured target and are not part of what this table describes.
      if (line.find("DNS") == std::string::npos) port_lines.push_back(line);
    }
    EXPECT_EQ(port_lines, c.logs) << c.name;
  }
}

TEST_F(MihomoConfigTest, LogLevelIsOneTheCoreAccepts) {
  struct Case {
    std::string chosen;
    std::string written;
  };
  // The settings allow every one of these; the core refuses warn and trace.
  const Case cases[] = {{"warn", "warning"},
                        {"trace", "debug"},
                        {"info", "info"},
                        {"error", "error"},
                        {"debug", "debug"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    UserSettings s = settings::default_user_settings();
    s.general.log_level = c.chosen;
    const MihomoConfig config = generate_default_config(s, std::string(kSecret), all_free);
    EXPECT_EQ(config.log_level, c.written);
    // The newlines on both sides pin the whole line, so a longer value that merely starts with the
    // expected one does not match.
    EXPECT_THAT(config_file_text(config, kGeneratedAt),
                HasSubstr("\nlog-level: " + c.written + "\n"));
    // The translation applies to the generated record only; the user's own choice must stay as it
    // was.
    EXPECT_EQ(s.general.log_level, c.chosen);
  }
  // The two translated names match in any letter case but only as whole words: "warnings" passes
  // through unchanged, as do names the mapping does not cover.
  EXPECT_EQ(core_log_level("WARN"), "warning");
  EXPECT_EQ(core_log_level("Trace"), "debug");
  EXPECT_EQ(core_log_level("warning"), "warning");
  EXPECT_EQ(core_log_level("silent"), "silent");
  EXPECT_EQ(core_log_level("warnings"), "warnings");
}

TEST_F(MihomoConfigTest, TunSettingsBuildTheTunSectionAndFitTheDns) {
  struct Case {
    std::string stack;
    std::string want_stack;
  };
  // Only the exact lowercase "system" is replaced by "gvisor"; "System" goes through untouched,
  // unlike the case-insensitive log levels.
  const Case cases[] = {{"system", "gvisor"}, {"mixed", "mixed"}, {"System", "System"}};
  for (const Case& c : cases) {
    UserSettings s = settings::default_user_settings();
    s.tun.enable = true;
    s.tun.stack = c.stack;
    s.tun.strict_route = false;
    s.tun.auto_route = false;
    s.tun.dns_hijack = {"any:53", "tcp://any:53"};
    s.tun.mtu = 1500;
    // This name must not reach the result: the expected section below carries "Mihomo" instead.
    s.tun.interface_name = "ignored0";
    s.proxy.ipv6 = false;
    const MihomoConfig config = generate_default_config(s, std::string(kSecret), all_free);
    ASSERT_TRUE(config.tun.has_value());
    // Both route settings were set to false, yet one of the two route fields is expected to be
    // true, so generation does not simply copy them.
    TunConfig want{true, c.want_stack, "Mihomo", false, true, true, {"any:53", "tcp://any:53"},
                   1500};
    EXPECT_EQ(*config.tun, want) << c.stack;
    ASSERT_TRUE(config.dns && config.dns->fake_ip_filter);
    EXPECT_EQ(config.dns->ipv6, false);
    // The additions follow the base list in this fixed order, because vector equality compares
    // positions as well as contents.
    std::vector<std::string> want_filter = to_strings(kFakeIpFilter);
    for (const char* extra : {"time.*.com", "time.*.gov", "time.*.edu.cn", "time1.*.com"}) {
      want_filter.emplace_back(extra);
    }
    EXPECT_EQ(*config.dns->fake_ip_filter, want_filter);
  }
}

TEST(ApplyTunDns, FitsTheSectionOnceAndKeepsRedirHost) {
  MihomoConfig none;
  apply_tun_dns_config(none, false);
  ASSERT_TRUE(none.dns.has_value());
  EXPECT_EQ(none.dns->ipv6, false);
  // A record without a DNS section first receives one, and its filter then grows from 18 to 22
  // entries.
  EXPECT_EQ(none.dns->fake_ip_filter->size(), kFakeIpFilter.size() + 4);
  const DnsConfig once = *none.dns;
  apply_tun_dns_config(none, false);
  EXPECT_EQ(*none.dns, once);  // a second pass adds nothing

  struct Case {
    std::optional<std::string> mode;
    std::string want;
  };
  // Only the exact text "redir-host" survives; a different letter case, another mode or no mode at
  // all becomes "fake-ip".
  const Case cases[] = {{"redir-host", "redir-host"},
                        {"Redir-Host", "fake-ip"},
                        {"normal", "fake-ip"},
                        {std::nullopt, "fake-ip"}};
  for (const Case& c : cases) {
    MihomoConfig config;
    config.dns = DnsConfig{};
    config.dns->enhanced_mode = c.mode;
    config.dns->fake_ip_range = "10.0.0.0/8";
    apply_tun_dns_config(config, true);
    EXPECT_TRUE(config.dns->enable);
    EXPECT_EQ(config.dns->ipv6, true);
    EXPECT_EQ(config.dns->enhanced_mode, c.want) << c.mode.value_or("<none>");
    EXPECT_EQ(config.dns->fake_ip_range, "10.0.0.0/8");    // a present range stays
    EXPECT_FALSE(config.dns->fake_ip_filter.has_value());  // an absent filter stays absent
    EXPECT_FALSE(config.dns->listen.has_value());
  }
}

TEST_F(MihomoConfigTest, AReadableOverrideReplacesTheDnsSection) {
  // Chosen to differ from what TUN needs: DNS is disabled and there is no ipv6 or fake-ip-range
  // key, so any adjustment is visible in the result. The unknown top-level key must not make the
  // file unreadable.
  const std::string redir_host =
      "dns:\n  enable: false\n  enhanced-mode: redir-host\n  listen: 0.0.0.0:5353\n"
      "  nameserver: [192.0.2.1]\nhosts:\n  a.example: 192.0.2.9\nextra: ignored\n";
  struct Case {
    const char* name;
    std::string file;
    bool tun;
    bool allow_lan;
    std::optional<DnsConfig> want;  // none: the built-in section
    bool applied_logged;
  };
  DnsConfig tun_redir;
  tun_redir.enable = true;
  tun_redir.ipv6 = false;
  tun_redir.enhanced_mode = "redir-host";
  tun_redir.fake_ip_range = std::string(kFakeIpRange);
  tun_redir.listen = "127.0.0.1:5353";
  tun_redir.nameserver = std::vector<std::string>{"192.0.2.1"};
  // With TUN off and LAN access on the file's values stand as written, so the fields TUN would
  // have filled are absent again and the listener stays on all interfaces.
  DnsConfig lan = tun_redir;
  lan.enable = false;
  lan.ipv6.reset();
  lan.fake_ip_range.reset();
  lan.listen = "0.0.0.0:5353";
  // The last three files, one broken, one without the required enable key and one without a dns
  // section, all fall back to the built-in section, and none of them logs an applied override.
  const Case cases[] = {
      {"redir-host kept under TUN, listener confined", redir_host, true, false, tun_redir, true},
      {"LAN access keeps the listener", redir_host, false, true, lan, true},
      {"unparseable", "dns: [unclosed\n", false, false, std::nullopt, false},
      {"no enable", "dns:\n  listen: 127.0.0.1:53\n", false, false, std::nullopt, false},
      {"hosts only", "hosts:\n  a.example: 192.0.2.9\n", false, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    put(dir_ / kDnsConfigFileName, c.file);
    UserSettings s = settings::default_user_settings();
    s.tun.enable = c.tun;
    s.proxy.ipv6 = false;
    s.proxy.allow_lan = c.allow_lan;
    auto sink = capture_logs();
    const MihomoConfig config = generate_default_config(s, std::string(kSecret), all_free);
    DnsConfig want = c.want.value_or(default_dns_config(c.allow_lan));
    EXPECT_EQ(config.dns, want) << c.name;
    const auto lines = sink->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Applied DNS override configuration"),
              c.applied_logged ? 1 : 0)
        << c.name;
    // This holds for the unparseable text too: a faulty file is left for the user to correct
    // rather than replaced by the default.
    EXPECT_EQ(pexora::test_support::read_text(dir_ / kDnsConfigFileName), c.file)
        << "the user's file is never rewritten";
  }
}

TEST(DnsOverride, ReadsTheDefaultTextBackAndNamesFaults) {
  auto parsed = parse_dns_override(write_dns_override_yaml());
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->dns, default_dns_config(true));
  EXPECT_FALSE(parsed->hosts.has_value());

  // An explicit null counts as an absent section rather than a type error, and the hosts are still
  // read.
  auto hosts = parse_dns_override("hosts:\n  a.example: 192.0.2.9\ndns: null\n");
  ASSERT_TRUE(hosts.has_value()) << hosts.error();
  EXPECT_FALSE(hosts->dns.has_value());
  EXPECT_EQ(hosts->hosts, (std::map<std::string, std::string>{{"a.example", "192.0.2.9"}}));

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"dns:\n  listen: a\n", "dns: missing field `enable` at line 2 column 3"},
      {"dns:\n  enable: yes-please\n", "dns.enable: invalid type, expected a boolean"},
      {"dns:\n  enable: true\n  nameserver: 1.1.1.1\n",
       "dns.nameserver: invalid type, expected a sequence of strings"},
      {"dns:\n  enable: true\n  fallback-filter: [1]\n",
       "dns.fallback-filter: invalid type, expected a mapping"},
      {"dns:\n  enable: true\n  enable: false\n", "dns: duplicate field `enable` at line 3"},
      {"- a\n", "document: invalid type, expected a mapping"},
  };
  for (const Case& c : cases) {
    auto r = parse_dns_override(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.text;
  }
}

TEST_F(MihomoConfigTest, OverrideFileFailuresAreE3003WithTheirDetails) {
  put(dir_ / kDnsConfigFileName, "dns:\n  ipv6: true\n");
  auto bad = load_dns_override();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::E3003);
  EXPECT_THAT(bad.error().text(),
              HasSubstr("Failed to parse DNS config: dns: missing field `enable`"));

  // One byte over the limit. A run of '#' is just a YAML comment, so the size check, not the
  // parser, has to produce this error.
  put(dir_ / kDnsConfigFileName, std::string(kMaxDnsConfigBytes + 1, '#'));
  auto big = load_dns_override();
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().text(), HasSubstr("Failed to read DNS config: file is larger than"));

  fs::remove(dir_ / kDnsConfigFileName);
  auto missing = load_dns_override();
  ASSERT_TRUE(missing.has_value());
  // A missing file is a success holding an empty optional, which keeps it distinct from an
  // unreadable or faulty one, reported as an error.
  EXPECT_FALSE(missing->has_value());
  auto sink = capture_logs();
  ASSERT_TRUE(ensure_dns_override_file().has_value());
  EXPECT_THAT(sink->lines(), ElementsAre(HasSubstr("INFO Created default DNS config at \"")));
  auto loaded = load_dns_override();
  // The result and the optional inside it both need checking before the double dereference below.
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->dns, default_dns_config(true));
}

TEST(DnsLists, BuiltInListsHoldTheirDocumentedShape) {
  // TextList gives both lists a common type, so one loop can go over them.
  for (const auto list : {TextList(kMainlandDohServers), TextList(kGlobalDohServers)}) {
    for (const std::string_view url : list) {
      EXPECT_TRUE(url.starts_with("https://") && url.ends_with("/dns-query")) << url;
    }
  }
  // The count of 22 entries after the TUN additions builds on this size, so changing the list
  // affects those tests as well.
  EXPECT_EQ(kFakeIpFilter.size(), 18U);
  // TUN's extra entries repeat three of the base list, so three are never added twice.
  EXPECT_EQ(kTunFakeIpFilterExtra[0], kFakeIpFilter[16]);
  EXPECT_EQ(kTunFakeIpFilterExtra[1], kFakeIpFilter[15]);
  // The proxy-server resolvers: Google, Cloudflare, AliDNS, DNSPod.
  EXPECT_EQ(kProxyServerNameservers[0], kDefaultNameservers[2]);
  EXPECT_EQ(kGlobalDohServers[0], fmt::format("https://{}/dns-query", kProxyServerNameservers[1]));
  EXPECT_EQ(kProxyServerNameservers[2], kDefaultNameservers[0]);
  EXPECT_EQ(kProxyServerNameservers[3], kDefaultNameservers[1]);
  // The host is replaced and a valid port kept. With no port, or one above 65535 such as 99999,
  // the result uses port 1053.
  EXPECT_EQ(loopback_listen("0.0.0.0:5353"), "127.0.0.1:5353");
  EXPECT_EQ(loopback_listen("[::]:53"), "127.0.0.1:53");
  EXPECT_EQ(loopback_listen("0.0.0.0"), "127.0.0.1:1053");
  EXPECT_EQ(loopback_listen("0.0.0.0:99999"), "127.0.0.1:1053");
}

// --- Writing the record ----------------------------------------------------

TEST(MihomoConfigYaml, WritesKeysInOrderAndLeavesAbsentFieldsOut) {
  // A default-constructed record writes just these seven keys; unset optional sections leave no
  // key behind, not even an empty one.
  MihomoConfig minimal;
  EXPECT_EQ(yaml::emit(to_yaml(minimal)),
            "mixed-port: 7890\nallow-lan: false\nipv6: true\nunified-delay: true\nmode: rule\n"
            "log-level: info\nexternal-controller: 127.0.0.1:9090\n");

  MihomoConfig full;
  full.secret = "s";
  full.tun = TunConfig{true, "gvisor", std::nullopt, true, true, false, {"any:53"}, std::nullopt};
  full.dns = DnsConfig{};
  full.dns->enable = true;
  // A present false is written out as "geoip: false", while the two nullopt fields vanish, so the
  // emitter tests for presence and not for truth.
  full.dns->fallback_filter = FallbackFilter{false, std::nullopt, std::nullopt, {{"+.a.b"}}};
  // Proxies are held as raw YAML nodes, and their keys come out in the order they were set here.
  yaml::Node proxy = yaml::Node::mapping();
  proxy.set("name", yaml::Node::text("n1"));
  proxy.set("port", yaml::Node::integer(443));
  full.proxies = std::vector<yaml::Node>{proxy};
  // The fields are given by position, so adding or reordering members of the struct shifts these
  // values. Group H leaves its optional fields unset and must shrink to name and type.
  full.proxy_groups = std::vector<ProxyGroupConfig>{
      {"G", "url-test", {{"n1"}}, "http://t.example/204", 300, 50, {{"p1"}}, "i.png"},
      {"H", "select", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt}};
  full.rules = std::vector<std::string>{"MATCH,G"};
  full.rule_providers = std::map<std::string, RuleProviderConfig>{
      {"r", {"http", "domain", "https://r.example/r.yaml", std::nullopt, 86400}}};
  full.proxy_providers = std::map<std::string, ProxyProviderConfig>{
      {"p1",
       {"file", std::nullopt, "./p1.yaml", std::nullopt, HealthCheckConfig{true, "http://h", 60}}}};
  EXPECT_EQ(yaml::emit(to_yaml(full)),
            "mixed-port: 7890\nallow-lan: false\nipv6: true\nunified-delay: true\nmode: rule\n"
            "log-level: info\nexternal-controller: 127.0.0.1:9090\nsecret: s\n"
            "tun:\n  enable: true\n  stack: gvisor\n  auto-route: true\n  strict-route: true\n"
            "  auto-detect-interface: false\n  dns-hijack:\n  - any:53\n"
            "dns:\n  enable: true\n  fallback-filter:\n    geoip: false\n    domain:\n"
            "    - +.a.b\n"
            "proxies:\n- name: n1\n  port: 443\n"
            "proxy-groups:\n- name: G\n  type: url-test\n  proxies:\n  - n1\n"
            "  url: http://t.example/204\n  interval: 300\n  tolerance: 50\n  use:\n  - p1\n"
            "  icon: i.png\n- name: H\n  type: select\n"
            "rules:\n- MATCH,G\n"
            "rule-providers:\n  r:\n    type: http\n    behavior: domain\n"
            "    url: https://r.example/r.yaml\n    interval: 86400\n"
            "proxy-providers:\n  p1:\n    type: file\n    path: ./p1.yaml\n"
            "    health-check:\n      enable: true\n      url: http://h\n      interval: 60\n");
}

TEST_F(MihomoConfigTest, SavedFileHasTheHeaderAndIsPrivate) {
  const fs::path path = dir_ / "core-dir" / "config.yaml";
  // Starting without the directory proves that saving creates it, and that the 0700 mode checked
  // below comes from that call.
  fs::remove_all(path.parent_path());
  MihomoConfig config;
  config.secret = std::string(kSecret);
  auto sink = capture_logs();
  ASSERT_TRUE(save_config_file(config, path).has_value());
  const std::string text = pexora::test_support::read_text(path);
  // The save uses the current time, so only the shape of the timestamp can be checked.
  // MatchesRegex must cover the whole text, hence the closing group that accepts any remaining
  // lines.
  EXPECT_THAT(text, ::testing::MatchesRegex("# Pexora Mihomo Configuration\n"
                                            "# Generated at: [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                            "[0-9]{2}:[0-9]{2}:[0-9]{2}\n\nmixed-port: 7890\n"
                                            "(.|\n)*"));
  EXPECT_EQ(mode_of(path), 0600U);
  EXPECT_EQ(mode_of(path.parent_path()), 0700U);
  EXPECT_THAT(sink->lines(), ElementsAre("INFO Mihomo config saved to \"" + path.string() + "\""));
  EXPECT_THAT(text, HasSubstr(std::string(kSecret)));
  // The secret belongs in the private file, as checked just above, but must not leak into the log.
  for (const auto& line : sink->lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kSecret)));

  // A file where the directory should be.
  put(dir_ / "blocker", "x");
  // The parent path is a regular file, so creating the directory fails before anything is written,
  // and the error names that step.
  auto failed = save_config_file(config, dir_ / "blocker" / "config.yaml");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), ErrorCode::E3003);
  EXPECT_THAT(failed.error().text(), ::testing::StartsWith("Failed to create config directory: "));
  // Other tests use the same data directory, so the obstacle must not stay behind.
  fs::remove(dir_ / "blocker");
}

TEST(MihomoConfigYaml, GeneratedAtIsLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether TZ was set at all.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(format_generated_at(std::chrono::system_clock::from_time_t(1741079107)),
            "2025-03-04 09:05:07");
  ::setenv("TZ", "CST-8", 1);  // POSIX form: no zone database needed
  ::tzset();
  // POSIX offsets count westward, so "CST-8" lies eight hours east of UTC and the same instant
  // reads 17:05:07 instead of 09:05:07.
  EXPECT_EQ(format_generated_at(std::chrono::system_clock::from_time_t(1741079107)),
            "2025-03-04 17:05:07");
  // An unset TZ and an empty one mean different things, so the variable is removed again if it was
  // not there before. The checks above are EXPECTs, so a mismatch does not skip this restore.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace px::config::mihomo
