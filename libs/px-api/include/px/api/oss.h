// The service's site configuration (published on object storage), the panel's
// guest configuration, and the active API address that discovery chooses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "px/utils/app_error.h"
#include "px/utils/http.h"

namespace px::api {

struct ApiRuntime;
using OrderedJson = nlohmann::ordered_json;

// ---- Site configuration records ----

struct BranticVersion {
  std::optional<std::string> windows;
  std::optional<std::string> macos;
  std::optional<std::string> android;
  std::optional<std::string> ios;
  bool operator==(const BranticVersion&) const = default;
};

struct CustDomain {
  bool status = false;
  std::string ip_domain;
  std::string domain;
  bool open_not_safe = false;
  bool operator==(const CustDomain&) const = default;
};

struct UiControl {
  bool show_support = true;
  bool show_gift_card = true;
  bool operator==(const UiControl&) const = default;
};

struct OssConfig {
  std::vector<std::string> domain;
  std::optional<BranticVersion> version;
  std::optional<std::string> download;
  std::optional<std::string> notes;
  std::optional<std::string> crisp_id;
  std::string api_path = "api/v1";
  std::optional<std::string> app_name_note;
  std::optional<std::string> invite_code;
  std::optional<CustDomain> cust_domain;
  std::optional<UiControl> ui_control;
  bool operator==(const OssConfig&) const = default;
};

// true/false; the texts "true", "yes", "1"; a number that rounds to non-zero.
bool lenient_bool(const OrderedJson& value);

// Readers: strict where a field is required or of the wrong type, lenient
// elsewhere; unknown keys are skipped. The error is the reader's message.
std::expected<OssConfig, std::string> read_oss_config_text(std::string_view json_text);
std::expected<OssConfig, std::string> read_oss_config(const OrderedJson& value);
std::expected<BranticVersion, std::string> read_brantic_version(const OrderedJson& value);
std::expected<CustDomain, std::string> read_cust_domain(const OrderedJson& value);
std::expected<UiControl, std::string> read_ui_control(const OrderedJson& value);

// Compact JSON, every key in declaration order, absent values as null.
OrderedJson to_json(const OssConfig& config);
OrderedJson to_json(const BranticVersion& version);
OrderedJson to_json(const CustDomain& domain);
OrderedJson to_json(const UiControl& control);
std::string write_oss_config(const OssConfig& config);

// ---- Text helpers for requests and log lines ----

// The log form of an address: scheme, masked host and "/..." only.
std::string mask_url(std::string_view text);
// Scheme "://" host, and ":" port when not the scheme's default.
std::optional<std::string> url_origin(std::string_view text);
// Host, and ":" port when not the scheme's default.
std::optional<std::string> host_with_port(std::string_view text);
std::string trim_end_slashes(std::string_view text);

// ---- Site configuration fetch and cache ----

inline constexpr std::int64_t kOssCacheTtlSeconds = 300;

std::optional<OssConfig> read_oss_cache();
std::expected<void, px::AppError> save_oss_cache(const OssConfig& config);
std::expected<OssConfig, px::AppError> fetch_oss_config(const px::http::Client& client);
// The link list's plaintext: a JSON array of the object-storage links.
std::expected<std::vector<std::string>, px::AppError> decipher_oss_links(const ApiRuntime& runtime);
// A link's document: Base64 of nonce || ciphertext || tag under the site
// document key, whose plaintext is the OssConfig JSON. Anything that does not
// authenticate is refused.
std::optional<OssConfig> open_site_document(std::string_view body);

// ---- Panel guest configuration ----

struct V2bConfig {
  std::int64_t is_email_verify = 0;
  std::int64_t is_invite_force = 0;
  std::vector<std::string> email_whitelist_suffix;
  std::int64_t is_recaptcha = 0;
  std::optional<std::string> recaptcha_site_key;
  std::optional<std::string> app_description;
  std::optional<std::string> app_url;
  std::optional<std::string> logo;
  bool operator==(const V2bConfig&) const = default;
};

std::expected<V2bConfig, std::string> read_v2b_config(const OrderedJson& value);
std::expected<V2bConfig, px::AppError> fetch_v2b_config(const px::http::Client& client,
                                                        std::string_view base,
                                                        std::string_view api_path);

// ---- Active API ----

struct ActiveApi {
  std::string best_api;
  std::string api_path;
  bool operator==(const ActiveApi&) const = default;
};

std::optional<ActiveApi> get_active_api();
void set_active_api(ActiveApi api);

// ---- API base selection ----

struct ApiBaseSelection {
  OssConfig config;
  ActiveApi active_api;
  std::optional<V2bConfig> guest_config;
};

std::expected<ApiBaseSelection, px::AppError> select_best_api(const px::http::Client& client);

}  // namespace px::api
