// The gateway records published in DNS TXT records: each TXT record holds the
// Base64 text of one JSON document naming platform gateways and custom API
// domains. Also the custom-domain block of the gateway's own site
// configuration, which is of the same family.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "px/api/oss.h"
#include "px/utils/app_error.h"

namespace px::api::gateway {

// A custom API domain in force: the site configuration's record.
using CustDomain = px::api::CustDomain;

// One custom domain as a TXT document publishes it.
struct TxtCustDomainItem {
  bool status = false;
  std::string ip_domain;
  std::string domain;
  bool open_not_safe = false;

  friend bool operator==(const TxtCustDomainItem&, const TxtCustDomainItem&) = default;
};

// The JSON document of one TXT record.
struct TxtCustDomainRecord {
  std::vector<TxtCustDomainItem> cust_domain;
  std::vector<std::string> platform_gateway_url;

  friend bool operator==(const TxtCustDomainRecord&, const TxtCustDomainRecord&) = default;
};

// What the TXT records of one host yield, cleaned: only usable custom domains
// and non-blank gateway addresses, in answer order, not de-duplicated.
struct TxtGatewayConfig {
  std::vector<CustDomain> cust_domains;
  std::vector<std::string> platform_gateway_urls;

  bool empty() const noexcept { return cust_domains.empty() && platform_gateway_urls.empty(); }
  friend bool operator==(const TxtGatewayConfig&, const TxtGatewayConfig&) = default;
};

struct GatewayCustDomainItem {
  std::string ip_domain;
  std::string domain;

  friend bool operator==(const GatewayCustDomainItem&, const GatewayCustDomainItem&) = default;
};

// The custom-domain block of the gateway's site configuration.
struct GatewayCustDomain {
  bool status = false;
  std::vector<GatewayCustDomainItem> domains;
  bool open_not_safe = false;  // applies to every domain of the block

  friend bool operator==(const GatewayCustDomain&, const GatewayCustDomain&) = default;
};

// One TXT record as its character-strings of raw bytes, in wire order.
using TxtRecord = std::vector<std::string>;

// Decodes the TXT records of one answer. Records that do not decode are
// logged (WARN, naming label, the resolver) and skipped; never fails.
TxtGatewayConfig parse_txt_gateway_record(std::span<const TxtRecord> records,
                                          std::string_view label);

// One record's text (joined and trimmed): strict Base64 of UTF-8 JSON, either
// a TxtCustDomainRecord or a bare array of items. E5001 says what is wrong.
std::expected<TxtCustDomainRecord, px::AppError> decode_txt_record(std::string_view text);

// The usable items (status true, domain and ip_domain non-empty), in order.
std::vector<CustDomain> txt_items_to_cust_domains(std::span<const TxtCustDomainItem> items);

// The stored form of the TXT cache: compact JSON with "cust_domains" and
// "platform_gateway_urls", both required when read back.
std::expected<std::string, std::string> write_txt_gateway_config(const TxtGatewayConfig& config);
std::expected<TxtGatewayConfig, std::string> read_txt_gateway_config(std::string_view text);

// Reads the block from a JSON value (object or array form); the caller treats
// null as an absent block. The error is the reader's message.
std::expected<GatewayCustDomain, std::string> gateway_cust_domain_from_json(
    const nlohmann::ordered_json& value);
nlohmann::ordered_json gateway_cust_domain_to_json(const GatewayCustDomain& block);

}  // namespace px::api::gateway
