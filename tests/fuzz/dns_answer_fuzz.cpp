// DNS answers and the gateway documents they carry. The first byte picks what
// the rest is:
//   0  an answer in wire format, as UDP or DNS-over-HTTPS delivers it: read
//      for its header, its TXT records (then as gateway documents) and its
//      A and AAAA records;
//   1  the text of one TXT record (a gateway document), split into
//      character-strings as a TXT record holds it;
//   2  the stored TXT cache.
// Whatever the documents yield must store in the TXT cache and read back as
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "gateway/dns_answers.h"
#include "px/api/gateway/txt_config.h"

namespace gw = px::api::gateway;

namespace {

void check_cached(const gw::TxtGatewayConfig& config) {
  // Every text in it came out of JSON, so it always writes.
  auto written = gw::write_txt_gateway_config(config);
  if (!written) std::abort();
  auto again = gw::read_txt_gateway_config(*written);
  if (!again || !(*again == config)) std::abort();
}

void wire_answer(std::string_view bytes) {
  const std::vector<unsigned char> reply(bytes.begin(), bytes.end());
  static_cast<void>(gw::check_reply_header(reply));
  if (auto records = gw::txt_records(reply)) {
    check_cached(gw::parse_txt_gateway_record(*records, "fuzz"));
  }
  static_cast<void>(gw::a_records(reply));
  static_cast<void>(gw::aaaa_records(reply));
}

void txt_document(std::string_view text) {
  static_cast<void>(gw::decode_txt_record(text));
  gw::TxtRecord record;
  for (std::size_t at = 0; at < text.size(); at += 255) record.emplace_back(text.substr(at, 255));
  const std::vector<gw::TxtRecord> records{record};
  check_cached(gw::parse_txt_gateway_record(records, "fuzz"));
}

void txt_cache(std::string_view text) {
  if (auto config = gw::read_txt_gateway_config(text)) check_cached(*config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::feed_one_reader(data, size, wire_answer, txt_document, txt_cache);
}
