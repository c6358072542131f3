#include "px/api/v2board/notice.h"

#include <array>

namespace px::api {
namespace {

using namespace records;
using N = Notice;

constexpr std::array<FieldSpec<N>, 8> kNoticeFields{{
    {"id", "", kRequired, member_rule<&N::id, &lenient_int>},
    {"title", "", kRequired, member_rule<&N::title, &strict_text>},
    {"content", "", kRequired, member_rule<&N::content, &strict_text>},
    {"tags", "", kOptional, member_rule<&N::tags, &tag_list>},
    {"img_url", "", kOptional, member_rule<&N::img_url, &optional_text>},
    {"show", "", kOptional, member_rule<&N::show, &lenient_flag>},
    {"created_at", "", kOptional, member_rule<&N::created_at, &lenient_int>},
    {"updated_at", "", kOptional, member_rule<&N::updated_at, &lenient_int>},
}};

}  // namespace

std::expected<Notice, std::string> read_notice(const Json& value) {
  return read_record<N>(value, "Notice", kNoticeFields);
}

std::expected<std::vector<Notice>, std::string> read_notice_list_value(const Json& value) {
  return read_list<Notice>(value, [](const Json& v) { return read_notice(v); });
}

std::expected<std::vector<Notice>, std::string> read_notice_list(std::string_view json_text) {
  auto value = parse_text(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_notice_list_value(*value);
}

std::string serialize_notice_list(const std::vector<Notice>& notices) {
  return dump(write_list<N>(notices, kNoticeFields));
}

std::vector<Notice> request_notices(const ApiClient& client, std::string_view authorization) {
  auto response = api_get(client, authorization, "/user/notice/fetch");
  if (!response) return {};
  const Json* data = envelope_data(*response);
  if (data == nullptr) return {};
  auto notices = read_notice_list_value(*data);
  if (!notices) return {};
  return std::move(*notices);
}

std::expected<std::vector<Notice>, px::AppError> fetch_notices(PanelSession& session) {
  auto call = open_panel_call(session);
  if (!call) return std::unexpected(std::move(call.error()));
  return request_notices(call->client, call->auth_data);
}

}  // namespace px::api
