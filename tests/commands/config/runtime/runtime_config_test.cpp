/*
 * Checks how the runtime configuration is built from the subscription, the custom rules and the
 * settings, and how the controller secret and the geodata files are kept. The first tests work on
 * text alone: RuntimeConfigInputs carries the rules, settings, secret and port probe, and the
 * result is compared by key order, values and log lines. One of them runs the streaming renderer
 * against a plain tree version over many texts. The later fixtures use real files under the test
 * paths and clear them around each test, because the program's paths and stored settings are
 * shared by the whole process. Log captures are released with px::log::replace({}).
 */
#include "commands/config/runtime/runtime_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/config/settings_commands.h"
#include "core/controller_secret.h"
#include "core/custom_rules.h"
#include "core/custom_rules_path.h"
#include "core/locate.h"
#include "core/manager.h"
#include "px/config/mihomo/dns.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/text.h"
#include "state/app_data.h"
#include "support/log_lines.h"
#include "support/page_text.h"
#include "support/temp_files.h"
#include "support/test_paths.h"
#include "core/geodata.h"

namespace pexora::commands {
namespace {

namespace fs = std::filesystem;
using core::CustomRules;
using px::yaml::Node;
using test_support::page_text;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Has the form of a generated secret, 32 lowercase hex digits, but is fixed so that the golden
// file comes out the same on each run.
constexpr std::string_view kSecret = "fedcba9876543210fedcba9876543210";

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Gives 0 when stat fails, which equals none of the modes expected below, so a missing file fails
// the comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777U;
}

fs::path fixture(std::string_view name) {
  return fs::path(PX_TEST_DATA_DIR) / ".." / "fixtures" / name;
}

auto capture_logs(std::string target) {
  return test_support::capture_log_lines(std::move(target));
}

// Stands in for the system's port test. The function from probe() holds a pointer to this object,
// so the object must outlive the inputs that use it. Each port asked for is recorded in probed,
// which lets a test prove that no port was asked for at all.
struct FakePorts {
  std::set<std::uint16_t> taken;
  std::vector<std::uint16_t> probed;
  px::config::mihomo::PortProbe probe() {
    return [this](std::uint16_t p) {
      probed.push_back(p);
      return taken.count(p) == 0;
    };
  }
};

// The core counts as running, so ports are kept and port_available can stay unset. A test that
// sets core_healthy to false also supplies a probe.
RuntimeConfigInputs inputs_with(CustomRules rules = {}) {
  RuntimeConfigInputs in;
  in.custom_rules = std::move(rules);
  in.secret = std::string(kSecret);
  in.core_healthy = true;
  return in;
}

// A text that does not parse marks the test as failed but does not stop it; an empty Node is
// returned so that the caller can go on.
Node parse_ok(std::string_view text) {
  auto doc = parse_subscription_config(text);
  EXPECT_TRUE(doc.has_value()) << text << "\n-> " << doc.error();
  return doc ? std::move(*doc) : Node();
}

Node overridden(std::string_view text, const RuntimeConfigInputs& in) {
  Node doc = parse_ok(text);
  apply_runtime_overrides(doc, in);
  return doc;
}

// Keys come in document order, which matters because the overrides replace some entries in place,
// remove others and append the rest.
std::vector<std::string> keys_of(const Node& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.entries()) keys.push_back(k.scalar_text());
  return keys;
}

// Items that are not scalars are shown as their YAML between angle brackets, so {k: v} becomes
// "<k: v\n>" and cannot be confused with a rule text. A null pointer gives an empty vector, the
// same as an empty list.
std::vector<std::string> texts_of(const Node* seq) {
  std::vector<std::string> out;
  if (seq == nullptr) return out;
  for (const Node& item : seq->items()) {
    out.push_back(item.is_scalar() ? item.scalar_text() : "<" + px::yaml::emit(item) + ">");
  }
  return out;
}

// The texts are written without quotes, so each must be readable as a plain scalar.
std::string rules_yaml(const std::vector<std::string>& rules) {
  std::string out = "rules:\n";
  for (const auto& r : rules) out += "  - " + r + "\n";
  return out;
}

// --- The document ----------------------------------------------------------

