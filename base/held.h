// The value an optional member holds because its error's kind says so: a
// kind that carries a cause always has it set by the kind's own constructor.
// An error built otherwise (of() with such a kind) is a fault of its maker;
// reading the missing value would be undefined, so it stops here instead.
#pragma once

#include <cstdlib>
#include <optional>
#include <utility>

namespace quillmere {

template <class T>
const T& held(const std::optional<T>& value) {
  if (!value.has_value()) std::abort();
  return *value;
}

template <class T>
T held(std::optional<T>&& value) {
  if (!value.has_value()) std::abort();
  return std::move(*value);
}

}  // namespace quillmere
