// The user's traffic log (GET /user/stat/getTrafficLog).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "px/api/cache.h"
#include "px/api/transport.h"
#include "px/api/v2board/record_reader.h"
#include "px/api/v2board/session.h"

namespace px::api {

struct TrafficLog {
  std::optional<std::int64_t> id;
  std::int64_t user_id = 0;
  std::int64_t u = 0;
  std::int64_t d = 0;
  std::optional<std::int64_t> node_id;
  std::optional<double> rate;
  std::optional<double> server_rate;
  std::int64_t record_at = 0;  // also read from "log_at"
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const TrafficLog&) const = default;
};

std::expected<TrafficLog, std::string> read_traffic_log(const records::Json& value);
std::expected<std::vector<TrafficLog>, std::string> read_traffic_log_list(
    std::string_view json_text);
std::string serialize_traffic_log(const std::vector<TrafficLog>& logs);

// Never fails: a failed answer is logged and gives an empty list; only the
// error statuses of the request core and transport failures are errors.
std::expected<std::vector<TrafficLog>, px::AppError> request_traffic_log(
    const ApiClient& client, std::string_view authorization);
std::expected<std::vector<TrafficLog>, px::AppError> fetch_traffic_log(PanelSession& session);

template <>
struct CacheCodec<std::vector<TrafficLog>> {
  static std::expected<std::string, std::string> write(const std::vector<TrafficLog>& logs) {
    return serialize_traffic_log(logs);
  }
  static std::expected<std::vector<TrafficLog>, std::string> read(std::string_view text) {
    return read_traffic_log_list(text);
  }
};

}  // namespace px::api