TEST(RuntimeConfig, FixtureGivesTheGoldenFile) {
  const std::string sub = test_support::read_text(fixture("sub.yaml"));
  auto rules = core::parse_custom_rules(test_support::read_text(fixture("custom_rules.json")));
  ASSERT_TRUE(rules.has_value()) << rules.error();
  auto text = render_runtime_config(sub, inputs_with(*rules));
  ASSERT_TRUE(text.has_value()) << text.error();

  const fs::path golden = fs::path(PX_TEST_DATA_DIR) / "runtime.yaml";
  // With PX_UPDATE_GOLDEN set, the golden file is rewritten first and the comparison below then
  // reads the new text. The changed file has to be looked at by a person in that case.
  if (std::getenv("PX_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << *text;
  EXPECT_EQ(*text, test_support::read_text(golden)) << "golden runtime.yaml differs";
  // The result reads back as one document with the subscription's proxies intact.
  const Node doc = parse_ok(*text);
  EXPECT_EQ(*doc.find("proxies"), *parse_ok(sub).find("proxies"));
  EXPECT_EQ(doc.find("secret")->scalar_text(), kSecret);
}

// A removal puts the last key into the freed slot instead of shifting the others. After allow-lan
// is appended, removing port moves allow-lan to slot 0, and removing socks-port moves
// geo-auto-update to slot 2. Then mixed-port, external-controller and secret are appended.
// Changing the order of these steps changes the key order of the file.
TEST(RuntimeConfig, RemovalsMoveTheLastKeyIntoTheGap) {
  RuntimeConfigInputs in = inputs_with();
  in.core_healthy = false;
  in.port_available = [](std::uint16_t) { return true; };
  const Node doc = overridden(
      "port: 1\nmode: rule\nsocks-port: 2\ndns: {enable: false}\nrules: [MATCH,DIRECT]\n", in);
  EXPECT_THAT(keys_of(doc),
              ElementsAre("allow-lan", "mode", "geo-auto-update", "dns", "rules", "unified-delay",
                          "geodata-mode", "mixed-port", "external-controller", "secret"));
  EXPECT_EQ(doc.find("unified-delay")->scalar_text(), "true");
  EXPECT_EQ(doc.find("geodata-mode")->scalar_text(), "false");
  EXPECT_EQ(doc.find("geo-auto-update")->scalar_text(), "false");
}

// The merge has three steps: drop the subscription's rules that contain a delete pattern, put the
// prepended rules in front, then insert the appended ones before the first rule starting with
// "MATCH,", or at the end if there is none. The search runs over the merged list, so a prepended
// MATCH counts too. Delete patterns are applied only to the subscription's texts; numbers and
// mappings in the list are passed over.
TEST(RuntimeConfig, CustomRulesMergeAroundTheFirstMatchRule) {
  struct Case {
    const char* name;
    std::string doc;
    CustomRules custom;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"around MATCH",
       rules_yaml({"A", "B", "MATCH,M"}),
       {{"P1", "P2"}, {"X1", "X2"}, {}},
       {"P1", "P2", "A", "B", "X1", "X2", "MATCH,M"}},
      {"no MATCH: appended last", rules_yaml({"A", "B"}), {{"P"}, {"X"}, {}}, {"P", "A", "B", "X"}},
      {"a prepended MATCH takes the appended rules",
       rules_yaml({"A", "MATCH,M"}),
       {{"MATCH,P"}, {"X"}, {}},
       {"X", "MATCH,P", "A", "MATCH,M"}},
      {"MATCH needs its comma",
       rules_yaml({"MATCHX", "MATCH,M"}),
       {{}, {"X"}, {}},
       {"MATCHX", "X", "MATCH,M"}},
      {"delete is a case-sensitive substring",
       rules_yaml({"GEOIP,CN,DIRECT", "DOMAIN,geoip.example,DIRECT", "IP-CIDR,1.2.3.4/32,GEOIP-X",
                   "MATCH,M"}),
       {{}, {}, {"GEOIP"}},
       {"DOMAIN,geoip.example,DIRECT", "MATCH,M"}},
      {"an empty pattern drops every subscription text, never a custom rule",
       "rules:\n  - A\n  - 42\n  - {k: v}\n  - MATCH,M\n",
       {{"P"}, {"X"}, {""}},
       {"P", "42", "<k: v\n>", "X"}},
      {"duplicates and empty rules are kept",
       rules_yaml({"A"}),
       {{"", "A"}, {"A"}, {}},
       {"", "A", "A", "A"}},
  };
  for (const Case& c : cases) {
    const Node doc = overridden(c.doc, inputs_with(c.custom));
    EXPECT_EQ(texts_of(doc.find("rules")), c.want) << c.name;
  }

  // Without a rule list nothing is added; a list of another kind is left alone.
  const CustomRules some{{"P"}, {"X"}, {"A"}};
  // The subscription must have a rules list for custom rules to have an effect: the key is not
  // created, and a scalar in its place stays "A" even though "A" is also a delete pattern.
  EXPECT_EQ(overridden("mode: rule\n", inputs_with(some)).find("rules"), nullptr);
  EXPECT_EQ(overridden("rules: A\n", inputs_with(some)).find("rules")->scalar_text(), "A");
}

TEST(RuntimeConfig, MixinLosesItsDnsAndGoesWhenEmpty) {
  struct Case {
    const char* doc;
    std::optional<std::string> want;  // the emitted mixin, or none when removed
    bool dns_logged;
  };
  // Taking dns out of the second mixin moves ipv6 into its slot, so ipv6 comes before hosts in the
  // expected text. A mapping that is empty, from the start or after the removal, goes as a whole.
  // A mapping with the tag !custom is not searched for dns, and a scalar is left as it is.
  const Case cases[] = {
      {"mixin:\n  dns: {enable: true}\n", std::nullopt, true},
      {"mixin:\n  dns: {enable: true}\n  hosts: {a: b}\n  ipv6: true\n",
       "ipv6: true\nhosts:\n  a: b\n", true},
      {"mixin: {}\n", std::nullopt, false},
      {"mixin: !custom {dns: 1}\n", "dns: 1\n", false},
      {"mixin: text\n", "text\n", false},
  };
  for (const Case& c : cases) {
    auto sink = capture_logs("pexora_lib::commands::config::runtime");
    const Node doc = overridden(c.doc, inputs_with());
    const Node* mixin = doc.find("mixin");
    if (c.want) {
      ASSERT_NE(mixin, nullptr) << c.doc;
      EXPECT_EQ(px::yaml::emit(*mixin), *c.want) << c.doc;
    } else {
      EXPECT_EQ(mixin, nullptr) << c.doc;
    }
    const auto lines = sink->lines();
    // The line is counted, not just looked for, so it must appear exactly once when dns was
    // removed and not at all otherwise.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Removed mixin.dns from runtime config"),
              c.dns_logged ? 1 : 0)
        << c.doc;
  }
  px::log::replace({});
}

// With the switch off, the subscription's tun section stays untouched, its own enable value
// included. With it on, the section is replaced and not merged: "device: own" is gone and the
// other values come from the settings.
TEST(RuntimeConfig, TunFollowsTheSwitch) {
  const std::string doc = "tun:\n  enable: false\n  stack: system\n  device: own\n";
  RuntimeConfigInputs off = inputs_with();
  EXPECT_EQ(px::yaml::emit(*overridden(doc, off).find("tun")),
            "enable: false\nstack: system\ndevice: own\n");

  RuntimeConfigInputs on = inputs_with();
  on.settings.tun.enable = true;
  on.settings.tun.stack = "system";  // written as set, unlike the default file
  on.settings.tun.strict_route = false;
  on.settings.tun.dns_hijack = {"any:53", "tcp://any:53"};
  on.settings.tun.mtu = 1400;
  EXPECT_EQ(px::yaml::emit(*overridden(doc, on).find("tun")),
            "enable: true\nstack: system\nauto-route: true\nstrict-route: false\n"
            "auto-detect-interface: true\ndns-hijack:\n- any:53\n- tcp://any:53\nmtu: 1400\n");

  // A root that is not a mapping is written back as it came, the TUN line still logged.
  for (const char* other : {"- a\n- b: 1\n", "just text\n"}) {
    auto sink = capture_logs("pexora_lib::commands::config::runtime");
    // There is no place for overrides in a sequence or a scalar, so the text must come back byte
    // for byte and without an error.
    auto text = render_runtime_config(other, on);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, other);
    EXPECT_THAT(sink->lines(), ElementsAre("INFO TUN config injected into runtime.yaml"));
  }
  px::log::replace({});
}

