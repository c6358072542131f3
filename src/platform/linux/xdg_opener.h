// The Linux opener: xdg-open with the path or address as its one argument.
#pragma once

#include <chrono>

#include "platform/opener.h"

namespace pexora::platform {

class XdgOpener final : public Opener {
 public:
  // report_wait: how long xdg-open may take to report; one still running
  // then is left to run and counts as success.
  explicit XdgOpener(std::chrono::milliseconds report_wait = kOpenerReportWait)
      : report_wait_(report_wait) {}

  // Fails with the reason when xdg-open cannot be started, or with "xdg-open
  // exited with status N" (or "... was ended by signal N") when it ends
  // unsuccessfully within the wait.
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;

 private:
  std::chrono::milliseconds report_wait_;
};

}  // namespace pexora::platform
