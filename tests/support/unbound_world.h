// A real DNS server for the tests: unbound on loopback, answering plain DNS
// (UDP and TCP) on one port and DNS-over-HTTPS (HTTP/2, certificate from a
// throw-away test CA) on another, from local data only. Nothing it is asked
// leaves the machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pexora::test_support {

class ChildProcess;

struct UnboundOptions {
  // unbound local-data lines, e.g. R"(gw.test. TXT "aGVsbG8=")". Names
  // under "test." only; everything else is refused.
  std::vector<std::string> local_data;
  // Names the DoH certificate carries besides localhost and 127.0.0.1.
  std::vector<std::string> doh_names;
};

class UnboundWorld {
 public:
  // Starts unbound and waits until both ports answer; fails the test (and
  // returns null) when it cannot.
  static std::unique_ptr<UnboundWorld> start(const UnboundOptions& options);
  ~UnboundWorld();
  UnboundWorld(const UnboundWorld&) = delete;
  UnboundWorld& operator=(const UnboundWorld&) = delete;

  std::uint16_t dns_port() const { return dns_port_; }
  std::uint16_t doh_port() const { return doh_port_; }
  // The test CA that signed the DoH certificate.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // unbound's own output, for failure messages.
  std::string log() const;

 private:
  UnboundWorld() = default;

  std::filesystem::path dir_;
  std::uint16_t dns_port_ = 0;
  std::uint16_t doh_port_ = 0;
  std::unique_ptr<ChildProcess> unbound_;
};

// Base64 of text, for TXT documents.
std::string base64_text(const std::string& text);

// For a UDP socket playing a resolver that never answers: takes the next
// query sent to it (waiting at most 30 s) and answers it SERVFAIL, so that
// a lookup held by it ends now rather than at its own limit.
void answer_servfail(int udp_socket);

}  // namespace pexora::test_support