TEST(RuntimeConfig, DnsSectionIsFixedAndFollowsIpv6AndLanAccess) {
  namespace mihomo = px::config::mihomo;
  for (const bool lan : {false, true}) {
    RuntimeConfigInputs in = inputs_with();
    in.settings.proxy.allow_lan = lan;
    in.settings.proxy.ipv6 = false;
    const Node doc = overridden("dns:\n  enable: false\n  own: key\nallow-lan: maybe\n", in);
    const Node& dns = *doc.find("dns");
    EXPECT_THAT(keys_of(dns),
                ElementsAre("enable", "listen", "ipv6", "enhanced-mode", "fake-ip-range",
                            "default-nameserver", "nameserver", "fallback", "fake-ip-filter",
                            "proxy-server-nameserver", "fallback-filter"));
    EXPECT_EQ(dns.find("listen")->scalar_text(), lan ? "0.0.0.0:1053" : "127.0.0.1:1053");
    EXPECT_EQ(dns.find("ipv6")->scalar_text(), "false");
    EXPECT_THAT(texts_of(dns.find("proxy-server-nameserver")),
                ElementsAre("8.8.8.8", "1.1.1.1", "223.5.5.5", "119.29.29.29"));
    // Compared with the shared constant, so a change to the filter list needs no change here.
    EXPECT_EQ(texts_of(dns.find("fake-ip-filter")), mihomo::to_strings(mihomo::kFakeIpFilter));
    EXPECT_EQ(doc.find("allow-lan")->scalar_text(), lan ? "true" : "false");
  }
}

// mixed-port must be an integer that fits 16 bits; a quoted 7000, 7000.0, -1 and 70000 give the
// setting 7890, while 0 is taken as it is. external-controller must be a string, and the digits
// after its last colon are the port: '[::1]:9093' gives 9093 and "h:+9092" gives 9092. A bare 9091
// is a number, so it falls back to 9090, as do "h:65536", "host:abc" and an empty port. The host
// is not kept in any case.
TEST(RuntimeConfig, PortsAreReadFromTheSubscriptionOrTheSettings) {
  struct Case {
    std::string doc;
    std::uint16_t mixed;
    std::uint16_t controller;
  };
  // Settings: 7890 and 9090.
  const Case cases[] = {
      {"mixed-port: 7000\nexternal-controller: 0.0.0.0:9091\n", 7000, 9091},
      {"mixed-port: 0\nexternal-controller: '9091'\n", 0, 9091},
      {"mixed-port: 70000\nexternal-controller: 9091\n", 7890, 9090},
      {"mixed-port: -1\nexternal-controller: '127.0.0.1:'\n", 7890, 9090},
      {"mixed-port: '7000'\nexternal-controller: host:abc\n", 7890, 9090},
      {"mixed-port: 7000.0\nexternal-controller: h:+9092\n", 7890, 9092},
      {"external-controller: 'h:+'\n", 7890, 9090},
      {"external-controller: h:65536\n", 7890, 9090},
      {"external-controller: '[::1]:9093'\n", 7890, 9093},
      // Foreign tags are looked through, core-schema ones honoured.
      {"mixed-port: !custom 7001\nexternal-controller: !custom 9094\n", 7001, 9090},
      {"mixed-port: !!str 7002\nexternal-controller: !custom 'h:9095'\n", 7890, 9095},
  };
  for (const Case& c : cases) {
    // Declared before the inputs, because the probe stored in them points back to this object.
    FakePorts ports;
    RuntimeConfigInputs in = inputs_with();
    in.port_available = ports.probe();
    auto sink = capture_logs("pexora_lib::commands::config::runtime");
    const Node doc = overridden(c.doc, in);
    EXPECT_EQ(doc.find("mixed-port")->scalar_text(), std::to_string(c.mixed)) << c.doc;
    EXPECT_EQ(doc.find("external-controller")->scalar_text(),
              "127.0.0.1:" + std::to_string(c.controller))
        << c.doc;
    EXPECT_THAT(ports.probed, IsEmpty()) << "a running core's ports are not tested";
    EXPECT_THAT(sink->lines(),
                Contains(fmt::format("DEBUG [generate_runtime_config] Core running, keeping ports: "
                                     "mixed={}, controller={}",
                                     c.mixed, c.controller)));
  }
  px::log::replace({});
}

// The probe decides here. A taken port is raised until a free one is found, the mixed port first
// and the controller after it, and the controller must also avoid the mixed port just chosen.
TEST(RuntimeConfig, WithoutARunningCoreTakenPortsMoveUp) {
  struct Case {
    const char* name;
    std::string doc;
    std::set<std::uint16_t> taken;
    std::uint16_t mixed;
    std::uint16_t controller;
    std::vector<std::string> logs;
  };
  // In the second case 7890 is taken, so the mixed port becomes 7891. The probe calls 7891 free,
  // but it now belongs to the mixed port, so the controller moves to 7892. In the third case 65535
  // has no port above it, and the only one above 65534 is taken, so both keep their numbers with a
  // warning and without an "->" line.
  const Case cases[] = {
      {"both free", "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n", {}, 7890, 9090, {}},
      {"controller lands on the moved mixed port",
       "port: 1\nsocks-port: 2\nmixed-port: 7890\nexternal-controller: 127.0.0.1:7891\n",
       {7890},
       7891,
       7892,
       {"INFO Removed 'port' from subscription config to avoid mixed-port conflict",
        "INFO Removed 'socks-port' from subscription config to avoid mixed-port conflict",
        "WARN [generate_runtime_config] mixed-port 7890 is occupied, searching alternative...",
        "WARN [generate_runtime_config] controller port 7891 is occupied, searching alternative...",
        "INFO [generate_runtime_config] mixed-port: 7890 -> 7891",
        "INFO [generate_runtime_config] controller port: 7891 -> 7892"}},
      {"taken at the top stays",
       "mixed-port: 65535\nexternal-controller: 127.0.0.1:65534\n",
       {65534, 65535},
       65535,
       65534,
       {"WARN [generate_runtime_config] mixed-port 65535 is occupied, searching alternative...",
        "WARN [generate_runtime_config] controller port 65534 is occupied, searching "
        "alternative..."}},
  };
  for (const Case& c : cases) {
    FakePorts ports{c.taken, {}};
    RuntimeConfigInputs in = inputs_with();
    in.core_healthy = false;
    in.port_available = ports.probe();
    auto sink = capture_logs("pexora_lib::commands::config::runtime");
    const Node doc = overridden(c.doc, in);
    EXPECT_EQ(doc.find("mixed-port")->scalar_text(), std::to_string(c.mixed)) << c.name;
    EXPECT_EQ(doc.find("external-controller")->scalar_text(),
              "127.0.0.1:" + std::to_string(c.controller))
        << c.name;
    EXPECT_EQ(doc.find("port"), nullptr);
    EXPECT_EQ(doc.find("socks-port"), nullptr);
    std::vector<std::string> port_lines;
    for (const auto& line : sink->lines()) {
      // "ort" matches both "port" and "Port". Lines about other overrides are left out, and the
      // rest must match in number and order.
      if (line.find("ort") != std::string::npos) port_lines.push_back(line);
    }
    EXPECT_EQ(port_lines, c.logs) << c.name;
  }
  px::log::replace({});
}

