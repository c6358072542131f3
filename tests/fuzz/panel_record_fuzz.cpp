// The panel's records. The first byte picks the kind (user, plan, order,
// notice, invite data, traffic log, payment method, guest configuration and
// the answer envelope); the rest is read twice: as the JSON value of a panel
// answer, by the record's value readers, and as the text the response cache
// keeps. A record read either way either fails cleanly or stores in the cache
// and reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "px/api/oss.h"
#include "px/api/transport.h"
#include "px/api/v2board/invite.h"
#include "px/api/v2board/invite_data.h"
#include "px/api/v2board/notice.h"
#include "px/api/v2board/order.h"
#include "px/api/v2board/payment_method.h"
#include "px/api/v2board/plan.h"
#include "px/api/v2board/record_reader.h"
#include "px/api/v2board/traffic_log.h"
#include "px/api/v2board/user.h"

namespace api = px::api;
using px::api::records::Json;

namespace {

// The cache's form of a record: written, it reads back as a record that
// writes the same. (The written form, not the record, is compared: a rate
// sent as "inf" or "nan" is kept as such, but both forms write it as null.)
template <typename T, typename Write, typename Read>
void check_stored(const T& record, Write write, Read read) {
  const auto written = write(record);
  auto again = read(written);
  if (!again || write(*again) != written) std::abort();
}

// A text the cache keeps either fails or reads as a record that stores.
template <typename Write, typename Read>
void check_text(std::string_view text, Write write, Read read) {
  if (auto record = read(text)) check_stored(*record, write, read);
}

template <typename T>
std::vector<T> one(const T& record) {
  return {record};
}

void user(const Json* value, std::string_view text) {
  if (value != nullptr) {
    if (auto info = api::read_user_info(*value)) {
      check_stored(api::merge_user(*value, *info), api::serialize_user, api::read_user);
    }
    static_cast<void>(api::read_subscribe_plan(*value));
  }
  check_text(text, api::serialize_user, api::read_user);
}

void plan(const Json* value, std::string_view text) {
  if (value != nullptr) {
    if (auto record = api::read_plan(*value)) {
      check_stored(*record, api::plan_to_json, api::read_plan);
      check_stored(one(*record), api::serialize_plan_list, api::read_plan_list);
    }
  }
  check_text(text, api::serialize_plan_list, api::read_plan_list);
}

void order(const Json* value, std::string_view text) {
  if (value != nullptr) {
    if (auto record = api::read_order_detail(*value)) {
      check_stored(one(*record), api::serialize_order_list, api::read_order_list);
    }
  }
  check_text(text, api::serialize_order_list, api::read_order_list);
}

void notice(const Json* value, std::string_view text) {
  if (value != nullptr) {
    static_cast<void>(api::read_notice(*value));
    if (auto list = api::read_notice_list_value(*value)) {
      check_stored(*list, api::serialize_notice_list, api::read_notice_list);
    }
  }
  check_text(text, api::serialize_notice_list, api::read_notice_list);
}

void invite(const Json* value, std::string_view text) {
  if (value != nullptr) {
    static_cast<void>(api::read_invite_code(*value));
    static_cast<void>(api::read_invite_code_list(*value));
    static_cast<void>(api::read_invite_stat(*value));
    // Whatever the panel sends becomes a record that is cached.
    check_stored(api::invite_data_from_panel(*value), api::serialize_invite_data,
                 api::read_invite_data);
    if (value->is_array()) {
      const std::vector<Json> values(value->begin(), value->end());
      static_cast<void>(api::invite_stat_from_values(values));
    }
  }
  check_text(text, api::serialize_invite_data, api::read_invite_data);
}

void traffic_log(const Json* value, std::string_view text) {
  if (value != nullptr) {
    if (auto record = api::read_traffic_log(*value)) {
      check_stored(one(*record), api::serialize_traffic_log, api::read_traffic_log_list);
    }
  }
  check_text(text, api::serialize_traffic_log, api::read_traffic_log_list);
}

void payment_method(const Json* value, std::string_view text) {
  if (value != nullptr) {
    if (auto record = api::read_payment_method(*value)) {
      check_stored(one(*record), api::serialize_payment_method, api::read_payment_method_list);
    }
  }
  check_text(text, api::serialize_payment_method, api::read_payment_method_list);
}

void guest_config(const Json* value, std::string_view text) {
  if (value != nullptr) static_cast<void>(api::read_v2b_config(*value));
  static_cast<void>(api::read_v2b_config_answer(text));
}

void envelope(const Json* value) {
  if (value == nullptr) return;
  for (const std::uint16_t status : {200, 401, 403, 422, 500}) {
    const api::PanelResponse response{status, *value};
    static_cast<void>(api::envelope_message_or(response.body, api::kRequestFailed));
    static_cast<void>(api::envelope_data(response));
    static_cast<void>(api::map_status_error(status, response.body));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<Json> parsed;
  if (auto value = api::records::parse_text(text)) parsed = std::move(*value);
  const Json* value = parsed ? &*parsed : nullptr;
  switch (data[0] % 9) {
    case 0:
      user(value, text);
      break;
    case 1:
      plan(value, text);
      break;
    case 2:
      order(value, text);
      break;
    case 3:
      notice(value, text);
      break;
    case 4:
      invite(value, text);
      break;
    case 5:
      traffic_log(value, text);
      break;
    case 6:
      payment_method(value, text);
      break;
    case 7:
      guest_config(value, text);
      break;
    default:
      envelope(value);
  }
  return 0;
}
