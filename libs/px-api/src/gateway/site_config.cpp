/*
 * Turns the gateway's site configuration, given as JSON text or as a parsed value, into a
 * GatewaySiteConfig. The text form goes through the strict parser and then to the value form,
 * which walks the members once and hands each known key to the reader for its type. Unknown keys
 * are skipped and missing ones leave the field's default. The first bad member ends the read with
 * its error text, so a partly filled result is not returned.
 */
#include "px/api/gateway/site_config.h"

#include <vector>

#include <fmt/format.h>

#include "px/utils/strict_json.h"
#include "px/utils/value_errors.h"

namespace px::api::gateway {
namespace {

using OrderedJson = nlohmann::ordered_json;

template <typename T>
using Read = std::expected<T, std::string>;

std::string duplicate(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

Read<std::string> text(const OrderedJson& v) {
  if (!v.is_string()) return std::unexpected(px::invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Null gives an empty optional, which counts as success; the outer expected fails only for a value
// that is neither null nor a string.
Read<std::optional<std::string>> optional_text(const OrderedJson& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto t = text(v);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

// Walks an object's members once; a field named twice (under any of its
// spellings) is refused.
class Seen {
 public:
  // Keeps views, not copies, so a name must outlive the walk: callers pass literals or keys owned
  // by the JSON value being read.
  bool first(std::string_view field) {
    for (auto f : fields_) {
      if (f == field) return false;
    }
    fields_.push_back(field);
    return true;
  }

 private:
  std::vector<std::string_view> fields_;
};

}  // namespace

Read<GatewaySiteConfig> read_gateway_site_config(const OrderedJson& value) {
  if (!value.is_object()) {
    return std::unexpected(px::invalid_type(value, "struct GatewaySiteConfig"));
  }
  GatewaySiteConfig out;
  Seen seen;
  for (const auto& [key, v] : value.items()) {
    if (key == "api_path") {
      if (!seen.first("api_path")) return std::unexpected(duplicate(key));
      // Null is an error here, unlike for the optional texts below.
      auto t = text(v);
      if (!t) return std::unexpected(t.error());
      out.api_path = std::move(*t);
    } else if (key == "download" || key == "notes" || key == "crisp_id" || key == "invite_code") {
      if (!seen.first(key)) return std::unexpected(duplicate(key));
      // The last arm takes whatever is left, so a key added to the condition above needs its own
      // arm here, or it would fill invite_code.
      auto& slot = key == "download"   ? out.download
                   : key == "notes"    ? out.notes
                   : key == "crisp_id" ? out.crisp_id
                                       : out.invite_code;
      auto t = optional_text(v);
      if (!t) return std::unexpected(t.error());
      slot = std::move(*t);
    } else if (key == "cust_domain") {
      if (!seen.first("cust_domain")) return std::unexpected(duplicate(key));
      if (v.is_null()) {
        out.cust_domain.reset();
        continue;
      }
      // This reader also takes the block as an array of field values, as the TXT documents allow.
      auto block = gateway_cust_domain_from_json(v);
      if (!block) return std::unexpected(block.error());
      out.cust_domain = std::move(*block);
    } else if (key == "version") {
      if (!seen.first("version")) return std::unexpected(duplicate(key));
      if (v.is_null()) {
        out.version.reset();
        continue;
      }
      auto version = px::api::read_brantic_version(v);
      if (!version) return std::unexpected(version.error());
      out.version = std::move(*version);
    } else if (key == "ui_control" || key == "uiControl") {
      // Both spellings fill one field; the error names its main key.
      if (!seen.first("ui_control")) return std::unexpected(duplicate("ui_control"));
      if (v.is_null()) {
        out.ui_control.reset();
        continue;
      }
      auto control = px::api::read_ui_control(v);
      if (!control) return std::unexpected(control.error());
      out.ui_control = *control;
    }
  }
  return out;
}

Read<GatewaySiteConfig> read_gateway_site_config(std::string_view json_text) {
  auto doc = px::json::parse_strict(json_text);
  if (!doc) return std::unexpected(doc.error().to_string());
  return read_gateway_site_config(*doc);
}

}  // namespace px::api::gateway
