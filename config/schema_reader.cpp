/*
 * Turns parsed TOML values into strings, booleans, unsigned integers and enumeration indexes, and
 * builds the error for a value that does not fit. The string, boolean and integer readers report a
 * wrong kind through invalid_type, which lets an overflowed number fail as itself; read_error then
 * picks the text and fills it in. The record, list and map templates rely on these functions for
 * key lookup, leaf values and expectation texts. Nothing is kept between calls.
 */
#include "config/schema_reader.h"

namespace quillmere::config::schema {
namespace {

// Expanded from the same rows as ReadMessage, so an enumerator's value is the index of its text
// here.
constexpr std::string_view kReadMessages[] = {QM_SCHEMA_READ_MESSAGES(QM_KIND_TEXT)};

// The kind names of "expected table, found {}", in the order of toml::Kind.
constexpr std::string_view kKindNames[] = {"string",   "integer", "float", "boolean",
                                           "datetime", "array",   "table"};

}  // namespace

toml::Error read_error(ReadMessage message, std::initializer_list<std::string_view> values,
                       toml::Span span) {
  return toml::Error::at(fill(kReadMessages[static_cast<int>(message)], values), span);
}

std::string record_expectation(std::string_view record) { return "struct " + std::string(record); }

std::string record_expectation(std::string_view record, std::size_t fields) {
  return record_expectation(record) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

std::string expected_names(std::span<const std::string_view> names) {
  auto ticked = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.size() == 1) return ticked(names[0]);
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += ticked(names[i]);
  }
  return text;
}

toml::Error invalid_type(const toml::Value& value, std::string_view expected) {
  // Whatever was expected, an overflowed number fails as itself.
  if (auto overflow = toml::overflow_error(value)) return std::move(*overflow);
  return read_error(ReadMessage::InvalidType, {toml::found_value_text(value), expected},
                    value.span());
}

Read<std::string> read_string(const toml::Value& value) {
  if (const std::string* text = value.as_string()) return *text;
  return Err(invalid_type(value, expecting::kString));
}

Read<bool> read_bool(const toml::Value& value) {
  if (const bool* flag = value.as_boolean()) return *flag;
  return Err(invalid_type(value, expecting::kBoolean));
}

Read<uint64_t> read_unsigned(const toml::Value& value, std::string_view expected) {
  const toml::Integer* integer = value.as_integer();
  if (!integer) return Err(invalid_type(value, expected));
  if (auto unsigned_value = integer->to_u64()) return *unsigned_value;
  // A negative number the signed 64-bit range holds is a value out of range;
  // anything wider is an integer of another type.
  if (integer->negative() && integer->to_i64())
    return Err(read_error(ReadMessage::InvalidValue, {toml::found_value_text(value), expected},
                          value.span()));
  // Both 18446744073709551616, which is not negative, and -9223372036854775809, which is below the
  // signed minimum, end here, while -1 has already returned as an invalid value.
  return Err(invalid_type(value, expected));
}

// The match is exact to the byte, so `Windows` does not find `windows`. Callers must test for -1
// before using the result as an index.
int find_name(std::span<const std::string_view> names, std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<int>(i);
  return -1;
}

toml::Error unknown_variant(std::string_view text, std::span<const std::string_view> names,
                            toml::Span span) {
  return read_error(ReadMessage::UnknownVariant, {text, expected_names(names)}, span);
}

Read<int> read_enum_index(const toml::Value& value, std::span<const std::string_view> names) {
  // The kind errors below do not pass through invalid_type, so overflow is checked first;
  // otherwise mode = 1e400 would be answered with "wanted string or table".
  if (auto overflow = toml::overflow_error(value)) return Err(std::move(*overflow));
  if (const std::string* text = value.as_string()) {
    int index = find_name(names, *text);
    if (index < 0) return Err(unknown_variant(*text, names, value.span()));
    return index;
  }
  const toml::Table* table = value.as_table();
  if (!table) return Err(read_error(ReadMessage::WantedStringOrTable, {}, value.span()));
  if (table->empty())
    return Err(read_error(ReadMessage::WantedOneElementFoundNone, {}, value.span()));
  if (table->size() > 1)
    return Err(read_error(ReadMessage::WantedOneElementFoundMore, {}, value.span()));
  // The size is exactly 1 by now, so begin() can be dereferenced.
  const toml::Entry& entry = *table->begin();
  int index = find_name(names, entry.key);
  if (index < 0) return Err(unknown_variant(entry.key, names, entry.key_span));
  // The entry's value must be a unit: an empty table or an empty array.
  const toml::Value& unit = entry.value;
  if (auto overflow = toml::overflow_error(unit)) return Err(std::move(*overflow));
  if (const toml::Table* inner = unit.as_table()) {
    if (!inner->empty()) return Err(read_error(ReadMessage::ExpectedEmptyTable, {}, unit.span()));
  } else if (const toml::Array* inner = unit.as_array()) {
    if (!inner->empty()) return Err(read_error(ReadMessage::ExpectedEmptyArray, {}, unit.span()));
  } else {
    // Tables and arrays were handled above, so this names one of the other kinds: { preflight = 1
    // } gives "expected table, found integer".
    return Err(read_error(ReadMessage::ExpectedTableFound,
                          {kKindNames[static_cast<int>(unit.kind())]}, unit.span()));
  }
  // read_enum casts this index straight to the enumerator, so names must be in enumerator order,
  // counted from 0.
  return index;
}

}  // namespace quillmere::config::schema
