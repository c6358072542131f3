/*
 * Checks how a JSON text becomes the operator's settings and how the settings file is found. Most
 * tests hand a literal document to parse_operator_config and compare either the parsed fields or
 * the exact error text, so a reworded message fails here. load_operator_config adds the reading
 * from disk and puts the path into its errors, while operator_config_path chooses between an
 * option and an environment variable. That last check changes the environment of the whole
 * process, so it unsets the variable again.
 */
#include "program/operator_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_files.h"

namespace pexora::app {
namespace {

// Byte i of the decoded key has the value i, so a swapped, shifted or lost byte shows up at its
// own index. The last letter is upper case and the others are lower case, so both spellings of a
// hex digit must be accepted.
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1F";

TEST(OperatorConfig, DefaultsToTheBuiltInValues) {
  auto config = parse_operator_config("{}");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->log_scramble_key, utils::builtin_log_scramble_key());
  // Unset limits stay empty instead of taking a number, so the reader of the config can tell "not
  // given" from a given value.
  EXPECT_FALSE(config->core_check_timeout);
  EXPECT_FALSE(config->core_ready_timeout);
}

TEST(OperatorConfig, ReadsTheCoresLimits) {
  // The value 1 is the smallest one accepted; RefusesWhatItCannotUse has 0 refused for the other
  // limit.
  auto config =
      parse_operator_config(R"({"core_check_timeout_ms":60000,"core_ready_timeout_ms":1})");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->core_check_timeout, std::chrono::seconds(60));
  EXPECT_EQ(config->core_ready_timeout, std::chrono::milliseconds(1));
}

TEST(OperatorConfig, ReadsTheLogKey) {
  // The raw string stops just after the opening quote of the value; the key and then the closing
  // quote and brace are appended to it.
  auto config = parse_operator_config(std::string(R"({"log_scramble_key":")") + kKey + "\"}");
  ASSERT_TRUE(config.has_value()) << config.error();
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(config->log_scramble_key[i], i);
}

TEST(OperatorConfig, RefusesWhatItCannotUse) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The key cases separate the reasons for refusal: "00" is too short, 7 is not a text, and the
  // "zz" text has the right length of 64 but two characters that are not hex digits. A limit given
  // as the text "15000" is refused too, so numbers in quotes are not converted.
  const Case cases[] = {
      {"[]", "the document must be a JSON object"},
      {"{", "not a valid JSON document"},
      {R"({"log_key":"00"})", "unknown key `log_key`"},
      {R"({"log_scramble_key":"00"})",
       "`log_scramble_key` must be a text of 64 hexadecimal digits"},
      {R"({"log_scramble_key":7})", "`log_scramble_key` must be a text of 64 hexadecimal digits"},
      {R"({"log_scramble_key":"zz0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"})",
       "`log_scramble_key` must be a text of 64 hexadecimal digits"},
      {R"({"real_ip_providers":[]})",
       "`real_ip_providers` must be a non-empty list of http or https URLs"},
      {R"({"proxy_ip_providers":["ftp://x/"]})",
       "`proxy_ip_providers` must be a non-empty list of http or https URLs"},
      {R"({"connectivity_probe_url":"generate_204"})",
       "`connectivity_probe_url` must be an http or https URL"},
      {R"({"core_check_timeout_ms":0})",
       "`core_check_timeout_ms` must be a whole number of milliseconds from 1 to 600000"},
      {R"({"core_ready_timeout_ms":"15000"})",
       "`core_ready_timeout_ms` must be a whole number of milliseconds from 1 to 600000"},
  };
  for (const Case& c : cases) {
    auto config = parse_operator_config(c.text);
    // The loop must stop here on an accepted document, because error() may only be called when
    // there is no value.
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST(OperatorConfig, ReadsTheDiagnosticsServices) {
  auto config = parse_operator_config(
      R"({"real_ip_providers":["http://127.0.0.1:1/a","https://x.test/b"],"connectivity_probe_url":"http://127.0.0.1:1/generate_204"})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->diagnostics.real_ip_providers,
            (std::vector<std::string>{"http://127.0.0.1:1/a", "https://x.test/b"}));
  // Only two of the three diagnostics keys are given, so this one shows that setting some of them
  // leaves the rest at their defaults.
  EXPECT_EQ(config->diagnostics.proxy_ip_providers.size(), 7u);  // the built-in list
  EXPECT_EQ(config->diagnostics.probe_url, "http://127.0.0.1:1/generate_204");
}

TEST(OperatorConfig, TheOptionWinsOverTheEnvironment) {
  ::setenv(kOperatorConfigEnv.data(), "/from/env.json", 1);
  EXPECT_EQ(operator_config_path(std::string("/from/option.json")), "/from/option.json");
  // The variable is still set here, so the first check passed because the option took precedence
  // and not because the environment was empty.
  EXPECT_EQ(operator_config_path(std::nullopt), "/from/env.json");
  ::unsetenv(kOperatorConfigEnv.data());
  EXPECT_EQ(operator_config_path(std::nullopt), std::nullopt);
}

TEST(OperatorConfig, LoadNamesTheFileInItsErrors) {
  auto missing = load_operator_config("/nonexistent/operator.json");
  ASSERT_FALSE(missing.has_value());
  // Only the path is looked for, since the rest of the message for a file that cannot be opened is
  // not fixed by this test.
  EXPECT_NE(missing.error().find("/nonexistent/operator.json"), std::string::npos);
  const test_support::TempDir dir("px-operator-test");
  const auto path = dir.path() / "operator.json";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before it is loaded.
  std::ofstream(path) << R"({"extra": 1})";
  auto bad = load_operator_config(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), path.string() + ": unknown key `extra`");
}

