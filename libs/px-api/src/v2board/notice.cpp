#include "px/api/v2board/notice.h"

#include <array>

namespace px::api {
namespace {

using namespace records;
using N = Notice;

Status tags_into(const Json& v, N& n) {
  n.tags = tag_list(v);
  return {};
}

constexpr std::array<FieldSpec<N>, 8> kNoticeFields{{
    {"id", "", kRequired, &lenient_int_into<N, &N::id>},
    {"title", "", kRequired, &strict_text_into<N, &N::title>},
    {"content", "", kRequired, &strict_text_into<N, &N::content>},
    {"tags", "", kOptional, &tags_into},
    {"img_url", "", kOptional, &optional_text_into<N, &N::img_url>},
    {"show", "", kOptional, &lenient_flag_into<N, &N::show>},
    {"created_at", "", kOptional, &lenient_int_into<N, &N::created_at>},
    {"updated_at", "", kOptional, &lenient_int_into<N, &N::updated_at>},
}};

Json notice_to_json(const N& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["title"] = n.title;
  j["content"] = n.content;
  j["tags"] = n.tags ? Json(*n.tags) : Json(nullptr);
  j["img_url"] = optional_value(n.img_url);
  j["show"] = n.show;
  j["created_at"] = n.created_at;
  j["updated_at"] = n.updated_at;
  return j;
}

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
  Json list = Json::array();
  for (const auto& n : notices) list.push_back(notice_to_json(n));
  return dump(list);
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
