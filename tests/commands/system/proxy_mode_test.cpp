/*
 * Tests how the proxy mode is parsed, read from the controller and changed. Reading takes "mode"
 * from GET /configs, while setting checks the text first and only then sends it with PATCH
 * /configs. The Android variant makes the same check but always fails here. An invalid text is
 * reported as a plain message, whereas controller failures arrive as E3003.
 */
#include "commands/system/proxy_mode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_controller.h"
#include "core/manager.h"
#include "support/error_records.h"
#include "support/log_lines.h"
#include "support/page_text.h"

namespace pexora::commands {
namespace {

using test_support::AimedController;
using test_support::page_text;

TEST(ParseProxyModeTest, AcceptsTheThreeNamesInAnyCaseOnly) {
  // Mixed case is accepted, but surrounding spaces are not trimmed.
  const std::pair<const char*, ProxyMode> good[] = {
      {"rule", ProxyMode::Rule},
      {"RULE", ProxyMode::Rule},
      {"Global", ProxyMode::Global},
      {"dIrEcT", ProxyMode::Direct},
  };
  for (const auto& [text, mode] : good) EXPECT_EQ(parse_proxy_mode(text), mode) << text;
  // U+0130 lower-cases to "i" with a combining dot, so it is no "i".
  for (const char* bad : {" rule", "rule ", "", "rules", "dİrect", "auto"}) {
    auto parsed = parse_proxy_mode(bad);
    ASSERT_FALSE(parsed) << bad;
    // The message repeats the text exactly as it was given, so for an empty input it ends after
    // the colon and space.
    EXPECT_EQ(parsed.error(), std::string("Invalid proxy mode: ") + bad);
  }
}

class ProxyModeTest : public ::testing::Test {
 protected:
  // Clears the logger after each test, so a sink installed by capture_log_lines does not stay in
  // place for the next one.
  void TearDown() override { px::log::replace({}); }
  AimedController controller_;
};

TEST_F(ProxyModeTest, GetRepliesTheCoresTextOrRule) {
  // Reading does not validate: "weird" comes back untouched, and "Global" keeps its capital. Only
  // a null or absent mode becomes "rule".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"mode":"Global"})", "Global"},
      {R"({"mode":"weird"})", "weird"},
      {R"({"mode":null})", "rule"},
      {R"({"port":7890})", "rule"},
  };
  for (const auto& [body, expected] : cases) {
    controller_.reply("GET /configs", 200, body);
    auto mode = get_proxy_mode();
    ASSERT_TRUE(mode) << page_text(mode.error());
    EXPECT_EQ(*mode, expected) << body;
  }
}

TEST_F(ProxyModeTest, GetWithoutACoreIsAnE3003Text) {
  core::core_manager()->set_api_endpoint(test_support::closed_base_url(), std::nullopt);
  auto mode = get_proxy_mode();
  ASSERT_FALSE(mode);
  test_support::e3003_message(page_text(mode.error()));
}

// The core refuses a wrong secret with a body that has no "mode"; that is a
// failed read, not the default mode.
TEST_F(ProxyModeTest, GetFromARefusingControllerFailsInsteadOfSayingRule) {
  for (int status : {401, 403, 500}) {
    controller_.reply("GET /configs", status, R"({"message":"Unauthorized"})");
    auto mode = get_proxy_mode();
    // The value is dereferenced only when the assertion fails, which is exactly when a mode
    // exists.
    ASSERT_FALSE(mode) << status << " gave " << *mode;
    const std::string reason = test_support::e3003_message(page_text(mode.error()));
    // Only the start and end are fixed, because the reason phrase between them changes with the
    // status.
    EXPECT_TRUE(reason.starts_with(fmt::format("the controller answered {} ", status)) &&
                reason.ends_with(": Unauthorized"))
        << reason;
  }
}

TEST_F(ProxyModeTest, SetSendsTheTextAsGiven) {
  controller_.reply("PATCH /configs", 204);
  auto sink = test_support::capture_log_lines("pexora_lib::commands::system::proxy_mode");
  // Both spellings name the same mode, yet each is sent as typed. Parsing serves only as a check,
  // and its result does not replace the text.
  for (const char* mode : {"GLOBAL", "global"}) {
    ASSERT_TRUE(set_proxy_mode(mode));
    const auto seen = controller_.requests().back();
    EXPECT_EQ(seen.body, std::string(R"({"mode":")") + mode + R"("})");
  }
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{
                "INFO Setting proxy mode: GLOBAL", "INFO Proxy mode set to: GLOBAL",
                "INFO Setting proxy mode: global", "INFO Proxy mode set to: global"}));
}

TEST_F(ProxyModeTest, AnInvalidTextSendsNothing) {
  auto sink = test_support::capture_log_lines("pexora_lib::commands::system::proxy_mode");
  for (const char* mode : {" rule", ""}) {
    auto set = set_proxy_mode(mode);
    ASSERT_FALSE(set);
    EXPECT_EQ(page_text(set.error()), std::string("Invalid proxy mode: ") + mode);
  }
  EXPECT_TRUE(controller_.requests().empty());
  // The attempt is logged before the text is checked, so the first line appears even for refused
  // input. The double space comes from the leading space in " rule".
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"INFO Setting proxy mode:  rule",
                                                     "INFO Setting proxy mode: "}));
}

TEST_F(ProxyModeTest, ARefusedPatchIsAnE3003AroundTheStatusError) {
  controller_.reply("PATCH /configs", 400, R"({"message":"bad mode"})");
  auto sink = test_support::capture_log_lines("pexora_lib::commands::system::proxy_mode");
  auto set = set_proxy_mode("direct");
  ASSERT_FALSE(set);
  test_support::e3003_message(page_text(set.error()));
  // Only the line for the attempt is logged; the "set to" line must wait until the controller has
  // accepted the change.
  EXPECT_EQ(sink->lines().size(), 1U);
}

TEST_F(ProxyModeTest, AndroidVariantNeverSucceedsOnTheDesktop) {
  auto valid = set_proxy_mode_android("direct");
  ASSERT_FALSE(valid);
  EXPECT_NE(test_support::e3003_message(page_text(valid.error()))
                .find("set_proxy_mode_android 仅支持 Android"),
            std::string::npos);
  // The text is checked before the platform, so a bad mode gets the parse message and not the
  // Android one.
  auto invalid = set_proxy_mode_android("fast");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(page_text(invalid.error()), "Invalid proxy mode: fast");
  EXPECT_TRUE(controller_.requests().empty());
}

}  // namespace
}  // namespace pexora::commands
