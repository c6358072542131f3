/*
 * Checks how a subscription's YAML text becomes the config that the core runs with. Most tests go
 * through overridden(), which parses the text and applies the overrides to the tree in place, then
 * compare single keys, their order or the log lines. render_runtime_config does the whole way from
 * text to text, and one large test holds it to the same bytes and errors as the tree route. The
 * inputs come from inputs_with(), which describes a running core, so a test about moving ports has
 * to turn that off and supply a probe.
 */
#include "px/config/mihomo/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "px/config/mihomo/dns.h"
#include "px/utils/log.h"
#include "px/utils/text.h"
#include "support/log_lines.h"
#include "support/temp_files.h"

// A namespace of its own: the file shares a unity batch with mihomo_config_test.cpp.
namespace px::config::mihomo::runtime_tests {
namespace {

namespace fs = std::filesystem;
namespace test_support = pexora::test_support;
using px::yaml::Node;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kSecret = "fedcba9876543210fedcba9876543210";

// The fixtures directory lies beside the test data directory, hence the step up. The golden
// runtime.yaml, by contrast, is inside PX_TEST_DATA_DIR itself.
fs::path fixture(std::string_view name) {
  return fs::path(PX_TEST_DATA_DIR) / ".." / "fixtures" / name;
}

auto capture_logs(std::string target) {
  return test_support::capture_log_lines(std::move(target));
}

// The fixture's custom_rules.json as the program's file reader gives it.
std::optional<CustomRules> fixture_rules() {
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object. A
  // broken file and a file with another kind of root therefore both end as nullopt on the next
  // line.
  const auto v =
      nlohmann::json::parse(test_support::read_text(fixture("custom_rules.json")), nullptr, false);
  if (!v.is_object()) return std::nullopt;
  CustomRules rules;
  // A key that is absent gives an empty list, so a file may name just one of the three. A key of
  // the wrong type still throws from value().
  rules.prepend = v.value("prepend", std::vector<std::string>{});
  rules.append = v.value("append", std::vector<std::string>{});
  rules.delete_patterns = v.value("delete", std::vector<std::string>{});
  return rules;
}

// Stands in for the system's port check. Ports in taken are reported as occupied, and probed keeps
// the ports asked about, in order, so that a test can also prove that none was asked about.
struct FakePorts {
  std::set<std::uint16_t> taken;
  std::vector<std::uint16_t> probed;
  // The returned probe holds a pointer to this object, not a copy. The FakePorts must stay in
  // place and outlive the inputs that carry the probe, which is why the tests declare it before
  // them.
  px::config::mihomo::PortProbe probe() {
    return [this](std::uint16_t p) {
      probed.push_back(p);
      return taken.count(p) == 0;
    };
  }
};

// The base inputs for the tests: a fixed secret, the settings' own defaults and the given custom
// rules. Tests change single fields of the result afterwards.
RuntimeConfigInputs inputs_with(CustomRules rules = {}) {
  RuntimeConfigInputs in;
  in.custom_rules = std::move(rules);
  in.secret = std::string(kSecret);
  // With a healthy core the ports are kept as read and no probe is called, so port_available can
  // stay unset. Tests that set this to false also supply a probe.
  in.core_healthy = true;
  return in;
}

// Parses text that the test expects to be good. A failure is recorded but does not stop the test,
// since EXPECT does not return, and the caller then gets an empty Node.
Node parse_ok(std::string_view text) {
  auto doc = parse_subscription_config(text);
  // The streamed part runs only when the expectation fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(doc.has_value()) << text << "\n-> " << doc.error();
  return doc ? std::move(*doc) : Node();
}

// The tree route in short: parse, then override in place. The custom rules, ports, secret and
// settings all come from in, and the returned tree has not been written to text yet.
Node overridden(std::string_view text, const RuntimeConfigInputs& in) {
  Node doc = parse_ok(text);
  apply_runtime_overrides(doc, in);
  return doc;
}

// Gives the keys in document order, duplicates included. The order matters here because removing a
// key changes the place of another one.
std::vector<std::string> keys_of(const Node& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.entries()) keys.push_back(k.scalar_text());
  return keys;
}

// Flattens a list for comparison. A null pointer gives an empty vector, so a missing list and an
// empty one look the same here, and a test that cares must check find() itself.
std::vector<std::string> texts_of(const Node* seq) {
  std::vector<std::string> out;
  if (seq == nullptr) return out;
  for (const Node& item : seq->items()) {
    // Scalars lose their type, so the number 42 and the text '42' both give "42". Other items are
    // set in angle brackets with their YAML, including its line end: {k: v} becomes "<k: v\n>".
    out.push_back(item.is_scalar() ? item.scalar_text() : "<" + px::yaml::emit(item) + ">");
  }
  return out;
}

// The rules are pasted in without quoting, so they must be plain YAML scalars. An empty vector
// would give a "rules" key with no value, not an empty list.
std::string rules_yaml(const std::vector<std::string>& rules) {
  std::string out = "rules:\n";
  for (const auto& r : rules) out += "  - " + r + "\n";
  return out;
}

// --- The document ----------------------------------------------------------

TEST(RuntimeConfig, FixtureGivesTheGoldenFile) {
  const std::string sub = test_support::read_text(fixture("sub.yaml"));
  auto rules = fixture_rules();
  ASSERT_TRUE(rules.has_value());
  auto text = render_runtime_config(sub, inputs_with(*rules));
  ASSERT_TRUE(text.has_value()) << text.error();

  const fs::path golden = fs::path(PX_TEST_DATA_DIR) / "runtime.yaml";
  // With PX_UPDATE_GOLDEN set, the golden file is rewritten from the present output. The temporary
  // stream closes at the end of this statement, before the file is read back, so in such a run the
  // comparison below has the new text on both sides.
  if (std::getenv("PX_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << *text;
  EXPECT_EQ(*text, test_support::read_text(golden)) << "golden runtime.yaml differs";
  // The result reads back as one document with the subscription's proxies intact.
  const Node doc = parse_ok(*text);
  EXPECT_EQ(*doc.find("proxies"), *parse_ok(sub).find("proxies"));
  EXPECT_EQ(doc.find("secret")->scalar_text(), kSecret);
}

// Pins the key order that removal leaves. The four keys from unified-delay to allow-lan are added
// at the end first. Removing "port" then moves allow-lan, the last key, to the front, and removing
// "socks-port" moves geo-auto-update into third place. The mixed port, controller and secret come
// after that and so stand at the end in order.
TEST(RuntimeConfig, RemovalsMoveTheLastKeyIntoTheGap) {
  RuntimeConfigInputs in = inputs_with();
  in.core_healthy = false;
  // A probe that finds all ports free keeps the port search out of this test, which is about key
  // order alone.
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

// The order of work is: drop the subscription's rules that contain a delete pattern, put the
// prepended rules in front, then insert the appended ones before the first rule that starts with
// "MATCH,". The core takes the first rule that fits, so a rule placed after a MATCH would not be
// reached.
TEST(RuntimeConfig, CustomRulesMergeAroundTheFirstMatchRule) {
  struct Case {
    const char* name;
    std::string doc;
    CustomRules custom;
    std::vector<std::string> want;
  };
  // The cases give prepend, append and delete in that order. In the third one the list is MATCH,P,
  // A, MATCH,M after prepending, so the first MATCH is the user's own and X lands at the very
  // front. With the empty pattern, A and MATCH,M are dropped as texts while 42 and the mapping
  // stay. No MATCH is left then, so X goes last.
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
  EXPECT_EQ(overridden("mode: rule\n", inputs_with(some)).find("rules"), nullptr);
  EXPECT_EQ(overridden("rules: A\n", inputs_with(some)).find("rules")->scalar_text(), "A");
}

// The dns key inside mixin is taken out and the mixin is dropped once nothing is left in it. A
// mixin that was empty from the start goes too, but without the log line, because no dns was
// removed.
TEST(RuntimeConfig, MixinLosesItsDnsAndGoesWhenEmpty) {
  struct Case {
    const char* doc;
    std::optional<std::string> want;  // the emitted mixin, or none when removed
    bool dns_logged;
  };
  // In the second case removing dns moves ipv6, the last key, into its place, so ipv6 comes before
  // hosts. A mixin with a foreign tag keeps its dns, and one that is plain text is left as it is.
  const Case cases[] = {
      {"mixin:\n  dns: {enable: true}\n", std::nullopt, true},
      {"mixin:\n  dns: {enable: true}\n  hosts: {a: b}\n  ipv6: true\n",
       "ipv6: true\nhosts:\n  a: b\n", true},
      {"mixin: {}\n", std::nullopt, false},
      {"mixin: !custom {dns: 1}\n", "--- !custom\ndns: 1\n", false},
      {"mixin: text\n", "text\n", false},
  };
  for (const Case& c : cases) {
    // A fresh sink for each case, so that the count below covers this document's lines alone.
    auto sink = capture_logs("pexora_lib::commands::config::runtime");
    const Node doc = overridden(c.doc, inputs_with());
    const Node* mixin = doc.find("mixin");
    if (c.want) {
      ASSERT_NE(mixin, nullptr) << c.doc;
      EXPECT_EQ(px::yaml::emit(*mixin), *c.want) << c.doc;
    } else {
      EXPECT_EQ(mixin, nullptr) << c.doc;
    }
    // Counts exact lines, so a second removal message would fail the test just as a missing one
    // would.
    const auto lines = sink->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Removed mixin.dns from runtime config"),
              c.dns_logged ? 1 : 0)
        << c.doc;
  }
  px::log::replace({});
}

// With the switch off, the subscription's own tun section passes through untouched, even its
// unknown keys. With it on, the section is replaced as a whole by the settings' values: the
// "device" key is gone in the second expectation.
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
    auto text = render_runtime_config(other, on);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, other);
    EXPECT_THAT(sink->lines(), ElementsAre("INFO TUN config injected into runtime.yaml"));
  }
  px::log::replace({});
}

