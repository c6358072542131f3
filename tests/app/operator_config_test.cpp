#include "app/operator_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace pexora::app {
namespace {

constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1F";

TEST(OperatorConfig, DefaultsToTheBuiltInValues) {
  auto config = parse_operator_config("{}");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->log_scramble_key, utils::builtin_log_scramble_key());
}

TEST(OperatorConfig, ReadsTheLogKey) {
  auto config = parse_operator_config(std::string(R"({"log_scramble_key":")") + kKey + "\"}");
  ASSERT_TRUE(config.has_value()) << config.error();
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(config->log_scramble_key[i], i);
}

TEST(OperatorConfig, RefusesWhatItCannotUse) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "the document must be a JSON object"},
      {"{", "not a valid JSON document"},
      {R"({"log_key":"00"})", "unknown key `log_key`"},
      {R"({"log_scramble_key":"00"})",
       "`log_scramble_key` must be a text of 64 hexadecimal digits"},
      {R"({"log_scramble_key":7})", "`log_scramble_key` must be a text of 64 hexadecimal digits"},
      {R"({"log_scramble_key":"zz0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"})",
       "`log_scramble_key` must be a text of 64 hexadecimal digits"},
  };
  for (const Case& c : cases) {
    auto config = parse_operator_config(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST(OperatorConfig, TheOptionWinsOverTheEnvironment) {
  ::setenv(kOperatorConfigEnv.data(), "/from/env.json", 1);
  EXPECT_EQ(operator_config_path(std::string("/from/option.json")), "/from/option.json");
  EXPECT_EQ(operator_config_path(std::nullopt), "/from/env.json");
  ::unsetenv(kOperatorConfigEnv.data());
  EXPECT_EQ(operator_config_path(std::nullopt), std::nullopt);
}

TEST(OperatorConfig, LoadNamesTheFileInItsErrors) {
  auto missing = load_operator_config("/nonexistent/operator.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("/nonexistent/operator.json"), std::string::npos);
  auto path = std::filesystem::temp_directory_path() / "px-operator-test.json";
  std::ofstream(path) << R"({"extra": 1})";
  auto bad = load_operator_config(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), path.string() + ": unknown key `extra`");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace pexora::app
