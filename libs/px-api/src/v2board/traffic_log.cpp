/*
 * Reads, writes and fetches traffic log records, with one field table steering both directions. A
 * fetch goes from fetch_traffic_log through run_panel_fetch to request_traffic_log, which unwraps
 * the response and reads the list. Text input reports its faults as errors, while the network path
 * turns an unusable answer into an empty list and a log entry.
 */
#include "px/api/v2board/traffic_log.h"

#include <array>

#include "px/utils/log.h"

namespace px::api {
namespace {

constexpr std::string_view kTrafficLogRecordsLog = "px_api::v2board";

using namespace records;
using T = TrafficLog;

// The integer fields read with lenient_int fall back to 0, and the optional ones to nothing, so an
// unreadable number does not reject its record. An edit here changes the serialized form as well.
constexpr std::array<FieldSpec<T>, 10> kTrafficFields{{
    {"id", "", kOptional, member_rule<&T::id, &lenient_opt_int>},
    {"user_id", "", kOptional, member_rule<&T::user_id, &lenient_int>},
    {"u", "", kOptional, member_rule<&T::u, &lenient_int>},
    {"d", "", kOptional, member_rule<&T::d, &lenient_int>},
    {"node_id", "", kOptional, member_rule<&T::node_id, &lenient_opt_int>},
    {"rate", "", kOptional, member_rule<&T::rate, &lenient_opt_float>},
    {"server_rate", "", kOptional, member_rule<&T::server_rate, &lenient_opt_float>},
    {"record_at", "log_at", kOptional, member_rule<&T::record_at, &lenient_int>},
    {"created_at", "", kOptional, member_rule<&T::created_at, &lenient_int>},
    {"updated_at", "", kOptional, member_rule<&T::updated_at, &lenient_int>},
}};

}  // namespace

std::expected<TrafficLog, std::string> read_traffic_log(const Json& value) {
  return read_record<T>(value, "TrafficLog", kTrafficFields);
}

// Faulty JSON text and a faulty record both end in the same kind of error string.
std::expected<std::vector<TrafficLog>, std::string> read_traffic_log_list(
    std::string_view json_text) {
  auto value = parse_text(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_list<TrafficLog>(*value, [](const Json& v) { return read_traffic_log(v); });
}

std::string serialize_traffic_log(const std::vector<TrafficLog>& logs) {
  return dump(write_list<T>(logs, kTrafficFields));
}

// Only a failure of api_get itself reaches the caller as an error. A refused status, missing data
// and a parse error all give an empty list, which the caller cannot tell from a user without
// traffic.
std::expected<std::vector<TrafficLog>, px::AppError> request_traffic_log(
    const ApiClient& client, std::string_view authorization) {
  auto response = api_get(client, authorization, "/user/stat/getTrafficLog");
  if (!response) return std::unexpected(std::move(response.error()));
  PX_DEBUG(kTrafficLogRecordsLog, "[TrafficLog API] Status: {}, Response: {}", response->status,
           dump(response->body));
  if (!is_success_status(response->status)) {
    PX_WARN(kTrafficLogRecordsLog, "[TrafficLog API] Request failed with status: {}",
            response->status);
    return std::vector<TrafficLog>{};
  }
  const Json* data = envelope_data(*response);
  if (data == nullptr) {
    PX_WARN(kTrafficLogRecordsLog, "[TrafficLog API] No 'data' field in response");
    return std::vector<TrafficLog>{};
  }
  PX_DEBUG(kTrafficLogRecordsLog, "[TrafficLog API] Data field: {}", dump(*data));
  // The result is taken as a whole: when the list fails, no partly read records are returned.
  auto logs = read_list<TrafficLog>(*data, [](const Json& v) { return read_traffic_log(v); });
  if (!logs) {
    PX_ERROR(kTrafficLogRecordsLog, "[TrafficLog API] Parse error: {}. Raw data: {}", logs.error(),
             dump(*data));
    return std::vector<TrafficLog>{};
  }
  PX_INFO(kTrafficLogRecordsLog, "[TrafficLog API] Parsed {} logs successfully", logs->size());
  return std::move(*logs);
}

// The client and login come from run_panel_fetch, so request_traffic_log can also be called with a
// pair obtained elsewhere.
std::expected<std::vector<TrafficLog>, px::AppError> fetch_traffic_log(PanelSession& session) {
  return run_panel_fetch<std::vector<TrafficLog>>(
      session, [](const ApiClient& client, const std::string& auth) {
        return request_traffic_log(client, auth);
      });
}

}  // namespace px::api
