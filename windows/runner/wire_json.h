// How the runner protocol's values are read and written: one codec per value
// kind, and a field table per record that names each field once (name,
// whether it may be missing, codec) for reading and for writing.
//
// Everything is read in place from the frame's text, so a spawn request of
// millions of code units is never held as a value tree, and a hostile frame
// costs no more memory than what it decodes to. The rules are those of values
// inside an internally tagged message: an enumeration may also be an object
// holding null or an empty object, and a positional record with values left
// over is an invalid length. Values that are skipped still count towards the
// nesting limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quillmere::windows::runner::wire {

using json::Status;

// The reader and the text it reads, so that the kind of the next value can be
// seen before choosing how to read it.
struct Source {
  json::Reader& reader;
  std::string_view input;

  // The first byte of the next value, or 0 at the end.
  char peek() const;
};

// Skips one value, nesting counted against the reader's limit.
Status skip_nested(Source& in);

// Consumes the next value and gives the "invalid type" error for it.
json::JsonResult<json::Error> invalid_type_here(Source& in, std::string_view expecting);

// The texts a writer copies must be valid UTF-8 (the peer's reader refuses
// anything else); such a record is refused before it is written.
Status check_utf8(std::string_view text);

// Codecs: read(Source&, T&) and write(json::Writer&, const T&) -> Status.
Status write_scalar(json::Writer& w, std::uint32_t v);
Status write_scalar(json::Writer& w, std::uint64_t v);
Status write_scalar(json::Writer& w, bool v);

// Numbers and booleans, with the reader's own checks.
template <class T, json::JsonResult<T> (json::Reader::*Read)()>
struct Scalar {
  static Status read(Source& in, T& out) {
    QM_ASSIGN_OR_RETURN(out, (in.reader.*Read)());
    return {};
  }
  static Status write(json::Writer& w, T v) { return write_scalar(w, v); }
};

using U32 = Scalar<std::uint32_t, &json::Reader::read_u32>;
// Handle values: unsigned 64-bit.
using Handle = Scalar<std::uint64_t, &json::Reader::read_u64>;
using Bool = Scalar<bool, &json::Reader::read_bool>;

struct Text {
  static Status read(Source& in, std::string& out);
  static Status write(json::Writer& w, const std::string& v);
};

// UTF-16 text as the array of its code units.
struct Utf16 {
  static Status read(Source& in, std::u16string& out);
  static Status write(json::Writer& w, const std::u16string& v);
};

// An array of the inner codec's values.
template <class Inner>
struct List {
  template <class T>
  static Status read(Source& in, std::vector<T>& out) {
    out.clear();
    return in.reader.read_seq([&](json::Reader&) { return Inner::read(in, out.emplace_back()); });
  }
  template <class T>
  static Status write(json::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) QM_RETURN_IF_ERROR(Inner::write(w, item));
    w.end_array();
    return {};
  }
};

// null or the inner codec's value; a missing member reads as absent.
template <class Inner>
struct Optional {
  template <class T>
  static Status read(Source& in, std::optional<T>& out) {
    QM_ASSIGN_OR_RETURN(bool absent, in.reader.read_null());
    if (absent) {
      out.reset();
      return {};
    }
    T value{};
    QM_RETURN_IF_ERROR(Inner::read(in, value));
    out = std::move(value);
    return {};
  }
  template <class T>
  static Status write(json::Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.null();
      return {};
    }
    return Inner::write(w, *v);
  }
};

// Enumerations: the JSON name as a string, or an object whose one member is
// the name holding null or an empty object. EnumNames<E>::names lists the
// names in declaration order.
template <class E>
struct EnumNames;

json::JsonResult<std::size_t> read_enum_index(Source& in, std::span<const std::string_view> names);

template <class E>
struct Enum {
  static Status read(Source& in, E& out) {
    QM_ASSIGN_OR_RETURN(std::size_t index, read_enum_index(in, EnumNames<E>::names));
    out = static_cast<E>(index);
    return {};
  }
  static Status write(json::Writer& w, E v) {
    w.string(EnumNames<E>::names[static_cast<std::size_t>(v)]);
    return {};
  }
};

// ---------------------------------------------------------------------------
// Field tables

template <class R>
struct FieldDef {
  json::Field field;
  Status (*read)(Source&, R&);
  Status (*write)(json::Writer&, const R&);
};

namespace detail {
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};
}  // namespace detail

// One field: its member, its codec and its name.
template <auto Member, class Codec>
constexpr FieldDef<typename detail::MemberOf<decltype(Member)>::Record> field(
    std::string_view name, json::Missing missing = json::Missing::kRequired) {
  using R = typename detail::MemberOf<decltype(Member)>::Record;
  return FieldDef<R>{
      {name, missing},
      [](Source& in, R& out) -> Status { return Codec::read(in, out.*Member); },
      [](json::Writer& w, const R& v) -> Status { return Codec::write(w, v.*Member); },
  };
}

// The json::Field column of a field table, for the reader's StructShape.
template <class R, std::size_t N>
constexpr std::array<json::Field, N> shape_fields(const std::array<FieldDef<R>, N>& defs) {
  std::array<json::Field, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = defs[i].field;
  return out;
}

// A record type declares RecordTable<R>::fields (its FieldDefs in declared
// order) and RecordTable<R>::shape.
template <class R>
struct RecordTable;

// After the elements of a positional form: `count` values against the
// shape's fields ("invalid length" either way, as for any value inside a
// message).
Status check_positional_count(std::size_t count, const json::StructShape& shape);

// The fields of a record from its object form (read_struct's rules) or its
// positional form; element i of the array is read by read_field(i).
Status read_record_fields(Source& in, const json::StructShape& shape,
                          json::FunctionRef<Status(std::size_t)> read_field);

// The members as an object, in the table's order.
template <class R>
Status write_fields(json::Writer& w, std::span<const FieldDef<R>> defs, const R& v) {
  for (const auto& def : defs) {
    w.key(def.field.name);
    QM_RETURN_IF_ERROR(def.write(w, v));
  }
  return {};
}

// A nested record as a codec.
template <class R>
struct Record {
  static Status read(Source& in, R& out) {
    using T = RecordTable<R>;
    return read_record_fields(in, T::shape,
                              [&](std::size_t i) { return T::fields[i].read(in, out); });
  }
  static Status write(json::Writer& w, const R& v) {
    w.begin_object();
    QM_RETURN_IF_ERROR(write_fields<R>(w, RecordTable<R>::fields, v));
    w.end_object();
    return {};
  }
};

}  // namespace quillmere::windows::runner::wire
