#include "state/subscription_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/app_context.h"
#include "platform/known_folders.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/text.h"
#include "app/app_folders.h"

namespace pexora::state {
namespace {

constexpr std::string_view kSubscriptionFileLog = "pexora_lib::auth::encrypted_storage";

constexpr std::size_t kMarkerLen = 4;
constexpr std::size_t kTagLen = 16;

// The file name and the old form's marker are not kept as plain text in the
// program image: each byte is masked with seed + 13 * index.
constexpr std::array<std::uint8_t, 8> kFileNameMasked = {0x28, 0x1d, 0x17, 0xac,
                                                         0xeb, 0xfd, 0xdd, 0xd7};
constexpr std::uint8_t kFileNameSeed = 0x5b;
constexpr std::array<std::uint8_t, kMarkerLen> kMarkerMasked = {0x97, 0x80, 0xb5, 0xaf};
constexpr std::uint8_t kMarkerSeed = 0xc6;

// The built-in key is this block combined with the four words below.
constexpr std::array<std::uint8_t, 32> kKeyBlock = {
    0x30, 0x0d, 0x3f, 0x4b, 0xd5, 0x63, 0x0d, 0xab, 0x37, 0xb4, 0x50, 0xf2, 0x73, 0xe3, 0x17, 0xc7,
    0x4c, 0xca, 0xe9, 0x53, 0x0d, 0x79, 0x2f, 0xce, 0x63, 0x84, 0x0d, 0x2b, 0x70, 0x52, 0x20, 0x53};
constexpr std::array<std::uint64_t, 4> kKeyWords = {0x5e731047708f7c9bULL, 0xb7efd6a96bf84a5dULL,
                                                    0x1e196510f69656deULL, 0xba6747de2783212bULL};

// Every old file was written with this nonce: 11 ASCII characters and a zero.
constexpr std::array<unsigned char, 12> kNonce = {'q', 'e', 'l', 'v', 'o', '-',
                                                  's', 'u', 'b', '0', '1', '\0'};

template <std::size_t N>
std::string unmask(const std::array<std::uint8_t, N>& masked, std::uint8_t seed) {
  std::string out(N, '\0');
  for (std::size_t i = 0; i < N; ++i) {
    // Read through volatile so that the plain text is not folded into the image.
    const volatile std::uint8_t b = masked[i];
    out[i] = static_cast<char>(b ^ static_cast<std::uint8_t>(seed + 13 * i));
  }
  return out;
}

SubscriptionLegacyKey builtin_key() {
  SubscriptionLegacyKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const volatile std::uint8_t b = kKeyBlock[i];
    key[i] =
        static_cast<std::uint8_t>(b ^ static_cast<std::uint8_t>(kKeyWords[i / 8] >> (8 * (i % 8))));
  }
  return key;
}

std::mutex g_key_mutex;
std::optional<SubscriptionLegacyKey> g_key_override;

SubscriptionLegacyKey current_key() {
  std::lock_guard lock(g_key_mutex);
  return g_key_override ? *g_key_override : builtin_key();
}

struct Location {
  std::filesystem::path path;
  bool own_dir;  // the directory is the program's, not the current directory
};

Location locate() {
  const std::string name = unmask(kFileNameMasked, kFileNameSeed);
  auto roaming = platform::system_known_folders().get(platform::KnownFolder::RoamingAppData);
  if (!roaming) return {std::filesystem::path(".") / name, false};
  if (app::folder_layout() == app::FolderLayout::Installed) {
    return {*roaming / app::kBundleIdentifier / name, true};
  }
  return {*roaming / app::kDisplayName / name, true};
}

bool has_marker(std::string_view bytes) {
  return bytes.size() >= kMarkerLen &&
         bytes.substr(0, kMarkerLen) == unmask(kMarkerMasked, kMarkerSeed);
}

px::AppError decrypt_error(std::string_view reason) {
  return px::AppError::e3003(fmt::format("解密失败: {}", reason));
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

std::expected<std::string, px::AppError> decrypt_legacy(std::string_view file) {
  if (!has_marker(file)) return std::unexpected(px::AppError::e3003("无效的加密文件格式"));
  const std::string_view body = file.substr(kMarkerLen);
  if (body.size() < kTagLen) return std::unexpected(decrypt_error("ciphertext too short"));
  const std::string_view cipher = body.substr(0, body.size() - kTagLen);
  std::array<unsigned char, kTagLen> tag{};
  body.substr(body.size() - kTagLen).copy(reinterpret_cast<char*>(tag.data()), kTagLen);

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  SubscriptionLegacyKey key = current_key();
  bool ready = ctx != nullptr &&
               EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                   static_cast<int>(kNonce.size()), nullptr) == 1 &&
               EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), kNonce.data()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ready) return std::unexpected(decrypt_error("cipher unavailable"));

  std::string plain(cipher.size(), '\0');
  int len = 0;
  bool ok = true;
  if (!cipher.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                           reinterpret_cast<const unsigned char*>(cipher.data()),
                           static_cast<int>(cipher.size())) == 1;
  }
  int tail = 0;
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                           tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                           &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(decrypt_error("authentication failed"));
  }
  plain.resize(static_cast<std::size_t>(len + tail));
  return plain;
}

