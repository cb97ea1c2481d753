// How the runner protocol's values are read and written: one codec per value
// kind, and a field table per record that names each field once (name,
// whether it may be missing, codec) for reading and for writing.
//
// A record is read in place from the frame's text when it comes as an object,
// so a spawn request of millions of code units is never held as a value tree;
// its positional array form (which no writer produces) and the fields of a
// positional message are captured whole and read from the captured value,
// with the length rules such a captured value has.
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

// The texts a writer copies must be valid UTF-8 (the peer's reader refuses
// anything else); such a record is refused before it is written.
Status check_utf8(std::string_view text);

// Codecs: read(Source&, T&), read(const json::Value&, T&) and
// write(json::Writer&, const T&) -> Status.
Status write_scalar(json::Writer& w, std::uint32_t v);
Status write_scalar(json::Writer& w, std::uint64_t v);
Status write_scalar(json::Writer& w, bool v);

// Numbers and booleans: the reader's own checks in both forms.
template <class T, json::JsonResult<T> (json::Reader::*InPlace)(), json::JsonResult<T> (*Captured)(const json::Value&)>
struct Scalar {
  static Status read(Source& in, T& out) {
    QM_ASSIGN_OR_RETURN(out, (in.reader.*InPlace)());
    return {};
  }
  static Status read(const json::Value& in, T& out) {
    QM_ASSIGN_OR_RETURN(out, Captured(in));
    return {};
  }
  static Status write(json::Writer& w, T v) { return write_scalar(w, v); }
};

using U32 = Scalar<std::uint32_t, &json::Reader::read_u32, &json::value_reader::read_u32>;
// Handle values: unsigned 64-bit.
using Handle = Scalar<std::uint64_t, &json::Reader::read_u64, &json::value_reader::read_u64>;
using Bool = Scalar<bool, &json::Reader::read_bool, &json::value_reader::read_bool>;

struct Text {
  static Status read(Source& in, std::string& out);
  static Status read(const json::Value& in, std::string& out);
  static Status write(json::Writer& w, const std::string& v);
};

// UTF-16 text as the array of its code units.
struct Utf16 {
  static Status read(Source& in, std::u16string& out);
  static Status read(const json::Value& in, std::u16string& out);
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
  static Status read(const json::Value& in, std::vector<T>& out) {
    out.clear();
    return json::value_reader::read_seq(in, [&](const json::Value& v) { return Inner::read(v, out.emplace_back()); });
  }
  template <class T>
  static Status write(json::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) QM_RETURN_IF_ERROR(Inner::write(w, item));
    w.end_array();
    return {};
  }
};

// Whether the next value is null (consumed if so).
json::JsonResult<bool> take_null(Source& in);
json::JsonResult<bool> take_null(const json::Value& in);

// null or the inner codec's value; a missing member reads as absent.
template <class Inner>
struct Optional {
  template <class In, class T>
  static Status read(In& in, std::optional<T>& out) {
    QM_ASSIGN_OR_RETURN(bool absent, take_null(in));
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
  static Status read(const json::Value& in, E& out) {
    QM_ASSIGN_OR_RETURN(std::size_t index, json::value_reader::read_unit_variant(in, EnumNames<E>::names));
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
  Status (*read_value)(const json::Value&, R&);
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
      [](const json::Value& in, R& out) -> Status { return Codec::read(in, out.*Member); },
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

// The members of a record in its table's order.
template <class R>
Status read_fields(Source& in, const json::StructShape& shape, std::span<const FieldDef<R>> defs, R& out) {
  return in.reader.read_struct(shape, [&](json::Reader&, std::size_t i) { return defs[i].read(in, out); });
}

template <class R>
Status read_fields(const json::Value& in, const json::StructShape& shape, std::span<const FieldDef<R>> defs,
                   R& out) {
  return json::value_reader::read_struct(
      in, shape, [&](const json::Value& v, std::size_t i) { return defs[i].read_value(v, out); });
}

// The members as an object, in the table's order.
template <class R>
Status write_fields(json::Writer& w, std::span<const FieldDef<R>> defs, const R& v) {
  for (const auto& def : defs) {
    w.key(def.field.name);
    QM_RETURN_IF_ERROR(def.write(w, v));
  }
  return {};
}

// A nested record as a codec: in place from an object, captured from an
// array (where a long array is an invalid length, not trailing characters).
template <class R>
struct Record {
  static Status read(Source& in, R& out) {
    using T = RecordTable<R>;
    if (in.peek() == '[') {
      QM_ASSIGN_OR_RETURN(json::Value captured, in.reader.read_value());
      return read(captured, out);
    }
    return read_fields<R>(in, T::shape, T::fields, out);
  }
  static Status read(const json::Value& in, R& out) {
    using T = RecordTable<R>;
    return read_fields<R>(in, T::shape, T::fields, out);
  }
  static Status write(json::Writer& w, const R& v) {
    w.begin_object();
    QM_RETURN_IF_ERROR(write_fields<R>(w, RecordTable<R>::fields, v));
    w.end_object();
    return {};
  }
};

}  // namespace quillmere::windows::runner::wire
