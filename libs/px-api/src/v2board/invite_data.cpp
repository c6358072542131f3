#include "px/api/v2board/invite_data.h"

#include <array>

namespace px::api {
namespace {

using namespace records;
using C = InviteCode;
using S = InviteStat;
using D = InviteData;

constexpr std::array<FieldSpec<C>, 7> kCodeFields{{
    {"id", "", kOptional, member_rule<&C::id, &lenient_opt_int>},
    {"user_id", "", kRequired, member_rule<&C::user_id, &lenient_int>},
    {"code", "", kRequired, member_rule<&C::code, &strict_text>},
    {"status", "", kOptional, member_rule<&C::status, &lenient_int>},
    {"pv", "", kOptional, member_rule<&C::pv, &lenient_opt_int>},
    {"created_at", "", kOptional, member_rule<&C::created_at, &lenient_int>},
    {"updated_at", "", kOptional, member_rule<&C::updated_at, &lenient_int>},
}};

constexpr std::array<FieldSpec<S>, 5> kStatFields{{
    {"registered_users", "", kOptional, member_rule<&S::registered_users, &lenient_int>},
    {"valid_commission", "", kOptional, member_rule<&S::valid_commission, &lenient_int>},
    {"pending_commission", "", kOptional, member_rule<&S::pending_commission, &lenient_int>},
    {"commission_rate", "", kOptional, member_rule<&S::commission_rate, &lenient_int>},
    {"available_commission", "", kOptional, member_rule<&S::available_commission, &lenient_int>},
}};

Json codes_json(const D& d) {
  return write_list<C>(d.codes, kCodeFields);
}

Json stat_json(const D& d) {
  return write_record<S>(d.stat, kStatFields);
}

constexpr std::array<FieldSpec<D>, 2> kDataFields{{
    {"codes", "", kRequired, {&read_member<&D::codes, &read_invite_code_list>, &codes_json}},
    {"stat", "", kRequired, {&read_member<&D::stat, &read_invite_stat>, &stat_json}},
}};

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
  return read_record<D>(*value, "InviteData", kDataFields);
}

std::string serialize_invite_data(const InviteData& data) {
  return dump(write_record<D>(data, kDataFields));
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
