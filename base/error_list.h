// An error vocabulary declared once: a list macro with one row per kind,
// X(Name, columns...), from which the enumeration, the kind names, the texts,
// the count and every other per-kind column (a protocol status, a reply code)
// are expanded. A kind is then added, moved or removed by its one row, and
// nothing is kept in the enumeration's order by hand: a table built from the
// list follows it, and a row that is missing fails to compile where its
// enumerator is used.
//
//   #define QM_THING_ERROR_KINDS(X) X(Missing, "{} is missing") X(Denied, "access to {} was denied")
//
//   enum class Kind : std::uint8_t { QM_THING_ERROR_KINDS(QM_KIND_ENUMERATOR) };
//   constexpr std::size_t kKindCount = 0 QM_THING_ERROR_KINDS(QM_KIND_COUNT);
//   constexpr std::string_view kNames[] = {QM_THING_ERROR_KINDS(QM_KIND_NAME)};
//   #define TEXT(Name, text) text,
//   constexpr std::string_view kTexts[] = {QM_THING_ERROR_KINDS(TEXT)};
#pragma once

// The expansions every vocabulary needs; a row's further columns are read by
// a macro of the vocabulary's own.
#define QM_KIND_ENUMERATOR(Name, ...) Name,
#define QM_KIND_NAME(Name, ...) #Name,
#define QM_KIND_COUNT(Name, ...) +1
