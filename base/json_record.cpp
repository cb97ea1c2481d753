// The parts of the record tables that are no templates: UTF-16 texts and
// the in-place reader of the captured-value rules (base/json_record.h).
#include "base/json_record.h"

#include <optional>
#include <string>
#include <utility>

namespace quillmere::json {

namespace detail {

// Any earlier content is dropped first, and a failure midway leaves the units read so far in out.
// Surrogates are not paired or checked, so a lone 0xD800 (55296) is kept as it stands.
Status read_code_units(Reader& reader, std::u16string& out) {
  out.clear();
  return reader.read_seq([&](Reader& r) -> Status {
    QM_ASSIGN_OR_RETURN(std::uint16_t unit, r.read_u16());
    out.push_back(static_cast<char16_t>(unit));
    return {};
  });
}

void write_code_units(Writer& writer, std::u16string_view units) {
  writer.begin_array();
  for (char16_t unit : units) writer.unsigned_integer(static_cast<std::uint16_t>(unit));
  writer.end_array();
}

}  // namespace detail

// Looks ahead without moving the reader. Its offset is used as an index into input, so both must
// refer to the same text.
char InPlace::peek() const {
  for (std::size_t i = reader.offset(); i < input.size(); ++i) {
    char c = input[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

namespace in_place {

Status skip(InPlace& in) {
  // The reader's own skip ignores the nesting limit; reading arrays and
  // objects through it counts each level (and bounds this recursion).
  switch (in.peek()) {
    case '[':
      return in.reader.read_seq([&](Reader&) { return skip(in); });
    case '{':
      return in.reader.read_map([&](Reader&, std::string&&) { return skip(in); });
    default:
      return in.reader.skip_value();
  }
}

// A refusal comes back as a successful result, which callers wrap in Err themselves; the error
// side carries a failure to read the value at all. Containers are consumed first, so malformed
// content inside one is reported before its wrong type.
JsonResult<Error> invalid_type_here(InPlace& in, std::string_view expecting) {
  switch (in.peek()) {
    case '[':
      QM_RETURN_IF_ERROR(skip(in));
      return Error::invalid_type(Unexpected::seq(), expecting);
    case '{':
      QM_RETURN_IF_ERROR(skip(in));
      return Error::invalid_type(Unexpected::map(), expecting);
    default: {
      QM_ASSIGN_OR_RETURN(Value scalar, in.reader.read_value());
      return Error::invalid_type(scalar.unexpected(), expecting);
    }
  }
}

JsonResult<std::size_t> read_unit_variant(InPlace& in, std::span<const std::string_view> names) {
  char c = in.peek();
  if (c == '"') return in.reader.read_unit_variant(names);
  if (c != '{') {
    QM_ASSIGN_OR_RETURN(Error refusal, invalid_type_here(in, "string or map"));
    return Err(std::move(refusal));
  }
  // {"name": null} or {"name": {}}. The object is read to its end before its
  // content is judged: the member count first, then the name, then its value.
  std::size_t members = 0;
  // One past the last name stands for "not found".
  std::size_t index = names.size();
  std::optional<Error> refusal;
  QM_RETURN_IF_ERROR(in.reader.read_map([&](Reader& r, std::string&& key) -> Status {
    // Later members are only counted, never matched, so the first key alone sets index and
    // refusal.
    if (members++ > 0) return skip(in);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == key) index = i;
    }
    if (index == names.size()) {
      // Kept rather than returned, so that a syntax error or a second member further on takes
      // precedence.
      refusal = Error::unknown_variant(key, names);
      return skip(in);
    }
    switch (in.peek()) {
      case 'n': {
        // Only null can start with n in JSON, so the flag tells nothing new; a misspelt literal
        // still fails through the macro.
        QM_ASSIGN_OR_RETURN(bool is_null, r.read_null());
        static_cast<void>(is_null);
        return {};
      }
      case '{': {
        bool empty = true;
        QM_RETURN_IF_ERROR(r.read_map([&](Reader&, std::string&&) {
          empty = false;
          return skip(in);
        }));
        if (!empty) refusal = Error::invalid_type(Unexpected::map(), "unit");
        return {};
      }
      default: {
        QM_ASSIGN_OR_RETURN(refusal, invalid_type_here(in, "unit"));
        return {};
      }
    }
  }));
  // Both {} (0 members) and {"a": null, "b": null} (2) end here, even when the first name is
  // unknown.
  if (members != 1) return Err(Error::invalid_value(Unexpected::map(), "map with a single key"));
  if (refusal) return Err(std::move(*refusal));
  // With one member and no refusal, index is below names.size().
  return index;
}

Status check_positional_count(std::size_t count, const StructShape& shape) {
  std::size_t fields = shape.fields.size();
  // A tail of defaulted members may be left off.
  for (std::size_t i = count; i < fields; ++i) {
    // The length reported is the first required position left unfilled: with count 1, field 1
    // defaulted and field 2 required, it is 2.
    if (shape.fields[i].missing != Missing::kDefault)
      return Err(Error::invalid_length(i, shape.expecting_with_length()));
  }
  if (count > fields) {
    std::string expected =
        std::to_string(fields) + (fields == 1 ? " element in sequence" : " elements in sequence");
    return Err(Error::invalid_length(count, expected));
  }
  return {};
}

Status read_struct(InPlace& in, const StructShape& shape,
                   FunctionRef<Status(std::size_t)> read_field) {
  // Scalars take this path too, so the reader words their refusal.
  if (in.peek() != '[')
    return in.reader.read_struct(shape, [&](Reader&, std::size_t i) { return read_field(i); });
  std::size_t count = 0;
  QM_RETURN_IF_ERROR(in.reader.read_seq([&](Reader&) -> Status {
    // Surplus elements are skipped but counted, so the error can give the full length. Fields
    // already read stay changed in the record when the count is then refused.
    std::size_t i = count++;
    if (i < shape.fields.size()) return read_field(i);
    return skip(in);
  }));
  return check_positional_count(count, shape);
}

Status read_tuple(InPlace& in, std::size_t length, std::string_view expecting,
                  FunctionRef<Status(std::size_t)> read_item) {
  if (in.peek() != '[') {
    QM_ASSIGN_OR_RETURN(Error refusal, invalid_type_here(in, expecting));
    return Err(std::move(refusal));
  }
  std::size_t count = 0;
  QM_RETURN_IF_ERROR(in.reader.read_seq([&](Reader&) -> Status {
    std::size_t i = count++;
    if (i < length) return read_item(i);
    return skip(in);
  }));
  // For length 2, [1] reports 1 against the caller's text, while [1,2,3] reports 3 against "2
  // elements in sequence".
  if (count < length) return Err(Error::invalid_length(count, expecting));
  if (count > length) {
    std::string taken =
        std::to_string(length) + (length == 1 ? " element in sequence" : " elements in sequence");
    return Err(Error::invalid_length(count, taken));
  }
  return {};
}

}  // namespace in_place
}  // namespace quillmere::json
