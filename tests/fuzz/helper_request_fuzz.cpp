// One request to the helper service, as its pipe reads it, with the core
// runner replaced by a fake: every input is answered with "OK|" or "ERR|"
// and UTF-8, the request text is well-formed and trimmed, and a Base64
// field that decodes is the canonical text of what it decoded to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "ipc/base64_field.h"
#include "ipc/protocol.h"

namespace {

using namespace pexora::helper;

class FakeCore : public CoreControl {
 public:
  std::string start(const std::string& config, const std::string& core, os::Caller&) override {
    if (check_utf8(config) || check_utf8(core)) std::abort();
    return "OK|Started";
  }
  void stop() override {}
  std::optional<std::uint32_t> running_pid() override { return 7; }
};

// The protocol only hands the caller on.
class NoCaller : public os::Caller {
 public:
  std::expected<std::string, os::ReadFailure> read_as_caller(const std::filesystem::path&,
                                                             std::size_t) override {
    std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxRequestBytes) size = kMaxRequestBytes;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string text = request_text(bytes);
  if (check_utf8(text) || request_text(text) != text) std::abort();

  FakeCore core;
  NoCaller caller;
  const std::string reply = reply_to(text, core, caller);
  if (!reply.starts_with("OK|") && !reply.starts_with("ERR|")) std::abort();
  if (check_utf8(reply)) std::abort();

  for (const std::string_view field : split_fields(text, '|')) {
    if (auto decoded = base64_decode_standard(field)) {
      if (base64_encode_standard(*decoded) != field) std::abort();
    }
  }
  return 0;
}
