// Writing compact JSON text without building a value tree first: the same
// bytes nlohmann's dump(-1, ' ', false, error_handler_t::replace) gives for
// the same strings and numbers, for replies too large to build as a tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace px::json {

// Appends `text` as a JSON string: quotes, backslashes and control
// characters escaped as nlohmann escapes them, UTF-8 kept as it is, and a
// text that is not UTF-8 written with U+FFFD where nlohmann's writer puts it.
void append_string(std::string& out, std::string_view text);

void append_unsigned(std::string& out, std::uint64_t value);

}  // namespace px::json
