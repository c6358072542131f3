// The client of the helper service that runs the core with elevated rights
// (TUN mode). Requests are one text each way; the replies "OK|..." and
// "ERR|..." are judged here so that every transport reads them alike.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "px/utils/base64.h"

namespace pexora::core {

inline constexpr std::string_view kServiceUnavailableText =
    "Failed to connect to service: the helper service is not available on this system";

class ServiceClient {
 public:
  virtual ~ServiceClient() = default;

  // One exchange: the reply as received, or the failure text.
  virtual std::expected<std::string, std::string> send_request(std::string_view request) = 0;

  // The reply after "OK|", or the failure text.
  static std::expected<std::string, std::string> judge_reply(
      std::expected<std::string, std::string> reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    const std::string& text = *reply;
    if (text.size() < 3) return std::unexpected(fmt::format("Unexpected response: {}", text));
    if (text.starts_with("OK|")) return text.substr(3);
    if (text.starts_with("ERR|")) return std::unexpected(text.substr(4));
    return std::unexpected(fmt::format("Unexpected response: {}", text));
  }

  virtual std::expected<void, std::string> stop() {
    auto judged = judge_reply(send_request("STOP"));
    if (!judged) return std::unexpected(std::move(judged.error()));
    return {};
  }

  // "Running|<pid>" or "Stopped".
  virtual std::expected<std::string, std::string> status() {
    return judge_reply(send_request("STATUS"));
  }

  virtual std::expected<void, std::string> start_core(std::string_view config_path,
                                                      std::string_view executable_path) {
    std::string request = fmt::format("START|{}|{}", px::base64_encode(config_path),
                                      px::base64_encode(executable_path));
    auto judged = judge_reply(send_request(request));
    if (!judged) return std::unexpected(std::move(judged.error()));
    return {};
  }
};

// The transport of a manager given none: every request fails as an
// unreachable service would.
class UnavailableServiceClient final : public ServiceClient {
 public:
  std::expected<std::string, std::string> send_request(std::string_view) override {
    return std::unexpected(std::string(kServiceUnavailableText));
  }
};

}  // namespace pexora::core
