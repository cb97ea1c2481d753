#include "config/schema_reader.h"

namespace quillmere::config::schema {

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
  return toml::Error::at(fill("invalid type: {}, expected {}", {toml::found_value_text(value), expected}),
                         value.span());
}

Read<std::string> read_string(const toml::Value& value) {
  if (const std::string* text = value.as_string()) return *text;
  return Err(invalid_type(value, "a string"));
}

Read<bool> read_bool(const toml::Value& value) {
  if (const bool* flag = value.as_boolean()) return *flag;
  return Err(invalid_type(value, "a boolean"));
}

Read<uint64_t> read_unsigned(const toml::Value& value, std::string_view expected) {
  const toml::Integer* integer = value.as_integer();
  if (!integer) return Err(invalid_type(value, expected));
  if (auto unsigned_value = integer->to_u64()) return *unsigned_value;
  // A negative number the signed 64-bit range holds is a value out of range;
  // anything wider is an integer of another type.
  if (integer->negative() && integer->to_i64()) {
    return Err(toml::Error::at(
        fill("invalid value: {}, expected {}", {toml::found_value_text(value), expected}), value.span()));
  }
  return Err(invalid_type(value, expected));
}

int find_name(std::span<const std::string_view> names, std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<int>(i);
  return -1;
}

toml::Error unknown_variant(std::string_view text, std::span<const std::string_view> names, toml::Span span) {
  return toml::Error::at(fill("unknown variant `{}`, expected {}", {text, expected_names(names)}), span);
}

Read<int> read_enum_index(const toml::Value& value, std::span<const std::string_view> names) {
  if (const std::string* text = value.as_string()) {
    int index = find_name(names, *text);
    if (index < 0) return Err(unknown_variant(*text, names, value.span()));
    return index;
  }
  const toml::Table* table = value.as_table();
  if (!table) return Err(toml::Error::at("wanted string or table", value.span()));
  if (table->empty()) return Err(toml::Error::at("wanted exactly 1 element, found 0 elements", value.span()));
  if (table->size() > 1) return Err(toml::Error::at("wanted exactly 1 element, more than 1 element", value.span()));
  const toml::Entry& entry = *table->begin();
  int index = find_name(names, entry.key);
  if (index < 0) return Err(unknown_variant(entry.key, names, entry.key_span));
  const toml::Value& unit = entry.value;
  switch (unit.kind()) {
    case toml::Kind::Table:
      if (!unit.as_table()->empty()) return Err(toml::Error::at("expected empty table", unit.span()));
      return index;
    case toml::Kind::Array:
      if (!unit.as_array()->empty()) return Err(toml::Error::at("expected empty array", unit.span()));
      return index;
    case toml::Kind::String: return Err(toml::Error::at("expected table, found string", unit.span()));
    case toml::Kind::Integer: return Err(toml::Error::at("expected table, found integer", unit.span()));
    case toml::Kind::Float: return Err(toml::Error::at("expected table, found float", unit.span()));
    case toml::Kind::Boolean: return Err(toml::Error::at("expected table, found boolean", unit.span()));
    case toml::Kind::DateTime: return Err(toml::Error::at("expected table, found datetime", unit.span()));
  }
  return index;
}

}  // namespace quillmere::config::schema
