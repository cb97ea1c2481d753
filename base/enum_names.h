// The texts of an enumeration, declared once beside it and shared by every
// format that reads or writes it (the TOML configuration, the JSON files and
// frames): texts in declaration order, so a variant's index is its value.
//
//   enum class Platform : std::uint8_t { Linux, Macos, Windows };
//   QM_ENUM_NAMES(Platform, "linux", "macos", "windows")
//
//   enum_text(Platform::Macos);            // "macos"
//   enum_from_text<Platform>("windows");   // Platform::Windows
//   enum_names<Platform>();                // the span the readers list
//
// The macro goes in the enumeration's own namespace: its lookup is by
// argument-dependent lookup, so any namespace can declare its enumerations.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace quillmere {

#define QM_ENUM_NAMES(Enum, ...)                                                     \
  inline constexpr std::string_view qm_enum_names_of_##Enum[] = {__VA_ARGS__};       \
  [[maybe_unused]] constexpr std::span<const std::string_view> qm_enum_names(Enum) { \
    return qm_enum_names_of_##Enum;                                                  \
  }

// True for an enumeration that declared its texts.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { qm_enum_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <NamedEnum E>
constexpr std::span<const std::string_view> enum_names() {
  return qm_enum_names(E{});
}

template <NamedEnum E>
constexpr std::string_view enum_text(E value) {
  return enum_names<E>()[static_cast<std::size_t>(value)];
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  auto names = enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace quillmere
