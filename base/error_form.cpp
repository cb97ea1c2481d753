#include "base/error_form.h"

#include <charconv>

namespace quillmere {

std::string hex_code(std::uint32_t value) {
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  return "0x" + std::string(digits, end);
}

DebugRecord& DebugRecord::written(std::string_view field, std::string_view debug) {
  text_ += fields_ ? ", " : " { ";
  fields_ = true;
  text_ += field;
  text_ += ": ";
  text_ += debug;
  return *this;
}

std::string DebugRecord::finish() {
  if (fields_) text_ += " }";
  return std::move(text_);
}

std::string debug_form(std::string_view name, std::span<const ErrorField> fields) {
  DebugRecord record(name);
  for (const ErrorField& field : fields) record.written(field.name, field.debug);
  return std::move(record).finish();
}

std::string debug_form(std::string_view name,
                       std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  DebugRecord record(name);
  for (const auto& [field, debug] : fields) record.written(field, debug);
  return std::move(record).finish();
}

}  // namespace quillmere
