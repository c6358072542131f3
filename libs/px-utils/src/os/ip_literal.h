// Whether a host text is an IPv4 or IPv6 address as written in a URL's host
// (without brackets). One implementation per system: posix/ip_literal.cpp
// today.
#pragma once

#include <string>

namespace px::os {

bool is_ip_literal(const std::string& host);

}  // namespace px::os
