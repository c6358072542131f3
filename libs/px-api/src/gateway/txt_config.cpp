/*
 * Reads and writes the gateway configuration in its three JSON shapes: the base64 documents
 * carried in TXT records, the stored form, and the gateway's own custom-domain block. Each shape
 * is described by a table of keys and reader functions, which read_record applies to an object or
 * an array. TXT records are joined, decoded, filtered down to usable domains and merged into one
 * TxtGatewayConfig. That config is what the stored form writes and reads back, so its writer and
 * its field table must agree on the keys.
 */
#include "px/api/gateway/txt_config.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "px/utils/base64.h"
#include "px/utils/log.h"
#include "px/utils/strict_json.h"
#include "px/utils/text.h"
#include "px/utils/value_errors.h"

namespace px::api::gateway {
namespace {

constexpr std::string_view kTxtConfigLog = "px_api::gateway::txt_config";

using Json = nlohmann::ordered_json;
using ReadResult = std::expected<void, std::string>;

// ---- JSON field readers -------------------------------------------------

ReadResult read_flag(const Json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(px::invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}


ReadResult read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(px::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

// Stops at the first element that fails. By then out has lost its old contents and may hold the
// elements read so far, so callers drop it on error.
template <typename T, typename ReadOne>
ReadResult read_list(const Json& v, std::vector<T>& out, ReadOne read_one) {
  if (!v.is_array()) return std::unexpected(px::invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (const Json& element : v) {
    T item{};
    if (auto ok = read_one(element, item); !ok) return ok;
    out.push_back(std::move(item));
  }
  return {};
}

ReadResult read_texts(const Json& v, std::vector<std::string>& out) {
  return read_list(v, out, read_text);
}

// Ties a JSON key to the function that stores its value in the record. The place in a table
// matters too: it is the field's index when the record comes as an array, so reordering entries
// changes what such input means.
template <typename R>
struct Field {
  std::string_view key;
  ReadResult (*read)(const Json&, R&);
};

// A record as an object (unknown keys skipped, missing keys default) or as
// an array of its field values in declaration order (trailing ones may be
// left out). The strict parser has already refused repeated keys.
template <typename R, std::size_t N>
std::expected<R, std::string> read_record(const Json& v, std::string_view struct_name,
                                          const std::array<Field<R>, N>& fields,
                                          std::span<const std::string_view> required = {}) {
  R record{};
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      for (const Field<R>& field : fields) {
        if (field.key != key) continue;
        if (auto ok = field.read(value, record); !ok) return std::unexpected(ok.error());
        break;
      }
    }
    // Checked by key after the walk, so a field that is present but of the wrong type has already
    // been reported by its own reader.
    for (std::string_view key : required) {
      if (!v.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    }
    return record;
  }
  if (v.is_array()) {
    // Keeps the index into fields within bounds below: with four fields, an array of five is
    // refused rather than cut short.
    if (v.size() > N) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with {} elements", v.size(), struct_name, N));
    }
    // An array has no keys to look up, so required fields are checked by count alone. That works
    // only while they are the first entries of the table. With two required, an array of one is
    // refused.
    if (v.size() < required.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with {} elements", v.size(), struct_name, N));
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto ok = fields[i].read(v[i], record); !ok) return std::unexpected(ok.error());
    }
    return record;
  }
  return std::unexpected(px::invalid_type(v, struct_name));
}

// ---- the TXT documents --------------------------------------------------

const std::array<Field<TxtCustDomainItem>, 4> item_fields{{
    {"status", [](const Json& v, TxtCustDomainItem& r) { return read_flag(v, r.status); }},
    {"ip_domain", [](const Json& v, TxtCustDomainItem& r) { return read_text(v, r.ip_domain); }},
    {"domain", [](const Json& v, TxtCustDomainItem& r) { return read_text(v, r.domain); }},
    {"open_not_safe",
     [](const Json& v, TxtCustDomainItem& r) { return read_flag(v, r.open_not_safe); }},
}};

// Gives read_record the shape read_list expects of an element reader; out is assigned only once
// the whole item has been read.
ReadResult read_item(const Json& v, TxtCustDomainItem& out) {
  auto item = read_record(v, "struct TxtCustDomainItem", item_fields);
  if (!item) return std::unexpected(item.error());
  out = std::move(*item);
  return {};
}

const std::array<Field<TxtCustDomainRecord>, 2> record_fields{{
    {"cust_domain",
     [](const Json& v, TxtCustDomainRecord& r) { return read_list(v, r.cust_domain, read_item); }},
    {"platform_gateway_url",
     [](const Json& v, TxtCustDomainRecord& r) { return read_texts(v, r.platform_gateway_url); }},
}};

// ---- the stored form ----------------------------------------------------

// The site configuration's own reader, so both stores read the record alike.
ReadResult read_cust_domain(const Json& v, CustDomain& out) {
  // The qualified name is needed: unqualified, it would find this function instead of the reader
  // in the outer namespace.
  auto domain = px::api::read_cust_domain(v);
  if (!domain) return std::unexpected(domain.error());
  out = std::move(*domain);
  return {};
}

// The stored keys are plural, unlike the cust_domain and platform_gateway_url of the TXT document,
// so the two forms can't be read with each other's table.
const std::array<Field<TxtGatewayConfig>, 2> config_fields{{
    {"cust_domains",
     [](const Json& v, TxtGatewayConfig& r) {
       return read_list(v, r.cust_domains, read_cust_domain);
     }},
    {"platform_gateway_urls",
     [](const Json& v, TxtGatewayConfig& r) { return read_texts(v, r.platform_gateway_urls); }},
}};
constexpr std::array<std::string_view, 2> config_required{"cust_domains", "platform_gateway_urls"};

// ---- the gateway's custom-domain block ----------------------------------

const std::array<Field<GatewayCustDomainItem>, 2> gateway_item_fields{{
    {"ip_domain",
     [](const Json& v, GatewayCustDomainItem& r) { return read_text(v, r.ip_domain); }},
    {"domain", [](const Json& v, GatewayCustDomainItem& r) { return read_text(v, r.domain); }},
}};

ReadResult read_gateway_item(const Json& v, GatewayCustDomainItem& out) {
  auto item = read_record(v, "struct GatewayCustDomainItem", gateway_item_fields);
  if (!item) return std::unexpected(item.error());
  out = std::move(*item);
  return {};
}

const std::array<Field<GatewayCustDomain>, 3> gateway_block_fields{{
    {"status", [](const Json& v, GatewayCustDomain& r) { return read_flag(v, r.status); }},
    {"domains", [](const Json& v,
                   GatewayCustDomain& r) { return read_list(v, r.domains, read_gateway_item); }},
    {"open_not_safe",
     [](const Json& v, GatewayCustDomain& r) { return read_flag(v, r.open_not_safe); }},
}};



}  // namespace

// Keeps only items that are switched on and have both names, so status is true in every result.
// Order and duplicates are kept. Of three items, one with status false and one with an empty
// ip_domain, a single domain remains.
std::vector<CustDomain> txt_items_to_cust_domains(std::span<const TxtCustDomainItem> items) {
  std::vector<CustDomain> out;
  for (const TxtCustDomainItem& item : items) {
    if (!item.status || item.domain.empty() || item.ip_domain.empty()) continue;
    out.push_back(CustDomain{true, item.ip_domain, item.domain, item.open_not_safe});
  }
  return out;
}

// Each step relies on the one before: base64 to bytes, a UTF-8 check on those bytes, then strict
// JSON. A failure in any of them ends with an e5001 error that holds the reason.
std::expected<TxtCustDomainRecord, px::AppError> decode_txt_record(std::string_view text) {
  auto bytes = px::base64_decode(text);
  if (!bytes) return std::unexpected(px::AppError::e5001("invalid base64: " + bytes.error()));
  if (auto bad = px::find_utf8_error(*bytes)) {
    return std::unexpected(px::AppError::e5001("invalid UTF-8: " + bad->message()));
  }
  auto json = px::json::parse_strict(*bytes);
  if (!json) return std::unexpected(px::AppError::e5001(json.error().to_string()));
  // The record form is tried first, so an empty array is an empty record and [[...], [...]] is
  // read as the domain list followed by the URL list.
  if (auto record = read_record(*json, "struct TxtCustDomainRecord", record_fields)) {
    return std::move(*record);
  }
  TxtCustDomainRecord fallback;
  // Otherwise the document may be a bare list of items. [{"domain": "a"}] gets here because the
  // record form wants a list, not an object, as its first element. If this fails too, the error
  // returned is this one, not that of the record form.
  if (auto ok = read_list(*json, fallback.cust_domain, read_item); !ok) {
    return std::unexpected(px::AppError::e5001(ok.error()));
  }
  return fallback;
}

// Merges all records into one config and reports no error to the caller: a record that can't be
// read is logged with the label and skipped, and the others still count. An empty result therefore
// means that no record gave anything usable.
TxtGatewayConfig parse_txt_gateway_record(std::span<const TxtRecord> records,
                                          std::string_view label) {
  TxtGatewayConfig config;
  for (const TxtRecord& record : records) {
    // A document longer than 255 bytes is split over several strings.
    std::string joined;
    // Joined without a separator, since the cuts fall anywhere in the base64 text: 300 bytes may
    // come as 255 and 45.
    for (const std::string& chunk : record) joined += chunk;
    if (auto bad = px::find_utf8_error(joined)) {
      PX_WARN(kTxtConfigLog, "[Gateway TXT] {} invalid UTF-8: {}", label, bad->message());
      continue;
    }
    auto decoded = decode_txt_record(px::trim_unicode(joined));
    if (!decoded) {
      PX_WARN(kTxtConfigLog, "[Gateway TXT] {} parse failed: {}", label, decoded.error().reason());
      continue;
    }
    for (CustDomain& domain : txt_items_to_cust_domains(decoded->cust_domain)) {
      config.cust_domains.push_back(std::move(domain));
    }
    for (const std::string& url : decoded->platform_gateway_url) {
      // A view into url, which stays alive in decoded; emplace_back makes the copy that the config
      // keeps.
      const std::string_view trimmed = px::trim_unicode(url);
      if (!trimmed.empty()) config.platform_gateway_urls.emplace_back(trimmed);
    }
  }
  return config;
}

std::expected<std::string, std::string> write_txt_gateway_config(const TxtGatewayConfig& config) {
  // Starts as an array because a default Json is null: with no domains, null would be written and
  // read_list would refuse it on the way back.
  Json domains = Json::array();
  for (const CustDomain& d : config.cust_domains) domains.push_back(px::api::to_json(d));
  Json j = Json::object();
  j["cust_domains"] = std::move(domains);
  j["platform_gateway_urls"] = config.platform_gateway_urls;
  // dump throws when a string isn't valid UTF-8; the exception is turned into the error result
  // here.
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Both keys must be present, even if their lists are empty, so a stored text lacking one is an
// error rather than a half-empty config.
std::expected<TxtGatewayConfig, std::string> read_txt_gateway_config(std::string_view text) {
  auto json = px::json::parse_strict(text);
  if (!json) return std::unexpected(json.error().to_string());
  return read_record(*json, "struct TxtGatewayConfig", config_fields, config_required);
}

// No field is required: {} gives a default block, and [true] sets status alone.
std::expected<GatewayCustDomain, std::string> gateway_cust_domain_from_json(const Json& value) {
  return read_record(value, "struct GatewayCustDomain", gateway_block_fields);
}

// Writes the keys that gateway_cust_domain_from_json reads, in the order of its tables; the
// ordered JSON type keeps that order in the output.
Json gateway_cust_domain_to_json(const GatewayCustDomain& block) {
  Json domains = Json::array();
  for (const GatewayCustDomainItem& item : block.domains) {
    Json j = Json::object();
    j["ip_domain"] = item.ip_domain;
    j["domain"] = item.domain;
    domains.push_back(std::move(j));
  }
  Json j = Json::object();
  j["status"] = block.status;
  j["domains"] = std::move(domains);
  j["open_not_safe"] = block.open_not_safe;
  return j;
}

}  // namespace px::api::gateway
