/*
 * Checks how a YAML configuration is prepared for a mobile tunnel and which controller address is
 * taken from it. apply_tun_dns_to_yaml edits a parsed document in place, controller_target_of
 * reads the edited document, and get_config_content goes from a file on disk to the reply text
 * while pointing the core manager and two event emitters at that controller. The first tests work
 * on parsed nodes alone. The fixture tests write real files and change process-wide objects, so
 * they depend on the cleaning and restoring done around them.
 */
#include "commands/mobile/mobile_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/manager.h"
#include "events/status.h"
#include "events/traffic.h"
#include "px/config/yaml/node.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "support/error_records.h"
#include "support/log_lines.h"
#include "support/page_text.h"
#include "support/temp_files.h"
#include "support/test_paths.h"

namespace pexora::commands {
namespace {

namespace fs = std::filesystem;
using px::yaml::Node;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A text that does not parse is reported and yields an empty node, so the caller's own checks fail
// too instead of dereferencing a missing document.
Node parse_yaml(std::string_view text) {
  auto doc = px::yaml::parse_document(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? *doc : Node();
}

Node edited_doc(std::string_view text) {
  Node doc = parse_yaml(text);
  apply_tun_dns_to_yaml(doc);
  return doc;
}

// Lists the keys in document order, which the ElementsAre checks rely on. A null mapping gives an
// empty list, so a missing section shows as a mismatch and not as a crash.
std::vector<std::string> mapping_keys(const Node* m) {
  std::vector<std::string> keys;
  if (m == nullptr) return keys;
  for (const auto& [k, v] : m->entries()) keys.push_back(k.scalar_text());
  return keys;
}

// Looks one level down, or two when b is given. The two markers stand in for a missing value and
// for a non-scalar one, so that a wrong shape prints as a readable mismatch.
std::string scalar_at(const Node& doc, std::string_view a, std::string_view b = {}) {
  const Node* n = doc.find(a);
  if (n != nullptr && !b.empty()) n = n->find(b);
  return n == nullptr ? "<none>" : n->is_scalar() ? n->scalar_text() : "<collection>";
}

void write_yaml_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // Binary mode keeps the bytes as given, which the exact text comparisons need. The temporary
  // stream closes at the end of the statement, so the file is complete before anyone reads it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(ApplyTunDns, ABareDocumentGetsEveryKeyInOrder) {
  auto sink = test_support::capture_log_lines("pexora_lib::commands::mobile_config");
  const Node doc = edited_doc("proxies: []\n");
  // Existing keys keep their place and the added ones follow, here after proxies.
  EXPECT_THAT(mapping_keys(&doc), ElementsAre("proxies", "external-controller", "geodata-mode",
                                              "geo-auto-update", "tun", "mixed-port", "dns"));
  EXPECT_EQ(scalar_at(doc, "external-controller"), "127.0.0.1:9090");
  EXPECT_EQ(doc.find("geodata-mode")->as_bool(), false);
  EXPECT_EQ(doc.find("mixed-port")->as_int(), 7890);
  EXPECT_THAT(
      mapping_keys(doc.find("tun")),
      ElementsAre("enable", "stack", "auto-route", "auto-detect-interface", "dns-hijack", "mtu"));
  EXPECT_EQ(scalar_at(doc, "tun", "stack"), "gvisor");
  EXPECT_EQ(doc.find("tun")->find("mtu")->as_int(), 1500);
  EXPECT_EQ(doc.find("tun")->find("dns-hijack")->items().at(0).scalar_text(), "any:53");
  EXPECT_THAT(
      mapping_keys(doc.find("dns")),
      ElementsAre("enable", "listen", "enhanced-mode", "fake-ip-range", "default-nameserver",
                  "nameserver", "fake-ip-filter", "fallback", "fallback-filter"));
  EXPECT_EQ(doc.find("dns")->find("fake-ip-filter")->size(), 18U);
  EXPECT_THAT(mapping_keys(doc.find("dns")->find("fallback-filter")),
              ElementsAre("geoip", "geoip-code", "ipcidr", "domain"));
  // Whole lines, and just these two: a section that is injected without a message, or a message
  // that is added, has to be reflected here.
  EXPECT_THAT(sink->lines(),
              ElementsAre("INFO [apply_tun_dns_to_yaml] 强制注入 tun 配置段（enable=true, "
                          "stack=gvisor, dns-hijack=[any:53], mtu=1500）",
                          "INFO [apply_tun_dns_to_yaml] 注入 mixed-port: 7890（iOS "
                          "NEProxySettings 需要）"));
  // There is no fixture to end the capture, so the test does it itself. The checks above are
  // EXPECTs, which let it run on to this point after a failure.
  px::log::replace({});
}

TEST(ApplyTunDns, AnExistingTunIsMergedAndOtherValuesStay) {
  auto sink = test_support::capture_log_lines("pexora_lib::commands::mobile_config");
  // enable and stack hold values the edit must overwrite, device is a key it does not know, and
  // external-controller is a number, to show that even a value of the wrong type is left as it
  // stands.
  const Node doc = edited_doc(
      "mixed-port: 7891\nexternal-controller: 1\ntun: {enable: false, stack: system, device: "
      "utun9}\n");
  // Overwritten keys stay where they were and device stays between them and the additions; the
  // four missing keys come last.
  EXPECT_THAT(mapping_keys(doc.find("tun")),
              ElementsAre("enable", "stack", "device", "auto-route", "auto-detect-interface",
                          "dns-hijack", "mtu"));
  EXPECT_EQ(doc.find("tun")->find("enable")->as_bool(), true);
  EXPECT_EQ(scalar_at(doc, "tun", "stack"), "gvisor");
  EXPECT_EQ(scalar_at(doc, "tun", "device"), "utun9");
  EXPECT_EQ(scalar_at(doc, "mixed-port"), "7891");
  EXPECT_EQ(scalar_at(doc, "external-controller"), "1");
  // One line and no second: mixed-port was present, so nothing was injected for it.
  EXPECT_THAT(sink->lines(),
              ElementsAre(HasSubstr("合并现有 tun 配置并补充必需字段（stack=gvisor")));

  // A null tun becomes a new mapping in its place; a null mixed-port stays.
  const Node nulls = edited_doc("tun: null\nmixed-port: null\nmode: rule\n");
  EXPECT_THAT(mapping_keys(&nulls), ElementsAre("tun", "mixed-port", "mode", "external-controller",
                                                "geodata-mode", "geo-auto-update", "dns"));
  // The same six keys that a document without tun receives, so a null tun is filled from scratch
  // and not merged.
  EXPECT_EQ(nulls.find("tun")->size(), 6U);
  EXPECT_TRUE(nulls.find("mixed-port")->is_null());
  px::log::replace({});
}

TEST(ApplyTunDns, AnExistingDnsKeepsItsKeysAndGetsAUsableListener) {
  // Pairs of a listen value and what it must become. The port is what decides: 53 and 1023 are
  // replaced, 1053 is kept, 65536 does not fit a port, and dns-server has none. A usable value is
  // kept exactly as written, including its host and the sign in +2000. The IPv6 entry is quoted
  // because a bare bracket would open a YAML sequence.
  const std::pair<const char*, const char*> listens[] = {
      {":53", "0.0.0.0:1053"},           {"0.0.0.0:53", "0.0.0.0:1053"},
      {"0.0.0.0:65536", "0.0.0.0:1053"}, {"dns-server", "0.0.0.0:1053"},
      {"0.0.0.0:1023", "0.0.0.0:1053"},  {"127.0.0.1:1053", "127.0.0.1:1053"},
      {"'[::]:5353'", "[::]:5353"},      {"0.0.0.0:+2000", "0.0.0.0:+2000"},
      {"5353", "0.0.0.0:1053"},  // a number, not a text
  };
  for (const auto& [listen, want] : listens) {
    // enable is false so that the change to true shows, and fallback is empty so that filling it
    // with defaults would show as well.
    const Node doc = edited_doc(fmt::format(
        "dns:\n  enable: false\n  listen: {}\n  nameserver: [1.2.3.4]\n  fallback: []\n", listen));
    const Node* dns = doc.find("dns");
    EXPECT_EQ(scalar_at(doc, "dns", "listen"), want) << listen;
    EXPECT_EQ(dns->find("enable")->as_bool(), true) << listen;
    // No default keys are added to an existing dns mapping. Compare the nine keys a document
    // without one receives.
    EXPECT_THAT(mapping_keys(dns), ElementsAre("enable", "listen", "nameserver", "fallback"));
    EXPECT_EQ(dns->find("nameserver")->items().at(0).scalar_text(), "1.2.3.4");
  }
  // Without a listener one is added after the existing keys; a DNS value
  // that is no mapping is replaced by the full one.
  EXPECT_THAT(mapping_keys(edited_doc("dns: {ipv6: true}\n").find("dns")),
              ElementsAre("ipv6", "listen", "enable"));
  EXPECT_EQ(edited_doc("dns: off\n").find("dns")->size(), 9U);
}

TEST(ApplyTunDns, ADocumentThatIsNoMappingIsLeftAlone) {
  // A sequence and a plain scalar: neither has keys to edit, and the controller falls back to the
  // default address without a secret.
  for (const char* text : {"- a\n- b\n", "just text\n"}) {
    Node doc = parse_yaml(text);
    const Node before = doc;
    apply_tun_dns_to_yaml(doc);
    EXPECT_EQ(doc, before) << text;
    EXPECT_EQ(controller_target_of(doc), (ControllerTarget{"http://127.0.0.1:9090", std::nullopt}));
  }
}

// Each document is edited first and then read, so a row without external-controller gets the
// address that the edit inserts.
TEST(ControllerTarget, FollowsTheEditedDocument) {
  struct Case {
    const char* yaml;
    const char* base;
    std::optional<std::string> secret;
  };
  const Case cases[] = {
      {"external-controller: 0.0.0.0:9090\n", "http://127.0.0.1:9090", std::nullopt},
      {"external-controller: ':9097'\n", "http://127.0.0.1:9097", std::nullopt},
      {"external-controller: localhost\n", "http://localhost", std::nullopt},
      {"external-controller: 'https://ctl.example:9443/x'\n", "https://ctl.example:9443/x",
       std::nullopt},
      {"external-controller: '[::]:9090'\n", "http://[::]:9090", std::nullopt},
      {"external-controller: ' 10.0.0.2:9099 '\n", "http://10.0.0.2:9099", std::nullopt},
      {"external-controller: ''\n", "http://127.0.0.1:9090", std::nullopt},
      {"external-controller: '   '\n", "http://127.0.0.1:9090", std::nullopt},
      {"external-controller: 9090\n", "http://127.0.0.1:9090", std::nullopt},
      {"secret: '  s3  '\n", "http://127.0.0.1:9090", "  s3  "},
      {"secret: '   '\n", "http://127.0.0.1:9090", std::nullopt},
      {"secret: 12345\n", "http://127.0.0.1:9090", std::nullopt},
  };
  for (const Case& c : cases) {
    const Node doc = edited_doc(c.yaml);
    EXPECT_EQ(controller_target_of(doc), (ControllerTarget{c.base, c.secret})) << c.yaml;
  }
  // The reply keeps the address as written.
  EXPECT_EQ(scalar_at(edited_doc("external-controller: 0.0.0.0:9090\n"), "external-controller"),
            "0.0.0.0:9090");
}

// Runs get_config_content on real files in the application's directories. The controller endpoint
// and the emitters belong to the whole process, so their settings are saved before a test and put
// back after it.
class GetConfigContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: the two directories are looked up right after it and dereferenced
    // unchecked.
    test_support::ensure_test_paths();
    data_ = *px::app_data_dir();
    core_ = *px::mihomo_dir();
    // A file left over from an earlier run would be picked up as the configuration.
    clear();
    // The command points these at its file's controller; the tests that
    // follow in this binary get them back as they were.
    endpoint_ = core::current_controller_endpoint();
    traffic_ = events::TrafficEmitter::instance().config();
    status_ = events::StatusEmitter::instance().config();
  }
  // Runs after a failed ASSERT too, which is why the restoring is done here and not at the end of
  // the tests.
  void TearDown() override {
    clear();
    core::core_manager()->set_api_endpoint(endpoint_.base_url, endpoint_.secret);
    events::TrafficEmitter::instance().configure(traffic_);
    events::StatusEmitter::instance().configure(status_);
    px::log::replace({});
  }
  // Removes the three files the tests place for the command to find. fs::remove merely returns
  // false for an absent file, so this can run at any time.
  void clear() {
    for (const fs::path& p : {data_ / "runtime.yaml", data_ / "sub.yaml", core_ / "config.yaml"}) {
      fs::remove(p);
    }
  }
  static fs::path fixture(std::string_view name) {
    return fs::path(PX_TEST_DATA_DIR) / ".." / "fixtures" / name;
  }

