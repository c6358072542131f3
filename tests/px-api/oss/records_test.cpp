/*
 * Pins how the site and guest configuration records are read from JSON and written back, and how
 * the URL helpers shorten, split and join addresses. The tests call plain functions on literal
 * text, with no server, store or shared state, so they can run in any order. Many are tables of
 * input and expected result whose failure message shows the input. Error texts and the order of
 * written keys are compared literally, so rewording an error or reordering the writer fails here.
 */
#include <gtest/gtest.h>

#include "px/api/domain_mask.h"
#include "px/api/oss.h"

namespace px::api {
namespace {

// Only `domain` has to be present. A missing `api_path` becomes "api/v1", and the other absent
// fields are written as null rather than left out.
TEST(OssConfigRecord, MinimalDocumentReadsAndWritesEveryKey) {
  auto config = read_oss_config_text(R"({"domain":[]})");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_TRUE(config->domain.empty());
  EXPECT_EQ(config->api_path, "api/v1");
  EXPECT_EQ(write_oss_config(*config),
            R"({"domain":[],"version":null,"download":null,"notes":null,"crisp_id":null,)"
            R"("api_path":"api/v1","app_name_note":null,"invite_code":null,"cust_domain":null,)"
            R"("ui_control":null})");
}

// Reading accepts other spellings and loose values, while writing uses one form. `uiControl` with
// `show_support` comes back as `ui_control` with `showSupport`, the status "yes" becomes true and
// 0 becomes false. `showGiftCard`, absent in the input, is written as its default true, and the
// unknown `extra`, `linux` and `more` vanish.
TEST(OssConfigRecord, RoundTripsAFullDocumentAndDropsUnknownKeys) {
  const char* text =
      R"({"extra":{"x":1},"domain":["https://a.example"],"version":{"windows":"1.2.3","linux":"9"},)"
      R"("download":"https://d","notes":"n","crisp_id":"c","api_path":"api/v2","app_name_note":"a",)"
      R"("invite_code":"i","cust_domain":{"status":"yes","ip_domain":"ip.example",)"
      R"("domain":"https://cd.example","open_not_safe":0,"more":true},"uiControl":{"show_support":false}})";
  auto config = read_oss_config_text(text);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(write_oss_config(*config),
            R"({"domain":["https://a.example"],"version":{"windows":"1.2.3","macos":null,)"
            R"("android":null,"ios":null},"download":"https://d","notes":"n","crisp_id":"c",)"
            R"("api_path":"api/v2","app_name_note":"a","invite_code":"i","cust_domain":)"
            R"({"status":true,"ip_domain":"ip.example","domain":"https://cd.example",)"
            R"("open_not_safe":false},"ui_control":{"showSupport":false,"showGiftCard":true}})");
  // The writer's own output must read back to an equal record, so the reader has to accept the
  // written key names and the explicit nulls, such as that for `macos`.
  EXPECT_EQ(read_oss_config_text(write_oss_config(*config)), config);
}

// `api_path` may be missing but not null, unlike the optional fields. Two spellings of one key
// count as a duplicate, and the error names the written spelling whichever came second.
TEST(OssConfigRecord, RefusesWhatTheRecordCannotHold) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `domain`"},
      {R"({"domain":["a"],"api_path":null})", "invalid type: null, expected a string"},
      {R"({"domain":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"domain":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"domain":[],"ui_control":{},"uiControl":{}})", "duplicate field `ui_control`"},
      {R"({"domain":[],"ui_control":{"showSupport":1,"show_support":1}})",
       "duplicate field `showSupport`"},
      {R"({"domain":[],"download":5})", "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid type: sequence, expected struct OssConfig"},
  };
  for (const Case& c : cases) {
    auto config = read_oss_config_text(c.text);
    // The fatal check ends the test here, so `error()` is read only after a refused read.
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error(), c.error) << c.text;
  }
  // The same spelling given twice is refused too. Only part of the message is compared, so other
  // text may surround it.
  auto dup = read_oss_config_text(R"({"domain":[],"domain":[]})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().find("duplicate field `domain`"), std::string::npos) << dup.error();
}

// An empty `ui_control` object switches both controls on, whereas null leaves the whole record
// absent. A `cust_domain` with only a status gets empty strings and false for the rest.
TEST(OssConfigRecord, SubRecordsTakeTheirDefaults) {
  auto config = read_oss_config_text(R"({"domain":[],"ui_control":{},"cust_domain":{"status":1}})");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->ui_control, (UiControl{true, true}));
  EXPECT_EQ(config->cust_domain, (CustDomain{true, "", "", false}));
  auto nulls = read_oss_config_text(R"({"domain":[],"ui_control":null,"version":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->ui_control.has_value());
  EXPECT_FALSE(nulls->version.has_value());
}

// Numbers behave as if rounded and compared with zero: 0.5 and -0.5 give true, 0.4 gives false.
// Those outside the signed 64-bit range give false, such as 9223372036854775808, one past its
// maximum. Strings are matched by case, so "True" is false.
TEST(LenientBool, ReadsEveryKindOfValue) {
  struct Case {
    const char* json;
    bool want;
  } cases[] = {
      {"true", true},     {"false", false},
      {R"("yes")", true}, {R"("True")", false},
      {R"("1")", true},   {R"("")", false},
      {"0.5", true},      {"0.4", false},
      {"-2", true},       {"[]", false},
      {"null", false},    {"{}", false},
      {"1e300", false},   {"9223372036854775808", false},
      {"-0.5", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lenient_bool(OrderedJson::parse(c.json)), c.want) << c.json;
  }
}

