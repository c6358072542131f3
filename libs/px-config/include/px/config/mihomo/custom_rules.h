// The user's own routing rules as the runtime configuration merges them:
// rules put before the subscription's, rules put before its first "MATCH,"
// rule, and substring patterns that drop subscription rules.
#pragma once

#include <string>
#include <vector>

namespace px::config::mihomo {

struct CustomRules {
  std::vector<std::string> prepend;
  std::vector<std::string> append;
  std::vector<std::string> delete_patterns;  // JSON key "delete"
  bool operator==(const CustomRules&) const = default;
};

}  // namespace px::config::mihomo