// Faults in the text must come back as errors with the parse prefix instead of giving a partial
// file. A key given twice is refused at the root and in nested mappings, and the line named is
// that of the second one.
TEST(RuntimeConfig, SubscriptionTextIsCheckedBeforeUse) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Level a holds ten scalars and each of the seven levels b to h names the level before it ten
  // times. Written out in full, h would have 10^8 scalars from a text of a few hundred bytes, so
  // the reader has to refuse it by its expanded size.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'h'; ++level) {
    const char prev = static_cast<char>(level - 1);
    // For level 'b' this gives "b: &b [*a, *a, ...]" with ten aliases; {0} is the new level and
    // {1} the one before it.
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        level, prev);
  }
  const Case cases[] = {
      {"rules: [a\n", "Failed to parse subscription config: "},
      {"mode: rule\nmode: global\n",
       "Failed to parse subscription config: duplicate entry with key \"mode\" at line 2"},
      {"proxies:\n  - name: a\n    port: 1\n    port: 2\n",
       "Failed to parse subscription config: duplicate entry with key \"port\" at line 4"},
      // Two spellings of the null key are one key.
      {"? \n~: y\n",
       "Failed to parse subscription config: duplicate entry with key \"~\" at line 2"},
      {bomb, "Failed to parse subscription config: "},
  };
  for (const Case& c : cases) {
    auto r = render_runtime_config(c.text, inputs_with());
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
    EXPECT_THAT(r.error(), HasSubstr(c.error));
  }
  // Equal texts of different kinds are different keys.
  EXPECT_TRUE(render_runtime_config("1: a\n'1': b\n", inputs_with()).has_value());
}

// The whole document as a tree: parsed, overridden in place and written.
// render_runtime_config reads the text as it goes instead; both must give
// the same bytes and the same failures.
std::expected<std::string, std::string> rendered_from_tree(std::string_view text,
                                                           const RuntimeConfigInputs& in) {
  auto doc = parse_subscription_config(text);
  // Carries the same prefix as the renderer, since the error texts of the two are compared as
  // whole strings.
  if (!doc) return std::unexpected("Failed to parse subscription config: " + doc.error());
  apply_runtime_overrides(*doc, in);
  return px::yaml::emit(*doc);
}

