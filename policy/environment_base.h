// The base an environment is gathered with: all of the launching side's
// variables, only its core variables, or none.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere::policy {

// From the broadest to the narrowest.
enum class EnvironmentBase : uint8_t { All, Core, None };

// "All", "Core" or "None".
constexpr std::string_view name_of(EnvironmentBase base) {
  switch (base) {
    case EnvironmentBase::All:
      return "All";
    case EnvironmentBase::Core:
      return "Core";
    case EnvironmentBase::None:
      return "None";
  }
  return "None";
}

// Whether a holds more of the launching side's variables than b.
constexpr bool is_broader(EnvironmentBase a, EnvironmentBase b) { return a < b; }
// The narrower (stricter) of two bases.
constexpr EnvironmentBase narrower_of(EnvironmentBase a, EnvironmentBase b) {
  return a < b ? b : a;
}

}  // namespace quillmere::policy
