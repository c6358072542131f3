// px_seal: seals and opens the enciphered documents of endpoint discovery, for
// test fixtures and for operators.
//
//   px_seal seal --key HEX          stdin plain  -> stdout Base64(nonce || ciphertext || tag)
//   px_seal open --key HEX          stdin sealed -> stdout plain
//   px_seal gateway-seal --key TEXT stdin plain  -> stdout gateway envelope
//   px_seal gateway-open --key TEXT stdin envelope -> stdout plain
//
// seal/open: the site configuration and the object-storage link list, AES-256-GCM
// under a 32-byte key written as 64 hex digits. gateway-*: the gateway envelope,
// whose key text is Base64 of 16 or 32 bytes or else 16 or 32 bytes of text.
// --key-file FILE reads the key from a file instead (keeps it out of the process
// list); surrounding white space of the file is dropped. Output has no trailing
// line feed; sealed input may have surrounding white space. Errors go to stderr,
// exit code 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "px/api/gateway/client.h"
#include "px/utils/base64.h"
#include "px/utils/crypto.h"

namespace {

constexpr std::size_t kMaxInput = 64u << 20;

constexpr std::string_view kUsage =
    "usage: px_seal seal|open --key HEX | --key-file FILE\n"
    "       px_seal gateway-seal|gateway-open --key TEXT | --key-file FILE\n"
    "Reads stdin, writes stdout.\n";

int fail(std::string_view message) {
  std::cerr << "px_seal: " << message << "\n";
  return 1;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> read_all(std::istream& in) {
  std::string data;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    if (data.size() > kMaxInput) return std::nullopt;
  }
  return data;
}

std::optional<std::string> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

int write_out(std::string_view data) {
  std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
  std::cout.flush();
  return std::cout ? 0 : fail("cannot write the output");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << kUsage;
    return 1;
  }
  const std::string_view verb = argv[1];
  const std::string_view flag = argv[2];
  std::string key_text;
  if (flag == "--key") {
    key_text = argv[3];
  } else if (flag == "--key-file") {
    std::ifstream file(argv[3], std::ios::binary);
    if (!file) return fail("cannot read the key file");
    auto content = read_all(file);
    if (!content) return fail("key file too large");
    key_text = std::string(trim(*content));
  } else {
    std::cerr << kUsage;
    return 1;
  }

  auto input = read_all(std::cin);
  if (!input) return fail("input larger than 64 MiB");

  if (verb == "seal" || verb == "open") {
    auto key = from_hex(key_text);
    if (!key || key->size() != 32) return fail("the key must be 64 hex digits (32 bytes)");
    if (verb == "seal") {
      auto sealed = px::crypto::seal_with_fresh_nonce(*key, *input);
      if (!sealed) return fail("seal failed: " + sealed.error());
      return write_out(px::base64_encode(*sealed));
    }
    auto data = px::base64_decode(trim(*input));
    if (!data) return fail("invalid base64: " + data.error());
    auto plain = px::crypto::open_with_leading_nonce(*key, *data);
    if (!plain) return fail("open failed: " + plain.error());
    return write_out(*plain);
  }

  if (verb == "gateway-seal" || verb == "gateway-open") {
    auto client = px::api::gateway::new_gateway_client("", "", key_text, nullptr);
    if (!client) return fail(client.error().text());
    if (verb == "gateway-seal") {
      auto envelope = px::api::gateway::gateway_encrypt(*client, *input);
      if (!envelope) return fail(envelope.error().text());
      return write_out(*envelope);
    }
    auto plain = px::api::gateway::gateway_decrypt(*client, trim(*input));
    if (!plain) return fail(plain.error().text());
    return write_out(*plain);
  }

  std::cerr << kUsage;
  return 1;
}