// Each text is rendered both ways with each of the four inputs. The expected bytes are not written
// down: the tree version defines them, so a text can be added to the list without working out its
// result. A change in the overrides has to reach both paths, or the two will differ here.
TEST(RuntimeConfig, ReadingAsItGoesAgreesWithTheTree) {
  // YAML allows a key without the "?" form at most 1024 characters. This one has 1200, so it lies
  // beyond that limit both when read and when written.
  const std::string long_key(1200, 'k');
  // Large enough to be read ahead, and in pieces.
  std::string large = "mixed-port: 7000\nproxies:\n";
  // Doubled braces are literal ones in fmt, so each round adds one flow mapping with a name
  // outside ASCII, which also puts multi-byte characters wherever the text may be split.
  for (int i = 0; i < 4000; ++i) {
    large +=
        fmt::format("  - {{name: \"节点 {0}\", type: ss, server: n{0}.example, port: {0}}}\n", i);
  }
  large += "rules:\n  - DOMAIN,b.example,X\n  - MATCH,DIRECT\n";
  // Block items, read in pieces on several threads; one of them, late in
  // the list, gives a key twice.
  std::string block = "proxies:\n";
  for (int i = 0; i < 6000; ++i) {
    block += fmt::format("  - name: n{0}\n    type: ss\n    port: {0}\n    udp:\n", i);
    // Item 5100 gets a second "type" key, so both texts built from this block must fail. One of
    // them also has an unknown alias further down, and then both paths have to report the same
    // fault of the two.
    if (i == 5100) block += "    type: again\n";
  }
  block += "proxy-groups:\n  - {name: g, type: select, proxies: [n1]}\n";
  std::string deep = "a: ";
  // 520 lists inside one another, closed properly by the next loop. The brackets match, so only
  // the depth can be a reason to refuse the text.
  for (int i = 0; i < 520; ++i) deep += '[';
  for (int i = 0; i < 520; ++i) deep += ']';
  deep += '\n';
  const std::string cases[] = {
      test_support::read_text(fixture("sub.yaml")), large, large + "broken: [\n",
      large + "mode: a\nmode: b\n", block, block + "rules: [x, *nowhere]\n",
      // Rule lists: empty, wholly deleted, MATCH in the middle, items that
      // are not texts, not a list, given by an alias, a second "rules" key
      // that the core reads as another key.
      "rules: []\n", "rules: [DOMAIN,b.example,DIRECT]\n",
      "rules:\n  - DOMAIN,a.example,X\n  - MATCH,DIRECT\n  - DOMAIN,b.example,Y\n  - MATCH,Z\n",
      "rules:\n  - [DOMAIN, b.example]\n  - {rule: b.example}\n  - ''\n  - 7\n  - MATCH,b.\n",
      "rules: DOMAIN,b.example,DIRECT\n", "rules: {a: b.}\n",
      "list: &r [DOMAIN,b.example,X, MATCH,DIRECT]\nrules: *r\ncopy: *r\n",
      "!!int rules: [DOMAIN,b.example,X]\nrules: [MATCH,DIRECT]\n",
      "rules: [MATCH,DIRECT]\n!!int rules: [DOMAIN,b.example,X]\n",
      // Keys given twice: at the root, in a value, deeper; the first in
      // document order is named, the root's own keys first.
      "dns: {a: 1, a: 2}\n", "p: {q: {x: 1, x: 2}}\n", "a: {x: 1, x: 2}\nb: {y: 1}\nb: 2\n",
      "a: [{x: 1, x: 1}]\nb: {y: 1, y: 2}\n", "a: {y: 1, y: 2}\nb: [{x: 1, x: 1}]\n",
      "m: {~: 1, null: 2}\n", "m: {1: a, '1': b}\n", "? [k]\n: {x: 1, x: 2}\nb: {y: 1, y: 2}\n",
      "m: {? {x: 1, x: 2} : y}\n", "rules: [{a: 1, a: 2}, DOMAIN,b.example,X]\n",
      // Keys written in the explicit form, in the root and in a value.
      "? [a, b]\n: [1, 2]\nrules: [x]\n", long_key + ": [a, b]\n", long_key + ": {a: b}\n",
      "m: {[a, b]: c, ? {x: 1} : y, " + long_key + ": z}\n",
      // Roots that are not mappings.
      "- a\n- b\n", "just text\n", "---\n", "[]\n", "{}\n",
      // Empty collections, nested ones, aliases across the root.
      "proxies: []\nproxy-groups: {}\nx: [[]]\ny: [{}]\nz: {a: [], b: {}}\n",
      "base: &b {type: ss, port: 1}\nproxies: [*b, {<<: *b, name: n}]\nlast: *b\n",
      "a: &x\n  - &y {k: v}\n  - *y\nb: *x\nc: [*x, *y]\n",
      // Texts that need quotes or blocks, keys with indicators.
      "\"key: with colon\": [a, '- b', \"c\\td\", \"\\u00e9\\u2028\"]\n"
      "'#k': {'': x, ' ': y, yes: no, on: 1_000}\nblock: [\"l1\\nl2\\n\", |\n    text\n    more\n  ]\n",
      "m:\n  k: |+\n    kept\n\n  f: >\n    folded\n    text\n",
      // What the overrides read and remove.
      "mixin: {dns: {enable: true}}\nrules: [a]\n", "mixin: {dns: x, other: 1}\n",
      "mixin: !!map {dns: 1}\n", "mixin: !custom {dns: 1}\n", "mixin: [dns]\n",
      "log-level: warn\n", "log-level: trace\nmode: rule\n", "log-level: [x]\n",
      "external-ui: x\nproxies: [a]\nrules: [b]\nexternal-controller-unix: /tmp/s\nsecret: s\n",
      "external-controller-pipe: p\nexternal-controller-tls: t\nexternal-ui-url: u\nz: 1\n",
      "tun: {enable: false}\ndns: {enable: true}\nrules: [x]\n",
      "port: 7890\nsocks-port: 7891\nmixed-port: 7000\nexternal-controller: 0.0.0.0:9999\n",
      "mixed-port: [1]\nexternal-controller: {a: 1}\n", "mixed-port: !!str 7001\n",
      // Texts that do not read.
      "rules: [a\n", "a: *nowhere\n", "a: 1\n---\nb: 2\n", "a: b: c\n", deep, "a: [x]\n--- [\n",
      "rules: [a]\nb: &b [x]\nc: [*b, *b, *b]\n" + std::string("d: \"\xFF\"\n")};

  // Four settings: no custom rules; rules in all three lists with TUN on and no core running; a
  // prepended MATCH that draws the appended rule in front of it; and an appended rule alone.
  std::vector<RuntimeConfigInputs> inputs;
  inputs.push_back(inputs_with());
  RuntimeConfigInputs merged = inputs_with(CustomRules{{"DOMAIN,p.example,DIRECT"},
                                                       {"DOMAIN,q.example,DIRECT"},
                                                       {"b."}});
  merged.settings.tun.enable = true;
  merged.core_healthy = false;
  // 7000 and 9999 are ports that occur in the texts above. Calling them taken makes the renderer
  // move them, to 7001 and 10000, where the other inputs keep them.
  merged.port_available = [](std::uint16_t p) { return p != 7000 && p != 9999; };
  inputs.push_back(merged);
  inputs.push_back(inputs_with(CustomRules{{"MATCH,DIRECT", "DOMAIN,p.example,X"}, {"Q"}, {}}));
  inputs.push_back(inputs_with(CustomRules{{}, {"Q"}, {}}));

  for (const std::string& text : cases) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // The text is cut to 300 bytes because the generated ones hold thousands of items.
      SCOPED_TRACE(fmt::format("inputs {}, text:\n{}", i, text.substr(0, 300)));
      const auto expected = rendered_from_tree(text, inputs[i]);
      const auto got = render_runtime_config(text, inputs[i]);
      // An ASSERT, as the lines below read the value or the error of both results and may do so
      // only when the two agree on which one is there.
      ASSERT_EQ(got.has_value(), expected.has_value()) << (got ? *got : got.error());
      if (expected) {
        EXPECT_EQ(*got, *expected);
      } else {
        EXPECT_EQ(got.error(), expected.error());
      }
    }
  }
}

// The value is overwritten where the key stands, so secret stays the first key and the
// subscription's own value does not remain anywhere in the document.
TEST(RuntimeConfig, TheSubscriptionSecretIsReplaced) {
  const Node doc = overridden("secret: theirs\nmode: rule\n", inputs_with());
  EXPECT_EQ(keys_of(doc).front(), "secret");  // in its place
  EXPECT_EQ(doc.find("secret")->scalar_text(), kSecret);
  EXPECT_EQ(doc.find("mode")->scalar_text(), "rule");
}

TEST(RuntimeConfig, OnlyOurOwnControllerIsOpened) {
  RuntimeConfigInputs in = inputs_with();
  in.core_healthy = false;
  in.port_available = [](std::uint16_t) { return true; };
  auto sink = capture_logs("pexora_lib::commands::config::runtime");
  const Node doc = overridden(
      "external-controller-unix: /tmp/mihomo.sock\n"
      "mode: rule\n"
      "external-controller-tls: 0.0.0.0:9443\n"
      "external-ui: ui\n"
      "external-controller-pipe: \\\\.\\pipe\\mihomo\n"
      "external-ui-url: https://example.com/ui.zip\n"
      "external-ui-name: kept\n"
      "external-controller: 0.0.0.0:9091\n",
      in);
  // Each removal moves the key that is last at that moment into the gap.
  EXPECT_THAT(keys_of(doc),
              ElementsAre("external-controller", "mode", "external-ui-name", "dns", "unified-delay",
                          "geodata-mode", "geo-auto-update", "allow-lan", "mixed-port", "secret"));
  EXPECT_EQ(doc.find("external-controller")->scalar_text(), "127.0.0.1:9091");
  EXPECT_EQ(doc.find("secret")->scalar_text(), kSecret);
  EXPECT_THAT(sink->lines(),
              Contains("INFO Removed 'external-controller-unix' from subscription config: the core "
                       "is reached only through its own controller"));
  px::log::replace({});
}

