/*
 * Turns the stored subscription into the configuration the core is started with, and writes the
 * default configuration when asked for that instead. Data runs one way through
 * generate_runtime_config: the subscription is read under a size limit, parsed together with the
 * custom rules, overridden in place, emitted as text and put in place of the old runtime file.
 * Custom rules and settings that cannot be loaded do not stop it, while a failed read, parse or
 * write does. What was written is noted only after the write succeeded, so the note never
 * describes a file that is not there.
 */
#include "core/runtime_config.h"

#include <utility>

#include <fmt/format.h>

#include "core/controller_secret.h"
#include "core/custom_rules.h"
#include "core/manager.h"
#include "px/config/mihomo/config.h"
#include "px/config/mihomo/runtime.h"
#include "px/config/settings/settings_manager.h"
#include "px/config/yaml/read.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"

namespace pexora::core {
namespace {

constexpr std::string_view kRuntimeConfigLog = "pexora_lib::commands::config::runtime";

namespace fs = std::filesystem;
namespace mihomo = px::config::mihomo;

}  // namespace

px::PathResult subscription_config_path() {
  auto dir = px::app_data_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  return *dir / kSubscriptionConfigFileName;
}

px::PathResult runtime_config_path() {
  auto dir = px::app_data_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  return *dir / kRuntimeConfigFileName;
}

std::expected<void, px::AppError> generate_runtime_config() {
  return generate_runtime_config(core_manager()->is_healthy());
}

std::expected<void, px::AppError> generate_runtime_config(bool core_healthy) {
  auto dir = px::app_data_dir();
  if (!dir) return std::unexpected(px::runtime_error_from(dir.error()));
  const fs::path sub = *dir / kSubscriptionConfigFileName;
  const fs::path runtime = *dir / kRuntimeConfigFileName;
  if (!px::path_exists(sub)) {
    return std::unexpected(px::AppError::e3003("Subscription config not found"));
  }

  auto text = px::read_file(sub, kMaxSubscriptionConfigBytes);
  if (!text) {
    // The limit is 32 << 20 bytes, so shifting it back by 20 prints 32 and the message follows the
    // constant.
    const std::string reason =
        text.error() == std::errc::file_too_large
            ? fmt::format("file is larger than the {} MiB limit", kMaxSubscriptionConfigBytes >> 20)
            : text.error().message();
    return std::unexpected(
        px::AppError::e3003(fmt::format("Failed to read subscription config: {}", reason)));
  }
  // The custom rules are merged while the rule list is read.
  mihomo::RuntimeConfigInputs inputs;
  // Loaded before the parse, which takes the rules as an argument; when loading fails the lists
  // stay empty and the subscription's own rules are read without them.
  auto custom = core::load_custom_rules();
  if (custom) inputs.custom_rules = std::move(*custom);
  auto doc = mihomo::read_subscription_streamed(*text, inputs.custom_rules);
  if (!doc) {
    return std::unexpected(
        px::AppError::e3003(fmt::format("Failed to parse subscription config: {}", doc.error())));
  }
  // The raw text can be tens of MiB and is given up before the output is built beside the tree.
  // clear() alone would keep the capacity. Nothing in doc may refer to the text from here on.
  text->clear();
  text->shrink_to_fit();

  auto settings = px::config::settings::load_user_settings();
  inputs.settings = settings ? std::move(*settings) : px::config::settings::default_user_settings();
  inputs.core_healthy = core_healthy;
  inputs.secret = core::controller_secret();

  // Changes the tree in place, so both the emitted text and the external-controller value noted
  // below are those after the overrides.
  mihomo::apply_runtime_overrides(doc->root, inputs);
  const std::string out = mihomo::emit_streamed(*doc);

  auto written = px::ensure_private_dir(*dir);
  // Made again on every start: replaced atomically, not flushed to disk.
  if (written) written = px::replace_file_contents(runtime, out, 0600);
  // Holds the failure of either step: when the directory cannot be made the replacement is not
  // tried, and both end in the same message.
  if (!written) {
    return std::unexpected(px::AppError::e3003(
        fmt::format("Failed to write runtime config: {}", written.error().message())));
  }
  // The start that follows takes the controller's port and secret from here
  // rather than reading the file it was just given back.
  core::note_written_config(runtime, out.size(),
                            px::yaml::read_text(doc->root.find("external-controller")),
                            &inputs.secret);
  PX_INFO(kRuntimeConfigLog, "Runtime config generated with {} prepend, {} append, {} delete rules",
          inputs.custom_rules.prepend.size(), inputs.custom_rules.append.size(),
          inputs.custom_rules.delete_patterns.size());
  return {};
}

std::expected<void, px::AppError> write_default_config(const fs::path& path) {
  const auto config = mihomo::generate_default_config(px::config::settings::default_user_settings(),
                                                      core::controller_secret());
  return mihomo::save_config_file(config, path);
}

}  // namespace pexora::core
