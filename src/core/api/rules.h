// The controller's rule list (GET /rules).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/controller_client.h"
#include "px/utils/app_error.h"

namespace pexora::core::api {

struct Rule {
  std::string type;
  std::string payload;
  std::string proxy;
  std::optional<std::int32_t> size;
  bool operator==(const Rule&) const = default;
};

struct RulesResponse {
  std::vector<Rule> rules;
  bool operator==(const RulesResponse&) const = default;
};

// Larger replies are refused before parsing.
inline constexpr std::size_t kMaxRulesResponseBytes = std::size_t{32} << 20;

// The body of GET /rules; the failure is the reader's message.
std::expected<RulesResponse, std::string> parse_rules_response(std::string_view body);
namespace detail {
// The same reading on the strict tree reader alone (tests).
std::expected<RulesResponse, std::string> parse_rules_with_tree(std::string_view body);
}  // namespace detail
// {"type","payload","proxy","size"}, size null when absent.
Json to_json(const Rule& rule);

// GET /rules on the controller; the failure is an E3003 around the E4003 of
// the request.
std::expected<RulesResponse, px::AppError> get_core_rules(const CoreApiClient& client);

}  // namespace pexora::core::api
