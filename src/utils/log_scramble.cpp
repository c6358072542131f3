// The log line's XOR and Base64 in one pass. The key restarts with each line
// and repeats every 32 bytes, so a doubled copy of it gives the key bytes of
// any stretch of the line as one unaligned load. The encoders take the line
// in blocks: 24 bytes (AVX2) or 12 bytes (SSSE3) a step on x86-64, 6 bytes
// a step through a table of character pairs elsewhere, and the last bytes
// three at a time; all of them write the same standard Base64.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/logger.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PX_SCRAMBLE_X86 1
#include <immintrin.h>
// GCC does not keep the stack 32-byte aligned for spilled AVX registers on
// 64-bit Windows, so the 32-byte path is left out there.
#if !defined(_WIN32)
#define PX_SCRAMBLE_AVX2 1
#endif
#endif

namespace pexora::utils {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kKey = std::tuple_size_v<ScrambleKey>;
static_assert(kKey == 32);

// Two Base64 characters for each 12-bit value.
struct Base64Pairs {
  std::array<std::array<char, 2>, 4096> pairs{};
  constexpr Base64Pairs() {
    for (std::size_t v = 0; v < 4096; ++v) pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  }
};
constexpr Base64Pairs kBase64Pairs;

// The line's bytes from `at` on (the key's position is at % 32), the key
// twice over, and where the characters go.
struct Pass {
  const std::uint8_t* line;
  std::size_t size;
  std::size_t at;
  const std::uint8_t* key2;  // 64 bytes: the key, then the key again
  char* to;
};

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The rest, three bytes at a time, then the padding.
void encode_tail(Pass& p) {
  const std::uint8_t* key = p.key2;
  std::size_t i = p.at;
  char* to = p.to;
  for (; i + 3 <= p.size; i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(p.line[i] ^ key[i % kKey]) << 16 |
                            static_cast<std::uint32_t>(p.line[i + 1] ^ key[(i + 1) % kKey]) << 8 |
                            static_cast<std::uint32_t>(p.line[i + 2] ^ key[(i + 2) % kKey]);
    to[0] = kAlphabet[v >> 18];
    to[1] = kAlphabet[(v >> 12) & 63];
    to[2] = kAlphabet[(v >> 6) & 63];
    to[3] = kAlphabet[v & 63];
    to += 4;
  }
  if (const std::size_t rest = p.size - i; rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(p.line[i] ^ key[i % kKey]) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(p.line[i + 1] ^ key[(i + 1) % kKey]) << 8;
    to[0] = kAlphabet[v >> 18];
    to[1] = kAlphabet[(v >> 12) & 63];
    to[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    to[3] = '=';
    to += 4;
  }
  p.at = p.size;
  p.to = to;
}

// Six bytes a step, read as eight (so while eight remain), through the pair
// table.
void encode_portable(Pass& p) {
  std::size_t i = p.at;
  char* to = p.to;
  for (; i + 8 <= p.size; i += 6) {
    std::uint64_t v = load64(p.line + i) ^ load64(p.key2 + i % kKey);
    // The first byte of the line is the most significant: big-endian order.
    std::uint8_t b[8];
    std::memcpy(b, &v, sizeof b);
    v = static_cast<std::uint64_t>(b[0]) << 40 | static_cast<std::uint64_t>(b[1]) << 32 |
        static_cast<std::uint64_t>(b[2]) << 24 | static_cast<std::uint64_t>(b[3]) << 16 |
        static_cast<std::uint64_t>(b[4]) << 8 | static_cast<std::uint64_t>(b[5]);
    std::memcpy(to, kBase64Pairs.pairs[(v >> 36) & 0xFFF].data(), 2);
    std::memcpy(to + 2, kBase64Pairs.pairs[(v >> 24) & 0xFFF].data(), 2);
    std::memcpy(to + 4, kBase64Pairs.pairs[(v >> 12) & 0xFFF].data(), 2);
    std::memcpy(to + 6, kBase64Pairs.pairs[v & 0xFFF].data(), 2);
    to += 8;
  }
  p.at = i;
  p.to = to;
}

#if defined(PX_SCRAMBLE_X86)

// Each 32-bit lane holds three bytes a, b, c as b a c b; the multiplies
// move the four 6-bit values into the lane's four bytes, and the look-up
// adds each value's distance to its character.
__attribute__((target("ssse3"))) __m128i base64_chars_128(__m128i bytes) {
  const __m128i in = _mm_shuffle_epi8(bytes, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10,
                                                           9, 11, 10));
  const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
  const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
  const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
  const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
  const __m128i values = _mm_or_si128(t1, t3);
  // 0-25 'A', 26-51 'a', 52-61 '0', 62 '+', 63 '/'.
  const __m128i offsets =
      _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m128i index = _mm_subs_epu8(values, _mm_set1_epi8(51));
  index = _mm_sub_epi8(index, _mm_cmpgt_epi8(values, _mm_set1_epi8(25)));
  return _mm_add_epi8(values, _mm_shuffle_epi8(offsets, index));
}

// Twelve bytes a step, read as sixteen.
__attribute__((target("ssse3"))) void encode_ssse3(Pass& p) {
  std::size_t i = p.at;
  char* to = p.to;
  for (; i + 16 <= p.size; i += 12) {
    const __m128i line = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.line + i));
    const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.key2 + i % kKey));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), base64_chars_128(_mm_xor_si128(line, key)));
    to += 16;
  }
  p.at = i;
  p.to = to;
}

