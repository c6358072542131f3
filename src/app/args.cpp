// The argument readers, the check of a row without a body, what the page
// receives for a failed body, and the answer channel of a call.
#include "app/args.h"

#include <limits>

#include <fmt/format.h>

namespace pexora::app {
namespace {

// The branch taken depends on how the JSON library stores the number: unsigned, signed or
// floating. A whole number outside T's range gives invalid_value, while a fraction, a text or null
// gives invalid_type. For u16, 65535 passes, 70000 is out of range and 1.5 is the wrong type.
template <typename T>
std::expected<T, std::string> read_integer(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Compared at 64 bits before narrowing: 4294967297 cast to a 32-bit type first would become 1
    // and pass.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value(v, expected));
    return static_cast<T>(n);
  }
  // This test is also true for unsigned storage, so it must come second; what reaches it is stored
  // as signed, such as a parsed negative number.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The n > 0 guard keeps a negative from being cast to unsigned, where -5 would turn into a
    // huge number and be refused even for i32. For the unsigned types min() is 0, so -1 fails on
    // the first half.
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 &&
         static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return std::unexpected(invalid_value(v, expected));
    return static_cast<T>(n);
  }
  return std::unexpected(invalid_type(v, expected));
}

// Names of proxies and groups: the core's own names are short, and one of a
// megabyte would be copied into every request made with it.
constexpr std::size_t kMaxNameBytes = 64 << 10;

struct TextLimit {
  std::string_view command;
  std::string_view key;
  std::size_t bytes;
};
// Rows are matched on command and key together, so a new command that takes a name has no bound
// until it gets a row here.
constexpr TextLimit kTextLimits[] = {
    {"select_proxy", "group", kMaxNameBytes},   {"select_proxy", "proxy", kMaxNameBytes},
    {"test_all_delay", "group", kMaxNameBytes}, {"test_delay", "name", kMaxNameBytes},
    {"test_group_delay", "group", kMaxNameBytes}, {"test_all_delay", "url", kMaxNameBytes},
    {"test_delay", "url", kMaxNameBytes},         {"test_group_delay", "url", kMaxNameBytes},
};

}  // namespace

// A caller must read 0 as "unbounded", not as a limit of zero bytes; lookup_arg tests for it
// before comparing.
std::size_t text_argument_limit(std::string_view command, std::string_view key) noexcept {
  for (const TextLimit& limit : kTextLimits) {
    if (limit.command == command && limit.key == key) return limit.bytes;
  }
  return 0;
}

std::string text_too_long_reason(std::size_t size, std::size_t limit) {
  return fmt::format("a string of {} bytes, longer than the {} allowed", size, limit);
}

Json to_rejection(const px::AppError& error) {
  return Json(px::serialize_app_error(error));
}

// The variant holds one of three kinds, so once text and plain value are ruled out, error() is not
// null and can be dereferenced.
Json to_rejection(const Rejection& rejection) {
  if (const std::string* text = rejection.text()) return Json(*text);
  if (const Json* value = rejection.json_value()) return *value;
  return to_rejection(*rejection.error());
}

std::string argument_error(std::string_view key, std::string_view command,
                           std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::expected<std::string, std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::int32_t, std::string> read_i32(const Json& v) {
  return read_integer<std::int32_t>(v, "i32");
}
std::expected<std::uint16_t, std::string> read_u16(const Json& v) {
  return read_integer<std::uint16_t>(v, "u16");
}
std::expected<std::uint32_t, std::string> read_u32(const Json& v) {
  return read_integer<std::uint32_t>(v, "u32");
}
std::expected<std::uint64_t, std::string> read_u64(const Json& v) {
  return read_integer<std::uint64_t>(v, "u64");
}

// One item that is not a string fails the whole list, with a reason that describes that item; an
// empty array gives an empty list.
std::expected<std::vector<std::string>, std::string> read_text_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Lookup lookup_arg(const Payload& payload, const ParamSpec& spec, std::string_view command) {
  if (std::holds_alternative<RawBytes>(payload)) {
    return {nullptr, argument_error(spec.key, command, bytes_payload_reason(command, spec.key))};
  }
  const Json& body = std::get<Json>(payload);
  const Json* member = nullptr;
  // A payload that is JSON but not an object counts as having no members: optional arguments are
  // absent, required ones missing.
  if (body.is_object()) {
    auto it = body.find(spec.key);
    if (it != body.end()) member = &*it;
  }
  // Null stands for "absent" only on an optional parameter. On a required one it is passed on as a
  // value, so the reader reports a wrong type instead of a missing key.
  if (member == nullptr || (spec.optional && member->is_null())) {
    if (spec.optional) return {};
    return {nullptr, argument_error(spec.key, command, missing_key_reason(command, spec.key))};
  }
  // The size is read through a reference, so an overlong text is turned away before any reader
  // copies it. It counts bytes, not characters.
  if (member->is_string()) {
    const std::size_t limit = text_argument_limit(command, spec.key);
    const std::size_t size = member->get_ref<const std::string&>().size();
    if (limit != 0 && size > limit) {
      return {nullptr, argument_error(spec.key, command, text_too_long_reason(size, limit))};
    }
  }
  return {member, {}};
}

std::string check_arg(const Payload& payload, const ParamSpec& spec, std::string_view command) {
  if (spec.kind == ArgKind::State) return {};
  Lookup found = lookup_arg(payload, spec, command);
  // An absent optional argument also ends here: its error is empty, which the caller takes as
  // success.
  if (!found.error.empty() || found.value == nullptr) return found.error;
  const Json& v = *found.value;
  std::string reason;
  // Generic because each reader returns a different expected type; only the failure text is kept
  // and the value read is dropped.
  auto take = [&](const auto& result) {
    if (!result) reason = result.error();
  };
  switch (spec.kind) {
    case ArgKind::State:
      break;
    case ArgKind::Text:
      take(read_text(v));
      break;
    case ArgKind::Bool:
      take(read_bool(v));
      break;
    case ArgKind::I32:
      take(read_i32(v));
      break;
    case ArgKind::U16:
      take(read_u16(v));
      break;
    case ArgKind::U32:
      take(read_u32(v));
      break;
    case ArgKind::U64:
      take(read_u64(v));
      break;
    case ArgKind::TextList:
      take(read_text_list(v));
      break;
    // Only the outer shape is checked for records, since the spec holds the record's name but not
    // its reader; fields and list items go unread.
    case ArgKind::Record:
      if (!v.is_object()) reason = invalid_type(v, fmt::format("struct {}", spec.record));
      break;
    case ArgKind::RecordList:
      if (!v.is_array()) reason = invalid_type(v, "a sequence");
      break;
  }
  return reason.empty() ? std::string{} : argument_error(spec.key, command, reason);
}

Resolver::Resolver(ReplyFn reply, RejectFn reject)
    : reply_(std::move(reply)), reject_(std::move(reject)) {}

// Both functions are cleared before the call, so a second answer, even one made from inside fn,
// finds nothing to run. The explicit nullptr matters because a moved-from std::function has no
// specified content.
void Resolver::reply(std::string json_text) {
  auto fn = std::move(reply_);
  reply_ = nullptr;
  reject_ = nullptr;
  if (fn) fn(std::move(json_text));
}

void Resolver::reject(Json value) {
  auto fn = std::move(reject_);
  reply_ = nullptr;
  reject_ = nullptr;
  if (fn) fn(std::move(value));
}

}  // namespace pexora::app
