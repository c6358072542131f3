/*
 * Fetches the guest configuration from an API address and reads it into V2bConfig.
 * fetch_v2b_config sends the request, checks the status, parses the JSON and hands the "data"
 * member, or the whole document without one, to read_v2b_config. That reader accepts an object
 * with named fields or an array in field order, and both forms meet in read_field. Failures are
 * logged with masked addresses or short extracts and returned as AppError.
 */
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "px/api/oss.h"
#include "px/api/runtime.h"
#include "px/utils/lenient.h"
#include "px/utils/log.h"
#include "px/utils/strict_json.h"
#include "px/utils/text.h"
#include "px/utils/value_errors.h"

namespace px::api {
namespace {

constexpr std::string_view kV2bConfigLog = "px_api::oss";
constexpr std::size_t kPreviewChars = 200;

// A value that cannot be read as a number becomes 0 instead of failing the record.
std::int64_t lenient_int(const OrderedJson& v) { return px::lenient_int_from_value(v).value_or(0); }

// Items that are not strings are left out, and a value that is not an array gives an empty list,
// so this field cannot fail the record.
std::vector<std::string> lenient_text_list(const OrderedJson& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const OrderedJson& item : v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<void, std::string> optional_text(const OrderedJson& v,
                                               std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(px::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

// Field i of the record, in declaration order.
std::expected<void, std::string> read_field(V2bConfig& c, std::size_t i, const OrderedJson& v) {
  // The case numbers are positions in kFields, so a new field has to be added at the same position
  // in both. The default case takes the last field; callers keep the index below the size of
  // kFields.
  switch (i) {
    case 0: c.is_email_verify = lenient_int(v); return {};
    case 1: c.is_invite_force = lenient_int(v); return {};
    case 2: c.email_whitelist_suffix = lenient_text_list(v); return {};
    case 3: c.is_recaptcha = lenient_int(v); return {};
    case 4: return optional_text(v, c.recaptcha_site_key);
    case 5: return optional_text(v, c.app_description);
    case 6: return optional_text(v, c.app_url);
    default: return optional_text(v, c.logo);
  }
}

constexpr std::string_view kFields[] = {
    "is_email_verify",    "is_invite_force", "email_whitelist_suffix", "is_recaptcha",
    "recaptcha_site_key", "app_description", "app_url",                "logo"};

// Cuts a body to its first 200 characters for the log without splitting one.
std::string preview(std::string_view body) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < body.size() && chars < kPreviewChars) {
    const auto c = static_cast<unsigned char>(body[i]);
    // The first byte tells the length of the character: 0x41 is one byte, 0xC3 starts two, 0xE4
    // starts three, and the rest count as four. This expects UTF-8, which lossy_utf8 provides
    // before the call.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++chars;
  }
  // A cut-off character at the end can carry i past the body, hence the limit.
  return std::string(body.substr(0, std::min(i, body.size())));
}

// Keeps a missing header apart from an empty one in the log.
std::string option_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", px::debug_quoted(*v)) : std::string("None");
}

px::AppError request_failed(std::string text) {
  return px::AppError::e4003(std::make_shared<const px::ErrorCause>(std::move(text)));
}

}  // namespace

std::expected<V2bConfig, std::string> read_v2b_config(const OrderedJson& value) {
  V2bConfig out;
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      for (std::size_t i = 0; i < std::size(kFields); ++i) {
        // A key that matches no field falls through all comparisons and is ignored.
        if (key != kFields[i]) continue;
        if (auto ok = read_field(out, i, v); !ok) return std::unexpected(ok.error());
      }
    }
    return out;
  }
  if (value.is_array()) {
    // A shorter array is accepted and leaves the remaining fields at their defaults; a longer one
    // is an error. The 8 in the message is written out and has to follow the size of kFields.
    if (value.size() > std::size(kFields)) {
      return std::unexpected(fmt::format("invalid length {}, expected struct V2bConfig with 8 elements",
                                         value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto ok = read_field(out, i, value[i]); !ok) return std::unexpected(ok.error());
    }
    return out;
  }
  return std::unexpected(px::invalid_type(value, "struct V2bConfig"));
}

std::expected<V2bConfig, px::AppError> fetch_v2b_config(const px::http::Client& client,
                                                        std::string_view base,
                                                        std::string_view api_path) {
  const std::string url =
      fmt::format("{}/{}{}", trim_end_slashes(base), api_path, api_runtime().guest_config_path);
  PX_DEBUG(kV2bConfigLog, "Fetching V2bConfig from: {}", mask_url(url));
  px::http::Request request;
  request.url = url;
  // This limit is fixed here and does not follow the probe timeout from the runtime.
  request.timeout = std::chrono::seconds(5);
  auto sent = client.send(request);
  if (!sent) return std::unexpected(request_failed(sent.error().message));
  const std::optional<std::string> content_type = sent->header("Content-Type");
  // Makes the body valid UTF-8 before it is parsed or cut for the log.
  const std::string body = px::lossy_utf8(sent->body);
  if (sent->status < 200 || sent->status > 299) {
    const std::string status = px::http::status_text(sent->status);
    PX_WARN(kV2bConfigLog, "[V2bConfig] HTTP error: {}, url={}, content-type={}, body_prefix={}",
            status, mask_url(url), option_text(content_type), preview(body));
    return std::unexpected(request_failed(fmt::format("HTTP error: {}", status)));
  }
  auto doc = px::json::parse_strict(body);
  if (!doc) {
    PX_WARN(kV2bConfigLog, "[V2bConfig] JSON parse failed: {}, content-type={}, body_prefix={}",
            doc.error().to_string(), option_text(content_type), preview(body));
    return std::unexpected(request_failed(doc.error().to_string()));
  }
  // value points into doc and owns nothing, so doc has to stay alive and unchanged until the
  // configuration has been read.
  const OrderedJson* value = &*doc;
  if (doc->is_object()) {
    if (auto data = doc->find("data"); data != doc->end()) value = &*data;
  }
  auto config = read_v2b_config(*value);
  if (!config) {
    const char* type = value->is_object() ? "object" : value->is_array() ? "array" : "other";
    std::string keys = "None";
    // The log lists the names of the top-level members, sorted so that equal documents give equal
    // lines, and leaves out their values.
    if (doc->is_object()) {
      std::vector<std::string> names;
      for (const auto& [k, v] : doc->items()) names.push_back(k);
      std::sort(names.begin(), names.end());
      for (std::string& name : names) name = px::debug_quoted(name);
      keys = fmt::format("Some([{}])", fmt::join(names, ", "));
    }
    PX_WARN(kV2bConfigLog, "[V2bConfig] Parse failed: {}, data_type={}, body_keys={}",
            config.error(), type, keys);
    // A document of the wrong shape gives e5001, while a failed request, a bad status or broken
    // JSON gives e4003 through request_failed.
    return std::unexpected(px::AppError::e5001(fmt::format("Failed to parse V2bConfig: {}", config.error())));
  }
  return std::move(*config);
}

}  // namespace px::api