// "warn" is rewritten to "warning" and "Trace" to "debug", while levels that are already valid
// stay as they are. The key keeps its place and is not added when the subscription has none.
TEST(RuntimeConfig, LogLevelIsOneTheCoreAccepts) {
  struct Case {
    const char* doc;
    const char* level;
  };
  const Case cases[] = {
      {"log-level: warn\nmode: rule\n", "warning"},
      {"log-level: Trace\nmode: rule\n", "debug"},
      {"log-level: silent\nmode: rule\n", "silent"},
      {"log-level: warning\nmode: rule\n", "warning"},
  };
  for (const Case& c : cases) {
    const Node doc = overridden(c.doc, inputs_with());
    EXPECT_EQ(keys_of(doc).front(), "log-level") << c.doc;  // in its place
    EXPECT_EQ(doc.find("log-level")->scalar_text(), c.level) << c.doc;
  }
  EXPECT_EQ(overridden("mode: rule\n", inputs_with()).find("log-level"), nullptr);
}

// --- Custom rules ----------------------------------------------------------

TEST(CustomRules, ReadsTheFileFormAndNamesFaults) {
  struct Good {
    const char* text;
    CustomRules want;
  };
  // prepend and append are required and delete may be left out. The order of the keys is free,
  // unknown keys are ignored, and duplicates and empty texts are kept as rules.
  const Good good[] = {
      {R"({"prepend":["A"],"append":["B",""],"delete":["C"]})", {{"A"}, {"B", ""}, {"C"}}},
      {R"({"prepend":[],"append":[]})", {}},
      {R"({"append":["B"],"extra":{"x":1},"prepend":["A","A"]})", {{"A", "A"}, {"B"}, {}}},
  };
  for (const Good& g : good) {
    auto r = core::parse_custom_rules(g.text);
    ASSERT_TRUE(r.has_value()) << g.text << ": " << r.error();
    EXPECT_EQ(*r, g.want) << g.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // A null delete is refused although a missing one is accepted. A key given twice is an error
  // too, where a plain JSON parse would keep the last one without a word.
  const Bad bad[] = {
      {R"({"append":[]})", "missing field `prepend`"},
      {R"({"prepend":[]})", "missing field `append`"},
      {R"({"prepend":[],"append":[],"delete":null})", "invalid type: null for `delete`"},
      {R"({"prepend":[1],"append":[]})", "invalid type: number in `prepend`"},
      {R"({"prepend":[],"append":[],"append":[]})", "at line 1"},
      {R"([])", "expected struct CustomRules"},
      {"{", "at line 1"},
  };
  for (const Bad& b : bad) {
    auto r = core::parse_custom_rules(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_THAT(r.error(), HasSubstr(b.error)) << b.text;
  }
  // Fixes the written form: two spaces of indent, an empty list as [] on one line, an escaped
  // quote, and no newline at the end.
  EXPECT_EQ(core::custom_rules_to_text({{"A"}, {}, {"x\"y"}}),
            "{\n  \"prepend\": [\n    \"A\"\n  ],\n  \"append\": [],\n  \"delete\": [\n"
            "    \"x\\\"y\"\n  ]\n}");
}

// Only a missing file means empty lists. One that is there but cannot be used must be reported, or
// the user's rules would seem to have vanished.
TEST(CustomRules, LoadingGivesDefaultsForNoFileAndE3003ForBadOnes) {
  test_support::ensure_test_paths();
  const fs::path path = *core::custom_rules_path();
  fs::remove(path);
  auto missing = core::load_custom_rules();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, CustomRules{});

  struct Case {
    std::string content;
    const char* details;
  };
  // The second content is one byte over the limit and all spaces. The expected message speaks of
  // reading, not parsing, so the size is checked before the text reaches the parser.
  const Case cases[] = {
      {"{\"prepend\": 1}", "Failed to parse custom rules: invalid type: number for `prepend`"},
      {std::string(core::kMaxCustomRulesBytes + 1, ' '),
       "Failed to read custom rules: file is larger than"},
  };
  for (const Case& c : cases) {
    put(path, c.content);
    auto r = core::load_custom_rules();
    ASSERT_FALSE(r.has_value());
    const auto error = nlohmann::json::parse(px::serialize_app_error(r.error()));
    EXPECT_EQ(error["code"], "E3003");
    // The details text reaches the page inside the record's message.
    EXPECT_THAT(error["message"].get<std::string>(), HasSubstr(c.details));
  }
  fs::remove(path);
}

// --- Generation with the program's files -----------------------------------

class GenerateRuntimeConfigTest : public ::testing::Test {
 protected:
  // The data directory is shared by the tests of the process. A sub.yaml or rules file left by
  // another test would change the result, and fs::copy_file, as used below, fails when its target
  // exists.
  void SetUp() override {
    test_support::ensure_test_paths();
    dir_ = *px::app_data_dir();
    fs::create_directories(dir_);
    fs::remove(sub());
    fs::remove(runtime());
    fs::remove(*core::custom_rules_path());
  }
  void TearDown() override {
    px::log::replace({});
    fs::remove(sub());
    fs::remove(runtime());
    fs::remove(*core::custom_rules_path());
  }

  fs::path sub() const { return dir_ / kSubscriptionConfigFileName; }
  fs::path runtime() const { return dir_ / kRuntimeConfigFileName; }
  // As while a core runs and answers: the subscription's ports are kept
  // without probing them.
  static std::expected<void, px::AppError> generate() { return generate_runtime_config(true); }

  // The E3003 record's message, which carries the details text.
  static std::string message_of(const std::string& error_json) {
    const auto error = nlohmann::json::parse(error_json);
    EXPECT_EQ(error["code"], "E3003");
    return error["message"].get<std::string>();
  }

  fs::path dir_;
};

// The whole path with real files: subscription and custom rules are read, the overrides applied,
// and the result written with access for the owner only, as it contains the controller secret.
TEST_F(GenerateRuntimeConfigTest, WritesAPrivateRuntimeFileWithOurSecret) {
  fs::copy_file(fixture("sub.yaml"), sub());
  fs::copy_file(fixture("custom_rules.json"), *core::custom_rules_path());
  auto sink = capture_logs("pexora_lib::commands::config::runtime");
  auto generated = generate();
  ASSERT_TRUE(generated.has_value()) << page_text(generated.error());

  const std::string text = test_support::read_text(runtime());
  EXPECT_EQ(mode_of(runtime()), 0600U);
  // Must be the value generation used, so the secret has to stay the same between calls within one
  // run.
  const std::string secret = core::controller_secret();
  const Node doc = parse_ok(text);
  EXPECT_EQ(doc.find("secret")->scalar_text(), secret);
  EXPECT_THAT(text, Not(HasSubstr("subscription-secret")));
  // The first prepended rule of the fixture leads the list, which shows that the rules were read
  // from the file and merged.
  EXPECT_EQ(texts_of(doc.find("rules")).front(), "DOMAIN,intranet.example.com,DIRECT");
  const auto lines = sink->lines();
  EXPECT_EQ(lines.back(), "INFO Runtime config generated with 2 prepend, 1 append, 1 delete rules");
  // The secret must not reach the log in any line, since logs are kept and passed on more freely
  // than the file.
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(secret)));
  // The start takes the controller port as written, without reading the file
  // back; the port is the one the file holds.
  const std::uint16_t written = core::read_config_controller_port(runtime());
  // Moving the file's time forward makes it look changed, so a port remembered for the old time no
  // longer applies and the next call has to take it from the file.
  fs::last_write_time(runtime(), fs::last_write_time(runtime()) + std::chrono::seconds(1));
  EXPECT_EQ(written, core::read_config_controller_port(runtime()));
  EXPECT_EQ(written, 9091);  // the subscription's, kept while a core runs
}

