#include "state/metadata_backend.h"

#include <nlohmann/json.hpp>

#include "state/app_data.h"

namespace pexora::state {

std::optional<std::string> AppDataMetadataBackend::get(std::string_view key) {
  return app_data_store().read([key](const EncryptedAppData& data) -> std::optional<std::string> {
    const auto& metadata = data.state.metadata;
    if (auto it = metadata.find(key); it != metadata.end()) return it->second;
    return std::nullopt;
  });
}

std::expected<void, px::AppError> AppDataMetadataBackend::set(std::string_view key,
                                                              std::string_view value) {
  // An entry that cannot be written as JSON would make every later save of
  // the file fail, credentials included; refuse it before it is stored.
  try {
    (void)nlohmann::json::array({std::string(key), std::string(value)}).dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(px::AppError::e3003("序列化数据失败: metadata is not valid UTF-8"));
  }
  return app_data_store().update([&](EncryptedAppData& data) {
    data.state.metadata.insert_or_assign(std::string(key), std::string(value));
    data.state.updated_at = UtcDateTime::now();
  });
}

}  // namespace pexora::state
