// How the record readers name a value of the wrong type or out of range.
#include "px/utils/value_errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace px {
namespace {

using Json = nlohmann::ordered_json;

TEST(ValueErrors, DescribesFoundValuesAsTheReaderNamesThem) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(7), "integer `7`"},
      {Json(-7), "integer `-7`"},
      {Json::parse("1.0"), "floating point `1.0`"},
      {Json::parse("1e300"), "floating point `1e+300`"},
      {Json("a\"b"), R"(string "a\"b")"},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_value(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace px
