#include "px/utils/crypto.h"

#include <zlib.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace px::crypto {
namespace {

using ::testing::HasSubstr;

std::string unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Deflates with a gzip wrapper, as zlib's own gzip writer does.
std::string make_gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Test cases 1-3 and 13-15 of the original GCM paper (McGrew and Viega), which
// are also in NIST's GCM validation vectors; none uses additional data.
struct GcmVector {
  const char* name;
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};

constexpr char kP64[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";

const GcmVector kGcmVectors[] = {
    {"aes128_case1", "00000000000000000000000000000000", "000000000000000000000000", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"aes128_case2", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"aes128_case3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kP64,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"aes256_case13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"aes256_case14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"aes256_case15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", kP64,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(AesGcm, MatchesKnownAnswersBothWays) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    const std::string key = unhex(v.key);
    const std::string iv = unhex(v.iv);
    const std::string plain = unhex(v.plaintext);
    const std::string sealed = unhex(v.ciphertext) + unhex(v.tag);

    auto out = aes_gcm_seal(key, iv, plain);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, sealed);

    auto back = aes_gcm_open(key, iv, sealed);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, plain);
  }
}

TEST(AesGcm, AnyChangedBitFailsToOpen) {
  const auto& v = kGcmVectors[2];
  const std::string key = unhex(v.key);
  const std::string iv = unhex(v.iv);
  const std::string sealed = unhex(v.ciphertext) + unhex(v.tag);
  // A bit in the ciphertext, the first and the last byte of the tag.
  for (std::size_t pos : {std::size_t{0}, sealed.size() - kGcmTagBytes, sealed.size() - 1}) {
    SCOPED_TRACE(pos);
    std::string bad = sealed;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    EXPECT_FALSE(aes_gcm_open(key, iv, bad).has_value());
  }
  std::string other_iv = iv;
  other_iv[11] = static_cast<char>(other_iv[11] ^ 0x80);
  EXPECT_FALSE(aes_gcm_open(key, other_iv, sealed).has_value());
  std::string other_key = key;
  other_key[0] = static_cast<char>(other_key[0] ^ 0x01);
  EXPECT_FALSE(aes_gcm_open(other_key, iv, sealed).has_value());
}

TEST(AesGcm, RefusesShortInputAndBadSizes) {
  const std::string key(16, 'k');
  const std::string iv(12, 'n');
  // Fewer bytes than a tag, down to nothing.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}}) {
    auto r = aes_gcm_open(key, iv, std::string(n, 'x'));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_FALSE(r.error().empty());
  }
  for (std::size_t len : {std::size_t{0}, std::size_t{15}, std::size_t{24}, std::size_t{33}}) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(aes_gcm_seal(std::string(len, 'k'), iv, "x").has_value());
    EXPECT_FALSE(aes_gcm_open(std::string(len, 'k'), iv, std::string(16, 'x')).has_value());
  }
  EXPECT_FALSE(aes_gcm_seal(key, std::string(11, 'n'), "x").has_value());
  EXPECT_FALSE(aes_gcm_seal(key, std::string(16, 'n'), "x").has_value());
}

TEST(AesGcm, FreshNonceFormRoundTripsAndDiffers) {
  for (std::size_t key_len : {std::size_t{16}, std::size_t{32}}) {
    SCOPED_TRACE(key_len);
    const std::string key(key_len, '\x5a');
    const std::string plain = "{\"domain\":[\"https://a.example\"]}";
    auto a = seal_with_fresh_nonce(key, plain);
    auto b = seal_with_fresh_nonce(key, plain);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->size(), kGcmNonceBytes + plain.size() + kGcmTagBytes);
    EXPECT_NE(a->substr(0, kGcmNonceBytes), b->substr(0, kGcmNonceBytes));
    EXPECT_EQ(open_with_leading_nonce(key, *a).value_or("?"), plain);
    EXPECT_EQ(open_with_leading_nonce(key, *b).value_or("?"), plain);
  }
  EXPECT_FALSE(open_with_leading_nonce(std::string(16, 'k'), std::string(11, 'x')).has_value());
  // Nonce present but no room for a tag.
  EXPECT_FALSE(open_with_leading_nonce(std::string(16, 'k'), std::string(20, 'x')).has_value());
}

TEST(Uuid, CarriesVersionFourAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    EXPECT_EQ(id[6] & 0xf0, 0x40);
    EXPECT_EQ(id[8] & 0xc0, 0x80);
    seen.insert(std::string(id.begin(), id.end()));
  }
  EXPECT_EQ(seen.size(), 200u);

  const std::string text = uuid_v4_text();
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[i], '-') << i;
  EXPECT_EQ(text[14], '4');
  EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, text[19])));
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);

  const std::string nonce = fresh_gcm_nonce();
  ASSERT_EQ(nonce.size(), kGcmNonceBytes);
  EXPECT_EQ(static_cast<unsigned char>(nonce[6]) & 0xf0, 0x40);
  EXPECT_EQ(static_cast<unsigned char>(nonce[8]) & 0xc0, 0x80);
}

TEST(Gunzip, ReadsTheOutputOfGzipAndZlib) {
  // printf 'hello gzip\n' | gzip -n -9
  const unsigned char from_tool[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x02, 0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57,
                                     0x48, 0xaf, 0xca, 0x2c, 0xe0, 0x02, 0x00, 0x39,
                                     0x7c, 0x63, 0x56, 0x0b, 0x00, 0x00, 0x00};
  const std::string tool(reinterpret_cast<const char*>(from_tool), sizeof from_tool);
  EXPECT_EQ(gunzip(tool).value_or("?"), "hello gzip\n");

  std::string big;
  for (int i = 0; i < 20000; ++i) big += "{\"data\":" + std::to_string(i) + "},";
  EXPECT_EQ(gunzip(make_gzip(big)).value_or("?"), big);
  EXPECT_EQ(gunzip(make_gzip("")).value_or("?"), "");

  // Two members read as their concatenation, as gzip -d does.
  EXPECT_EQ(gunzip(make_gzip("first ") + make_gzip("second")).value_or("?"), "first second");
}

TEST(Gunzip, RefusesWhatIsNotWholeGzip) {
  const std::string good = make_gzip("some text that compresses");
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"plain text", "plain text, not gzip"},
      {"magic only", "\x1f\x8b"},
      {"truncated", good.substr(0, good.size() - 4)},
      {"bad crc", good.substr(0, good.size() - 8) + std::string(8, '\0')},
      {"trailing garbage", good + "xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gunzip(c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(Gunzip, StopsAtTheOutputLimit) {
  const std::string zeros(4u << 20, '\0');
  const std::string bomb = make_gzip(zeros);
  ASSERT_LT(bomb.size(), 8u << 10);

  auto r = gunzip(bomb, 1u << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("limit"));

  // Exactly at the limit still passes.
  EXPECT_EQ(gunzip(bomb, zeros.size()).value_or("?").size(), zeros.size());
  EXPECT_FALSE(gunzip(bomb, zeros.size() - 1).has_value());
}

}  // namespace
}  // namespace px::crypto
