#include "px/utils/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <limits>
#include <memory>

#include "px/utils/paths.h"

namespace px::crypto {

namespace {

// GCM's own limit on one message (NIST SP 800-38D): 2^39 - 256 bits.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

std::expected<const EVP_CIPHER*, std::string> cipher_for(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return std::unexpected("key must be 16 or 32 bytes");
  }
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL's update calls take an int length, so long inputs go in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

}  // namespace

std::expected<std::string, std::string> aes_gcm_seal(std::string_view key, std::string_view nonce,
                                                     std::string_view plaintext) {
  auto cipher = cipher_for(key);
  if (!cipher) return std::unexpected(cipher.error());
  if (nonce.size() != kGcmNonceBytes) return std::unexpected("nonce must be 12 bytes");
  if (plaintext.size() > kGcmMaxPlaintext) return std::unexpected("plaintext too long");

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(openssl_error("cipher context allocation failed"));
  if (EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, bytes(key), bytes(nonce)) != 1) {
    return std::unexpected(openssl_error("cipher setup failed"));
  }

  std::string out(plaintext.size() + kGcmTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  for (std::size_t off = 0; off < plaintext.size(); off += kChunk) {
    std::size_t n = std::min(kChunk, plaintext.size() - off);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + written, &len, bytes(plaintext) + off,
                          static_cast<int>(n)) != 1) {
      return std::unexpected(openssl_error("encryption failed"));
    }
    written += static_cast<std::size_t>(len);
  }
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    return std::unexpected(openssl_error("encryption failed"));
  }
  written += static_cast<std::size_t>(len);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                          dst + written) != 1) {
    return std::unexpected(openssl_error("reading the tag failed"));
  }
  out.resize(written + kGcmTagBytes);
  return out;
}

std::expected<std::string, std::string> aes_gcm_open(std::string_view key, std::string_view nonce,
                                                     std::string_view sealed) {
  auto cipher = cipher_for(key);
  if (!cipher) return std::unexpected(cipher.error());
  if (nonce.size() != kGcmNonceBytes) return std::unexpected("nonce must be 12 bytes");
  if (sealed.size() < kGcmTagBytes) return std::unexpected("ciphertext shorter than the tag");

  std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagBytes);
  std::string tag(sealed.substr(sealed.size() - kGcmTagBytes));

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(openssl_error("cipher context allocation failed"));
  if (EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, bytes(key), bytes(nonce)) != 1) {
    return std::unexpected(openssl_error("cipher setup failed"));
  }

  std::string out(ciphertext.size() + kGcmTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  for (std::size_t off = 0; off < ciphertext.size(); off += kChunk) {
    std::size_t n = std::min(kChunk, ciphertext.size() - off);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), dst + written, &len, bytes(ciphertext) + off,
                          static_cast<int>(n)) != 1) {
      return std::unexpected(openssl_error("decryption failed"));
    }
    written += static_cast<std::size_t>(len);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes),
                          tag.data()) != 1) {
    return std::unexpected(openssl_error("setting the tag failed"));
  }
  int len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    ERR_clear_error();
    // Never hand back the unauthenticated plaintext.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected("authentication tag mismatch");
  }
  written += static_cast<std::size_t>(len);
  out.resize(written);
  return out;
}

std::array<std::uint8_t, 16> uuid_v4() {
  std::array<std::uint8_t, 16> id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    fatal("the system's random source failed");
  }
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string uuid_v4_text() {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto id = uuid_v4();
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 0x0f]);
  }
  return out;
}

std::string fresh_gcm_nonce() {
  auto id = uuid_v4();
  return std::string(reinterpret_cast<const char*>(id.data()), kGcmNonceBytes);
}

std::expected<std::string, std::string> seal_with_fresh_nonce(std::string_view key,
                                                              std::string_view plaintext) {
  std::string nonce = fresh_gcm_nonce();
  auto sealed = aes_gcm_seal(key, nonce, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  return nonce + *sealed;
}

std::expected<std::string, std::string> open_with_leading_nonce(std::string_view key,
                                                                std::string_view data) {
  if (data.size() < kGcmNonceBytes) return std::unexpected("data shorter than the nonce");
  return aes_gcm_open(key, data.substr(0, kGcmNonceBytes), data.substr(kGcmNonceBytes));
}

std::expected<std::string, std::string> gunzip(std::string_view data, std::size_t max_output) {
  if (data.empty()) return std::unexpected("empty input");

  z_stream zs{};
  // 16 + MAX_WBITS: gzip wrapper only, so a zlib or raw stream is refused.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected("decompressor setup failed");
  }
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::string out;
  unsigned char buf[64 * 1024];
  const auto* next = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t left = data.size();

  zs.next_in = const_cast<Bytef*>(next);
  zs.avail_in = 0;
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      auto n = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
      zs.avail_in = n;
      left -= n;
    }
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof buf - zs.avail_out;
    if (produced > max_output - out.size()) {
      return std::unexpected("decompressed data exceeds the limit of " +
                             std::to_string(max_output) + " bytes");
    }
    out.append(reinterpret_cast<const char*>(buf), produced);

    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0 && left == 0) return out;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) return std::unexpected("decompressor reset failed");
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_in == 0 && left == 0) return std::unexpected("unexpected end of gzip data");
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      return std::unexpected(std::string("invalid gzip data: ") +
                             (zs.msg != nullptr ? zs.msg : "corrupt stream"));
    }
    if (rc == Z_MEM_ERROR) return std::unexpected("decompressor out of memory");
    return std::unexpected("decompression failed");
  }
}

}  // namespace px::crypto
