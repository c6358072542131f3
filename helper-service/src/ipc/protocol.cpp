/*
 * Turns one request's text into one reply by comparing its first field with four command words.
 * The pipe server passes the bytes through request_text and the result to reply_to, which acts on
 * the CoreControl it is given. Only START uses further fields and the caller.
 */
#include "ipc/protocol.h"

#include <vector>

#include "base/identity.h"
#include "base/text.h"
#include "ipc/base64_field.h"

namespace pexora::helper {
namespace {

std::string start_reply(const std::vector<std::string_view>& fields, CoreControl& core,
                        os::Caller& caller) {
  // The command word counts as a field, so START needs two more; fields after the third are
  // ignored.
  if (fields.size() < 3) return "ERR|Invalid START command";
  auto config = decode_base64_field(fields[1]);
  if (!config) return "ERR|Invalid config path: " + config.error();
  auto program = decode_base64_field(fields[2]);
  if (!program) return "ERR|Invalid core path: " + program.error();
  return core.start(*config, *program, caller);
}

}  // namespace

std::string request_text(std::string_view bytes) {
  return std::string(trim_unicode_space(lossy_utf8(bytes)));
}

std::string reply_to(std::string_view text, CoreControl& core, os::Caller& caller) {
  const std::vector<std::string_view> fields = split_fields(text, '|');
  const std::string_view command = fields.front();
  if (command == "START") return start_reply(fields, core, caller);
  if (command == "STOP") {
    core.stop();
    return "OK|Stopped";
  }
  if (command == "STATUS") {
    if (auto pid = core.running_pid()) return "OK|Running|" + std::to_string(*pid);
    return "OK|Stopped";
  }
  if (command == "VERSION") return "OK|" + std::string(kProtocolVersion);
  return "ERR|Unknown command: " + std::string(command);
}

}  // namespace pexora::helper
