// The reading rules every configuration record and enumeration follows:
// table and array forms of records, date-times seen as one-entry tables, the
// ways of writing an enumeration value, lists, maps, and the message texts.
// Each record declares its fields once (name, reader, required, whether the
// array form may leave it off); these templates do the rest.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/enum_names.h"
#include "base/error_list.h"
#include "base/quote.h"
#include "base/result.h"
#include "config/toml.h"

namespace quillmere::config::schema {

template <class T>
using Read = Result<T, toml::Error>;

// Every message a reader can give, one row each: name and text, each {}
// filled in order (with what the trailing comment names).
#define QM_SCHEMA_READ_MESSAGES(X)                                                      \
  X(UnknownField, "unknown field `{}`, expected {}")     /* key, expected names */      \
  X(DuplicateField, "duplicate field `{}`")              /* key */                      \
  X(MissingField, "missing field `{}`")                  /* key */                      \
  X(InvalidType, "invalid type: {}, expected {}")        /* found value, expectation */ \
  X(InvalidValue, "invalid value: {}, expected {}")      /* found value, expectation */ \
  X(InvalidLength, "invalid length {}, expected {}")     /* position, expectation */    \
  X(UnknownVariant, "unknown variant `{}`, expected {}") /* text, expected names */     \
  X(WantedStringOrTable, "wanted string or table")                                      \
  X(WantedOneElementFoundNone, "wanted exactly 1 element, found 0 elements")            \
  X(WantedOneElementFoundMore, "wanted exactly 1 element, more than 1 element")         \
  X(ExpectedEmptyTable, "expected empty table")                                         \
  X(ExpectedEmptyArray, "expected empty array")                                         \
  X(ExpectedTableFound, "expected table, found {}") /* kind */                          \
  X(UntaggedRelayByteLimit, "data did not match any variant of untagged enum RawRelayByteLimit")

enum class ReadMessage { QM_SCHEMA_READ_MESSAGES(QM_KIND_ENUMERATOR) };

toml::Error read_error(ReadMessage message, std::initializer_list<std::string_view> values,
                       toml::Span span);

// Expectation texts of the value readers ("invalid type: {}, expected {}").
namespace expecting {
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kMap = "a map";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kUsize = "usize";
inline constexpr std::string_view kAnyValue = "any value";
}  // namespace expecting

// "struct RawProfile"; with a count, "struct RawProfile with 9 elements".
std::string record_expectation(std::string_view record);
std::string record_expectation(std::string_view record, std::size_t fields);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

toml::Error invalid_type(const toml::Value& value, std::string_view expected);

Read<std::string> read_string(const toml::Value& value);
Read<bool> read_bool(const toml::Value& value);
// An integer from 0 to 2^64 - 1; `expected` is "u64" or "usize".
Read<uint64_t> read_unsigned(const toml::Value& value, std::string_view expected);
inline Read<uint64_t> read_u64(const toml::Value& value) {
  return read_unsigned(value, expecting::kU64);
}
inline Read<uint64_t> read_usize(const toml::Value& value) {
  return read_unsigned(value, expecting::kUsize);
}

// Index of `text` among `names`, or -1.
int find_name(std::span<const std::string_view> names, std::string_view text);
// The enumeration rule for one value; gives the variant index.
Read<int> read_enum_index(const toml::Value& value, std::span<const std::string_view> names);
toml::Error unknown_variant(std::string_view text, std::span<const std::string_view> names,
                            toml::Span span);

template <class E>
Read<E> read_enum(const toml::Value& value) {
  QM_ASSIGN_OR_RETURN(int index, read_enum_index(value, enum_names<E>()));
  return static_cast<E>(index);
}

template <class R>
struct Field {
  std::string_view name;
  Read<void> (*read)(const toml::Value&, R&);
  bool required = false;
  // The array form may end before this field (it then takes its absent state).
  bool array_default = false;
};

// A record declares its name ("RawProfile") and fields in declaration order.
template <class R>
struct RecordTraits;  // static constexpr std::string_view name; static const std::array<Field<R>,
                      // N> fields;

namespace detail {
template <class M>
struct Member;
template <class R, class T>
struct Member<T R::*> {
  using Record = R;
};

// Reads the table, array or date-time forms of a record.
template <class R>
Read<R> read_record_fields(const toml::Value& value, std::string_view name,
                           std::span<const Field<R>> fields) {
  std::array<std::string_view, 16> names{};
  for (std::size_t i = 0; i < fields.size(); ++i) names[i] = fields[i].name;
  std::span<const std::string_view> name_list(names.data(), fields.size());
  R record{};
  if (const toml::Table* table = value.as_table()) {
    std::array<bool, 16> seen{};
    for (const toml::Entry& entry : *table) {
      int index = find_name(name_list, entry.key);
      if (index < 0)
        return Err(read_error(ReadMessage::UnknownField, {entry.key, expected_names(name_list)},
                              entry.key_span));
      if (seen[index])
        return Err(read_error(ReadMessage::DuplicateField, {entry.key}, entry.key_span));
      seen[index] = true;
      auto read = fields[index].read(entry.value, record);
      if (!read) {
        toml::Error error = std::move(read).error();
        error.in_entry(entry.key, entry.value.span());
        return Err(std::move(error));
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i])
        return Err(read_error(ReadMessage::MissingField, {fields[i].name}, value.span()));
    }
    return record;
  }
  if (const toml::Array* array = value.as_array()) {
    std::size_t present = std::min(array->size(), fields.size());
    for (std::size_t i = 0; i < present; ++i) {
      auto read = fields[i].read((*array)[i], record);
      if (!read) {
        toml::Error error = std::move(read).error();
        error.place((*array)[i].span());
        return Err(std::move(error));
      }
    }
    for (std::size_t i = present; i < fields.size(); ++i) {
      if (fields[i].array_default) continue;
      return Err(read_error(ReadMessage::InvalidLength,
                            {std::to_string(i), record_expectation(name, fields.size())},
                            value.span()));
    }
    return record;
  }
  if (value.as_datetime())
    return Err(read_error(ReadMessage::UnknownField,
                          {toml::kDateTimeKey, expected_names(name_list)}, value.span()));
  return Err(invalid_type(value, record_expectation(name)));
}
}  // namespace detail

