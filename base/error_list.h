// An error vocabulary declared once: a list macro with one row per kind,
// X(Name, columns...), from which the enumeration, the kind names, the texts,
// the count and every other per-kind column (a protocol status, a reply code)
// are expanded. A kind is then added, moved or removed by its one row, and
// nothing is kept in the enumeration's order by hand: a table built from the
// list follows it, and a row that is missing fails to compile where its
// enumerator is used.
//
//   #define QM_THING_ERROR_KINDS(X) X(Missing, "{} is missing") X(Denied, "access to {} was
//   denied")
//
//   enum class Kind : std::uint8_t { QM_THING_ERROR_KINDS(QM_KIND_ENUMERATOR) };
//   constexpr std::size_t kKindCount = 0 QM_THING_ERROR_KINDS(QM_KIND_COUNT);
//   constexpr std::string_view kNames[] = {QM_THING_ERROR_KINDS(QM_KIND_NAME)};
//   #define TEXT(Name, text) text,
//   constexpr std::string_view kTexts[] = {QM_THING_ERROR_KINDS(TEXT)};
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// The expansions every vocabulary needs; a row's further columns are read by
// a macro of the vocabulary's own.
#define QM_KIND_ENUMERATOR(Name, ...) Name,
#define QM_KIND_NAME(Name, ...) #Name,
#define QM_KIND_COUNT(Name, ...) +1
// An entry of a per-kind table: the name, then the row's other columns in
// order, as the members of the table's aggregate.
#define QM_KIND_ENTRY(Name, ...) {#Name, __VA_ARGS__},
// The row's first column after the name (its text, in most lists).
#define QM_KIND_TEXT(Name, text, ...) text,

namespace quillmere {

// True when no two names are equal, for a list whose names are not
// enumerators (the compiler refuses two enumerators of one name).
constexpr bool all_distinct(std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = i + 1; j < names.size(); ++j)
      if (names[i] == names[j]) return false;
  return true;
}

// The number of "{}" a message template has for its values.
constexpr std::size_t placeholder_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2))
    ++count;
  return count;
}

}  // namespace quillmere
