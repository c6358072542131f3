/*
 * Turns the body of an echo service's reply into one address record by trying forms in a fixed
 * order. A JSONP marker is looked for first, then the whole body is parsed as JSON, and only text
 * that is not JSON goes to the plain-text reader. JSON objects are told apart by the keys they
 * hold. An unusable form gives an empty optional.
 */
#include "diagnostics/ip_answer.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ip_address.h"
#include "px/utils/text.h"

namespace pexora::diagnostics {
namespace {

using Json = nlohmann::json;

// A value of another type counts as absent; get<std::string>() would throw on it.
std::optional<std::string> text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

IpInfo address_only(std::string ip) {
  IpInfo info;
  info.ip = std::move(ip);
  return info;
}

bool is_address(std::string_view text) {
  return platform::parse_ip_address(text).has_value();
}

// The pieces of text between runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const px::Utf8Char c = px::decode_utf8(text, at);
    if (c.well_formed && px::is_unicode_space(c.code_point)) {
      // For "a  b" the second space finds at == start and adds no empty piece. The pieces are
      // views into `text` and must not outlive it.
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = at + c.length;
    }
    at += c.length;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::optional<IpInfo> parse_plain_text(std::string_view text) {
  const std::string_view trimmed = px::trim_unicode(text);
  if (trimmed.find("当前 IP") != std::string_view::npos) {
    for (std::string_view piece : split_unicode_space(trimmed)) {
      // The first piece with a dot decides: if it is no address, later ones are not tried.
      if (piece.find('.') == std::string_view::npos) continue;
      while (!piece.empty() &&
             !((piece.back() >= '0' && piece.back() <= '9') || piece.back() == '.')) {
        piece.remove_suffix(1);
      }
      if (!is_address(piece)) return std::nullopt;
      return address_only(std::string(piece));
    }
    return std::nullopt;
  }
  if (!is_address(trimmed)) return std::nullopt;
  return address_only(std::string(trimmed));
}

std::optional<IpInfo> parse_object(const Json& object) {
  if (const auto origin = text_member(object, "origin")) {
    const std::string_view first = std::string_view(*origin).substr(0, origin->find(','));
    const std::string_view candidate = px::trim_unicode(first);
    if (is_address(candidate)) return address_only(std::string(candidate));
  }
  if (object.contains("query")) {
    auto ip = text_member(object, "query");
    // The key alone picks this layout, so a `query` that is not a string ends the search even if
    // `ip` is there.
    if (!ip) return std::nullopt;
    return IpInfo{.ip = std::move(*ip),
                  .country = text_member(object, "country"),
                  .country_code = text_member(object, "countryCode"),
                  .city = text_member(object, "city"),
                  .isp = text_member(object, "isp")};
  }
  auto ip = text_member(object, "ip");
  if (!ip) return std::nullopt;
  // This layout has one country value, which fills both fields, and names the provider in `org`. A
  // `connection` key of whatever type selects the form below instead.
  if (!object.contains("connection") && object.contains("org")) {
    auto country = text_member(object, "country");
    return IpInfo{.ip = std::move(*ip),
                  .country = country,
                  .country_code = country,
                  .city = text_member(object, "city"),
                  .isp = text_member(object, "org")};
  }
  std::optional<std::string> isp;
  if (const auto connection = object.find("connection");
      connection != object.end() && connection->is_object()) {
    isp = text_member(*connection, "isp");
  }
  if (!isp) isp = text_member(object, "isp");
  return IpInfo{.ip = std::move(*ip),
                .country = text_member(object, "country"),
                .country_code = text_member(object, "country_code"),
                .city = text_member(object, "city"),
                .isp = std::move(isp)};
}

}  // namespace

app::Json to_json(const IpInfo& info) {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? app::Json(*v) : app::Json();
  };
  app::Json out = app::Json::object();
  out["ip"] = info.ip;
  out["country"] = optional(info.country);
  out["countryCode"] = optional(info.country_code);
  out["city"] = optional(info.city);
  out["isp"] = optional(info.isp);
  return out;
}

std::string write_ip_info_json(const IpInfo& info) {
  return to_json(info).dump();
}

std::optional<IpInfo> parse_ip_response(std::string_view body) {
  if (body.find("QZOutputJson") != std::string_view::npos) {
    const auto open = body.find('{');
    const auto close = body.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
      return std::nullopt;
    }
    const Json doc = Json::parse(body.substr(open, close - open + 1), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto ip = text_member(doc, "ip");
    if (!ip) return std::nullopt;
    return address_only(std::move(*ip));
  }
  const Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return parse_plain_text(body);
  if (!doc.is_object() || doc.empty()) return std::nullopt;
  return parse_object(doc);
}

}  // namespace pexora::diagnostics