template <class R>
Read<R> read_record(const toml::Value& value) {
  return detail::read_record_fields<R>(value, RecordTraits<R>::name, RecordTraits<R>::fields);
}

// The field reader that stores Reader's result in the member.
template <auto MemberPointer, auto Reader>
Read<void> into(const toml::Value& value,
                typename detail::Member<decltype(MemberPointer)>::Record& record) {
  auto result = Reader(value);
  if (!result) return Err(std::move(result).error());
  record.*MemberPointer = std::move(*result);
  return {};
}

// A list: every element read in order; a failing element keeps its span.
template <class T, Read<T> (*Element)(const toml::Value&)>
Read<std::vector<T>> read_list(const toml::Value& value) {
  const toml::Array* array = value.as_array();
  if (!array) return Err(invalid_type(value, expecting::kSequence));
  std::vector<T> list;
  list.reserve(array->size());
  for (const toml::Value& element : *array) {
    auto read = Element(element);
    if (!read) {
      toml::Error error = std::move(read).error();
      error.place(element.span());
      return Err(std::move(error));
    }
    list.push_back(std::move(*read));
  }
  return list;
}

inline Read<std::vector<std::string>> read_strings(const toml::Value& value) {
  return read_list<std::string, read_string>(value);
}

// A table of entries with free key texts, in ascending byte order; a
// date-time reads as the one entry "$__toml_private_datetime".
template <class V, Read<V> (*Reader)(const toml::Value&)>
Read<std::map<std::string, V>> read_text_map(const toml::Value& value) {
  std::map<std::string, V> map;
  auto read_entry = [&](const std::string& key, const toml::Value& entry) -> Read<void> {
    auto read = Reader(entry);
    if (!read) {
      toml::Error error = std::move(read).error();
      error.in_entry(key, entry.span());
      return Err(std::move(error));
    }
    map.emplace_hint(map.end(), key, std::move(*read));
    return {};
  };
  if (const toml::Table* table = value.as_table()) {
    for (const toml::Entry& entry : *table) {
      QM_RETURN_IF_ERROR(read_entry(entry.key, entry.value));
    }
    return map;
  }
  if (const toml::DateTime* datetime = value.as_datetime()) {
    auto read = Reader(toml::Value(datetime->to_string(), value.span()));
    if (!read) return Err(std::move(read).error());
    map.emplace(std::string(toml::kDateTimeKey), std::move(*read));
    return map;
  }
  return Err(invalid_type(value, expecting::kMap));
}

// A table whose keys are the texts of an enumeration, kept in variant order.
template <class K, class V, Read<V> (*Reader)(const toml::Value&)>
Read<std::map<K, V>> read_enum_map(const toml::Value& value) {
  constexpr auto names = enum_names<K>();
  std::map<K, V> map;
  if (const toml::Table* table = value.as_table()) {
    for (const toml::Entry& entry : *table) {
      int index = find_name(names, entry.key);
      if (index < 0) return Err(unknown_variant(entry.key, names, entry.key_span));
      auto read = Reader(entry.value);
      if (!read) {
        toml::Error error = std::move(read).error();
        error.in_entry(entry.key, entry.value.span());
        return Err(std::move(error));
      }
      map.emplace(static_cast<K>(index), std::move(*read));
    }
    return map;
  }
  if (value.as_datetime()) return Err(unknown_variant(toml::kDateTimeKey, names, value.span()));
  return Err(invalid_type(value, expecting::kMap));
}

}  // namespace quillmere::config::schema
