// Delay tests: one proxy, many proxies from this side, or a group by the core.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "app/args.h"
#include "app/command.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

// The most delay tests of one batch in flight at once.
inline constexpr std::size_t kMaxDelayTestsInFlight = 10;
// Finished results waiting for the batch command.
inline constexpr std::size_t kDelayResultQueueCapacity = 64;

// {"name","delay"}; delay -1 when the test failed.
app::Json delay_result_json(const std::string& name, std::int32_t delay);

std::expected<app::Json, px::AppError> test_delay(std::string name, std::optional<std::string> url,
                                                  std::optional<std::uint32_t> timeout);
// Tests every proxy (or a group's members) at most ten at a time, emits one
// "delay-result" per name as it arrives, answers {"results","successCount",
// "failedCount"} sorted by delay with every -1 last.
std::expected<app::Json, px::AppError> test_all_delay(std::optional<std::string> group,
                                                      std::optional<std::string> url,
                                                      std::optional<std::uint32_t> timeout);
// The core tests the group; its failure reaches the page as a plain text.
std::expected<app::Json, app::Rejection> test_group_delay(std::string group,
                                                          std::optional<std::string> url,
                                                          std::optional<std::uint32_t> timeout);

// Where a batch's "delay-result" payloads go.
using DelayResultSink = std::function<void(const app::Json&)>;
// test_all_delay with its results sent to sink as they arrive, given up (E3003
// "Delay test cancelled") once stop is requested; the command sends them to
// the front end and stops with its call.
std::expected<app::Json, px::AppError> run_delay_batch(std::optional<std::string> group,
                                                       std::optional<std::string> url,
                                                       std::optional<std::uint32_t> timeout,
                                                       const DelayResultSink& sink,
                                                       std::stop_token stop);

}  // namespace pexora::commands
