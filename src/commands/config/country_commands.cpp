/*
 * Groups the nodes of the stored subscription by country and returns them as finished JSON text.
 */
#include "commands/config/country_commands.h"

#include <utility>

#include "core/country.h"
#include "state/subscription_file.h"

namespace pexora::commands {

std::expected<app::JsonText, px::AppError> get_nodes_grouped_by_country() {
  auto text = state::read_subscription_file();
  if (!text) return std::unexpected(px::runtime_error_from(text.error()));
  // A successful read can still hold no text: the outer layer carries read errors, the inner one
  // an absent file.
  if (!text->has_value()) return std::unexpected(px::AppError::e3003("订阅文件不存在"));
  auto grouped = core::group_nodes_by_country(**text);
  if (!grouped) return std::unexpected(px::AppError::e3003(std::move(grouped).error()));
  return app::JsonText{std::move(*grouped)};
}

}  // namespace pexora::commands
