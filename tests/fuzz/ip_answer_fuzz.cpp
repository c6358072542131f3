// The echo services' answers are outside input: any text either gives
// nothing or an address record whose JSON form has its five keys; an answer
// read as plain text gives a real address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/ip_answer.h"
#include "platform/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto info = pexora::diagnostics::parse_ip_response(input);
  if (!info) return 0;
  const auto json =
      nlohmann::json::parse(pexora::diagnostics::write_ip_info_json(*info), nullptr, false);
  if (json.is_discarded() || json.size() != 5 || json["ip"] != info->ip) std::abort();
  const bool json_answer =
      !nlohmann::json::parse(input, nullptr, false).is_discarded() ||
      input.find("QZOutputJson") != std::string_view::npos;
  if (!json_answer && !pexora::platform::parse_ip_address(info->ip)) std::abort();
  return 0;
}
