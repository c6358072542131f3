// The user's invite codes and invitation statistics (GET /user/invite/fetch).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "px/api/cache.h"
#include "px/api/transport.h"
#include "px/api/v2board/invite.h"
#include "px/api/v2board/record_reader.h"
#include "px/api/v2board/session.h"

namespace px::api {

struct InviteCode {
  std::optional<std::int64_t> id;
  std::int64_t user_id = 0;
  std::string code;
  std::int64_t status = 0;  // 1 available, anything else used
  std::optional<std::int64_t> pv;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const InviteCode&) const = default;
};

struct InviteData {
  std::vector<InviteCode> codes;
  InviteStat stat;

  bool operator==(const InviteData&) const = default;
};

std::expected<InviteCode, std::string> read_invite_code(const records::Json& value);
std::expected<std::vector<InviteCode>, std::string> read_invite_code_list(
    const records::Json& value);
// The written form: five named members (or five values by position).
std::expected<InviteStat, std::string> read_invite_stat(const records::Json& value);
// The written form {"codes":[...],"stat":{...}}, both required.
std::expected<InviteData, std::string> read_invite_data(std::string_view json_text);
std::string serialize_invite_data(const InviteData& data);

// The panel's "data": codes that do not read give an empty list, a "stat"
// that is not an array of five gives zeros. Never fails.
InviteData invite_data_from_panel(const records::Json& data);

inline constexpr std::string_view kInviteInfoFailed = "获取邀请信息失败";

std::expected<InviteData, px::AppError> request_invite_data(const ApiClient& client,
                                                            std::string_view authorization);
std::expected<InviteData, px::AppError> fetch_invite_data(PanelSession& session);

template <>
struct CacheCodec<InviteData> {
  static std::expected<std::string, std::string> write(const InviteData& data) {
    return serialize_invite_data(data);
  }
  static std::expected<InviteData, std::string> read(std::string_view text) {
    return read_invite_data(text);
  }
};

}  // namespace px::api
