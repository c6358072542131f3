// A record's table of fields: each field's name and member, in the order the
// record's forms write them. One table drives every form of a record (the
// settings' YAML and JSON forms and patches, the application-state file), so
// that a field is named in one place.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

namespace px::fields {

template <typename S, typename T>
struct Field {
  using Record = S;
  using Type = T;
  std::string_view name;
  T S::*member;
};

template <typename S, typename T>
constexpr Field<S, T> field(std::string_view name, T S::*member) {
  return {name, member};
}

// Calls fn(index, field) for each field of the table (a tuple of Fields) in
// order; stops when fn returns false, and says whether it went through.
template <typename Table, typename Fn>
bool for_each(const Table& table, Fn&& fn) {
  return std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        return (fn(i++, f) && ...);
      },
      table);
}

}  // namespace px::fields
