/*
 * Reads and writes the values of the runner protocol directly on the JSON reader and writer.
 * Source::peek shows the first byte of the next value, and the functions here choose by it how to
 * read that value. Where a value has the wrong form, it is generally read to its end before the
 * refusal is returned, so broken JSON inside it is reported first. Values that are not wanted go
 * through skip_nested.
 */
#include "windows/runner/wire_json.h"

#include "base/utf8.h"
#include "windows/runner/records.h"

namespace quillmere::windows::runner {

// Units are written as numbers, so an unpaired surrogate survives, which JSON text in UTF-8 could
// not carry. "A" becomes [65].
void serialize_utf16_array(std::u16string_view units, json::Writer& out) {
  out.begin_array();
  for (char16_t unit : units) out.unsigned_integer(static_cast<std::uint16_t>(unit));
  out.end_array();
}

namespace wire {

using json::Error;
using json::Reader;
using json::Unexpected;

// Looks ahead without moving the reader. At the end of the input it gives 0, which matches no case
// in the callers, so they fall through to a reader call that reports the error.
char Source::peek() const {
  for (std::size_t i = reader.offset(); i < input.size(); ++i) {
    char c = input[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

Status skip_nested(Source& in) {
  // The reader's own skip ignores the nesting limit; reading arrays and
  // objects through it counts each level (and bounds this recursion).
  switch (in.peek()) {
    case '[':
      return in.reader.read_seq([&](Reader&) { return skip_nested(in); });
    case '{':
      return in.reader.read_map([&](Reader&, std::string&&) { return skip_nested(in); });
    default:
      return in.reader.skip_value();
  }
}

// The "invalid type" error is the success value here, and a failed result means the value itself
// could not be read. Callers therefore have to wrap the returned error in Err themselves.
json::JsonResult<Error> invalid_type_here(Source& in, std::string_view expecting) {
  switch (in.peek()) {
    case '[':
      QM_RETURN_IF_ERROR(skip_nested(in));
      return Error::invalid_type(Unexpected::seq(), expecting);
    case '{':
      QM_RETURN_IF_ERROR(skip_nested(in));
      return Error::invalid_type(Unexpected::map(), expecting);
    default: {
      QM_ASSIGN_OR_RETURN(json::Value scalar, in.reader.read_value());
      return Error::invalid_type(scalar.unexpected(), expecting);
    }
  }
}

Status check_utf8(std::string_view text) {
  if (!utf8::is_valid(text)) return Err(Error::custom("text contains invalid UTF-8 characters"));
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
Status Text::write(json::Writer& w, const std::string& v) {
  QM_RETURN_IF_ERROR(check_utf8(v));
  w.string(v);
  return {};
}

Status Utf16::read(Source& in, std::u16string& out) {
  // Units are appended one by one, so old content must go first. After a failure the output holds
  // the units read so far.
  out.clear();
  return in.reader.read_seq([&](Reader& r) -> Status {
    QM_ASSIGN_OR_RETURN(std::uint16_t unit, r.read_u16());
    out.push_back(static_cast<char16_t>(unit));
    return {};
  });
}
Status Utf16::write(json::Writer& w, const std::u16string& v) {
  serialize_utf16_array(v, w);
  return {};
}

json::JsonResult<std::size_t> read_enum_index(Source& in, std::span<const std::string_view> names) {
  char c = in.peek();
  if (c == '"') return in.reader.read_unit_variant(names);
  if (c != '{') {
    QM_ASSIGN_OR_RETURN(Error refusal, invalid_type_here(in, "string or map"));
    return Err(std::move(refusal));
  }
  // {"name": null} or {"name": {}}. The object is read to its end before its
  // content is judged: the member count first, then the name, then its value.
  std::size_t members = 0;
  // An index equal to the number of names means that no name has matched.
  std::size_t index = names.size();
  std::optional<Error> refusal;
  QM_RETURN_IF_ERROR(in.reader.read_map([&](Reader& r, std::string&& key) -> Status {
    // Further members are skipped but still counted: {"a": null, "b": 1} ends with members at 2
    // and is refused for its count, whatever the first member held.
    if (members++ > 0) return skip_nested(in);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == key) index = i;
    }
    if (index == names.size()) {
      // The refusal is stored, not returned, so that the rest of the object is still read and a
      // wrong member count can take precedence.
      refusal = Error::unknown_variant(key, names);
      return skip_nested(in);
    }
    switch (in.peek()) {
      case 'n': {
        QM_ASSIGN_OR_RETURN(bool is_null, r.read_null());
        static_cast<void>(is_null);
        return {};
      }
      case '{': {
        bool empty = true;
        // Members of a non-empty object are read through before the refusal is recorded; only {}
        // counts as a unit value.
        QM_RETURN_IF_ERROR(r.read_map([&](Reader&, std::string&&) {
          empty = false;
          return skip_nested(in);
        }));
        if (!empty) refusal = Error::invalid_type(Unexpected::map(), "unit");
        return {};
      }
      default: {
        // A value that cannot be read returns at once, while a readable value of the wrong type
        // only fills `refusal`.
        QM_ASSIGN_OR_RETURN(refusal, invalid_type_here(in, "unit"));
        return {};
      }
    }
  }));
  // An empty object also ends here, with members at 0, so below this line index has been set or
  // refusal holds the reason.
  if (members != 1) return Err(Error::invalid_value(Unexpected::map(), "map with a single key"));
  if (refusal) return Err(std::move(*refusal));
  return index;
}

// With three fields, two values fail with the shape's own text and four with "3 elements in
// sequence". The positional form has no names, so even a field that may be missing from an object
// must have its place here.
Status check_positional_count(std::size_t count, const json::StructShape& shape) {
  std::size_t fields = shape.fields.size();
  if (count < fields) return Err(Error::invalid_length(count, shape.expecting_with_length()));
  if (count > fields) {
    std::string expected =
        std::to_string(fields) + (fields == 1 ? " element in sequence" : " elements in sequence");
    return Err(Error::invalid_length(count, expected));
  }
  return {};
}

Status read_record_fields(Source& in, const json::StructShape& shape,
                          json::FunctionRef<Status(std::size_t)> read_field) {
  if (in.peek() != '[')
    return in.reader.read_struct(shape, [&](Reader&, std::size_t i) { return read_field(i); });
  std::size_t count = 0;
  QM_RETURN_IF_ERROR(in.reader.read_seq([&](Reader&) -> Status {
    // Counting goes on past the last field, and the additional values are skipped: with three
    // fields, the fourth element has i at 3 and leaves count at 4 for the check below.
    std::size_t i = count++;
    if (i < shape.fields.size()) return read_field(i);
    return skip_nested(in);
  }));
  return check_positional_count(count, shape);
}

}  // namespace wire
}  // namespace quillmere::windows::runner
