/*
 * Checks both ends of a bound command's call: how JSON arguments become typed parameters and how a
 * body's result becomes an Outcome. Small bodies are bound to existing command names, so each must
 * fit the area and parameters of its row. The dispatcher tests fill a table first, build a
 * dispatcher over it, and read the Outcome that run returns. Only the written-text test goes on to
 * a Resolver, because the exact bytes can be seen only there.
 */
#include "app/args.h"

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"

namespace pexora::app {

struct Geometry {
  int width = 0;
};

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// enclosing its template, and ahead of the bind that first uses it.
template <>
struct RecordReader<Geometry> {
  static constexpr std::string_view name = "WindowState";
  static std::expected<Geometry, std::string> read(const Json& v) {
    // Tested before the field, so that a non-object is reported as a wrong type and not as a
    // missing field.
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct WindowState"));
    // Gives only the reason; the dispatcher puts the parameter and command names in front of it.
    if (!v.contains("width")) return std::unexpected(std::string("missing field `width`"));
    return Geometry{v["width"].get<int>()};
  }
};

namespace {

// Pairs the last accepted value with the first refused one, such as 65535 and 65536 for u16.
TEST(Args, IntegerReadersKeepToTheirRange) {
  EXPECT_EQ(read_u16(Json(65535)).value(), 65535);
  EXPECT_FALSE(read_u16(Json(65536)).has_value());
  EXPECT_EQ(read_i32(Json(-2147483648LL)).value(), INT32_MIN);
  EXPECT_FALSE(read_i32(Json(-2147483649LL)).has_value());
  EXPECT_EQ(read_u64(Json(18446744073709551615ULL)).value(), UINT64_MAX);
  EXPECT_FALSE(read_u64(Json(-1)).has_value());
  // Parsed from text, 5.0 is a floating point number, and it is refused although its value is
  // whole.
  EXPECT_FALSE(read_u32(Json::parse("5.0")).has_value());
}

std::string width_of(Geometry g) {
  return std::to_string(g.width);
}

TEST(Args, ABoundRecordParameterUsesItsRecordsReader) {
  CommandTable table;
  table.registrar(Area::Config).bind<&width_of>("save_window_state");
  px::Runtime runtime(1, 1);
  Dispatcher dispatcher(table, runtime, std::make_shared<AppState>());
  auto i = *find_command("save_window_state");
  EXPECT_EQ(dispatcher.run(i, Json{{"state", {{"width", 800}}}}).value, "800");
  // The key `state` is present but holds an empty object, so the failure comes from the record's
  // reader and not from the key lookup.
  Outcome bad = dispatcher.run(i, Json{{"state", Json::object()}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value,
            "invalid args `state` for command `save_window_state`: missing field `width`");
}

std::expected<int, px::AppError> fails_with_a_record() {
  return std::unexpected(px::AppError::e3003("broken"));
}
std::expected<void, Rejection> fails_with_a_text() {
  return std::unexpected(Rejection(std::string("Invalid proxy mode: fast")));
}
// Succeeds with text yet fails with an AppError, which converts to a Rejection and must keep its
// record form.
std::expected<std::string, Rejection> fails_with_a_record_beside_texts() {
  return std::unexpected(px::AppError::e4005());
}

// A failure reaches the page as one JSON string: an error record's text, or a
// rejection's text unchanged (never a record around it).
TEST(Args, AFailedBodyRejectsWithTheRecordTextOrThePlainText) {
  CommandTable table;
  table.registrar(Area::Core).bind<&fails_with_a_record>("check_core_alive");
  table.registrar(Area::System).bind<&fails_with_a_text>("get_proxy_mode");
  table.registrar(Area::Diagnostics).bind<&fails_with_a_record_beside_texts>("clear_ip_cache");
  px::Runtime runtime(1, 1);
  Dispatcher dispatcher(table, runtime, std::make_shared<AppState>());
  auto run = [&](std::string_view name) {
    return dispatcher.run(*find_command(name), Json::object());
  };

  Outcome text = run("get_proxy_mode");
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.value, "Invalid proxy mode: fast");

  struct Case {
    const char* command;
    const char* code;
    const char* message;
  };
  const Case records[] = {
      {"check_core_alive", "E3003", "运行时错误: broken"},
      {"clear_ip_cache", "E4005", "登录已过期，请重新登录"},
  };
  for (const Case& c : records) {
    Outcome out = run(c.command);
    EXPECT_FALSE(out.ok) << c.command;
    ASSERT_TRUE(out.value.is_string()) << out.value.dump();
    // The value is a JSON string that itself holds JSON text, hence the second parse.
    const Json record = Json::parse(out.value.get<std::string>());
    EXPECT_EQ(record["code"], c.code) << c.command;
    EXPECT_EQ(record["message"], c.message) << c.command;
  }
}

// The inner spaces and the escaped letter are deliberate: parsing and dumping this text again
// would change them, so a rewrite would show.
std::expected<JsonText, px::AppError> writes_its_text() {
  return JsonText{R"({"b":1,"a":[ "\u00e9" ]})"};
}
std::expected<JsonText, px::AppError> fails_instead_of_writing() {
  return std::unexpected(px::AppError::e3003("broken"));
}

// A reply written as text reaches the resolver byte for byte (no parse and
// rewrite on the way); a failure still rejects as any other body's does.
TEST(Args, AWrittenReplyPassesThroughUnchanged) {
  CommandTable table;
  table.registrar(Area::Connection).bind<&writes_its_text>("get_connections");
  table.registrar(Area::Core).bind<&fails_instead_of_writing>("check_core_alive");
  px::Runtime runtime(1, 1);
  Dispatcher dispatcher(table, runtime, std::make_shared<AppState>());

  Outcome out = dispatcher.run(*find_command("get_connections"), Json::object());
  ASSERT_TRUE(out.ok);
  // Compares parsed values, so spacing and escapes do not count here; it has to come before out is
  // moved into answer.
  EXPECT_EQ(out.result(), Json::parse(R"({"b":1,"a":["é"]})"));
  std::string replied;
  Resolver resolver([&](std::string t) { replied = std::move(t); }, [](Json) {});
  answer(resolver, std::move(out));
  EXPECT_EQ(replied, R"({"b":1,"a":[ "\u00e9" ]})");

  Outcome failed = dispatcher.run(*find_command("check_core_alive"), Json::object());
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.text);
  EXPECT_EQ(Json::parse(failed.value.get<std::string>())["code"], "E3003");
}

}  // namespace
}  // namespace pexora::app