  fs::path data_;
  fs::path core_;
  core::ControllerEndpoint endpoint_;
  events::EmitterConfig traffic_;
  events::EmitterConfig status_;
};

TEST_F(GetConfigContentTest, TheFixtureSubscriptionGivesTheGoldenText) {
  fs::create_directories(data_);
  // copy_file fails when the target exists, so this needs the clearing in SetUp.
  fs::copy_file(fixture("sub.yaml"), data_ / "sub.yaml");
  const std::string before = test_support::read_text(data_ / "sub.yaml");
  auto sink = test_support::capture_log_lines("pexora_lib::commands::mobile_config");

  auto text = get_config_content();
  ASSERT_TRUE(text) << test_support::page_text(text.error());
  const fs::path golden = fs::path(PX_TEST_DATA_DIR) / "mobile_config.yaml";
  // Setting PX_UPDATE_GOLDEN rewrites the golden file from the current result, after which the
  // comparison below passes by construction. The stream is a temporary, closed before the file is
  // read back.
  if (std::getenv("PX_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << *text;
  EXPECT_EQ(*text, test_support::read_text(golden)) << "golden mobile_config.yaml differs";
  EXPECT_EQ(test_support::read_text(data_ / "sub.yaml"), before) << "the file was written";

  const auto lines = sink->lines();
  // The first and last lines are fixed; the edit may log its own lines in between. The size is
  // that of the edited reply, not of the file.
  EXPECT_EQ(lines.front(), "INFO Getting config content for mobile VPN...");
  EXPECT_THAT(lines, Contains("INFO Config path: " + (data_ / "sub.yaml").string()));
  EXPECT_EQ(lines.back(), fmt::format("INFO Config content loaded and DNS applied, size: {} bytes",
                                      text->size()));

  // The controller it names, wildcard host made loopback, with its secret.
  const auto endpoint = core::current_controller_endpoint();
  EXPECT_EQ(endpoint.base_url, "http://127.0.0.1:9091");
  EXPECT_EQ(endpoint.secret, "subscription-secret");
  // Both emitters must follow the core's endpoint, or events would be fetched from a different
  // controller than the one the reply describes.
  for (const events::EmitterConfig& c :
       {events::TrafficEmitter::instance().config(), events::StatusEmitter::instance().config()}) {
    EXPECT_EQ(c.api_base_url, "http://127.0.0.1:9091");
    EXPECT_EQ(c.api_secret, "subscription-secret");
    EXPECT_EQ(c.interval_ms, 1000U);
  }
}

TEST_F(GetConfigContentTest, TheReplyKeepsTheDocumentsTags) {
  // Tags sit at the root, on a list item, on a scalar, on the port and on tun, so a loss at any of
  // these levels is seen.
  write_yaml_file(data_ / "sub.yaml",
                  "--- !config\nproxies:\n- !ss {name: a, port: !!str 443}\n"
                  "tun: !custom {enable: false}\nnote: !text x\n");
  auto text = get_config_content();
  ASSERT_TRUE(text) << test_support::page_text(text.error());
  // Compared as text because the tags must survive writing. The flow mapping from the file comes
  // back in block style, with !!str still on the port.
  EXPECT_TRUE(text->starts_with("--- !config\nproxies:\n- !ss\n  name: a\n  port: !!str 443\n"))
      << *text;
  const Node reply = parse_yaml(*text);
  EXPECT_EQ(reply.tag(), "!config");
  EXPECT_EQ(reply.find("note")->tag(), "!text");
  // A tagged tun counts as none: a new one takes its place, untagged.
  EXPECT_EQ(reply.find("tun")->tag(), "");
  EXPECT_EQ(scalar_at(reply, "tun", "stack"), "gvisor");
  EXPECT_EQ(reply.find("tun")->find("enable")->as_bool(), true);
}

TEST_F(GetConfigContentTest, FailuresLeaveTheControllerAlone) {
  // A recognisable endpoint, set before the first failure: if a failing call touched the
  // controller, the secret would no longer be "keep".
  core::core_manager()->set_api_endpoint("http://127.0.0.1:1", "keep");
  auto missing = get_config_content();
  ASSERT_FALSE(missing);
  // With no file at all the error is this bare text; the failures in the loop below are E3003
  // records that have to be unwrapped first.
  EXPECT_EQ(test_support::page_text(missing.error()), "Config file not found");

  struct Case {
    std::string text;
    const char* message;
  };
  // An unclosed sequence and a second document in the stream fail in parsing. The byte 0xff cannot
  // occur in UTF-8 and fails earlier, in reading.
  const Case cases[] = {
      {"a: [1\n", "Failed to parse config: "},
      {"a: 1\n---\nb: 2\n", "Failed to parse config: "},
      {"a: \xff\n", "Failed to read config: "},
  };
  for (const Case& c : cases) {
    write_yaml_file(data_ / "runtime.yaml", c.text);
    auto got = get_config_content();
    ASSERT_FALSE(got) << c.message;
    EXPECT_THAT(test_support::e3003_message(test_support::page_text(got.error())),
                HasSubstr(c.message));
  }
  EXPECT_EQ(core::current_controller_endpoint().secret, "keep");

  // runtime.yaml is preferred; a sequence is replied unedited with the
  // default controller.
  write_yaml_file(data_ / "sub.yaml", "mode: rule\n");
  // The two files differ in shape, so the reply tells which one was read.
  write_yaml_file(data_ / "runtime.yaml", "- a\n");
  auto seq = get_config_content();
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, "- a\n");
  EXPECT_EQ(core::current_controller_endpoint().base_url, "http://127.0.0.1:9090");
  // A successful call replaces the secret as well: "keep" is gone although the document names
  // none.
  EXPECT_EQ(core::current_controller_endpoint().secret, std::nullopt);

  // The default configuration is used when nothing else is there.
  clear();
  // Must follow clear(), since the two files in the data directory come before this one.
  write_yaml_file(core_ / "config.yaml", "mode: rule\n");
  auto fallback = get_config_content();
  ASSERT_TRUE(fallback);
  // The file has no tun section, so finding its stack shows that the fallback was edited like the
  // others.
  EXPECT_THAT(*fallback, HasSubstr("stack: gvisor"));
}

}  // namespace
}  // namespace pexora::commands
