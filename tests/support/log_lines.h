// Captures "LEVEL message" for every log record of one target, for tests that
// check what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "px/utils/log.h"

namespace pexora::test_support {

class LineCaptureSink final : public px::log::Sink {
 public:
  void write(std::string_view bytes) override {
    const auto record = nlohmann::json::parse(bytes);
    std::lock_guard lock(mutex_);
    lines_.push_back(record["level"].get<std::string>() + " " +
                     record["fields"]["message"].get<std::string>());
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Replaces the log pipeline with one that admits the target up to level.
inline std::shared_ptr<LineCaptureSink> capture_log_lines(
    std::string target, px::log::Level level = px::log::Level::Debug) {
  auto sink = std::make_shared<LineCaptureSink>();
  px::log::replace({px::log::Filter({{std::move(target), level}}), sink});
  return sink;
}

}  // namespace pexora::test_support
