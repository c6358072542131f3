// What px-api asks of the operating system's networking about addresses: the
// text forms of IP addresses and the system's own resolver. One
// implementation per system: posix/addresses.cpp today.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace px::api::os {

// An IPv4 or IPv6 address literal ("1.2.3.4", "::1") in canonical text, or
// nothing when text is neither.
std::optional<std::string> canonical_ip_literal(const std::string& text);

// The text of an address in network byte order: 4 bytes for IPv4, 16 for
// IPv6; empty when the system cannot write it.
std::string ipv4_text(const void* address);
std::string ipv6_text(const void* address);

// Why the system's resolver found nothing: its own words, and for a failure
// of the system beneath it (not of the lookup) the system's words too.
struct ResolveFailure {
  std::string text;
  std::string system_text;  // empty unless the system failed
};

// The addresses the system's resolver gives for host, IPv4 and IPv6, one per
// address in the resolver's order, as canonical text.
std::expected<std::vector<std::string>, ResolveFailure> resolve_host(const std::string& host);

}  // namespace px::api::os