#if defined(PX_SCRAMBLE_AVX2)

// Twenty-four bytes a step, read as thirty-two: the second twelve move to
// the upper lane, then each lane as above.
__attribute__((target("avx2"))) void encode_avx2(Pass& p) {
  const __m256i spread = _mm256_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5);
  const __m256i order = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                         2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t i = p.at;
  char* to = p.to;
  for (; i + 32 <= p.size; i += 24) {
    const __m256i line = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.line + i));
    const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.key2 + i % kKey));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_xor_si256(line, key), spread);
    const __m256i in = _mm256_shuffle_epi8(bytes, order);
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(t1, t3);
    __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                        _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index)));
    to += 32;
  }
  p.at = i;
  p.to = to;
}

#endif  // PX_SCRAMBLE_AVX2

ScrambleCode fastest_code() {
  __builtin_cpu_init();
#if defined(PX_SCRAMBLE_AVX2)
  if (__builtin_cpu_supports("avx2")) return ScrambleCode::Avx2;
#endif
  if (__builtin_cpu_supports("ssse3")) return ScrambleCode::Ssse3;
  return ScrambleCode::Portable;
}

#else

ScrambleCode fastest_code() { return ScrambleCode::Portable; }

#endif  // PX_SCRAMBLE_X86

// What this machine runs, found out once.
ScrambleCode fastest() {
  static const ScrambleCode code = fastest_code();
  return code;
}

}  // namespace

std::vector<ScrambleCode> runnable_scramble_codes() {
  std::vector<ScrambleCode> codes{ScrambleCode::Portable};
  if (fastest() >= ScrambleCode::Ssse3) codes.push_back(ScrambleCode::Ssse3);
  if (fastest() >= ScrambleCode::Avx2) codes.push_back(ScrambleCode::Avx2);
  return codes;
}

void append_scrambled(std::string& out, std::string_view line, const ScrambleKey& key,
                      ScrambleCode code) {
  code = std::min(code, fastest());
  std::uint8_t key2[2 * kKey];
  std::memcpy(key2, key.data(), kKey);
  std::memcpy(key2 + kKey, key.data(), kKey);
  const std::size_t start = out.size();
  const std::size_t size = (line.size() + 2) / 3 * 4;
  out.resize_and_overwrite(start + size, [&](char* data, std::size_t) {
    Pass p{reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), 0, key2, data + start};
    switch (code) {
#if defined(PX_SCRAMBLE_X86)
      case ScrambleCode::Avx2:
#if defined(PX_SCRAMBLE_AVX2)
        encode_avx2(p);
#endif
        [[fallthrough]];
      case ScrambleCode::Ssse3:
        encode_ssse3(p);
        break;
#else
      case ScrambleCode::Avx2:
      case ScrambleCode::Ssse3:
#endif
      case ScrambleCode::Portable:
        encode_portable(p);
        break;
    }
    encode_tail(p);
    return start + size;
  });
}

void append_scrambled(std::string& out, std::string_view line, const ScrambleKey& key) {
  append_scrambled(out, line, key, fastest());
}

std::string scramble_line(std::string_view line, const ScrambleKey& key) {
  std::string out;
  append_scrambled(out, line, key);
  return out;
}

}  // namespace pexora::utils
