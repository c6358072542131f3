// The readers of DNS answers in wire format, c-ares doing the parsing. They
// take the answer's bytes as any transport delivered them, so they are kept
// out of the exchange code.
#pragma once

#include <ares.h>

#include <expected>
#include <string>
#include <vector>

#include "px/api/gateway/dns.h"

namespace px::api::gateway {

// A failed exchange: the c-ares status and a text for the error record.
struct DnsFailure {
  int status = ARES_ESERVFAIL;
  std::string message;
};

// A DoH answer's header judged as c-ares judges a plain DNS answer: not an
// answer, an error response code or no answer records fail.
std::expected<void, DnsFailure> check_reply_header(const std::vector<unsigned char>& reply);

// The TXT records of the answer in order, each as its character-strings;
// records of other types are left out.
std::expected<std::vector<TxtRecord>, DnsFailure> txt_records(
    const std::vector<unsigned char>& reply);

// The addresses of the answer's A or AAAA records (at most 64), port 0.
std::expected<std::vector<SocketAddress>, DnsFailure> a_records(
    const std::vector<unsigned char>& reply);
std::expected<std::vector<SocketAddress>, DnsFailure> aaaa_records(
    const std::vector<unsigned char>& reply);

}  // namespace px::api::gateway