// The runtime file is replaced only once the new text is complete. Each failure here comes
// earlier, so a core can still be started with the previous file.
TEST_F(GenerateRuntimeConfigTest, FailuresLeaveTheOldRuntimeFile) {
  put(runtime(), "old: true\n");
  struct Case {
    std::optional<std::string> sub;  // none: no sub.yaml
    const char* details;
  };
  // The oversized text is one long YAML comment, which would parse without fault. Only the size
  // limit can be the reason for its refusal.
  const Case cases[] = {
      {std::nullopt, "Subscription config not found"},
      {"rules: [a\n", "Failed to parse subscription config: "},
      {std::string(kMaxSubscriptionConfigBytes + 1, '#'),
       "Failed to read subscription config: file is larger than the 32 MiB limit"},
  };
  for (const Case& c : cases) {
    fs::remove(sub());
    if (c.sub) put(sub(), *c.sub);
    auto generated = generate();
    ASSERT_FALSE(generated.has_value()) << c.details;
    EXPECT_THAT(message_of(page_text(generated.error())), HasSubstr(c.details));
    EXPECT_EQ(test_support::read_text(runtime()), "old: true\n");
  }
}

// Unreadable custom rules do not stop generation: it goes on as if there were none, and the log
// counts zero of each kind. This differs from the subscription, where a fault is an error.
// Settings come from the store, so allow_lan must be saved before generate() is called.
TEST_F(GenerateRuntimeConfigTest, BadCustomRulesAreSkippedAndStoredSettingsUsed) {
  put(sub(), "rules:\n  - MATCH,DIRECT\n");
  put(*core::custom_rules_path(), "{not json");
  UserSettings settings = px::config::settings::default_user_settings();
  settings.proxy.allow_lan = true;
  ASSERT_TRUE(save_settings(settings).has_value());
  auto sink = capture_logs("pexora_lib::commands::config::runtime");

  ASSERT_TRUE(generate().has_value());
  const Node doc = parse_ok(test_support::read_text(runtime()));
  EXPECT_THAT(texts_of(doc.find("rules")), ElementsAre("MATCH,DIRECT"));
  EXPECT_EQ(doc.find("allow-lan")->scalar_text(), "true");  // the stored settings
  EXPECT_EQ(sink->lines().back(),
            "INFO Runtime config generated with 0 prepend, 0 append, 0 delete rules");
  // Puts the defaults back, because the stored settings outlive this test and later ones would
  // otherwise see allow_lan on.
  ASSERT_TRUE(save_settings(px::config::settings::default_user_settings()).has_value());
}

// --- Default configuration -------------------------------------------------

TEST_F(GenerateRuntimeConfigTest, DefaultConfigCarriesTheControllerSecret) {
  // This file is used without a subscription, so it has to carry the secret and a loopback
  // controller by itself.
  const fs::path path = *px::mihomo_dir() / "config.yaml";
  fs::remove(path);
  ASSERT_TRUE(write_default_config(path).has_value());
  const std::string text = test_support::read_text(path);
  // The newlines on both sides make this a whole line without indent, so the key is at the root of
  // the document and the value has nothing after it.
  EXPECT_THAT(text, HasSubstr("\nsecret: " + core::controller_secret() + "\n"));
  EXPECT_THAT(text, HasSubstr("\nexternal-controller: 127.0.0.1:"));
  EXPECT_EQ(mode_of(path), 0600U);
  EXPECT_EQ(mode_of(path.parent_path()), 0700U);
  // Writing the default configuration also creates the DNS configuration file, in the data
  // directory and not beside config.yaml.
  EXPECT_TRUE(fs::exists(dir_ / px::config::mihomo::kDnsConfigFileName));
  fs::remove(path);
}

// --- Controller secret -----------------------------------------------------

class ControllerSecretTest : public ::testing::Test {
 protected:
  // The secret lives in the application's state file, so removing that file gives each test a
  // first run.
  void SetUp() override {
    test_support::ensure_test_paths();
    file_ = state::app_data_file_path();
    fs::remove(file_);
  }
  void TearDown() override {
    px::log::replace({});
    fs::remove(file_);
  }
  fs::path file_;
};

