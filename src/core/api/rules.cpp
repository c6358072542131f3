/*
 * Reads the controller's JSON rule list into RulesResponse and writes single rules back out as
 * JSON. parse_rules_response tries a simdjson reader first; when that declines the body, for
 * whatever reason, the strict tree reader reads the same body from the start, and its result or
 * message is final. The fast reader may therefore decline freely, but it must not accept a body
 * that the tree reader would refuse or read differently. get_core_rules fetches the body, passes
 * it to that parser and gives transport and parsing failures the same error shape.
 */
#include "core/api/rules.h"

#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "px/utils/strict_dom.h"
#include "px/utils/strict_json.h"
#include "px/utils/value_errors.h"

namespace pexora::core::api {
namespace {

using px::AppError;

std::expected<std::string, std::string> text_field(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(px::invalid_type(*it, "a string"));
  return it->get<std::string>();
}

std::expected<Rule, std::string> rule_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(px::invalid_type(v, "struct Rule"));
  Rule rule;
  // The order decides which fault is reported: an object with neither payload nor proxy fails with
  // "missing field `payload`". Keys other than these three and size are ignored.
  for (auto [key, field] : {std::pair{"type", &Rule::type}, std::pair{"payload", &Rule::payload},
                            std::pair{"proxy", &Rule::proxy}}) {
    auto text = text_field(v, key);
    if (!text) return std::unexpected(text.error());
    rule.*field = std::move(*text);
  }
  // A missing size and a null one both leave the optional empty.
  if (const auto it = v.find("size"); it != v.end() && !it->is_null()) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // Unsigned values are tested first because is_number_integer holds for them too. Read as
    // int64, 18446744073709551615 would become -1 and pass the range check below.
    if (it->is_number_unsigned()) {
      const auto n = it->get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(kMax)) {
        return std::unexpected(px::invalid_value(*it, "i32"));
      }
      rule.size = static_cast<std::int32_t>(n);
    } else if (it->is_number_integer()) {
      const auto n = it->get<std::int64_t>();
      if (n < kMin || n > kMax) return std::unexpected(px::invalid_value(*it, "i32"));
      rule.size = static_cast<std::int32_t>(n);
    } else {
      return std::unexpected(px::invalid_type(*it, "i32"));
    }
  }
  return rule;
}

// The same reading on simdjson's document, for replies that pass the strict
// check there; anything it does not take goes to the tree reader, which gives
// the result or words the fault.
namespace fast {

using simdjson::dom::element;
using simdjson::dom::element_type;

// False means "not taken here", not "invalid". The rule may be half filled by then, so the caller
// has to drop it.
bool read_rule(element v, Rule& rule) {
  simdjson::dom::object o;
  if (v.get(o) != simdjson::SUCCESS) return false;
  // One bit per required text: 1, 2 and 4 add up to the 7 tested at the end. An object without
  // proxy stops at 3 and is declined.
  unsigned required = 0;  // type, payload, proxy
  for (auto [key, value] : o) {
    std::string* text = nullptr;
    if (key == "type") {
      text = &rule.type, required |= 1u;
    } else if (key == "payload") {
      text = &rule.payload, required |= 2u;
    } else if (key == "proxy") {
      text = &rule.proxy, required |= 4u;
    } else if (key == "size") {
      if (value.type() == element_type::NULL_VALUE) continue;
      std::int64_t n = 0;
      // simdjson reports integers above the int64 range as UINT64 and 3.0 as DOUBLE, so both are
      // declined here and the tree reader words the message.
      if (value.type() != element_type::INT64 || value.get(n) != simdjson::SUCCESS) return false;
      if (n < std::numeric_limits<std::int32_t>::min() ||
          n > std::numeric_limits<std::int32_t>::max()) {
        return false;
      }
      rule.size = static_cast<std::int32_t>(n);
      continue;
    } else {
      continue;
    }
    auto t = px::json::dom_text(value);
    if (!t) return false;
    text->assign(*t);
  }
  return required == 7u;
}

std::optional<RulesResponse> read_rules_response(std::string_view body) {
  // The elements below refer to this document, so it has to outlive the loop. The texts are copied
  // into the rules before it goes.
  auto dom = px::json::StrictDom::parse(body);
  if (!dom) return std::nullopt;
  simdjson::dom::object root;
  if (dom->root().get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::array list;
  if (root["rules"].get(list) != simdjson::SUCCESS) return std::nullopt;
  RulesResponse out;
  out.rules.reserve(list.size());
  for (element item : list) {
    // The rule is filled in place at the end of the list; a declined one takes the whole of out
    // with it.
    if (!read_rule(item, out.rules.emplace_back())) return std::nullopt;
  }
  return out;
}

}  // namespace fast

}  // namespace

namespace detail {
std::expected<RulesResponse, std::string> parse_rules_with_tree(std::string_view body) {
  // Checked here as well as in parse_rules_response, since this reader can be called directly and
  // also words the refusal for a body that skipped the fast reader. A body of exactly the limit is
  // still read.
  if (body.size() > kMaxRulesResponseBytes) {
    return std::unexpected(fmt::format("reply is larger than {} bytes", kMaxRulesResponseBytes));
  }
  auto parsed = px::json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  if (!parsed->is_object())
    return std::unexpected(px::invalid_type(*parsed, "struct RulesResponse"));
  const auto list = parsed->find("rules");
  if (list == parsed->end()) return std::unexpected("missing field `rules`");
  if (!list->is_array()) return std::unexpected(px::invalid_type(*list, "a sequence"));
  RulesResponse out;
  out.rules.reserve(list->size());
  for (const auto& item : *list) {
    auto rule = rule_from_json(item);
    if (!rule) return std::unexpected(rule.error());
    out.rules.push_back(std::move(*rule));
  }
  return out;
}
}  // namespace detail

std::expected<RulesResponse, std::string> parse_rules_response(std::string_view body) {
  if (body.size() <= kMaxRulesResponseBytes) {
    if (auto read = fast::read_rules_response(body)) return std::move(*read);
  }
  return detail::parse_rules_with_tree(body);
}

Json to_json(const Rule& rule) {
  Json out = Json::object();
  out["type"] = rule.type;
  out["payload"] = rule.payload;
  out["proxy"] = rule.proxy;
  out["size"] = rule.size ? Json(*rule.size) : Json(nullptr);
  return out;
}

std::expected<RulesResponse, AppError> get_core_rules(const CoreApiClient& client) {
  auto sent = core_api_request(client, "GET", "/rules").send();
  auto fail = [](std::string reason) {
    return std::unexpected(px::runtime_error_from(
        AppError::e4003(std::make_shared<const px::ErrorCause>(std::move(reason)))));
  };
  if (!sent) {
    // An empty transport message is replaced so that the error's cause always has some text.
    return fail(sent.error().message.empty() ? std::string("request failed")
                                             : sent.error().message);
  }
  auto parsed = parse_rules_response(sent->body);
  if (!parsed) return fail(std::move(parsed).error());
  return std::move(*parsed);
}

}  // namespace pexora::core::api
