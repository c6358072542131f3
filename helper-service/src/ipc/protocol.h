// The pipe protocol: one request, one reply, no framing. A request is a
// command word and fields separated by "|"; a reply starts "OK|" or "ERR|".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/system.h"

namespace pexora::helper {

// The most a request may hold; the rest of what a client writes is never
// read.
inline constexpr std::size_t kMaxRequestBytes = 4096;

// What the protocol asks of the core runner. start() gets the decoded
// paths and the client who asked, whose rights the configuration is read
// with, and gives the whole reply.
class CoreControl {
 public:
  virtual ~CoreControl() = default;
  virtual std::string start(const std::string& config_path, const std::string& core_path,
                            os::Caller& caller) = 0;
  virtual void stop() = 0;
  // The held core's process id; none when no core runs.
  virtual std::optional<std::uint32_t> running_pid() = 0;
};

// The request's bytes as text: ill-formed UTF-8 replaced, Unicode white
// space trimmed at both ends.
std::string request_text(std::string_view bytes);

// The reply to a request's text from caller.
std::string reply_to(std::string_view text, CoreControl& core, os::Caller& caller);

}  // namespace pexora::helper
