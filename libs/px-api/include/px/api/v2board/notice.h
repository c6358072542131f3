// The panel's notices (GET /user/notice/fetch). Every failure of the fetch
// gives an empty list: notices are never worth an error or a signed-out user.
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

struct Notice {
  std::int64_t id = 0;
  std::string title;
  std::string content;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> img_url;
  bool show = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const Notice&) const = default;
};

std::expected<Notice, std::string> read_notice(const records::Json& value);
std::expected<std::vector<Notice>, std::string> read_notice_list_value(const records::Json& value);
std::expected<std::vector<Notice>, std::string> read_notice_list(std::string_view json_text);
std::string serialize_notice_list(const std::vector<Notice>& notices);

// The request alone: never fails; whatever goes wrong gives an empty list.
std::vector<Notice> request_notices(const ApiClient& client, std::string_view authorization);
// Errors only before the request: no credentials, no call context. The
// session's error handling is not run.
std::expected<std::vector<Notice>, px::AppError> fetch_notices(PanelSession& session);

template <>
struct CacheCodec<std::vector<Notice>> {
  static std::expected<std::string, std::string> write(const std::vector<Notice>& notices) {
    return serialize_notice_list(notices);
  }
  static std::expected<std::vector<Notice>, std::string> read(std::string_view text) {
    return read_notice_list(text);
  }
};

}  // namespace px::api
