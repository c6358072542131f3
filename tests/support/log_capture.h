// Captures every log record made while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "px/utils/log.h"

namespace pexora::test_support {

// The message is also kept inside fields, which holds the record's whole fields object, so a test
// can check the structured values next to it.
struct LogRecord {
  std::string level;
  std::string target;
  std::string message;
  nlohmann::json fields;
};

class LogCapture {
 public:
  // The empty target at Trace level lets every record through, and the pipeline keeps its own
  // share of the sink.
  LogCapture() : sink_(std::make_shared<Sink>()) {
    px::log::replace({px::log::Filter({{"", px::log::Level::Trace}}), sink_});
  }
  // Installs an empty pipeline, not the one that was there before, so captures must not be nested.
  ~LogCapture() { px::log::replace({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const { return sink_->records(); }
  // An empty target selects every record; otherwise the target must match exactly.
  std::vector<std::string> messages(std::string_view target = {}) const {
    std::vector<std::string> out;
    for (const LogRecord& r : records()) {
      if (target.empty() || r.target == target) out.push_back(r.message);
    }
    return out;
  }
  bool contains(std::string_view message) const {
    for (const LogRecord& r : records()) {
      if (r.message == message) return true;
    }
    return false;
  }
  bool any_contains(std::string_view fragment) const {
    for (const LogRecord& r : records()) {
      if (r.message.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

 private:
  class Sink final : public px::log::Sink {
   public:
    // One call may bring several records, one JSON object per line. A line that is not JSON, or
    // lacks a level, target or message string, throws out of the logging call.
    void write(std::string_view bytes) override {
      std::lock_guard lock(mutex_);
      std::istringstream lines{std::string(bytes)};
      for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line);
        records_.push_back({j["level"], j["target"], j["fields"]["message"], j["fields"]});
      }
    }
    // Returns a copy, so callers loop without the lock while other threads go on logging.
    std::vector<LogRecord> records() const {
      std::lock_guard lock(mutex_);
      return records_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace pexora::test_support