// The subscription's dns section is not merged but replaced: "own" is missing from the expected
// keys. Only the listen address and the ipv6 flag are checked against the settings, the remaining
// checked values being constants.
TEST(RuntimeConfig, DnsSectionIsFixedAndFollowsIpv6AndLanAccess) {
  namespace mihomo = px::config::mihomo;
  for (const bool lan : {false, true}) {
    RuntimeConfigInputs in = inputs_with();
    in.settings.proxy.allow_lan = lan;
    in.settings.proxy.ipv6 = false;
    // The document's allow-lan is no boolean on purpose. The settings' value must win whatever
    // stands there.
    const Node doc = overridden("dns:\n  enable: false\n  own: key\nallow-lan: maybe\n", in);
    const Node& dns = *doc.find("dns");
    EXPECT_THAT(keys_of(dns),
                ElementsAre("enable", "listen", "ipv6", "enhanced-mode", "fake-ip-range",
                            "default-nameserver", "nameserver", "fallback", "fake-ip-filter",
                            "proxy-server-nameserver", "fallback-filter"));
    // LAN access decides whether the DNS server listens on all interfaces or on loopback alone.
    // The port, 1053, is the same in both cases.
    EXPECT_EQ(dns.find("listen")->scalar_text(), lan ? "0.0.0.0:1053" : "127.0.0.1:1053");
    EXPECT_EQ(dns.find("ipv6")->scalar_text(), "false");
    EXPECT_THAT(texts_of(dns.find("proxy-server-nameserver")),
                ElementsAre("8.8.8.8", "1.1.1.1", "223.5.5.5", "119.29.29.29"));
    EXPECT_EQ(texts_of(dns.find("fake-ip-filter")), mihomo::to_strings(mihomo::kFakeIpFilter));
    EXPECT_EQ(doc.find("allow-lan")->scalar_text(), lan ? "true" : "false");
  }
}