px::AppError read_error(const std::error_code& ec) {
  if (ec == std::errc::file_too_large) {
    return px::AppError::e3003(
        fmt::format("读取订阅失败: the file is larger than {} MiB", kMaxSubscriptionBytes >> 20));
  }
  return px::AppError::e3003(fmt::format("读取订阅失败: {}", ec.message()));
}

}  // namespace

px::AppError subscription_error_encoding(std::string_view reason) {
  return px::AppError::e3003(fmt::format("订阅内容编码错误: {}", reason));
}

px::AppError subscription_error_convert(std::string_view reason) {
  return px::AppError::e3003(fmt::format("转换订阅文件失败: {}", reason));
}

void set_subscription_legacy_key(const SubscriptionLegacyKey& key) {
  std::lock_guard lock(g_key_mutex);
  g_key_override = key;
}

void reset_subscription_legacy_key() {
  std::lock_guard lock(g_key_mutex);
  if (g_key_override) OPENSSL_cleanse(g_key_override->data(), g_key_override->size());
  g_key_override.reset();
}

std::filesystem::path subscription_file_path() {
  return locate().path;
}

std::expected<std::optional<std::string>, px::AppError> read_subscription_file() {
  const Location where = locate();
  PX_DEBUG(kSubscriptionFileLog, "Loading subscription from: {}",
           px::debug_quoted(where.path.native()));

  if (!px::path_exists(where.path)) return std::optional<std::string>();

  auto bytes = px::read_file(where.path, kMaxSubscriptionBytes);
  if (!bytes) return std::unexpected(read_error(bytes.error()));

  if (!has_marker(*bytes)) {
    if (auto bad = px::find_utf8_error(*bytes)) {
      return std::unexpected(subscription_error_encoding(bad->message()));
    }
    return std::optional<std::string>(std::move(*bytes));
  }

  PX_DEBUG(kSubscriptionFileLog, "Converting encrypted subscription to plaintext");
  auto text = decrypt_legacy(*bytes);
  if (!text) return std::unexpected(std::move(text).error());
  if (auto bad = px::find_utf8_error(*text)) {
    OPENSSL_cleanse(text->data(), text->size());
    return std::unexpected(subscription_error_encoding(bad->message()));
  }

  // The node list carries credentials: owner-only file in an owner-only
  // directory, replaced atomically so that a crash leaves one form or the other.
  if (where.own_dir) {
    if (auto made = px::ensure_private_dir(where.path.parent_path()); !made) {
      return std::unexpected(subscription_error_convert(made.error().message()));
    }
  }
  if (auto written = px::write_file_atomic(where.path, *text, 0600); !written) {
    return std::unexpected(subscription_error_convert(written.error().message()));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace pexora::state
