#include "px/api/v2board/invite_data.h"

#include <array>

namespace px::api {
namespace {

using namespace records;
using C = InviteCode;
using S = InviteStat;

constexpr std::array<FieldSpec<C>, 7> kCodeFields{{
    {"id", "", kOptional, &lenient_opt_int_into<C, &C::id>},
    {"user_id", "", kRequired, &lenient_int_into<C, &C::user_id>},
    {"code", "", kRequired, &strict_text_into<C, &C::code>},
    {"status", "", kOptional, &lenient_int_into<C, &C::status>},
    {"pv", "", kOptional, &lenient_opt_int_into<C, &C::pv>},
    {"created_at", "", kOptional, &lenient_int_into<C, &C::created_at>},
    {"updated_at", "", kOptional, &lenient_int_into<C, &C::updated_at>},
}};

constexpr std::array<FieldSpec<S>, 5> kStatFields{{
    {"registered_users", "", kOptional, &lenient_int_into<S, &S::registered_users>},
    {"valid_commission", "", kOptional, &lenient_int_into<S, &S::valid_commission>},
    {"pending_commission", "", kOptional, &lenient_int_into<S, &S::pending_commission>},
    {"commission_rate", "", kOptional, &lenient_int_into<S, &S::commission_rate>},
    {"available_commission", "", kOptional, &lenient_int_into<S, &S::available_commission>},
}};

Status codes_into(const Json& v, InviteData& d) {
  auto codes = read_invite_code_list(v);
  if (!codes) return std::unexpected(std::move(codes.error()));
  d.codes = std::move(*codes);
  return {};
}

Status stat_into(const Json& v, InviteData& d) {
  auto stat = read_invite_stat(v);
  if (!stat) return std::unexpected(std::move(stat.error()));
  d.stat = *stat;
  return {};
}

constexpr std::array<FieldSpec<InviteData>, 2> kDataFields{{
    {"codes", "", kRequired, &codes_into},
    {"stat", "", kRequired, &stat_into},
}};

Json code_to_json(const C& c) {
  Json j = Json::object();
  j["id"] = optional_value(c.id);
  j["user_id"] = c.user_id;
  j["code"] = c.code;
  j["status"] = c.status;
  j["pv"] = optional_value(c.pv);
  j["created_at"] = c.created_at;
  j["updated_at"] = c.updated_at;
  return j;
}

Json stat_to_json(const S& s) {
  Json j = Json::object();
  j["registered_users"] = s.registered_users;
  j["valid_commission"] = s.valid_commission;
  j["pending_commission"] = s.pending_commission;
  j["commission_rate"] = s.commission_rate;
  j["available_commission"] = s.available_commission;
  return j;
}

}  // namespace

std::expected<InviteCode, std::string> read_invite_code(const Json& value) {
  return read_record<C>(value, "InviteCode", kCodeFields);
}

std::expected<std::vector<InviteCode>, std::string> read_invite_code_list(const Json& value) {
  return read_list<InviteCode>(value, [](const Json& v) { return read_invite_code(v); });
}

std::expected<InviteStat, std::string> read_invite_stat(const Json& value) {
  return read_record<S>(value, "InviteStat", kStatFields);
}

std::expected<InviteData, std::string> read_invite_data(std::string_view json_text) {
  auto value = parse_text(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_record<InviteData>(*value, "InviteData", kDataFields);
}

std::string serialize_invite_data(const InviteData& data) {
  Json codes = Json::array();
  for (const auto& c : data.codes) codes.push_back(code_to_json(c));
  Json j = Json::object();
  j["codes"] = std::move(codes);
  j["stat"] = stat_to_json(data.stat);
  return dump(j);
}

InviteData invite_data_from_panel(const Json& data) {
  InviteData out;
  if (!data.is_object()) return out;
  if (auto it = data.find("codes"); it != data.end()) {
    if (auto codes = read_invite_code_list(*it)) out.codes = std::move(*codes);
  }
  if (auto it = data.find("stat"); it != data.end() && it->is_array()) {
    const std::vector<Json> values(it->begin(), it->end());
    out.stat = invite_stat_from_values(values).value_or(InviteStat{});
  }
  return out;
}

std::expected<InviteData, px::AppError> request_invite_data(const ApiClient& client,
                                                            std::string_view authorization) {
  auto response = api_get(client, authorization, "/user/invite/fetch");
  if (!response) return std::unexpected(std::move(response.error()));
  const Json* data = envelope_data(*response);
  if (data == nullptr) {
    return std::unexpected(panel_refusal(envelope_message_or(response->body, kInviteInfoFailed)));
  }
  return invite_data_from_panel(*data);
}

std::expected<InviteData, px::AppError> fetch_invite_data(PanelSession& session) {
  return run_panel_fetch<InviteData>(session, [](const ApiClient& client, const std::string& auth) {
    return request_invite_data(client, auth);
  });
}

}  // namespace px::api