// Pins what counts as a port. The mixed port must be an integer from 0 to 65535, so 70000, -1,
// 7000.0 and '7000' fall back to 7890, while 0 is kept. The controller must be a text, and its
// port is what follows the last colon: '[::1]:9093' gives 9093. The quoted '9091' is read without
// a colon, but the bare integer 9091 falls back to 9090.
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
    // Lives in the same round of the loop as the inputs and is declared first, so it is destroyed
    // after the probe that points to it.
    FakePorts ports;
    RuntimeConfigInputs in = inputs_with();
    in.port_available = ports.probe();
    auto sink = capture_logs("pexora_lib::commands::config::runtime");
    const Node doc = overridden(c.doc, in);
    EXPECT_EQ(doc.find("mixed-port")->scalar_text(), std::to_string(c.mixed)) << c.doc;
    EXPECT_EQ(doc.find("external-controller")->scalar_text(),
              "127.0.0.1:" + std::to_string(c.controller))
        << c.doc;
    // The running core holds these ports itself, so a probe would report them as taken and move
    // them for no reason.
    EXPECT_THAT(ports.probed, IsEmpty()) << "a running core's ports are not tested";
    EXPECT_THAT(sink->lines(),
                Contains(fmt::format("DEBUG [generate_runtime_config] Core running, keeping ports: "
                                     "mixed={}, controller={}",
                                     c.mixed, c.controller)));
  }
  px::log::replace({});
}

