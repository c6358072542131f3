#include "px/api/v2board/traffic_log.h"

#include <array>

#include "px/utils/log.h"

namespace px::api {
namespace {

constexpr std::string_view kTrafficLogRecordsLog = "px_api::v2board";

using namespace records;
using T = TrafficLog;

constexpr std::array<FieldSpec<T>, 10> kTrafficFields{{
    {"id", "", kOptional, &lenient_opt_int_into<T, &T::id>},
    {"user_id", "", kOptional, &lenient_int_into<T, &T::user_id>},
    {"u", "", kOptional, &lenient_int_into<T, &T::u>},
    {"d", "", kOptional, &lenient_int_into<T, &T::d>},
    {"node_id", "", kOptional, &lenient_opt_int_into<T, &T::node_id>},
    {"rate", "", kOptional, &lenient_opt_float_into<T, &T::rate>},
    {"server_rate", "", kOptional, &lenient_opt_float_into<T, &T::server_rate>},
    {"record_at", "log_at", kOptional, &lenient_int_into<T, &T::record_at>},
    {"created_at", "", kOptional, &lenient_int_into<T, &T::created_at>},
    {"updated_at", "", kOptional, &lenient_int_into<T, &T::updated_at>},
}};

Json log_to_json(const T& t) {
  Json j = Json::object();
  j["id"] = optional_value(t.id);
  j["user_id"] = t.user_id;
  j["u"] = t.u;
  j["d"] = t.d;
  j["node_id"] = optional_value(t.node_id);
  j["rate"] = optional_value(t.rate);
  j["server_rate"] = optional_value(t.server_rate);
  j["record_at"] = t.record_at;
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
  return j;
}

}  // namespace

std::expected<TrafficLog, std::string> read_traffic_log(const Json& value) {
  return read_record<T>(value, "TrafficLog", kTrafficFields);
}

std::expected<std::vector<TrafficLog>, std::string> read_traffic_log_list(
    std::string_view json_text) {
  auto value = parse_text(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_list<TrafficLog>(*value, [](const Json& v) { return read_traffic_log(v); });
}

std::string serialize_traffic_log(const std::vector<TrafficLog>& logs) {
  Json list = Json::array();
  for (const auto& t : logs) list.push_back(log_to_json(t));
  return dump(list);
}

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
  auto logs = read_list<TrafficLog>(*data, [](const Json& v) { return read_traffic_log(v); });
  if (!logs) {
    PX_ERROR(kTrafficLogRecordsLog, "[TrafficLog API] Parse error: {}. Raw data: {}", logs.error(),
             dump(*data));
    return std::vector<TrafficLog>{};
  }
  PX_INFO(kTrafficLogRecordsLog, "[TrafficLog API] Parsed {} logs successfully", logs->size());
  return std::move(*logs);
}

std::expected<std::vector<TrafficLog>, px::AppError> fetch_traffic_log(PanelSession& session) {
  return run_panel_fetch<std::vector<TrafficLog>>(
      session, [](const ApiClient& client, const std::string& auth) {
        return request_traffic_log(client, auth);
      });
}

}  // namespace px::api