// The first value() creates the secret and stores it; later calls and later runs must get the same
// one, or a core started earlier could no longer be reached.
TEST_F(ControllerSecretTest, CreatedOnceAndKeptInTheStateStore) {
  state::AppDataStore store;
  core::ControllerSecret kept(store);
  const std::string secret = kept.value();
  EXPECT_THAT(secret, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(kept.value(), secret);
  const auto stored = store.read([](const state::EncryptedAppData& d) {
    return d.state.metadata.at(std::string(core::kControllerSecretKey));
  });
  EXPECT_EQ(stored, secret);
  ASSERT_TRUE(fs::exists(file_));

  // A new run reads it back from the file.
  state::AppDataStore next_run;
  EXPECT_EQ(core::ControllerSecret(next_run).value(), secret);

  // A damaged stored value is replaced.
  ASSERT_TRUE(next_run
                  .update([](state::EncryptedAppData& d) {
                    // "short" does not have the form of 32 hex digits, so it is treated as damaged
                    // and not used as a secret.
                    d.state.metadata[std::string(core::kControllerSecretKey)] = "short";
                  })
                  .has_value());
  // Asked of a new ControllerSecret, so a value held by an earlier object cannot hide the damage.
  const std::string replaced = core::ControllerSecret(next_run).value();
  EXPECT_THAT(replaced, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(replaced, secret);
}

// A state file that cannot be read may still hold the user's data, so it is not overwritten to
// store a secret. The secret lives in memory instead: both calls give the same value, and the
// single warning says so without showing it.
TEST_F(ControllerSecretTest, AnUnreadableStoreGivesASecretForThisRunOnly) {
  put(file_, "not a state file");
  auto sink = capture_logs("pexora_lib::core::controller_secret");
  state::AppDataStore store;
  core::ControllerSecret this_run(store);
  const std::string secret = this_run.value();
  EXPECT_THAT(secret, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(this_run.value(), secret);
  EXPECT_EQ(test_support::read_text(file_), "not a state file");
  ASSERT_EQ(sink->lines().size(), 1U);
  EXPECT_THAT(sink->lines()[0], AllOf(HasSubstr("WARN Controller secret not loaded"),
                                      HasSubstr("for this run only"), Not(HasSubstr(secret))));
}

// --- Geodata ---------------------------------------------------------------

class GeodataTest : public ::testing::Test {
 protected:
  // Builds a small bundle with both geodata files and leaves the data directory out, so that the
  // first sync has to create it.
  void SetUp() override {
    test_support::ensure_test_paths();
    root_ = test_support::test_root() / "geodata";
    fs::remove_all(root_);
    put(bundle() / "geoip.metadb", "geoip v1");
    put(bundle() / "geosite.dat", "geosite v1");
    // Looks at the bundle on each call, so a test can remove or replace a file there and the next
    // sync sees it. An empty result means that the resource is not shipped.
    resolver_ = [this](std::string_view name) -> std::optional<fs::path> {
      if (fs::exists(bundle() / name)) return bundle() / name;
      return std::nullopt;
    };
  }
  void TearDown() override {
    px::log::replace({});
    fs::remove_all(root_);
  }

  fs::path bundle() const { return root_ / "bundle"; }
  fs::path target() const { return root_ / "data"; }

  // Each call installs its own capture, so the lines returned belong to that one sync and a test
  // can run several in a row.
  std::vector<std::string> sync() {
    auto sink = capture_logs("pexora_lib::utils::resource");
    EXPECT_TRUE(core::sync_geodata_into(resolver_, target()).has_value());
    return sink->lines();
  }

  // Clears the development switch for the length of each test, so a value set in the developer's
  // shell does not change where resources are looked for.
  test_support::ScopedEnv no_dev_{std::string(core::kDevModeEnv), std::nullopt};
  fs::path root_;
  core::ResourceResolver resolver_;
};

// A file is copied when the target has none or when the source's modification time is later.
// Contents are not compared: geosite.dat differs from its source at the end and still stays.
TEST_F(GeodataTest, CopiesOnceAndRenewsOnlyFromANewerSource) {
  const std::string shown_ip = px::debug_quoted((target() / "geoip.metadb").string());
  const std::string shown_site = px::debug_quoted((target() / "geosite.dat").string());
  EXPECT_THAT(sync(), ElementsAre("INFO Copied geoip.metadb to " + shown_ip,
                                  "INFO Copied geosite.dat to " + shown_site));
  EXPECT_EQ(test_support::read_text(target() / "geoip.metadb"), "geoip v1");

  EXPECT_THAT(sync(),
              ElementsAre("DEBUG geoip.metadb is up to date", "DEBUG geosite.dat is up to date"));

  // An updated program ships a newer file; a copy the user touched later stays.
  put(bundle() / "geoip.metadb", "geoip v2");
  put(bundle() / "geosite.dat", "geosite v2");
  const auto now = fs::file_time_type::clock::now();
  // The times are set by hand because files written in quick succession can carry the same time.
  // The geoip source is 10 seconds ahead and its copy renewed; the geosite copy is 20 seconds
  // ahead of its source and kept at v1.
  fs::last_write_time(bundle() / "geoip.metadb", now + std::chrono::seconds(10));
  fs::last_write_time(target() / "geosite.dat", now + std::chrono::seconds(20));
  EXPECT_THAT(sync(), ElementsAre("INFO geoip.metadb source is newer, updating...",
                                  "INFO Copied geoip.metadb to " + shown_ip,
                                  "DEBUG geosite.dat is up to date"));
  EXPECT_EQ(test_support::read_text(target() / "geoip.metadb"), "geoip v2");
  EXPECT_EQ(test_support::read_text(target() / "geosite.dat"), "geosite v1");
}

// One missing resource is a warning and not a failure: the other file is still copied and the
// outdated GeoIP.dat is still deleted. The list also fixes that the clean-up comes after the
// copies.
TEST_F(GeodataTest, AMissingResourceIsLoggedAndTheStaleFileRemoved) {
  fs::remove(bundle() / "geoip.metadb");
  put(target() / "GeoIP.dat", "old");
  const auto lines = sync();
  EXPECT_THAT(lines, ElementsAre("WARN geoip.metadb not found in bundle",
                                 HasSubstr("INFO Copied geosite.dat to "),
                                 "INFO Removed stale GeoIP.dat from data directory"));
  EXPECT_FALSE(fs::exists(target() / "GeoIP.dat"));

  // In a development tree the source directory's resources stand in.
  test_support::ScopedEnv source(std::string(core::kDevSourceDirEnv), (root_ / "dev").string());
  put(root_ / "dev" / "resources" / "geoip.metadb", "dev geoip");
  EXPECT_THAT(sync(), Contains("WARN geoip.metadb not found in bundle")) << "only in dev mode";
  // Both variables are needed: the directory alone had no effect above. This one overrides the
  // fixture's cleared value and, being a local, is undone before the fixture's own member is
  // destroyed.
  test_support::ScopedEnv dev(std::string(core::kDevModeEnv), "1");
  EXPECT_THAT(sync(), Contains(HasSubstr("INFO Copied geoip.metadb to ")));
  EXPECT_EQ(test_support::read_text(target() / "geoip.metadb"), "dev geoip");
}

// A regular file at the path keeps the directory from being created. Unlike a missing resource,
// this is returned as an error.
TEST_F(GeodataTest, AFileWhereTheDataDirectoryShouldBeFails) {
  put(target(), "a file");
  auto r = core::sync_geodata_into(resolver_, target());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("Failed to create data directory: "));
}

TEST(GeodataDeathTest, WithoutTheApplicationHandleNothingIsTouched) {
  // In this style the child runs the test binary again instead of forking from the current state,
  // so globals set by earlier tests are not carried over. The child reports through its exit code:
  // 0 only if the sync failed with exactly the expected text.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: no test has set the handle there.
  EXPECT_EXIT(
      {
        test_support::ensure_test_paths();
        auto r = core::sync_all_geodata();
        std::exit(!r && r.error().text() == "AppHandle not initialized" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pexora::commands
