// The panel's records: the shared field rules and record forms, each record's
// own edge cases, and that every writer's text reads back to the record.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "px/api/v2board/invite_data.h"
#include "px/api/v2board/notice.h"
#include "px/api/v2board/order.h"
#include "px/api/v2board/payment_method.h"
#include "px/api/v2board/plan.h"
#include "px/api/v2board/record_reader.h"
#include "px/api/v2board/traffic_log.h"
#include "px/api/v2board/user.h"

namespace px::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = records::Json;

// This parse already folds repeated keys and keeps the last one, so a test for duplicate keys in
// text has to hand the text to a list reader instead.
Json j(std::string_view text) {
  return Json::parse(text);
}

TEST(FieldRules, LenientNumbersFlagsAndFloats) {
  // The integer column equals the optional one with 0 in place of nullopt, so only lenient_opt_int
  // tells an unreadable value from a real zero. Fractions are rounded: 11.6 gives 12, 0.4 gives 0
  // and 0.5 gives 1. Integer strings may have blanks around them. Flags are stricter with strings:
  // "1" and "YES" are true, while "12", "on" and " true" are not. The last row is 2^64 - 1, which
  // does not fit a signed 64-bit integer and is treated as unreadable, not wrapped or clamped.
  const struct {
    const char* value;
    std::int64_t integer;
    std::optional<std::int64_t> optional;
    bool flag;
  } cases[] = {
      {"12", 12, 12, true},
      {R"("12")", 12, 12, false},
      {R"(" 12 ")", 12, 12, false},
      {"11.6", 12, 12, true},
      {R"("19.9")", 20, 20, false},
      {"null", 0, std::nullopt, false},
      {"true", 0, std::nullopt, true},
      {"{}", 0, std::nullopt, false},
      {R"("abc")", 0, std::nullopt, false},
      {R"("")", 0, std::nullopt, false},
      {"2", 2, 2, true},
      {"0", 0, 0, false},
      {"0.4", 0, 0, false},
      {"0.5", 1, 1, true},
      {R"("YES")", 0, std::nullopt, true},
      {R"(" true")", 0, std::nullopt, false},
      {R"("on")", 0, std::nullopt, false},
      {R"("1")", 1, 1, true},
      {"18446744073709551615", 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the expectations below are the same source lines for each one.
    SCOPED_TRACE(c.value);
    const Json v = j(c.value);
    EXPECT_EQ(records::lenient_int(v), c.integer);
    EXPECT_EQ(records::lenient_opt_int(v), c.optional);
    EXPECT_EQ(records::lenient_flag(v), c.flag);
  }

  EXPECT_EQ(records::lenient_opt_float(j(R"("1.5")")), 1.5);
  EXPECT_EQ(records::lenient_opt_float(j(R"("-2e3")")), -2000.0);
  EXPECT_EQ(records::lenient_opt_float(j("3")), 3.0);
  EXPECT_TRUE(std::isinf(*records::lenient_opt_float(j(R"("inf")"))));
  // Out of range is not unreadable: 1e400 is beyond a double's largest value of about 1.8e308 and
  // becomes infinity, while 1e-400 is too small and becomes 0.
  EXPECT_TRUE(std::isinf(*records::lenient_opt_float(j(R"("1e400")"))));
  EXPECT_EQ(*records::lenient_opt_float(j(R"("1e-400")")), 0.0);
  // The same two extremes without an exponent: 400 zeros after the point make 1e-401, and 400
  // zeros after the 1 make 1e400.
  EXPECT_EQ(*records::lenient_opt_float(j("\"0." + std::string(400, '0') + "1\"")), 0.0);
  EXPECT_TRUE(std::isinf(*records::lenient_opt_float(j("\"1" + std::string(400, '0') + "\""))));
  // Float strings must be a number from the first character to the last. A leading blank makes "
  // 1.5" unreadable, although the integer rule above accepts " 12 ".
  for (const char* none : {R"(" 1.5")", R"("")", "true", "null", R"("1.5x")", "[]"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(records::lenient_opt_float(j(none)).has_value());
  }
}

TEST(FieldRules, TextsAndLists) {
  EXPECT_EQ(*records::strict_text(j(R"("")")), "");
  EXPECT_EQ(records::strict_text(j("5")).error(), "invalid type: integer `5`, expected a string");
  EXPECT_FALSE(records::strict_text(j("null")).has_value());
  // Null means absent for an optional text, but a value of another type is still an error and is
  // not silently dropped.
  EXPECT_EQ(*records::optional_text(j("null")), std::nullopt);
  EXPECT_FALSE(records::optional_text(j("5")).has_value());

  // A value that is no array gives nullopt, a wrong element is only left out, and an empty array
  // stays an empty list. Callers can therefore tell "no tags" from "an empty tag list".
  EXPECT_EQ(records::tag_list(j(R"("important")")), std::nullopt);
  EXPECT_EQ(records::tag_list(j(R"(["a",1,"b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(records::tag_list(j("[]")), std::vector<std::string>{});

  // Elements follow a stricter rule than lenient_int: the string " 3" is dropped for its blank and
  // 4.0 for being a float, while signs are accepted. Eight elements leave four.
  EXPECT_EQ(records::int_list(j(R"([1,"2"," 3",4.0,"x",null,"-5","+6"])")),
            (std::vector<std::int64_t>{1, 2, -5, 6}));
  EXPECT_EQ(records::int_list(j(R"("1,2")")), std::nullopt);
  EXPECT_EQ(records::int_list(j("[]")), std::vector<std::int64_t>{});
}

TEST(RecordForms, ObjectPositionalAndOtherValues) {
  // Unknown keys skipped whatever their value; required keys named in order.
  auto plan = read_plan(j(R"({"id":"7","name":"Basic","extra":[1,{"x":2}],"more":{}})"));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The id came as the string "7"; ids are read by the lenient integer rule.
  EXPECT_EQ(plan->id, 7);
  EXPECT_EQ(plan->transfer_enable, 0);
  EXPECT_FALSE(plan->show);
  EXPECT_EQ(plan->sort, std::nullopt);

  // Both required keys are missing here and the error names the first, so a caller sees one
  // missing key at a time.
  EXPECT_EQ(read_plan(j(R"({})")).error(), "missing field `id`");
  EXPECT_EQ(read_plan(j(R"({"id":1})")).error(), "missing field `name`");
  // Required means that the key is present. A null id passes and reads as 0, where leaving it out
  // fails.
  EXPECT_EQ(read_plan(j(R"({"id":null,"name":"n"})"))->id, 0);
  EXPECT_THAT(read_plan(j(R"({"id":1,"name":"n","content":5})")).error(),
              StartsWith("invalid type: integer `5`"));

  // Positional: required positions, trailing defaults, too many.
  EXPECT_EQ(read_plan(j("[]")).error(), "invalid length 0, expected struct Plan with 22 elements");
  // The name is the fourth position, so three elements end just before the last required field.
  // Four are enough, as the next case shows, and the other 18 positions take their defaults.
  EXPECT_THAT(read_plan(j(R"([1,2,3])")).error(), StartsWith("invalid length 3"));
  auto short_plan = read_plan(j(R"([1,2,3,"n"])"));
  ASSERT_TRUE(short_plan.has_value());
  EXPECT_EQ(short_plan->name, "n");
  Json too_many = Json::array();
  // 23 elements are one more than Plan's 22 fields. Index 3 has to hold a string, or the name
  // would be refused before the length is.
  for (int i = 0; i < 23; ++i) too_many.push_back(i == 3 ? Json("n") : Json(i));
  EXPECT_EQ(read_plan(too_many).error(), "invalid length 23, expected fewer elements in array");

  EXPECT_EQ(read_plan(j(R"("plan")")).error(),
            "invalid type: string \"plan\", expected struct Plan");
}

TEST(RecordForms, DuplicateKeyFailsFromTextButLastWinsFromAValue) {
  const std::string text = R"([{"id":1,"id":2,"name":"n"}])";
  // Reading from text sees both ids before any are folded together, and the error can therefore
  // say where in the text the duplicate stands.
  auto from_text = read_plan_list(text);
  ASSERT_FALSE(from_text.has_value());
  EXPECT_THAT(from_text.error(), HasSubstr("duplicate field `id`"));
  EXPECT_THAT(from_text.error(), HasSubstr("line 1 column"));
  auto parsed = Json::parse(text);  // the usual parser keeps the last
  EXPECT_EQ(read_plan(parsed[0])->id, 2);
  // Two names of one field are a duplicate from a parsed value too.
  EXPECT_EQ(read_traffic_log(j(R"({"log_at":1,"record_at":2})")).error(),
            "duplicate field `record_at`");
}

TEST(Lists, OneBadElementFailsAllAndTextMustBeOneArray) {
  // The second plan has no name; one unreadable element costs the whole list, so callers never get
  // a partial one.
  EXPECT_FALSE(read_plan_list(R"([{"id":1,"name":"a"},{"id":2}])").has_value());
  EXPECT_FALSE(read_plan_list(R"([] [])").has_value());
  EXPECT_FALSE(read_plan_list(R"({"id":1,"name":"a"})").has_value());
  // Blanks and line breaks around the array are accepted, unlike the second array two cases above.
  EXPECT_EQ(read_plan_list(" [] \n")->size(), 0u);
}

TEST(Plan, WrittenFormHasEveryKeyAndReadsBack) {
  Plan plan;
  plan.id = -1;
  // A character outside ASCII and a quote in one name: the writer leaves the first as UTF-8 and
  // escapes the second.
  plan.name = "名\"x";
  const std::string text = serialize_plan_list({plan});
  // Fields without a value are written as null and not left out, so all 22 keys appear, in a fixed
  // order. Comparing the whole text makes a renamed, moved or dropped key fail here.
  EXPECT_EQ(text,
            R"([{"id":-1,"group_id":0,"transfer_enable":0,"name":"名\"x","show":false,)"
            R"("sort":null,"renew":false,"content":null,"month_price":null,"quarter_price":null,)"
            R"("half_year_price":null,"year_price":null,"two_year_price":null,)"
            R"("three_year_price":null,"onetime_price":null,"reset_price":null,)"
            R"("reset_traffic_method":null,"device_limit":null,"speed_limit":null,)"
            R"("capacity_limit":null,"created_at":0,"updated_at":0}])");
  EXPECT_EQ(*read_plan_list(text), std::vector<Plan>{plan});
  EXPECT_EQ(serialize_plan_list({}), "[]");

  // Prices are optional lenient integers: "19.9" is rounded to 20, while an empty string, null and
  // an object all read as no price, without failing the plan.
  const Plan prices = *read_plan(j(R"({"id":1,"name":"n","month_price":"19.9",
      "quarter_price":"","year_price":null,"two_year_price":{},"onetime_price":1990})"));
  EXPECT_EQ(prices.month_price, 20);
  EXPECT_EQ(prices.quarter_price, std::nullopt);
  EXPECT_EQ(prices.year_price, std::nullopt);
  EXPECT_EQ(prices.two_year_price, std::nullopt);
  EXPECT_EQ(prices.onetime_price, 1990);
}

TEST(Plan, PaymentPeriodsAreExactlyTheSevenPriceKeys) {
  for (auto period : kPaymentPeriods) EXPECT_TRUE(is_payment_period(period));
  // Matching is exact in letter case and blanks. reset_price is refused although it is a price key
  // in a plan's written form, so not every price key is a period.
  for (const char* bad : {"Month_Price", " month_price", "monthly", "reset_price", ""}) {
    EXPECT_FALSE(is_payment_period(bad)) << bad;
  }
}

TEST(Notice, EdgeCasesAndWrittenForm) {
  auto notice = read_notice(j(R"({"id":" 7 ","title":"T","content":"C"})"));
  ASSERT_TRUE(notice.has_value());
  // The id arrived as " 7 ", with blanks, and is written back below as the plain number 7.
  EXPECT_EQ(notice->id, 7);
  EXPECT_EQ(serialize_notice_list({*notice}),
            R"([{"id":7,"title":"T","content":"C","tags":null,"img_url":null,"show":false,)"
            R"("created_at":0,"updated_at":0}])");
  // The image address is an optional text: null or absence would pass, a number fails the notice.
  EXPECT_FALSE(read_notice(j(R"({"id":1,"title":"T","content":"C","img_url":3})")).has_value());
  // Positions for id, title and content must be filled; two elements stop short of the content.
  EXPECT_EQ(read_notice(j(R"([1,"t"])")).error(),
            "invalid length 2, expected struct Notice with 8 elements");
  // One notice without a title fails the whole list.
  EXPECT_FALSE(
      read_notice_list_value(j(R"([{"id":1,"title":"a","content":"b"},{"id":2,"content":"c"}])"))
          .has_value());
  Notice tagged = *notice;
  // An empty tag list has to survive writing and reading as a list, not come back as the null that
  // stands for no tags.
  tagged.tags = std::vector<std::string>{};
  EXPECT_EQ(*read_notice_list(serialize_notice_list({tagged})), std::vector<Notice>{tagged});
}

TEST(InviteData, PanelFormAndWrittenForm) {
  // One panel answer with several irregular values: the null id stays absent, the user id is a
  // string, and of the statistics 3.6 rounds to 4, null counts as 0 and the sixth number is
  // ignored.
  auto data =
      invite_data_from_panel(j(R"({"codes":[{"id":null,"user_id":"3","code":"AB","pv":null}],
                                           "stat":[1,"2",3.6,null,5,6]})"));
  ASSERT_EQ(data.codes.size(), 1u);
  EXPECT_EQ(data.codes[0].id, std::nullopt);
  EXPECT_EQ(data.codes[0].user_id, 3);
  EXPECT_EQ(data.stat, (InviteStat{1, 2, 4, 0, 5}));

  // The statistics need at least five positions. Four give the default record as a whole, not the
  // four numbers that were there.
  EXPECT_EQ(invite_data_from_panel(j(R"({"stat":[1,2,3,4]})")).stat, InviteStat{});
  // The panel's form is positional, so an object is not read here, even though the written form
  // checked below uses one.
  EXPECT_EQ(invite_data_from_panel(j(R"({"stat":{"registered_users":9}})")).stat, InviteStat{});
  // A code without "code" empties the codes; the statistics still count.
  auto bad = invite_data_from_panel(j(R"({"codes":[{"user_id":1}],"stat":[1,1,1,1,1]})"));
  EXPECT_TRUE(bad.codes.empty());
  EXPECT_EQ(bad.stat.registered_users, 1);
  EXPECT_EQ(invite_data_from_panel(j("null")), InviteData{});

  const std::string text = serialize_invite_data(data);
  EXPECT_THAT(text, HasSubstr(R"("stat":{"registered_users":1,"valid_commission":2,)"));
  // The written form has its own reader, which is stricter than invite_data_from_panel: there null
  // gave empty data, here a missing stat is an error.
  EXPECT_EQ(*read_invite_data(text), data);
  EXPECT_EQ(read_invite_data(R"({"codes":[]})").error(), "missing field `stat`");
}

TEST(TrafficAndPayment, EdgeCases) {
  // No field of a traffic log is required, so both an empty object and an empty array read as the
  // default record.
  auto empty = read_traffic_log(j("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, TrafficLog{});
  // log_at is a second name for record_at and follows the same lenient rule, so the string "9"
  // becomes 9.
  EXPECT_EQ(read_traffic_log(j(R"({"log_at":"9"})"))->record_at, 9);
  EXPECT_EQ(read_traffic_log(j("[]"))->record_at, 0);

  TrafficLog rated;
  // JSON has no number for infinity, so the writer puts null. Such a record would not read back
  // equal, which is why only its text is checked. The other rate keeps its decimal point as 1.0.
  rated.rate = std::numeric_limits<double>::infinity();
  rated.server_rate = 1.0;
  EXPECT_THAT(serialize_traffic_log({rated}), HasSubstr(R"("rate":null,"server_rate":1.0,)"));

  EXPECT_EQ(read_payment_method(j(R"({"id":1,"name":"n"})")).error(), "missing field `payment`");
  // With nothing given the first required key is named; the case above shows payment being named
  // once id and name are there.
  EXPECT_EQ(read_payment_method(j("{}")).error(), "missing field `id`");
  // The flag and the fee percentage both come as strings, and the lenient rules turn them into
  // true and 1.5.
  auto method = read_payment_method(j(R"({"id":"2","name":"n","payment":"p","enable":"yes",
                                          "handling_fee_percent":"1.5"})"));
  ASSERT_TRUE(method.has_value());
  EXPECT_TRUE(method->enable);
  EXPECT_EQ(method->handling_fee_percent, 1.5);
  EXPECT_EQ(*read_payment_method_list(serialize_payment_method({*method})),
            std::vector<PaymentMethod>{*method});
}

TEST(Order, EdgeCasesAndRoundTrip) {
  // A usable order with irregular values in it: numbers as strings, a boolean for the user id, a
  // mixed id list, a null plan and an unknown key.
  auto order = read_order_detail(j(R"({"plan_id":"5","type":1,"period":"month_price",
      "trade_no":"T","total_amount":"1990","id":" 42 ","user_id":true,
      "surplus_order_ids":[1,"2"," 3",4.0,"x",null],"plan":null,"zzz":[1]})"));
  ASSERT_TRUE(order.has_value()) << order.error();
  EXPECT_EQ(order->plan_id, 5);
  EXPECT_EQ(order->total_amount, 1990);
  EXPECT_EQ(order->id, 42);
  // A boolean is no integer; in an optional field that means no value, and the order stays
  // readable.
  EXPECT_EQ(order->user_id, std::nullopt);
  // Only 1 and "2" survive, by the same element rule as int_list above.
  EXPECT_EQ(order->surplus_order_ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(order->plan, std::nullopt);
  EXPECT_EQ(order->status, 0);

  // The half is rounded up: 1990.5 becomes 1991.
  EXPECT_EQ(read_order_detail(j(R"({"plan_id":1,"type":1,"period":"p","trade_no":"t",)"
                                R"("total_amount":1990.5})"))
                ->total_amount,
            1991);
  EXPECT_EQ(read_order_detail(j(R"({"plan_id":1,"type":1,"period":"p","trade_no":"t"})")).error(),
            "missing field `total_amount`");
  // Null does not satisfy a required text, unlike a required lenient number, where it would read
  // as 0.
  EXPECT_FALSE(read_order_detail(j(R"({"plan_id":1,"type":1,"period":null,"trade_no":"t",)"
                                   R"("total_amount":1})"))
                   .has_value());
  EXPECT_FALSE(read_order_detail(j(R"({"plan_id":1,"type":1,"period":"p","trade_no":"t",)"
                                   R"("total_amount":1,"callback_no":5})"))
                   .has_value());
  // An unreadable plan fails the order.
  EXPECT_FALSE(read_order_detail(j(R"({"plan_id":1,"type":1,"period":"p","trade_no":"t",)"
                                   R"("total_amount":1,"plan":{"id":1}})"))
                   .has_value());
  EXPECT_EQ(read_order_detail(j(R"("x")")).error(),
            "invalid type: string \"x\", expected struct OrderDetail");

  // Eleven positions reach exactly to total_amount, the last required field. The nulls stand in
  // positions that accept them.
  Json positional = j(R"([1,null,null,5,null,null,1,"month_price","T",null,1990])");
  EXPECT_TRUE(read_order_detail(positional).has_value());
  // A copy padded with nulls to 27, one more than the 26 fields; the original must keep its eleven
  // elements for the case after it.
  Json longest = positional;
  while (longest.size() < 27) longest.push_back(nullptr);
  EXPECT_EQ(read_order_detail(longest).error(),
            "invalid length 27, expected fewer elements in array");
  // Dropping the last element removes total_amount, so the array is now too short by one required
  // field.
  positional.erase(positional.size() - 1);
  EXPECT_THAT(read_order_detail(positional).error(),
              HasSubstr("expected struct OrderDetail with 26 elements"));

  OrderDetail full = *order;
  full.surplus_order_ids = std::vector<std::int64_t>{};
  // The nested plan's price is rounded to 20 while reading, so the text written below holds the
  // integer and not "19.9".
  full.plan = *read_plan(j(R"({"id":1,"name":"B","month_price":"19.9"})"));
  const std::string text = serialize_order_list({full, OrderDetail{}});
  EXPECT_THAT(text, HasSubstr(R"("surplus_order_ids":[],)"));
  EXPECT_THAT(text, HasSubstr(R"("month_price":20,)"));
  // A default order reads back as well, which needs the writer to put out the required keys even
  // when nothing was set.
  EXPECT_EQ(*read_order_list(text), (std::vector<OrderDetail>{full, OrderDetail{}}));
}

TEST(UserInfoAndSubscribePlan, StrictRules) {
  // Holds the two required keys without braces, so each further piece passed to read must begin
  // with a comma.
  const std::string base = R"("email":"e","transfer_enable":1)";
  auto read = [&](std::string more) { return read_user_info(j("{" + base + more + "}")); };
  // The flag may be a boolean or an integer, and any integer but 0 counts as true, negative ones
  // included.
  EXPECT_TRUE(read(R"(,"banned":true)")->banned);
  EXPECT_TRUE(read(R"(,"banned":-3)")->banned);
  EXPECT_FALSE(read(R"(,"banned":0)")->banned);
  // None of the lenient conversions apply to this record: strings, floats and null are errors. The
  // last entry gives one field under both of its names, which is a duplicate.
  for (const char* bad :
       {R"(,"banned":"1")", R"(,"banned":1.0)", R"(,"banned":null)", R"(,"plan_id":1.5)",
        R"(,"balance":"5")", R"(,"uuid":null)", R"(,"u":1,"upload_traffic":2)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read(bad).has_value());
  }
  EXPECT_EQ(read(R"(,"u":7)")->upload_traffic, 7);
  EXPECT_EQ(read_user_info(j(R"({"transfer_enable":1})")).error(), "missing field `email`");
  // 3.0 is refused for its type although its value is whole; the lenient rule would have taken it
  // as 3.
  EXPECT_EQ(read_user_info(j(R"({"email":"e","transfer_enable":3.0})")).error(),
            "invalid type: floating point `3.0`, expected i64");

  EXPECT_TRUE(read_subscribe_plan(j(R"({"id":1,"name":"B","transfer_enable":1})")).has_value());
  // The plan id has to fit 32 bits signed, at most 2147483647, while transfer_enable is written
  // out in bytes elsewhere and goes far beyond that.
  EXPECT_FALSE(
      read_subscribe_plan(j(R"({"id":3000000000,"name":"B","transfer_enable":1})")).has_value());
  EXPECT_FALSE(read_subscribe_plan(j(R"({"id":1,"name":"B","transfer_enable":1,"year_price":9.9})"))
                   .has_value());
}

TEST(User, MergeWrittenFormAndCachedForm) {
  auto info = read_user_info(j(R"({"email":"B","transfer_enable":0,"plan_id":1,"balance":500,
                                    "commission_balance":0,"uuid":"V","banned":0})"));
  ASSERT_TRUE(info.has_value());
  // The subscription answer supplies the email, traffic, expiry, token, address, reset day and
  // plan name; balances, uuid and the banned flag come from the account. Lenient numbers apply to
  // the former, so "1073741824" and 20.6 become 1073741824 and 21.
  const User user = merge_user(j(R"({"email":"A","transfer_enable":"1073741824","u":10,"d":20.6,
      "expired_at":1700000000,"token":"T","subscribe_url":"U","reset_day":5,
      "plan":{"id":1,"name":"Basic","transfer_enable":100}})"),
                               *info);
  EXPECT_EQ(serialize_user(user),
            R"({"email":"A","transfer_enable":1073741824,"upload_traffic":10,)"
            R"("download_traffic":21,"expired_at":1700000000,"plan_id":1,"balance":500,)"
            R"("commission_balance":0,"uuid":"V","banned":false,"subscribe_token":"T",)"
            R"("subscribe_url":"U","reset_day":5,"plan_name":"Basic"})");
  EXPECT_EQ(*read_user(serialize_user(user)), user);

  const User empty = merge_user(j("null"), *info);
  // The account's email "B" is no fallback: without a subscription answer the merged email is
  // empty.
  EXPECT_EQ(empty.email, "");
  EXPECT_EQ(empty.plan_name, std::nullopt);
  // The expiry is stricter than the traffic figures beside it: a timestamp sent as a string is
  // dropped.
  EXPECT_EQ(
      merge_user(j(R"({"expired_at":"1700000000","transfer_enable":" 5 "})"), *info).expired_at,
      std::nullopt);

  // The cached form asks for the email only, accepts the panel's short name u, and does not fail
  // over an odd banned value.
  EXPECT_EQ(read_user(R"({"email":"x","u":3,"banned":"yes"})")->upload_traffic, 3);
  EXPECT_FALSE(read_user(R"({"uuid":"x"})").has_value());
  EXPECT_FALSE(read_user(R"({"email":"x","plan_name":5})").has_value());
  // A repeated key is an error here, since the reader gets the text and not an already parsed
  // value.
  EXPECT_FALSE(read_user(R"({"email":"x","email":"y"})").has_value());
}

}  // namespace
}  // namespace px::api
