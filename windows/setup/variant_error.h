// The common face of the setup client's error enumerations: one struct per
// variant, each owning its fields, listing them for the debug form
// (fields(v)) and writing its message (message()), held in a std::variant
// whose order is the order of the tags. A variant that wraps another error
// holds it as `error` and shows its message alone.
//
//   struct ThingErrorVariants {
//     struct Missing {
//       NativeString path;
//       void fields(Fields& v) const { v("path", path); }
//       std::string message() const;
//     };
//     using Variant = std::variant<Missing>;
//     static constexpr std::string_view kNames[] = {"Missing"};
//   };
//   using ThingError = VariantError<ThingErrorVariants>;
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error_ref.h"
#include "windows/setup/error_format.h"

namespace quillmere::windows {

// What a variant struct lists its fields to.
using Fields = error_format::DebugRecord;

template <class Variants>
class VariantError : public Variants {
 public:
  using Variant = typename Variants::Variant;
  static_assert(std::size(Variants::kNames) == std::variant_size_v<Variant>);

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  VariantError(T&& variant) : value(std::forward<T>(variant)) {}  // NOLINT: implicit from a variant

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The variant's position in the declaration order (its tag).
  std::size_t tag() const { return value.index(); }
  std::string_view variant_name() const { return Variants::kNames[tag()]; }

  std::string message() const {
    return std::visit([](const auto& e) { return e.message(); }, value);
  }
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
