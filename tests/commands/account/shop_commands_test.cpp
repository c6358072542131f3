// The shop answers: checkout, gift cards and coupons as the panel phrases
// them, the order-detail query and the subscription address helpers.
#include <gtest/gtest.h>

#include "commands/account/shop_commands.h"
#include "commands/auth/subscription_commands.h"
#include "support/page_text.h"

namespace pexora::commands {
namespace {

using test_support::page_text;
// The cast is needed because a braced return refuses the narrowing from int to a 16-bit status.
px::api::PanelResponse answer(int status, std::string_view body) {
  return {static_cast<std::uint16_t>(status), px::api::OrderedJson::parse(body)};
}

// The kind of payment follows from "type" and "data" together: a string is a redirect unless the
// type is 0, which makes it a QR code. Without a string, only the integer -1 counts as settled
// with nothing to pay, and its two fields are null.
TEST(CheckoutAnswer, DecisionTable) {
  struct Case {
    int status;
    std::string body;
    std::string reply;  // empty: refused with the default text
  };
  // The quoted "-1" is refused because a type is read from a JSON integer only. The 422 row has a
  // body that would pass with 200, so the status alone refuses it.
  const Case cases[] = {
      {200, R"({"type":1,"data":"https://pay/x"})",
       R"({"payment_type":"redirect","data":"https://pay/x"})"},
      {200, R"({"type":-1,"data":"https://pay/x"})",
       R"({"payment_type":"redirect","data":"https://pay/x"})"},
      {200, R"({"data":"https://pay/x"})", R"({"payment_type":"redirect","data":"https://pay/x"})"},
      {200, R"({"type":0,"data":"qr-text"})", R"({"payment_type":"qrcode","data":"qr-text"})"},
      {200, R"({"type":-1,"data":true})", R"({"payment_type":null,"data":null})"},
      {200, R"({"type":-1})", R"({"payment_type":null,"data":null})"},
      {200, R"({"type":"-1","data":true})", ""},
      {200, R"({"type":2,"data":{"a":1}})", ""},
      {422, R"({"type":1,"data":"https://pay/x"})", ""},
      // A "type" beyond a signed 64-bit integer is absent, not -1.
      {200, R"({"type":18446744073709551615,"data":true})", ""},
      {200, R"({"type":9223372036854775808})", ""},
      {200, R"({"type":18446744073709551615,"data":"https://pay/x"})",
       R"({"payment_type":"redirect","data":"https://pay/x"})"},
  };
  for (const Case& c : cases) {
    auto got = read_checkout_answer(answer(c.status, c.body));
    if (c.reply.empty()) {
      // Asserted before error() is touched, since reading the error of a result that holds a value
      // is undefined.
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error().code(), px::ErrorCode::E4003);
      ASSERT_NE(got.error().source(), nullptr);
      EXPECT_EQ(got.error().source()->display(), "结算失败");
    } else {
      ASSERT_TRUE(got.has_value()) << c.body;
      EXPECT_EQ(got->dump(), c.reply) << c.body;
    }
  }
}

// Each body goes through both readers, so a row shows where they agree and that their default
// refusal texts differ.
TEST(GiftCardAndCouponAnswers, ReadLenientlyAndRefuseWithTheMessage) {
  struct Case {
    int status;
    std::string body;
    std::string gift;
    std::string coupon;
  };
  // A value may be a number or numeric text with spaces around it, and halves round away from
  // zero: 12.5 gives 13 and -2.5 gives -3. A type must be a JSON integer within the signed 64-bit
  // range, so "1", 1.0 and 18446744073709551615 give null without refusing the answer. A 200
  // without "data" is a refusal and carries the message.
  const Case cases[] = {
      {200, R"({"data":true})", R"({"success":true,"type":null,"value":null,"error":null})",
       R"({"valid":true,"name":null,"type":null,"value":null,"error":null})"},
      {200, R"({"data":{"type":2,"value":30}})",
       R"({"success":true,"type":2,"value":30,"error":null})",
       R"({"valid":true,"name":null,"type":2,"value":30,"error":null})"},
      {200, R"({"data":{"name":"N","type":1,"value":" 500 "}})",
       R"({"success":true,"type":1,"value":500,"error":null})",
       R"({"valid":true,"name":"N","type":1,"value":500,"error":null})"},
      {200, R"({"data":{"type":"1","value":12.5}})",
       R"({"success":true,"type":null,"value":13,"error":null})",
       R"({"valid":true,"name":null,"type":null,"value":13,"error":null})"},
      {200, R"({"data":{"type":1.0,"value":-2.5}})",
       R"({"success":true,"type":null,"value":-3,"error":null})",
       R"({"valid":true,"name":null,"type":null,"value":-3,"error":null})"},
      {200, R"({"data":{"type":18446744073709551615,"value":1}})",
       R"({"success":true,"type":null,"value":1,"error":null})",
       R"({"valid":true,"name":null,"type":null,"value":1,"error":null})"},
      {200, R"({"data":{"type":9223372036854775807,"value":-9223372036854775808}})",
       R"({"success":true,"type":9223372036854775807,"value":-9223372036854775808,"error":null})",
       R"({"valid":true,"name":null,"type":9223372036854775807,"value":-9223372036854775808,"error":null})"},
      {200, R"({"data":{"value":true}})",
       R"({"success":true,"type":null,"value":null,"error":null})",
       R"({"valid":true,"name":null,"type":null,"value":null,"error":null})"},
      {400, R"({"message":"T"})", R"({"success":false,"type":null,"value":null,"error":"T"})",
       R"({"valid":false,"name":null,"type":null,"value":null,"error":"T"})"},
      {400, R"({})", R"({"success":false,"type":null,"value":null,"error":"兑换失败"})",
       R"({"valid":false,"name":null,"type":null,"value":null,"error":"优惠券无效"})"},
      {200, R"({"message":"no data"})",
       R"({"success":false,"type":null,"value":null,"error":"no data"})",
       R"({"valid":false,"name":null,"type":null,"value":null,"error":"no data"})"},
  };
  // Comparing the dumped text fixes the order of the fields as well as their values.
  for (const Case& c : cases) {
    EXPECT_EQ(read_gift_card_answer(answer(c.status, c.body)).dump(), c.gift) << c.body;
    EXPECT_EQ(read_coupon_answer(answer(c.status, c.body)).dump(), c.coupon) << c.body;
  }
}

// Escaping works on UTF-8 bytes: a space becomes %20 and not a plus sign, and the one Chinese
// character becomes three escapes with upper-case digits.
TEST(OrderDetailQuery, EscapesAllButUnreservedBytes) {
  EXPECT_EQ(escape_query_value("2024 01/A汉"), "2024%2001%2FA%E6%B1%89");
  EXPECT_EQ(escape_query_value("T-1.a_b~c"), "T-1.a_b~c");
}

// The period is compared exactly, so another case, a leading space and the empty text are refused.
// No session or panel is set up here, because the check has to come first.
TEST(SaveOrder, RefusesPeriodsOutsideTheSevenBeforeAnythingElse) {
  for (std::string period : {"Month_Price", " month_price", "monthly", ""}) {
    auto reply = save_order(1, period, std::nullopt);
    ASSERT_FALSE(reply.has_value());
    auto record = nlohmann::json::parse(page_text(reply.error()));
    EXPECT_EQ(record["code"], "E3003");
    // A missing sign-in also has the code E3003, so the text is what shows that the period was
    // refused.
    EXPECT_NE(record["message"].get<std::string>().find("无效的付款周期: " + period),
              std::string::npos);
  }
}

TEST(SubscriptionContent, OnlyAYamlMappingIsASubscription) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // Blank text counts as empty. A list or a bare word can be valid YAML and is still refused,
  // because the top level has to be a mapping. For the unclosed bracket only the start of the
  // message is fixed.
  const Case cases[] = {
      {"proxies: []\nrules:\n  - MATCH,DIRECT\n", ""},
      {"", "订阅内容为空"},
      {" \r\n\t\n", "订阅内容为空"},
      // The panel's Base64 list of links, sent when the User-Agent does not
      // ask for the core's format.
      {"c3M6Ly9ZV1Z6TFRFeU9DMW5ZMjA2Y0hjQDEyNy4wLjAuMTo4Mzg4I25vZGU=\n",
       "订阅格式无效: 不是代理核心的 YAML 配置"},
      {"- a\n- b\n", "订阅格式无效: 不是代理核心的 YAML 配置"},
      {"a: [\n", "订阅格式无效: "},
  };
  for (const Case& c : cases) {
    auto error = subscription_content_error(c.body);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, and then the error is
      // present.
      EXPECT_FALSE(error.has_value()) << c.body << ": " << *error;
    } else {
      ASSERT_TRUE(error.has_value()) << c.body;
      // rfind with position 0 matches only at the start, so this is a prefix check.
      EXPECT_EQ(error->rfind(c.error, 0), 0u) << *error;
    }
  }
}

TEST(SubscriptionAddress, RebaseAndGatewayPath) {
  // Scheme, host and port come from the second address; path, query and fragment stay those of the
  // first.
  EXPECT_EQ(rebase_url("http://a.test/p/q?x=1#f", "https://b.test:8443/ignored"),
            "https://b.test:8443/p/q?x=1#f");
  // The second address's query is dropped too, even when the first has none to put in its place.
  EXPECT_EQ(rebase_url("http://a.test/p", "https://b.test/ignored?old=1"), "https://b.test/p");
  // Both addresses must be absolute: "b.test" has no scheme, so there is no result.
  EXPECT_FALSE(rebase_url("not a url", "https://b.test").has_value());
  EXPECT_FALSE(rebase_url("http://a.test/p", "b.test").has_value());
  // The fragment is left out, and an address without a path gives "/" and not an empty text.
  EXPECT_EQ(url_path_and_query("https://h.test/api/client/subscribe?x=1#frag"),
            "/api/client/subscribe?x=1");
  EXPECT_EQ(url_path_and_query("https://h.test"), "/");
}

}  // namespace
}  // namespace pexora::commands
