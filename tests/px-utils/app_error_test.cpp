/*
 * Checks the texts an AppError offers and the JSON record made from it. An error has a message,
 * which can hold its payload, a shorter display text, which becomes the record's details, and a
 * reason, which a wrapping error can carry on. The tests build errors through the factory for each
 * code, compare these texts exactly, then follow them through serialization and the two wrappers
 * that turn an error into an E3003. The expected strings are the contract, so a change of wording
 * or key order must be made here too.
 */
#include "px/utils/app_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

namespace px {
namespace {

// Must list each code once. The static_assert below catches a missing entry, and a repeated one
// would leave the set of messages too small.
constexpr ErrorCode kAll[] = {
    ErrorCode::E1001, ErrorCode::E1002, ErrorCode::E1003, ErrorCode::E2001, ErrorCode::E2002,
    ErrorCode::E2003, ErrorCode::E2004, ErrorCode::E3001, ErrorCode::E3002, ErrorCode::E3003,
    ErrorCode::E4001, ErrorCode::E4002, ErrorCode::E4003, ErrorCode::E4004, ErrorCode::E4005,
    ErrorCode::E4006, ErrorCode::E4007, ErrorCode::E4008, ErrorCode::E5001, ErrorCode::E5002,
    ErrorCode::E5003, ErrorCode::E6001, ErrorCode::E6002, ErrorCode::E7001, ErrorCode::E7002,
    ErrorCode::E7003, ErrorCode::E7004, ErrorCode::E7005};

TEST(AppError, EveryVariantHasItsNumberCategoryAndOwnTexts) {
  static_assert(std::size(kAll) == kErrorVariantCount);
  const char* categories[] = {"core",   "permission", "runtime", "network",
                              "config", "mobile",     "browser"};
  std::set<std::string> messages;
  for (ErrorCode code : kAll) {
    AppError e = AppError::of(code, "t", "u");
    unsigned n = e.number();
    // The thousands digit picks the category, so the array must stay in code order: 4003 / 1000 -
    // 1 is 3, which is "network".
    EXPECT_EQ(e.category(), categories[n / 1000 - 1]) << n;
    EXPECT_EQ(e.code_text(), "E" + std::to_string(n));
    EXPECT_FALSE(e.display().empty());
    messages.insert(e.message());
  }
  EXPECT_EQ(messages.size(), kErrorVariantCount);  // no two variants read alike
}

TEST(AppError, RecordTextIsExactAndCompact) {
  // Compared as raw text rather than parsed JSON, because parsing would hide a change in key order
  // or spacing.
  std::string text = serialize_app_error(AppError::e3003("disk full"), 1741336205123);
  EXPECT_EQ(text, R"({"code":"E3003","category":"runtime","message":"运行时错误: disk full",)"
                  R"("details":"运行出错","timestamp":1741336205123})");
}

TEST(AppError, MessagesFillTheirTemplates) {
  EXPECT_EQ(AppError::e5002("proxy.mixed_port", "端口无效").message(),
            "配置校验失败 (proxy.mixed_port): 端口无效");
  // The display text keeps the key but drops the reason that the message gives.
  EXPECT_EQ(AppError::e5002("proxy.mixed_port", "端口无效").display(),
            "配置无效 (proxy.mixed_port)");
  // The line number is optional, and without it the whole bracketed part goes, not just the digit.
  EXPECT_EQ(AppError::e5001("bad indent", 7).message(), "配置解析失败 (行 7): bad indent");
  EXPECT_EQ(AppError::e5001("bad indent").message(), "配置解析失败: bad indent");
  EXPECT_EQ(AppError::e5001("bad indent").display(), "配置格式错误: bad indent");
  EXPECT_EQ(AppError::e1003("v1.18", "v1.10").message(),
            "代理核心版本不匹配，需要 v1.18 但找到 v1.10");
  EXPECT_EQ(AppError::e3001(3).message(), "进程异常退出 (退出码: 3)");
  EXPECT_EQ(AppError::e4001("香港 01").message(), "节点不可用 香港 01，请切换其他节点");
}

TEST(AppError, ACauseIsTheSourceButNeverInTheRecord) {
  AppError e = AppError::e4003(connect_failed_error({}));
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->display(), "无法连接到服务器");
  // The search covers the whole record, so the cause's text may appear neither in the message nor
  // in the details.
  EXPECT_EQ(serialize_app_error(e).find("无法连接到服务器"), std::string::npos);
  EXPECT_EQ(AppError::e3003("x").source(), nullptr);
}

TEST(AppError, APeersReasonIsShownInTheMessage) {
  // A cause made by peer_reason is the exception to the rule above: its text joins the message,
  // while details keeps the fixed display text. The ordinary cause at the end shows the contrast,
  // leaving the message bare.
  AppError refused = AppError::e4003(ErrorCause::peer_reason("优惠券无效"));
  auto record = nlohmann::json::parse(serialize_app_error(refused));
  EXPECT_EQ(record["message"], "网络请求失败: 优惠券无效");
  EXPECT_EQ(record["details"], "请求失败");
  EXPECT_EQ(AppError::e4003(std::make_shared<ErrorCause>("reset")).message(), "网络请求失败");
}

// A wrapper carries the lower failure's reason: what it carries, else its
// display text. Wrapping an E3003 again changes nothing.
TEST(AppError, ReasonsAndTheRuntimeWrapper) {
  auto inner = std::make_shared<ErrorCause>("connection reset");
  struct Case {
    AppError error;
    std::string reason;
  };
  const Case cases[] = {
      {AppError::e3003("Failed to set system proxy: denied"), "Failed to set system proxy: denied"},
      {AppError::e4004("邮箱或密码错误"), "邮箱或密码错误"},
      {AppError::e3003(""), "运行出错"},
      {AppError::e4003(std::make_shared<ErrorCause>("request failed", inner)),
       "request failed: connection reset"},
      {AppError::e1001(), "核心启动失败"},
      {AppError::e4005(), "登录已过期"},
      {AppError::e5001("bad indent", 7), "bad indent (行 7)"},
      {AppError::e5002("proxy.mixed_port", "端口无效"), "配置校验失败 (proxy.mixed_port): 端口无效"},
      {AppError::e3001(3), "进程已退出 (退出码: 3)"},
      {AppError::e3001(std::nullopt), "进程已退出"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.reason(), c.reason) << c.error.code_text();
    AppError wrapped = runtime_error_from(c.error);
    EXPECT_EQ(wrapped.code(), ErrorCode::E3003);
    EXPECT_EQ(wrapped.text(), c.reason);
    // Without this, each layer that wraps an error would add another "运行时错误: " prefix.
    EXPECT_EQ(runtime_error_from(wrapped).message(), wrapped.message()) << "wrapped twice";
  }
}

// The display wrapper carries what the lower error shows, not its reason: a
// carried text is dropped (except for the configuration variants, whose
// display holds it), so an E3003 wrapped this way loses its words.
TEST(AppError, TheDisplayWrapperCarriesTheDisplayTextNotTheReason) {
  struct Case {
    AppError error;
    std::string carried;
  };
  const Case cases[] = {
      {AppError::e3003("Failed to set system proxy: denied"), "运行出错"},
      {AppError::e4004("邮箱或密码错误"), "无访问权限"},
      {AppError::e4003(std::make_shared<ErrorCause>("connection reset")), "请求失败"},
      {AppError::e5001("bad indent", 7), "配置格式错误: bad indent"},
      {AppError::e5002("proxy.mixed_port", "端口无效"), "配置无效 (proxy.mixed_port)"},
      {AppError::e1002(), "核心程序缺失"},
  };
  for (const Case& c : cases) {
    AppError wrapped = runtime_error_with_display(c.error);
    EXPECT_EQ(wrapped.code(), ErrorCode::E3003) << c.error.code_text();
    EXPECT_EQ(wrapped.text(), c.carried) << c.error.code_text();
    EXPECT_EQ(wrapped.message(), "运行时错误: " + c.carried);
  }
}

TEST(AppError, RecordsOfEqualErrorsDifferOnlyInTimestamp) {
  auto a = nlohmann::json::parse(serialize_app_error(AppError::e4005(), 1));
  auto b = nlohmann::json::parse(serialize_app_error(AppError::e4005(), 2));
  // Must come before the erasures: it shows that the given timestamps, 1 and 2, really reach the
  // records.
  EXPECT_NE(a, b);
  a.erase("timestamp");
  b.erase("timestamp");
  EXPECT_EQ(a, b);
  auto now = nlohmann::json::parse(serialize_app_error(AppError::e4005()));
  EXPECT_TRUE(now["timestamp"].is_number_integer());
  // Without an explicit timestamp the current time is used. The bound tells milliseconds from
  // seconds, as a present-day count of seconds has only ten digits.
  EXPECT_GT(now["timestamp"].get<std::int64_t>(), 1'700'000'000'000);
}

TEST(AppError, PayloadTextsAreEscapedOntoOneLine) {
  // The payload mixes a quote, a backslash, a newline and a control character, each of which JSON
  // must escape. Parsing the record has to give back the same bytes, and the negative timestamp
  // must pass through unchanged.
  std::string text = serialize_app_error(AppError::e3003("a \"q\" \\ b\nc\x01"), -5);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto record = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(record["message"], "运行时错误: a \"q\" \\ b\nc\x01");
  EXPECT_EQ(record["timestamp"], -5);
  EXPECT_TRUE(record["code"].is_string());
  // Invalid UTF-8 in a payload is replaced, never dropping the record.
  auto bad = nlohmann::json::parse(serialize_app_error(AppError::e3003("\xff"), 0));
  // The three bytes are U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(bad["message"], "运行时错误: \xEF\xBF\xBD");
}

TEST(AppError, IoErrorsBecomeRuntimeErrorsWithTheirText) {
  AppError e = app_error_from_io(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(e.code(), ErrorCode::E3003);
  // The expected text is asked of the standard library because its wording differs between
  // platforms.
  EXPECT_EQ(e.text(), std::make_error_code(std::errc::permission_denied).message());
}

}  // namespace
}  // namespace px