// With no core running, an occupied port is replaced by a higher free one, and the mixed port is
// settled before the controller's.
TEST(RuntimeConfig, WithoutARunningCoreTakenPortsMoveUp) {
  struct Case {
    const char* name;
    std::string doc;
    std::set<std::uint16_t> taken;
    std::uint16_t mixed;
    std::uint16_t controller;
    std::vector<std::string> logs;
  };
  // In the second case only 7890 is taken, so the mixed port becomes 7891. The controller asked
  // for 7891, which the probe calls free, but the mixed port now has it, so the controller goes on
  // to 7892. In the last case nothing free lies above either port: both keep their numbers, and
  // the warnings come without a line about a move.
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
    // The set is copied into the fake and probed starts out empty, so the shared case table is not
    // changed.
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
      // "ort" fits both "port" and "Port". Lines on other subjects are left out, so the expected
      // lists need to name only the port messages, in order.
      if (line.find("ort") != std::string::npos) port_lines.push_back(line);
    }
    EXPECT_EQ(port_lines, c.logs) << c.name;
  }
  px::log::replace({});
}

// Covers texts that must be refused before an override is applied: broken YAML, keys given twice
// at any depth, and aliases that expand too far. For a duplicate, the line named is that of the
// second key.
TEST(RuntimeConfig, SubscriptionTextIsCheckedBeforeUse) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Each level holds ten aliases of the one before. The first list has 10 items, "b" stands for
  // 100, and "h", seven levels on, for 100,000,000, all from a few hundred bytes of text.
  // Expanding that would exhaust memory, so it has to fail while parsing.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'h'; ++level) {
    const char prev = static_cast<char>(level - 1);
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
    // Only the start of the text is printed, which keeps the long alias case from flooding the
    // report.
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
  // parse_subscription_config returns the bare reason, as this shows, whereas
  // render_runtime_config's errors carry this prefix. It is added here so that the two error texts
  // can be compared for equality.
  if (!doc) return std::unexpected("Failed to parse subscription config: " + doc.error());
  apply_runtime_overrides(*doc, in);
  return px::yaml::emit(*doc);
}

