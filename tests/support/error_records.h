// Reading the error records and errors that commands and clients return.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "px/utils/app_error.h"

namespace pexora::test_support {

// The text an E3003 record carries: its message after the variant's prefix.
inline std::string e3003_message(const std::string& error_json) {
  const auto record = nlohmann::json::parse(error_json);
  EXPECT_EQ(record["code"], "E3003");
  EXPECT_EQ(record["category"], "runtime");
  const std::string message = record["message"].get<std::string>();
  constexpr std::string_view kPrefix = "运行时错误: ";
  EXPECT_EQ(message.rfind(kPrefix, 0), 0U) << message;
  return message.substr(std::min(message.size(), kPrefix.size()));
}

// The display text of the error an AppError wraps; empty when it wraps none.
inline std::string cause_text(const px::AppError& error) {
  return error.source() ? error.source()->display() : std::string();
}

}  // namespace pexora::test_support
