// The stored subscription (the node list the service hands out, as text):
// where its file lies and how it is read. Writers always store plain UTF-8;
// an older encrypted form is still read and converted to plain on the way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "px/utils/app_error.h"

namespace pexora::state {

// Larger files are refused rather than read into memory.
inline constexpr std::size_t kMaxSubscriptionBytes = std::size_t{64} << 20;

// The file below the roaming folder: in the bundle identifier's directory once
// the application handle is set, in the display name's before; in the current
// directory when the roaming folder is unknown. Creates nothing.
std::filesystem::path subscription_file_path();

// None when there is no readable file, else its text. An old encrypted file is
// decrypted and rewritten as plain text first; when it cannot be decrypted it
// is left as it is.
std::expected<std::optional<std::string>, px::AppError> read_subscription_file();

// E3003 "订阅内容编码错误: {reason}".
px::AppError subscription_error_encoding(std::string_view reason);
// E3003 "转换订阅文件失败: {reason}".
px::AppError subscription_error_convert(std::string_view reason);

// The key of the old encrypted form. It defaults to the one those files were
// written with; deployments that used another set it before the first read.
using SubscriptionLegacyKey = std::array<std::uint8_t, 32>;
void set_subscription_legacy_key(const SubscriptionLegacyKey& key);
// Back to the built-in key.
void reset_subscription_legacy_key();

}  // namespace pexora::state
