// What the public-IP echo services answer: one tolerant reader of all their
// forms, and the address record with its JSON form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.h"

namespace pexora::diagnostics {

struct IpInfo {
  std::string ip;
  std::optional<std::string> country;
  std::optional<std::string> country_code;
  std::optional<std::string> city;
  std::optional<std::string> isp;
  bool operator==(const IpInfo&) const = default;
};

// {"ip","country","countryCode","city","isp"}, every key present, null for
// an absent field.
app::Json to_json(const IpInfo& info);
std::string write_ip_info_json(const IpInfo& info);

// Any answer form of the echo services: JSONP, Chinese text, a bare address,
// or JSON objects of several layouts. Pure; none when nothing usable is in it.
std::optional<IpInfo> parse_ip_response(std::string_view body);

// An echo service's answer is a few hundred bytes; a larger one is not one.
inline constexpr std::size_t kMaxIpAnswerBytes = 64 << 10;

}  // namespace pexora::diagnostics
