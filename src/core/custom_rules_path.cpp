#include "core/custom_rules_path.h"

namespace pexora::core {

px::PathResult custom_rules_path() {
  auto dir = px::app_data_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  return *dir / kCustomRulesFileName;
}

}  // namespace pexora::core