// Holds the two routes against each other for each pair of document and inputs. The tree route
// serves as the reference, so a case needs no expected text of its own, and a new one is just one
// more string in the list.
TEST(RuntimeConfig, ReadingAsItGoesAgreesWithTheTree) {
  // YAML allows at most 1024 characters for a key written without "?", so a key of 1200 lies
  // beyond that limit in both the reading and the writing.
  const std::string long_key(1200, 'k');
  // Large enough to be read ahead, and in pieces.
  std::string large = "mixed-port: 7000\nproxies:\n";
  for (int i = 0; i < 4000; ++i) {
    large +=
        fmt::format("  - {{name: \"节点 {0}\", type: ss, server: n{0}.example, port: {0}}}\n", i);
  }
  // The rules come after the long proxy list, so they are reached only late in the text.
  // "b.example" contains the pattern "b." used by the second inputs, which makes the deletion take
  // effect here.
  large += "rules:\n  - DOMAIN,b.example,X\n  - MATCH,DIRECT\n";
  // Block items, read in pieces on several threads; one of them, late in
  // the list, gives a key twice.
  std::string block = "proxies:\n";
  for (int i = 0; i < 6000; ++i) {
    block += fmt::format("  - name: n{0}\n    type: ss\n    port: {0}\n    udp:\n", i);
    if (i == 5100) block += "    type: again\n";
  }
  block += "proxy-groups:\n  - {name: g, type: select, proxies: [n1]}\n";
  // The brackets are balanced, 520 of each, so the syntax is in order and the depth of nesting is
  // the only thing that can be refused.
  std::string deep = "a: ";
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
      "'#k': {'': x, ' ': y, yes: no, on: 1_000}\nblock: [\"l1\\nl2\\n\", |\n    text\n    more\n  "
      "]\n",
      "m:\n  k: |+\n    kept\n\n  f: >\n    folded\n    text\n",
      // What the overrides read and remove.
      "mixin: {dns: {enable: true}}\nrules: [a]\n", "mixin: {dns: x, other: 1}\n",
      "mixin: !!map {dns: 1}\n", "mixin: !custom {dns: 1}\n", "mixin: [dns]\n", "log-level: warn\n",
      "log-level: trace\nmode: rule\n", "log-level: [x]\n",
      "external-ui: x\nproxies: [a]\nrules: [b]\nexternal-controller-unix: /tmp/s\nsecret: s\n",
      "external-controller-pipe: p\nexternal-controller-tls: t\nexternal-ui-url: u\nz: 1\n",
      "tun: {enable: false}\ndns: {enable: true}\nrules: [x]\n",
      "port: 7890\nsocks-port: 7891\nmixed-port: 7000\nexternal-controller: 0.0.0.0:9999\n",
      "mixed-port: [1]\nexternal-controller: {a: 1}\n", "mixed-port: !!str 7001\n",
      // Tags on the root, on a root value that would be written as it comes
      // (the custom rules merged into a tagged list as well), and deeper.
      "--- !config\nproxies: [a]\nrules: [MATCH,DIRECT]\n", "!config {rules: [x]}\n",
      "proxies: !list [a, !p {k: v}]\nrules: !!seq\n  - DOMAIN,b.example,X\n  - MATCH,Z\n",
      "proxy-groups: !!map {a: !!str 1}\nx: !empty []\n",
      // Texts that do not read.
      "rules: [a\n", "a: *nowhere\n", "a: 1\n---\nb: 2\n", "a: b: c\n", deep, "a: [x]\n--- [\n",
      "rules: [a]\nb: &b [x]\nc: [*b, *b, *b]\n" + std::string("d: \"\xFF\"\n")};

  std::vector<RuntimeConfigInputs> inputs;
  // The plain inputs: no custom rules, a running core and TUN as the defaults have it.
  inputs.push_back(inputs_with());
  // Turns on as much as possible at once: rules to prepend, append and delete, TUN, and ports that
  // have to move. For the list DOMAIN,b.example,X, MATCH,DIRECT the pattern "b." drops the first
  // rule, leaving the p.example rule, the q.example rule and MATCH,DIRECT in that order.
  RuntimeConfigInputs merged =
      inputs_with(CustomRules{{"DOMAIN,p.example,DIRECT"}, {"DOMAIN,q.example,DIRECT"}, {"b."}});
  merged.settings.tun.enable = true;
  merged.core_healthy = false;
  // 7000 and 9999 are occupied because some of the documents ask for exactly these, so that both
  // the mixed port and the controller have to be moved in them.
  merged.port_available = [](std::uint16_t p) { return p != 7000 && p != 9999; };
  inputs.push_back(merged);
  // The prepended list itself holds a MATCH, so the appended Q comes before it and leads the whole
  // list, ahead of anything read from the subscription.
  inputs.push_back(inputs_with(CustomRules{{"MATCH,DIRECT", "DOMAIN,p.example,X"}, {"Q"}, {}}));
  // Only an appended rule: nothing comes in front, and the place for Q depends on a MATCH in the
  // subscription's own list, which may come late or not at all.
  inputs.push_back(inputs_with(CustomRules{{}, {"Q"}, {}}));

  for (const std::string& text : cases) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // Names the inputs and the first 300 bytes of the text on failure, enough to find the case
      // without printing the large documents in full.
      SCOPED_TRACE(fmt::format("inputs {}, text:\n{}", i, text.substr(0, 300)));
      const auto expected = rendered_from_tree(text, inputs[i]);
      const auto got = render_runtime_config(text, inputs[i]);
      // Both routes must succeed or both must fail. This one is an ASSERT because the branches
      // below read value() or error() from both results and need them to be of the same kind.
      ASSERT_EQ(got.has_value(), expected.has_value()) << (got ? *got : got.error());
      if (expected) {
        EXPECT_EQ(*got, *expected);
      } else {
        EXPECT_EQ(got.error(), expected.error());
      }
    }
  }
}

