#include "windows/runner/wire_json.h"

#include "windows/runner/records.h"

namespace quillmere::windows::runner {

void serialize_utf16_array(std::u16string_view units, json::Writer& out) {
  out.begin_array();
  for (char16_t unit : units) out.unsigned_integer(static_cast<std::uint16_t>(unit));
  out.end_array();
}

namespace wire {

char Source::peek() const {
  for (std::size_t i = reader.offset(); i < input.size(); ++i) {
    char c = input[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

json::JsonResult<bool> take_null(Source& in) { return in.reader.read_null(); }
json::JsonResult<bool> take_null(const json::Value& in) { return json::value_reader::is_null(in); }

Status check_utf8(std::string_view text) {
  if (!json::is_valid_utf8(text)) return Err(json::Error::custom("text contains invalid UTF-8 characters"));
  return {};
}

Status write_scalar(json::Writer& w, std::uint32_t v) {
  w.unsigned_integer(v);
  return {};
}
Status write_scalar(json::Writer& w, std::uint64_t v) {
  w.unsigned_integer(v);
  return {};
}
Status write_scalar(json::Writer& w, bool v) {
  w.boolean(v);
  return {};
}

Status Text::read(Source& in, std::string& out) { return in.reader.read_string_into(out); }
Status Text::read(const json::Value& in, std::string& out) {
  QM_ASSIGN_OR_RETURN(out, json::value_reader::read_string(in));
  return {};
}
Status Text::write(json::Writer& w, const std::string& v) {
  QM_RETURN_IF_ERROR(check_utf8(v));
  w.string(v);
  return {};
}

Status Utf16::read(Source& in, std::u16string& out) {
  out.clear();
  return in.reader.read_seq([&](json::Reader& r) -> Status {
    QM_ASSIGN_OR_RETURN(std::uint16_t unit, r.read_u16());
    out.push_back(static_cast<char16_t>(unit));
    return {};
  });
}
Status Utf16::read(const json::Value& in, std::u16string& out) {
  out.clear();
  return json::value_reader::read_seq(in, [&](const json::Value& v) -> Status {
    QM_ASSIGN_OR_RETURN(std::uint16_t unit, json::value_reader::read_u16(v));
    out.push_back(static_cast<char16_t>(unit));
    return {};
  });
}
Status Utf16::write(json::Writer& w, const std::u16string& v) {
  serialize_utf16_array(v, w);
  return {};
}

json::JsonResult<std::size_t> read_enum_index(Source& in, std::span<const std::string_view> names) {
  // The common string form is read in place; the object forms are captured
  // so that {"name": {}} reads like {"name": null} and a number is an
  // invalid type, as for every value inside a message.
  if (in.peek() == '"') return in.reader.read_unit_variant(names);
  QM_ASSIGN_OR_RETURN(json::Value captured, in.reader.read_value());
  return json::value_reader::read_unit_variant(captured, names);
}

}  // namespace wire
}  // namespace quillmere::windows::runner
