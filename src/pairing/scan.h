// The signed-in side's search for a TV waiting to be paired: every host of
// this machine's /24 networks is asked for GET /pairing/info on the first
// pairing port by 50 workers, each step of a probe within its own time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/network_interfaces.h"

namespace pexora::pairing {

inline constexpr std::uint64_t kDefaultScanStepMs = 100;
inline constexpr std::size_t kScanWorkers = 50;
inline constexpr std::size_t kScanReadBytes = 256;

struct DiscoveredTv {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const DiscoveredTv&) const = default;
};

// {"ip", "port"}
nlohmann::ordered_json to_json(const DiscoveredTv& tv);

// The /24 prefixes ("10.1.2") of the interface addresses, in list order and
// each once, loopback and 169.254 left out; "192.168.1" and "192.168.0" when
// the list cannot be read or gives none. Each new prefix is logged.
std::vector<std::string> scan_prefixes(
    const std::expected<platform::InterfaceList, std::string>& interfaces);

// Hosts 1 to 254 of every prefix, in order.
std::vector<std::string> scan_targets(const std::vector<std::string>& prefixes);

// The probe's request to one host.
std::string probe_request(std::string_view ip, std::uint16_t port);

// Whether the bytes of the one read answer like a pairing server.
bool looks_like_tv(std::string_view bytes);

struct ScanOptions {
  std::chrono::milliseconds step{kDefaultScanStepMs};
  std::uint16_t port = 38888;
  std::size_t workers = kScanWorkers;
};

// Probes the targets; the TV stored last, or none.
std::optional<DiscoveredTv> probe_targets(const std::vector<std::string>& targets,
                                          const ScanOptions& options);

// The command's body: the interfaces' prefixes, their targets, the probe.
std::optional<DiscoveredTv> scan_for_tv(
    std::optional<std::uint64_t> timeout_ms,
    const std::expected<platform::InterfaceList, std::string>& interfaces);

}  // namespace pexora::pairing
