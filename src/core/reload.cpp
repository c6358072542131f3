#include "core/reload.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/api/controller_client.h"
#include "core/locate.h"
#include "px/utils/atomic_file.h"
#include "px/utils/text.h"

namespace pexora::core {
namespace {

using px::AppError;

std::expected<std::string, AppError> read_config_text(const std::filesystem::path& config) {
  auto text = px::read_file(config, kMaxReloadConfigBytes);
  if (!text) {
    const std::string reason =
        text.error() == std::errc::file_too_large
            ? fmt::format("file is larger than the {} MiB limit", kMaxReloadConfigBytes >> 20)
            : text.error().message();
    return std::unexpected(AppError::e5003(fmt::format("{}: {}", config.string(), reason)));
  }
  // An empty text is no text to the core: it would reload its own copy.
  if (text->empty()) {
    return std::unexpected(AppError::e5003(fmt::format("{}: file is empty", config.string())));
  }
  return std::move(*text);
}

}  // namespace

std::expected<void, AppError> reload_running_core(const CoreManager& manager,
                                                  const std::filesystem::path& config, bool force) {
  const api::CoreApiClient client = manager.api_client();
  // Our child's home is the folder of the file it was started with; a file
  // elsewhere is refused by path, so it travels as text like the service's.
  const std::optional<std::filesystem::path> home = manager.child_home();
  const bool outside_home = home && *home != config_directory(config);
  if (manager.mode() == CoreMode::Service || outside_home) {
    auto text = read_config_text(config);
    if (!text) return std::unexpected(std::move(text).error());
    return api::reload_core_config_text(client, *text, force);
  }
  std::string path = config.string();
  if (px::find_utf8_error(path)) path.clear();
  return api::reload_core_config(client, path, force);
}

}  // namespace pexora::core
