// Reading a command's arguments out of the payload, and binding a typed body
// function to a row of the command table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/command.h"
#include "px/utils/app_error.h"
#include "px/utils/value_errors.h"

namespace pexora::app {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string argument_error(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_reason(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// The failure of a body that must reach the page as a plain text rather than
// as an error record: argument errors, the core's verdict on a configuration,
// an unknown mode name, a failed group delay test or traffic poll. Such a
// body may also fail in the ordinary way, so a Rejection carries an AppError
// as well; the binder serialises that one as it does any body's AppError.
class Rejection {
 public:
  explicit Rejection(std::string text) : failure_(std::move(text)) {}
  // Implicit, so that a body's AppError failures read as in any other body.
  Rejection(px::AppError error) : failure_(std::move(error)) {}

  // A failure value sent as it stands (a record of an area's own, such as
  // the browser's error map).
  static Rejection value(Json failure) {
    Rejection r{std::string()};
    r.failure_ = std::move(failure);
    return r;
  }

  // The plain text; null when the failure is an error record.
  const std::string* text() const noexcept { return std::get_if<std::string>(&failure_); }
  // The error record's error; null for a plain text.
  const px::AppError* error() const noexcept { return std::get_if<px::AppError>(&failure_); }
  // The value sent as it stands; null for the other two.
  const Json* json_value() const noexcept { return std::get_if<Json>(&failure_); }

 private:
  std::variant<std::string, px::AppError, Json> failure_;
};

// What the page receives for a failed body: the error record's text, or the
// rejection's plain text. The one place where a body's failure is serialised.
Json to_rejection(const px::AppError& error);
Json to_rejection(const Rejection& rejection);

using px::describe_value;
using px::invalid_type;
using px::invalid_value;

// Readers of the plain kinds; each returns the reason text on failure.
std::expected<std::string, std::string> read_text(const Json& v);
std::expected<bool, std::string> read_bool(const Json& v);
std::expected<std::int32_t, std::string> read_i32(const Json& v);
std::expected<std::uint16_t, std::string> read_u16(const Json& v);
std::expected<std::uint32_t, std::string> read_u32(const Json& v);
std::expected<std::uint64_t, std::string> read_u64(const Json& v);
std::expected<std::vector<std::string>, std::string> read_text_list(const Json& v);

// A record type T is readable as an argument when this is specialised with
//   static constexpr std::string_view name = "WindowState";
//   static std::expected<T, std::string> read(const Json& v);
// A record argument must be a JSON object; a reader that also takes the
// record's fields as a list says so with
//   static constexpr bool accepts_list = true;
template <typename T>
struct RecordReader;

// The longest text the named argument may carry, where a longer one can only
// be a mistake or an attack (a proxy or group name); 0: no bound of its own.
std::size_t text_argument_limit(std::string_view command, std::string_view key) noexcept;
// "a string of {size} bytes, longer than the {limit} allowed"
std::string text_too_long_reason(std::size_t size, std::size_t limit);

// Finds the member for a key. Outcomes: the value (absent when missing or, for
// an optional parameter, null) or the argument error text.
struct Lookup {
  const Json* value = nullptr;  // null: not given
  std::string error;            // non-empty: reject with this text
};
Lookup lookup_arg(const Payload& payload, const ParamSpec& spec, std::string_view command);

// Reads and checks one argument by its spec alone (no typed body): the check
// that rows without a body still make.
std::string check_arg(const Payload& payload, const ParamSpec& spec, std::string_view command);

namespace detail {

template <typename T>
struct KindOf;
template <>
struct KindOf<std::string> {
  static constexpr ArgKind kind = ArgKind::Text;
  static auto read(const Json& v) { return read_text(v); }
};
template <>
struct KindOf<bool> {
  static constexpr ArgKind kind = ArgKind::Bool;
  static auto read(const Json& v) { return read_bool(v); }
};
template <>
struct KindOf<std::int32_t> {
  static constexpr ArgKind kind = ArgKind::I32;
  static auto read(const Json& v) { return read_i32(v); }
};
template <>
struct KindOf<std::uint16_t> {
  static constexpr ArgKind kind = ArgKind::U16;
  static auto read(const Json& v) { return read_u16(v); }
};
template <>
struct KindOf<std::uint32_t> {
  static constexpr ArgKind kind = ArgKind::U32;
  static auto read(const Json& v) { return read_u32(v); }
};
template <>
struct KindOf<std::uint64_t> {
  static constexpr ArgKind kind = ArgKind::U64;
  static auto read(const Json& v) { return read_u64(v); }
};
template <>
struct KindOf<std::vector<std::string>> {
  static constexpr ArgKind kind = ArgKind::TextList;
  static auto read(const Json& v) { return read_text_list(v); }
};

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(RecordReader<T>::name)>> : std::true_type {};

template <typename T, typename = void>
struct AcceptsList : std::false_type {};
template <typename T>
struct AcceptsList<T, std::void_t<decltype(RecordReader<T>::accepts_list)>>
    : std::bool_constant<RecordReader<T>::accepts_list> {};

template <typename T>
std::expected<T, std::string> read_record(const Json& v) {
  if (!v.is_object() && !(AcceptsList<T>::value && v.is_array())) {
    return std::unexpected(invalid_type(v, "struct " + std::string(RecordReader<T>::name)));
  }
  return RecordReader<T>::read(v);
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
  using type = T;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {
  using type = T;
};

// The table row a parameter of C++ type P must match; throws on a mismatch so that
// a wrongly bound body is found when the table is built.
template <typename P>
void check_param(std::string_view command, const ParamSpec& spec) {
  using T = std::remove_cvref_t<P>;
  auto fail = [&](std::string_view what) {
    throw std::logic_error(std::string(command) + ": parameter '" + std::string(spec.key) + "' " +
                           std::string(what));
  };
  if constexpr (std::is_same_v<T, AppState>) {
    if (spec.kind != ArgKind::State) fail("is the managed state in the body but not in the table");
  } else if constexpr (IsOptional<T>::value) {
    if (!spec.optional) fail("is optional in the body but required in the table");
    using Inner = typename IsOptional<T>::type;
    ParamSpec required = spec;
    required.optional = false;
    check_param<Inner>(command, required);
  } else {
    if (spec.optional) fail("is required in the body but optional in the table");
    if constexpr (IsRecord<T>::value) {
      if (spec.kind != ArgKind::Record || spec.record != RecordReader<T>::name)
        fail("has a record type that differs from the table");
    } else if constexpr (IsVector<T>::value && IsRecord<typename IsVector<T>::type>::value) {
      using E = typename IsVector<T>::type;
      if (spec.kind != ArgKind::RecordList || spec.record != RecordReader<E>::name)
        fail("has a record list type that differs from the table");
    } else {
      if (spec.kind != KindOf<T>::kind) fail("has a type that differs from the table");
    }
  }
}

template <typename T>
std::expected<T, std::string> read_value(const Json& v) {
  if constexpr (IsRecord<T>::value) {
    return read_record<T>(v);
  } else if constexpr (IsVector<T>::value && IsRecord<typename IsVector<T>::type>::value) {
    using E = typename IsVector<T>::type;
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<E> out;
    out.reserve(v.size());
    for (const Json& item : v) {
      auto r = read_record<E>(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  } else {
    return KindOf<T>::read(v);
  }
}

// Storage for one read argument: a pointer for the managed state, the value
// otherwise.
template <typename P>
struct Slot {
  using T = std::remove_cvref_t<P>;
  std::optional<T> value;
  T&& take() { return std::move(*value); }
};
template <>
struct Slot<AppState&> {
  AppState* value = nullptr;
  AppState& take() { return *value; }
};

template <typename P>
bool read_slot(Slot<P>& slot, const Payload& payload, const ParamSpec& spec, CallEnv& env,
               std::string& error) {
  using T = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<T, AppState>) {
    slot.value = env.state.get();
    return true;
  } else {
    Lookup found = lookup_arg(payload, spec, env.command);
    if (!found.error.empty()) {
      error = std::move(found.error);
      return false;
    }
    if constexpr (IsOptional<T>::value) {
      if (found.value == nullptr) {
        slot.value = T{};
        return true;
      }
      auto r = read_value<typename IsOptional<T>::type>(*found.value);
      if (!r) {
        error = argument_error(spec.key, env.command, r.error());
        return false;
      }
      slot.value = T{std::move(*r)};
      return true;
    } else {
      auto r = read_value<T>(*found.value);
      if (!r) {
        error = argument_error(spec.key, env.command, r.error());
        return false;
      }
      slot.value = std::move(*r);
      return true;
    }
  }
}

// Turns what a body returned into the outcome.
template <typename V>
Json to_reply(V&& v) {
  return Json(std::forward<V>(v));
}

template <typename R>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <typename R>
Outcome to_outcome(R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (IsExpected<T>::value) {
    using E = typename T::error_type;
    static_assert(std::is_same_v<E, px::AppError> || std::is_same_v<E, Rejection>,
                  "a body fails with px::AppError or app::Rejection");
    if (!result) return Outcome::failure(app::to_rejection(result.error()));
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Outcome::success(Json(nullptr));
    } else {
      if constexpr (std::is_same_v<typename T::value_type, JsonText>) {
        return Outcome::success(std::move(*result));
      } else {
        return Outcome::success(to_reply(std::move(*result)));
      }
    }
  } else if constexpr (std::is_same_v<T, JsonText>) {
    return Outcome::success(std::forward<R>(result));
  } else {
    return Outcome::success(to_reply(std::forward<R>(result)));
  }
}

template <typename Sig>
struct FnTraits;
template <typename R, typename... A>
struct FnTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};

template <auto Fn, typename... A, std::size_t... I>
Outcome invoke_bound(const Payload& payload, CallEnv& env,
                     [[maybe_unused]] std::span<const ParamSpec> specs, std::index_sequence<I...>) {
  std::tuple<Slot<A>...> slots;
  std::string error;
  // Left to right, stopping at the first argument that cannot be read.
  bool ok = (read_slot<A>(std::get<I>(slots), payload, specs[I], env, error) && ...);
  if (!ok) return Outcome::failure(to_rejection(Rejection(std::move(error))));
  using R = std::invoke_result_t<decltype(Fn), A...>;
  if constexpr (std::is_void_v<R>) {
    Fn(std::get<I>(slots).take()...);
    return Outcome::success(Json(nullptr));
  } else {
    return to_outcome(Fn(std::get<I>(slots).take()...));
  }
}

template <auto Fn, typename... A>
Body bind_with(std::string_view command, std::span<const ParamSpec> specs, std::tuple<A...>*) {
  [[maybe_unused]] std::size_t i = 0;
  if (specs.size() != sizeof...(A)) {
    throw std::logic_error(std::string(command) + ": the body takes " +
                           std::to_string(sizeof...(A)) + " parameters, the table lists " +
                           std::to_string(specs.size()));
  }
  (check_param<A>(command, specs[i++]), ...);
  return [specs](const Payload& payload, CallEnv& env) {
    return invoke_bound<Fn, A...>(payload, env, specs, std::index_sequence_for<A...>{});
  };
}

}  // namespace detail

// Binds a body function to the parameters of its row. The function takes its
// parameters in table order (AppState& for the managed state, std::optional
// for optional ones) and returns one of
//   a value or void                   never fails;
//   std::expected<T, px::AppError>    fails with an error record;
//   std::expected<T, Rejection>       may fail with a plain text (see Rejection).
// T may be void, or JsonText for a reply the body has written as text. Nothing else: the binder
// alone turns a failure into what the page receives.
template <auto Fn>
Body bind(std::string_view command, std::span<const ParamSpec> specs) {
  using Args = typename detail::FnTraits<decltype(Fn)>::Args;
  return detail::bind_with<Fn>(command, specs, static_cast<Args*>(nullptr));
}

}  // namespace pexora::app