TEST(OperatorConfig, ReadsTheDiscoverySettings) {
  // The document is built from two raw strings with the key between them; the first ends inside
  // the value's opening quote and the second begins with the closing one.
  auto config = parse_operator_config(std::string(R"({
    "site_document_key": ")") + kKey + R"(",
    "oss_link_list": "c2VhbGVk", "gateway_enabled": true, "gateway_id": "id", "gateway_key": "k",
    "txt_hosts": ["a.test", "b.test"], "extra_ca_file": "/etc/ca.pem", "user_agent": "UA/2",
    "probe_timeout_ms": 30000, "site_fetch_timeout_ms": 45000, "connect_timeout_ms": 60000,
    "doh_resolvers": [{"label": "D", "server_name": "doh.test", "address": "127.0.0.1", "port": 8443}],
    "udp_resolvers": [{"label": "U", "address": "127.0.0.1"}]})");
  ASSERT_TRUE(config.has_value()) << config.error();
  const px::api::ApiRuntime& api = config->api;
  EXPECT_EQ(api.site_document_key[31], 0x1f);
  EXPECT_TRUE(api.gateway_enabled);
  EXPECT_EQ(api.txt_hosts, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(api.extra_ca_file, std::filesystem::path("/etc/ca.pem"));
  EXPECT_EQ(api.user_agent, "UA/2");
  // The three limits have different values, so one stored in another's field would be noticed.
  EXPECT_EQ(api.probe_timeout, std::chrono::seconds(30));
  EXPECT_EQ(api.site_fetch_timeout, std::chrono::seconds(45));
  EXPECT_EQ(api.connect_timeout, std::chrono::seconds(60));
  ASSERT_EQ(api.doh_resolvers.size(), 1u);
  EXPECT_EQ(api.doh_resolvers[0].port, 8443);
  ASSERT_EQ(api.udp_resolvers.size(), 1u);
  // The UDP entry gives no port and gets 53, while the DoH entry above keeps its explicit 8443.
  EXPECT_EQ(api.udp_resolvers[0].port, 53);
  // Unset keys keep the built-in values.
  auto defaults = parse_operator_config("{}");
  EXPECT_EQ(defaults->api.user_agent, "Pexora/1.0");
  EXPECT_EQ(defaults->api.doh_resolvers.size(), 4u);
  EXPECT_EQ(defaults->api.probe_timeout, std::chrono::seconds(5));
  EXPECT_EQ(defaults->api.site_fetch_timeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults->api.connect_timeout, std::chrono::seconds(10));

  // The limits are tried just outside their range, at 0 and 600001, and with a fraction and a
  // negative number. The resolver lists differ in one rule: a DoH entry must have a server_name,
  // and a UDP entry must not. A fault inside an entry is reported with the list's name in front,
  // as in `udp_resolvers.port`.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"gateway_enabled":"yes"})", "`gateway_enabled` must be true or false"},
      {R"({"probe_timeout_ms":0})",
       "`probe_timeout_ms` must be a whole number of milliseconds from 1 to 600000"},
      {R"({"probe_timeout_ms":1.5})",
       "`probe_timeout_ms` must be a whole number of milliseconds from 1 to 600000"},
      {R"({"site_fetch_timeout_ms":600001})",
       "`site_fetch_timeout_ms` must be a whole number of milliseconds from 1 to 600000"},
      {R"({"connect_timeout_ms":-1})",
       "`connect_timeout_ms` must be a whole number of milliseconds from 1 to 600000"},
      {R"({"txt_hosts":[1]})", "`txt_hosts` must be a list of texts"},
      {R"({"udp_resolvers":[{"label":"U"}]})",
       "`udp_resolvers` entries need a label and an address"},
      {R"({"doh_resolvers":[{"label":"D","address":"1.1.1.1"}]})",
       "`doh_resolvers` entries need a label and an address and a server_name"},
      {R"({"udp_resolvers":[{"label":"U","address":"1.1.1.1","port":0}]})",
       "`udp_resolvers.port` must be a port number"},
      {R"({"udp_resolvers":[{"label":"U","address":"1.1.1.1","server_name":"x"}]})",
       "unknown key `udp_resolvers.server_name`"},
  };
  for (const auto& [text, error] : bad) {
    auto got = parse_operator_config(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), error);
  }
}

}  // namespace
}  // namespace pexora::app