// Tags on the root, on a list, on an item and on a scalar all have to survive. The rule list is
// tagged and also receives a prepended rule, so its tag must stay while its items change.
TEST(RuntimeConfig, TheSubscriptionsTagsStay) {
  auto text = render_runtime_config(
      "--- !config\nproxies: !list\n- !ss {name: a}\nrules: !!seq\n- MATCH,DIRECT\n"
      "note: !!str 7890\n",
      inputs_with(CustomRules{{"DOMAIN,p.example,DIRECT"}, {}, {}}));
  ASSERT_TRUE(text) << text.error();
  // Only the beginning is compared, since the keys that the overrides add follow after "note".
  EXPECT_TRUE(
      text->starts_with("--- !config\nproxies: !list\n- !ss\n  name: a\nrules: !!seq\n"
                        "- DOMAIN,p.example,DIRECT\n- MATCH,DIRECT\nnote: !!str 7890\n"))
      << *text;
}

// A secret from the subscription would lock the program out of its own core, so ours takes over
// the value. The key is replaced where it stands; in a document without one it is added at the end
// instead.
TEST(RuntimeConfig, TheSubscriptionSecretIsReplaced) {
  const Node doc = overridden("secret: theirs\nmode: rule\n", inputs_with());
  EXPECT_EQ(keys_of(doc).front(), "secret");  // in its place
  EXPECT_EQ(doc.find("secret")->scalar_text(), kSecret);
  EXPECT_EQ(doc.find("mode")->scalar_text(), "rule");
}

// The subscription's other ways into the core, such as a socket, a pipe, a TLS address or a web
// interface, are removed. external-ui-name stays.
TEST(RuntimeConfig, OnlyOurOwnControllerIsOpened) {
  RuntimeConfigInputs in = inputs_with();
  in.core_healthy = false;
  in.port_available = [](std::uint16_t) { return true; };
  auto sink = capture_logs("pexora_lib::commands::config::runtime");
  // Eight keys go in and five are removed. external-controller is last when
  // external-controller-unix goes, so it moves to the front, and external-ui-name ends up third.
  // The seven keys after it are added by the overrides.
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
  // The port 9091 is still the subscription's, because the probe calls it free, but the address is
  // narrowed from all interfaces to loopback.
  EXPECT_EQ(doc.find("external-controller")->scalar_text(), "127.0.0.1:9091");
  EXPECT_EQ(doc.find("secret")->scalar_text(), kSecret);
  EXPECT_THAT(sink->lines(),
              Contains("INFO Removed 'external-controller-unix' from subscription config: the core "
                       "is reached only through its own controller"));
  px::log::replace({});
}

// Level names that the core does not know are mapped to the nearest one it has, and known ones
// pass unchanged. The value is replaced in place, so the key stays first.
TEST(RuntimeConfig, LogLevelIsOneTheCoreAccepts) {
  struct Case {
    const char* doc;
    const char* level;
  };
  // "Trace" is written with a capital here and still becomes "debug", so the mapping does not
  // depend on the case of the letters.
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
  // The level is only corrected, not supplied: a document without the key stays without it.
  EXPECT_EQ(overridden("mode: rule\n", inputs_with()).find("log-level"), nullptr);
}

}  // namespace
}  // namespace px::config::mihomo::runtime_tests