// Plain text keeps five characters at each end. A long host keeps seven: the 15 characters of
// api.example.com lose only the middle "m", while the 14 of api.exampl.com stay whole. Port, path
// and query never show in a masked URL.
TEST(UrlTexts, MaskOriginAndTrim) {
  struct Case {
    const char* in;
    const char* masked;
  } cases[] = {
      {"short", "short"},
      {"0123456789abcdef", "01234...bcdef"},
      // Characters, not bytes; an ill-formed part counts as one character.
      {"Ünïcødé-tëxt", "Ünïcø...-tëxt"},
      {"abc\xE2\x82\xFF"
       "defghijk",
       "abc\xE2\x82\xFF...ghijk"},
      {"https://api.example.com:8443/v1/x?token=secret", "https://api.exa***ple.com/..."},
      {"https://api.exampl.com/path", "https://api.exampl.com/..."},
      {"http://localhost:9/x", "http://loc***ost/..."},
      {"http://127.0.0.1:9/x", "http://127.0.0.1/..."},
      {"HTTPS://API.Example.COM/x", "https://api.exa***ple.com/..."},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_url(c.in), c.masked) << c.in;

  // An origin drops the scheme's default port, keeps any other and lowercases the host.
  EXPECT_EQ(url_origin("https://a.example:443/api/v1/x"), "https://a.example");
  EXPECT_EQ(url_origin("https://a.example:8443/api"), "https://a.example:8443");
  EXPECT_EQ(url_origin("https://A.Example:8443/X"), "https://a.example:8443");
  EXPECT_EQ(url_origin("not a url"), std::nullopt);
  EXPECT_EQ(host_with_port("http://a.example:80"), "a.example");
  EXPECT_EQ(host_with_port("http://[::1]:81/x"), "[::1]:81");
  EXPECT_EQ(trim_end_slashes("https://a///"), "https://a");
  EXPECT_EQ(trim_end_slashes("///"), "");
  EXPECT_EQ(trim_slashes("/api/v1/"), "api/v1");
  // Slashes are trimmed where the parts meet, so the joined address has no doubled ones.
  EXPECT_EQ(custom_domain_test_url("https://c.example/", "/api/v1/"),
            "https://c.example/api/v1/guest/comm/config");
  EXPECT_EQ(host_of_address("https://h.example:8443/x"), "h.example");
  EXPECT_EQ(host_of_address("h.example:8443"), "h.example");
  EXPECT_EQ(host_of_address("h.example"), "h.example");
  EXPECT_EQ(host_of_address("H.Example:8443"), "h.example");
  EXPECT_EQ(host_with_port("http://H.Example:81/x"), "h.example:81");
  // Any JSON value counts, even a bare string or number with whitespace around it.
  EXPECT_TRUE(is_json_body(" {\"a\":1} "));
  EXPECT_TRUE(is_json_body(" \"x\" "));
  EXPECT_TRUE(is_json_body("\n42\n"));
  EXPECT_FALSE(is_json_body("<html></html>"));
  EXPECT_FALSE(is_json_body(""));
}

// Integers are read from numbers or numeric strings, with 1.6 rounding to 2. A boolean or a
// missing key gives 0 instead of an error.
TEST(V2bConfigRecord, ReadsLenientlyByKeyOrPosition) {
  auto read = [](const char* text) { return read_v2b_config(OrderedJson::parse(text)); };
  for (auto [text, want] : std::initializer_list<std::pair<const char*, std::int64_t>>{
           {R"({"is_email_verify":"1"})", 1},
           {R"({"is_email_verify":1})", 1},
           {R"({"is_email_verify":1.4})", 1},
           {R"({"is_email_verify":1.6})", 2},
           {R"({"is_email_verify":true})", 0},
           {R"({})", 0}}) {
    auto got = read(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->is_email_verify, want) << text;
  }
  // Entries that are not strings are skipped, so the 3 disappears and the order of the others is
  // kept.
  auto list = read(R"({"email_whitelist_suffix":["a.com",3,"b.com"],"app_url":null,"x":1})");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->email_whitelist_suffix, (std::vector<std::string>{"a.com", "b.com"}));
  EXPECT_FALSE(list->app_url.has_value());
  EXPECT_TRUE(read(R"({"email_whitelist_suffix":"a.com"})")->email_whitelist_suffix.empty());

  // An array fills the fields by position: the second element, "2", lands in `is_invite_force` and
  // the eighth in `logo`.
  auto positional = read(R"([1,"2",["x"],0,"key","desc","https://u","logo"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->is_invite_force, 2);
  EXPECT_EQ(positional->logo, "logo");

  // Leniency ends at a number for a text field, a ninth array element and a null document.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"app_url":5})", "invalid type: integer `5`, expected a string"},
      {R"([0,0,[],0,null,null,null,null,9])",
       "invalid length 9, expected struct V2bConfig with 8 elements"},
      {"null", "invalid type: null, expected struct V2bConfig"},
  };
  for (const Bad& b : bad) {
    auto got = read(b.text);
    ASSERT_FALSE(got.has_value()) << b.text;
    EXPECT_EQ(got.error(), b.error);
  }
}

}  // namespace
}  // namespace px::api
