// The common face of the setup client's error enumerations: one struct per
// variant, each owning its fields and carrying its own name (kName) and
// message template (kText, its "{}" filled by values(), the arguments in
// message form), listing its fields for the debug form (fields(v)), held in
// a std::variant whose order is the order of the tags. A variant that wraps
// another error holds it as `error` and gives message() as that error's.
//
//   struct ThingErrorVariants {
//     struct Missing {
//       static constexpr std::string_view kName = "Missing";
//       static constexpr std::string_view kText = "thing is missing at {}";
//       NativeString path;
//       void fields(Fields& v) const { v("path", path); }
//       auto values() const { return message_values(quoted(path)); }
//     };
//     using Variant = std::variant<Missing>;
//   };
//   using ThingError = VariantError<ThingErrorVariants>;
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error_list.h"
#include "base/error_ref.h"
#include "base/quote.h"
#include "windows/contract/error_format.h"

namespace quillmere::windows {

// What a variant struct lists its fields to.
using Fields = DebugRecord;

// The arguments of a variant's message template, in message form.
template <class... T>
std::array<std::string, sizeof...(T)> message_values(T&&... values) {
  return {std::string(std::forward<T>(values))...};
}

// True when a variant's template has a place for each of its values.
template <class T>
constexpr bool values_fit_text() {
  if constexpr (requires(const T& t) { t.values(); }) {
    return placeholder_count(T::kText) ==
           std::tuple_size_v<decltype(std::declval<const T&>().values())>;
  } else if constexpr (requires { T::kText; }) {
    return placeholder_count(T::kText) == 0;
  } else {
    return true;  // a wrapper: its message is the wrapped error's
  }
}

template <class Variants>
class VariantError : public Variants {
 public:
  using Variant = typename Variants::Variant;
  // The variant names in tag order; two structs of one name are refused.
  static constexpr auto kNames = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{
        std::variant_alternative_t<I, Variant>::kName...};
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  static_assert(all_distinct(kNames), "each variant struct carries a name of its own");
  static_assert(
      []<std::size_t... I>(std::index_sequence<I...>) {
        return (values_fit_text<std::variant_alternative_t<I, Variant>>() && ...);
      }(std::make_index_sequence<std::variant_size_v<Variant>>{}),
      "a message has a place for each value");

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  VariantError(T&& variant) : value(std::forward<T>(variant)) {}  // NOLINT: implicit from a variant

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The variant's position in the declaration order (its tag).
  std::size_t tag() const { return value.index(); }
  std::string_view variant_name() const { return kNames[tag()]; }

  std::string message() const {
    return std::visit(
        [](const auto& e) -> std::string {
          if constexpr (requires { e.message(); }) {
            return e.message();
          } else if constexpr (requires { e.values(); }) {
            const auto values = e.values();
            std::array<std::string_view, std::tuple_size_v<decltype(values)>> views;
            for (std::size_t i = 0; i < values.size(); ++i) views[i] = values[i];
            return fill(e.kText, views);
          } else {
            return std::string(e.kText);
          }
        },
        value);
  }
  // The message under the name the other error types of the tree give it,
  // so that they can carry this one.
  std::string display() const { return message(); }
  // `Name { field: value, ... }`, `Name` without fields, `Name(inner)` for a
  // wrapping variant.
  std::string debug() const {
    return std::visit(
        [&](const auto& e) -> std::string {
          if constexpr (requires { e.error; }) {
            return std::string(variant_name()) + "(" + e.error.debug() + ")";
          } else {
            return error_format::debug_variant(variant_name(), e);
          }
        },
        value);
  }
  // The error of the variant's source field, or the cause of the wrapped
  // error; none otherwise.
  std::optional<ErrorRef> source() const {
    return std::visit(
        [](const auto& e) -> std::optional<ErrorRef> {
          if constexpr (requires { e.source; }) {
            return ErrorRef(e.source);
          } else if constexpr (requires { e.error; }) {
            return e.error.source();
          } else {
            return std::nullopt;
          }
        },
        value);
  }

  Variant value;
};

}  // namespace quillmere::windows
