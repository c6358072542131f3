// The Linux consent tool (pkexec) behind run_elevated and
// request_elevation_prompt, given the program that plays it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/service_tool.h"

namespace pexora::platform {

inline constexpr std::string_view kConsentTool = "/usr/bin/pkexec";

class ConsentTool {
 public:
  explicit ConsentTool(std::filesystem::path program = std::filesystem::path(kConsentTool))
      : program_(std::move(program)) {}

  // As run_elevated and request_elevation_prompt (platform/elevation.h).
  std::expected<int, std::string> run_elevated(const ToolCommand& command) const;
  std::expected<int, std::string> request_prompt() const;

 private:
  std::expected<int, std::string> run_consented(const ToolCommand& command) const;

  std::filesystem::path program_;
};

}  // namespace pexora::platform
