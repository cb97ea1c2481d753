// Records declared once for JSON: each record lists its members (JSON name,
// member, missing rule) in one table beside it, and that table drives the
// strict reader (object and positional array forms, undeclared members
// skipped, the exact texts of json::Reader::read_struct), the captured-value
// reader, the in-place reader of the captured-value rules (json::InPlace
// below), and the compact and pretty writers (members in table order).
//
//   struct Capability { Access operation; std::string path; std::optional<uint64_t> expires_at; };
//   QM_ENUM_NAMES(Access, "read", "write", "deny")            // base/enum_names.h
//
//   constexpr auto json_record(const Capability*) {           // found by argument-dependent lookup
//     return json::record("Capability",
//                         json::member<&Capability::operation>("operation"),
//                         json::member<&Capability::path>("path"),
//                         json::member<&Capability::expires_at>("expires_at",
//                         json::Missing::kAbsentInObject));
//   }
//
//   auto capability = json::from_json<Capability>(bytes);     // errors placed: "... at line 1
//   column 9" std::string text = json::to_json(*capability, json::Style::kPretty);
//   QM_RETURN_IF_ERROR(json::read_into(reader, capability));  // inside a larger reader
//   json::write_value(writer, capability);                    // inside a larger writer
//
// A member's type picks its coding: std::string, NativeString (a path: a
// string, refused when written with json::kPathNotUnicode unless it is valid
// Unicode), bool, the integers, an enumeration with QM_ENUM_NAMES (its text),
// std::optional (null when absent), std::vector (an array), std::array (an
// array of exactly its length: "invalid length" when shorter, "trailing
// characters" when longer), std::u16string (the array of
// its code units), std::map<std::string, T> (an object; a repeated
// key keeps the later entry), another record, or a type with its own
// json_read(Reader&, T&) / json_read(const Value&, T&) / json_write(Writer&,
// const T&) beside it. A writer that meets a value it cannot write calls
// Writer::fail; json::try_to_json gives that failure in place of the text. A const getter in place
// of a member gives a member that is only written. Missing members keep the value the record had
// (json::Missing::kDefault), so a record's defaults are its initialisers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/enum_names.h"
#include "base/json.h"
#include "base/native_string.h"
#include "base/result.h"

namespace quillmere::json {

// Whether a member whose value is absent is written at all.
enum class Omit : std::uint8_t {
  kNever,     // written as null when absent
  kWhenNull,  // an absent std::optional leaves the member out
};

struct InPlace;

// One member of a record's table.
template <class R>
struct MemberCodec {
  Field field;                            // JSON name and missing rule
  Status (*read)(Reader&, R&) = nullptr;  // null for a member only written
  Status (*read_value)(const Value&, R&) = nullptr;
  void (*write)(Writer&, const R&) = nullptr;
  bool (*omitted)(const R&) = nullptr;  // the member is left out when this says so
  // Kept apart from `read`: a function's address is no constant to compare
  // in every build (sanitizers).
  bool readable = true;
  Status (*read_in_place)(InPlace&, R&) = nullptr;
  bool readable_in_place = false;
};

template <class R, std::size_t N>
struct RecordCodec {
  std::string_view name;
  std::array<MemberCodec<R>, N> members;
  std::array<Field, N> fields;  // the shape the readers check
  std::string_view kind = "struct";

  constexpr bool readable() const {
    for (const auto& m : members)
      if (!m.readable) return false;
    return true;
  }
  constexpr bool readable_in_place() const {
    for (const auto& m : members)
      if (!m.readable_in_place) return false;
    return true;
  }
};

// A record whose table json_record(const R*) is found beside it.
template <class R>
concept Record = requires { json_record(static_cast<const R*>(nullptr)); };

template <class T>
Status read_into(Reader& reader, T& out);
template <class T>
Status read_into(const Value& value, T& out);
template <class T>
Status read_into(InPlace& in, T& out);
template <class T>
void write_value(Writer& writer, const T& value);

// ---------------------------------------------------------------------------
// In place: the captured-value rules (those of a value read from a captured
// tree, as inside an internally tagged message) applied while reading the
// stream, so that a large document is never held as a value tree and a
// hostile one costs no more memory than what it decodes to. An enumeration
// may also be an object whose one member is its name holding null or an
// empty object; a record may be positional, and one with values left over is
// an invalid length; values that are skipped still count towards the
// nesting limit.
//
//   json::Reader reader(text);
//   json::InPlace in{reader, text};
//   QM_RETURN_IF_ERROR(json::read_into(in, request));

// The reader and the text it reads, so that the kind of the next value can be
// seen before choosing how to read it.
struct InPlace {
  Reader& reader;
  std::string_view input;

  // The first byte of the next value, or 0 at the end.
  char peek() const;
};

namespace in_place {
// Skips one value, nesting counted against the reader's limit.
Status skip(InPlace& in);
// Consumes the next value and gives the "invalid type" error for it.
JsonResult<Error> invalid_type_here(InPlace& in, std::string_view expecting);
// The index of an enumeration's name: a string, or {"name": null} or
// {"name": {}}.
JsonResult<std::size_t> read_unit_variant(InPlace& in, std::span<const std::string_view> names);
// After the elements of a positional form: `count` values against the
// shape's fields ("invalid length" for too many, or too few unless the rest
// are defaulted members).
Status check_positional_count(std::size_t count, const StructShape& shape);
// The fields of a record from its object form (read_struct's rules) or its
// positional form; element i of the array is read by read_field(i).
Status read_struct(InPlace& in, const StructShape& shape,
                   FunctionRef<Status(std::size_t)> read_field);
// An array of exactly `length` values; element i is read by read_item(i).
Status read_tuple(InPlace& in, std::size_t length, std::string_view expecting,
                  FunctionRef<Status(std::size_t)> read_item);
}  // namespace in_place

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

// "an array of length N", the expectation of a fixed-length array.
template <std::size_t N>
struct ArrayLengthText {
  char text[48] = {};
  std::size_t size = 0;
  constexpr ArrayLengthText() {
    for (char c : std::string_view("an array of length ")) text[size++] = c;
    char digits[20] = {};
    std::size_t count = 0;
    std::size_t rest = N;
    do {
      digits[count++] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    while (count != 0) text[size++] = digits[--count];
  }
  constexpr std::string_view view() const { return {text, size}; }
};
template <std::size_t N>
inline constexpr ArrayLengthText<N> kArrayLengthText{};

template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
  static constexpr bool kData = true;
};
template <class R, class T>
struct MemberTraits<T (R::*)() const> {
  using Record = R;
  using Type = std::remove_cvref_t<T>;
  static constexpr bool kData = false;
};
template <class R, class T>
struct MemberTraits<T (R::*)() const noexcept> : MemberTraits<T (R::*)() const> {};

template <auto M>
decltype(auto) get(const typename MemberTraits<decltype(M)>::Record& record) {
  if constexpr (MemberTraits<decltype(M)>::kData) {
    return (record.*M);
  } else {
    return (record.*M)();
  }
}

template <auto M>
Status read_member(Reader& reader, typename MemberTraits<decltype(M)>::Record& record) {
  return read_into(reader, record.*M);
}
template <auto M>
Status read_member_value(const Value& value, typename MemberTraits<decltype(M)>::Record& record) {
  return read_into(value, record.*M);
}
template <auto M>
Status read_member_in_place(InPlace& in, typename MemberTraits<decltype(M)>::Record& record) {
  return read_into(in, record.*M);
}
template <auto M>
void write_member(Writer& writer, const typename MemberTraits<decltype(M)>::Record& record) {
  write_value(writer, get<M>(record));
}
template <auto M>
bool member_is_null(const typename MemberTraits<decltype(M)>::Record& record) {
  return !get<M>(record).has_value();
}

template <class R>
inline constexpr auto record_of = json_record(static_cast<const R*>(nullptr));

template <class R>
inline constexpr StructShape shape_of{record_of<R>.name, record_of<R>.fields, record_of<R>.kind};

template <class T>
concept OwnReader = requires(Reader& r, T& t) {
  { json_read(r, t) } -> std::same_as<Status>;
};
template <class T>
concept OwnValueReader = requires(const Value& v, T& t) {
  { json_read(v, t) } -> std::same_as<Status>;
};
template <class T>
concept OwnWriter = requires(Writer& w, const T& t) { json_write(w, t); };
template <class T>
concept OwnInPlaceReader = requires(InPlace& in, T& t) {
  { json_read(in, t) } -> std::same_as<Status>;
};

// UTF-16 text as the array of its code units.
Status read_code_units(Reader& reader, std::u16string& out);
void write_code_units(Writer& writer, std::u16string_view units);

template <class T>
inline constexpr bool kUnsupported = false;

// Member names are written without escaping: a name that would need one
// stops the table's constant evaluation (a compile error).
constexpr void check_plain_name(std::string_view name) {
  for (char c : name) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      throw "a member name needs no escape";
  }
}

template <class T>
inline constexpr bool kScalar =
    std::is_same_v<T, bool> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int64_t>;

// A scalar from the stream or from a captured value: Source is Reader or Value.
template <class T, class Source>
JsonResult<T> read_scalar(Source& source) {
  constexpr bool kStream = std::is_same_v<Source, Reader>;
  auto pick = [&](auto stream, auto captured) {
    if constexpr (kStream) {
      return (source.*stream)();
    } else {
      return captured(source);
    }
  };
  if constexpr (std::is_same_v<T, bool>) return pick(&Reader::read_bool, value_reader::read_bool);
  if constexpr (std::is_same_v<T, std::uint64_t>)
    return pick(&Reader::read_u64, value_reader::read_u64);
  if constexpr (std::is_same_v<T, std::uint32_t>)
    return pick(&Reader::read_u32, value_reader::read_u32);
  if constexpr (std::is_same_v<T, std::uint16_t>)
    return pick(&Reader::read_u16, value_reader::read_u16);
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return pick(&Reader::read_u8, value_reader::read_u8);
  if constexpr (std::is_same_v<T, std::int64_t>)
    return pick(&Reader::read_i64, value_reader::read_i64);
}

// An element of a list or array: a scalar is read right here, since byte
// lists hold most of the values of some documents and a call per byte shows.
template <class T, class Source>
[[gnu::always_inline]] inline Status read_element(Source& source, T& out) {
  if constexpr (kScalar<T>) {
    auto value = read_scalar<T>(source);
    if (!value) [[unlikely]]
      return Err(std::move(value).error());
    out = *value;
    return {};
  } else {
    return read_into(source, out);
  }
}

}  // namespace detail

// A member of a record: `M` is &R::member (read and written) or &R::getter
// (a const member function: written only).
template <auto M>
constexpr auto member(std::string_view name, Missing missing = Missing::kRequired,
                      Omit omit = Omit::kNever) {
  using Traits = detail::MemberTraits<decltype(M)>;
  using R = typename Traits::Record;
  detail::check_plain_name(name);
  MemberCodec<R> codec;
  codec.field = Field{name, missing};
  if constexpr (Traits::kData) {
    codec.read = &detail::read_member<M>;
    codec.read_value = &detail::read_member_value<M>;
    codec.read_in_place = &detail::read_member_in_place<M>;
    codec.readable_in_place = true;
  } else {
    codec.readable = false;
  }
  codec.write = &detail::write_member<M>;
  if constexpr (detail::IsOptional<typename Traits::Type>::value) {
    if (omit == Omit::kWhenNull) codec.omitted = &detail::member_is_null<M>;
  }
  return codec;
}

// A member coded by the given functions (a reader may be null in a record
// that is only written, or only read from one of the two forms).
template <class R>
constexpr MemberCodec<R> custom_member(std::string_view name, Status (*read)(Reader&, R&),
                                       Status (*read_value)(const Value&, R&),
                                       void (*write)(Writer&, const R&),
                                       Missing missing = Missing::kRequired) {
  detail::check_plain_name(name);
  return MemberCodec<R>{Field{name, missing}, read, read_value, write, nullptr, true};
}

// The table of record R named `name` ("StoredGrant"), members in order; at
// most 64.
template <class R, class... Rest>
constexpr RecordCodec<R, 1 + sizeof...(Rest)> record(std::string_view name, MemberCodec<R> first,
                                                     Rest... rest) {
  static_assert(1 + sizeof...(Rest) <= 64, "a record has at most 64 members");
  RecordCodec<R, 1 + sizeof...(Rest)> out{name, {first, rest...}, {}};
  for (std::size_t i = 0; i < out.members.size(); ++i) out.fields[i] = out.members[i].field;
  return out;
}

// A record without members (a message that carries nothing).
template <class R>
constexpr RecordCodec<R, 0> record(std::string_view name) {
  return RecordCodec<R, 0>{name, {}, {}};
}

// The shape of a declared record, for code that reads it by hand.
template <Record R>
constexpr const StructShape& shape() {
  return detail::shape_of<R>;
}

namespace detail {

// Each member's functions are constants of the table, so calling them by
// index through these makes direct calls the compiler can inline, where a
// look-up in the table at run time would be an indirect call per member.
template <class R, std::size_t I>
Status read_member_at(Reader& reader, R& out) {
  constexpr auto read = record_of<R>.members[I].read;
  return read(reader, out);
}
template <class R, std::size_t I>
Status read_member_at(const Value& value, R& out) {
  constexpr auto read = record_of<R>.members[I].read_value;
  return read(value, out);
}
template <class R, std::size_t I>
Status read_member_at(InPlace& in, R& out) {
  constexpr auto read = record_of<R>.members[I].read_in_place;
  return read(in, out);
}
// Member `index` of R (the reader visits declared members only): a chain
// of comparisons that returns the member's result directly.
template <class R, class Source, std::size_t I = 0>
Status read_member_by_index(Source& source, R& out, std::size_t index) {
  if constexpr (record_of<R>.members.empty()) {
    return {};  // a record without members has no index to visit
  } else {
    if constexpr (I + 1 < record_of<R>.members.size()) {
      if (index != I) return read_member_by_index<R, Source, I + 1>(source, out, index);
    }
    return read_member_at<R, I>(source, out);
  }
}

template <class R, std::size_t I>
void write_member_at(Writer& writer, const R& record) {
  constexpr auto omitted = record_of<R>.members[I].omitted;
  constexpr auto write = record_of<R>.members[I].write;
  if (omitted != nullptr && omitted(record)) return;
  writer.plain_key(record_of<R>.members[I].field.name);
  write(writer, record);
}

template <class R>
inline constexpr auto kMemberIndices = std::make_index_sequence<record_of<R>.members.size()>();

}  // namespace detail

template <Record R>
Status read_record(Reader& reader, R& out) {
  static_assert(detail::record_of<R>.readable(), "a record with getters is only written");
  return reader.read_struct(detail::shape_of<R>, [&](Reader& r, std::size_t index) {
    return detail::read_member_by_index(r, out, index);
  });
}

template <Record R>
Status read_record(const Value& value, R& out) {
  static_assert(detail::record_of<R>.readable(), "a record with getters is only written");
  return value_reader::read_struct(value, detail::shape_of<R>,
                                   [&](const Value& v, std::size_t index) {
                                     return detail::read_member_by_index(v, out, index);
                                   });
}

template <Record R>
Status read_record(InPlace& in, R& out) {
  static_assert(detail::record_of<R>.readable_in_place(), "a member without an in-place reader");
  return in_place::read_struct(in, detail::shape_of<R>, [&](std::size_t index) {
    return detail::read_member_by_index(in, out, index);
  });
}

// Member `index` of the record's table alone, in place, for a caller that
// walks the record's form itself (an internally tagged message).
template <Record R>
Status read_record_member(InPlace& in, std::size_t index, R& out) {
  static_assert(detail::record_of<R>.readable_in_place(), "a member without an in-place reader");
  return detail::read_member_by_index(in, out, index);
}

// The members as keys and values, without the braces around them, for a
// caller that writes a member of its own first (a tag).
template <Record R>
void write_record_members(Writer& writer, const R& record) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (detail::write_member_at<R, I>(writer, record), ...);
  }(detail::kMemberIndices<R>);
}

template <Record R>
void write_record(Writer& writer, const R& record) {
  writer.begin_object();
  write_record_members(writer, record);
  writer.end_object();
}

template <class T>
Status read_into(Reader& reader, T& out) {
  if constexpr (detail::OwnReader<T>) {
    return json_read(reader, out);
  } else if constexpr (Record<T>) {
    return read_record(reader, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return reader.read_string_into(out);
  } else if constexpr (std::is_same_v<T, NativeString>) {
    // The reader's strings are valid UTF-8.
    QM_ASSIGN_OR_RETURN(std::string text, reader.read_string());
    out = NativeString::from_valid_utf8(std::move(text));
    return {};
  } else if constexpr (std::is_same_v<T, std::u16string>) {
    return detail::read_code_units(reader, out);
  } else if constexpr (detail::kScalar<T>) {
    QM_ASSIGN_OR_RETURN(out, detail::read_scalar<T>(reader));
    return {};
  } else if constexpr (NamedEnum<T>) {
    QM_ASSIGN_OR_RETURN(std::size_t index, reader.read_unit_variant(enum_names<T>()));
    out = static_cast<T>(index);
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    QM_ASSIGN_OR_RETURN(bool null, reader.read_null());
    if (null) {
      out.reset();
      return {};
    }
    // Read in place: on an error the document fails as a whole.
    return read_into(reader, out.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    out.clear();
    return reader.read_seq([&](Reader& r) { return detail::read_element(r, out.emplace_back()); });
  } else if constexpr (detail::IsArray<T>::value) {
    return reader.read_tuple(
        out.size(), detail::kArrayLengthText<std::tuple_size_v<T>>.view(),
        [&](Reader& r, std::size_t i) { return detail::read_element(r, out[i]); });
  } else if constexpr (detail::IsTextMap<T>::value) {
    out.clear();
    return reader.read_map([&](Reader& r, std::string&& key) -> Status {
      typename T::mapped_type item{};
      QM_RETURN_IF_ERROR(read_into(r, item));
      out.insert_or_assign(std::move(key), std::move(item));
      return {};
    });
  } else {
    static_assert(detail::kUnsupported<T>, "no JSON reading for this type");
  }
}

template <class T>
Status read_into(const Value& value, T& out) {
  if constexpr (detail::OwnValueReader<T>) {
    return json_read(value, out);
  } else if constexpr (Record<T>) {
    return read_record(value, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    QM_ASSIGN_OR_RETURN(out, value_reader::read_string(value));
    return {};
  } else if constexpr (std::is_same_v<T, NativeString>) {
    // A value may have been made by hand: its text is checked again.
    QM_ASSIGN_OR_RETURN(std::string text, value_reader::read_string(value));
    out = NativeString(text);
    return {};
  } else if constexpr (std::is_same_v<T, std::u16string>) {
    out.clear();
    return value_reader::read_seq(value, [&](const Value& v) -> Status {
      QM_ASSIGN_OR_RETURN(std::uint16_t unit, value_reader::read_u16(v));
      out.push_back(static_cast<char16_t>(unit));
      return {};
    });
  } else if constexpr (detail::kScalar<T>) {
    QM_ASSIGN_OR_RETURN(out, detail::read_scalar<T>(value));
    return {};
  } else if constexpr (NamedEnum<T>) {
    QM_ASSIGN_OR_RETURN(std::size_t index, value_reader::read_unit_variant(value, enum_names<T>()));
    out = static_cast<T>(index);
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value_reader::is_null(value)) {
      out.reset();
      return {};
    }
    return read_into(value, out.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    out.clear();
    return value_reader::read_seq(
        value, [&](const Value& v) { return detail::read_element(v, out.emplace_back()); });
  } else if constexpr (detail::IsArray<T>::value) {
    return value_reader::read_tuple(
        value, out.size(), detail::kArrayLengthText<std::tuple_size_v<T>>.view(),
        [&](const Value& v, std::size_t i) { return detail::read_element(v, out[i]); });
  } else if constexpr (detail::IsTextMap<T>::value) {
    out.clear();
    return value_reader::read_map(value, [&](const Value& v, std::string_view key) -> Status {
      typename T::mapped_type item{};
      QM_RETURN_IF_ERROR(read_into(v, item));
      out.insert_or_assign(std::string(key), std::move(item));
      return {};
    });
  } else {
    static_assert(detail::kUnsupported<T>, "no JSON reading for this type");
  }
}

template <class T>
Status read_into(InPlace& in, T& out) {
  if constexpr (detail::OwnInPlaceReader<T>) {
    return json_read(in, out);
  } else if constexpr (Record<T>) {
    return read_record(in, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return in.reader.read_string_into(out);
  } else if constexpr (std::is_same_v<T, NativeString>) {
    return read_into(in.reader, out);
  } else if constexpr (std::is_same_v<T, std::u16string>) {
    return detail::read_code_units(in.reader, out);
  } else if constexpr (detail::kScalar<T>) {
    return detail::read_element(in.reader, out);
  } else if constexpr (NamedEnum<T>) {
    QM_ASSIGN_OR_RETURN(std::size_t index, in_place::read_unit_variant(in, enum_names<T>()));
    out = static_cast<T>(index);
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    QM_ASSIGN_OR_RETURN(bool null, in.reader.read_null());
    if (null) {
      out.reset();
      return {};
    }
    return read_into(in, out.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    out.clear();
    return in.reader.read_seq([&](Reader&) { return read_into(in, out.emplace_back()); });
  } else if constexpr (detail::IsArray<T>::value) {
    return in_place::read_tuple(in, out.size(),
                                detail::kArrayLengthText<std::tuple_size_v<T>>.view(),
                                [&](std::size_t i) { return read_into(in, out[i]); });
  } else if constexpr (detail::IsTextMap<T>::value) {
    out.clear();
    return in.reader.read_map([&](Reader&, std::string&& key) -> Status {
      typename T::mapped_type item{};
      QM_RETURN_IF_ERROR(read_into(in, item));
      out.insert_or_assign(std::move(key), std::move(item));
      return {};
    });
  } else {
    static_assert(detail::kUnsupported<T>, "no JSON reading in place for this type");
  }
}

template <class T>
void write_value(Writer& writer, const T& value) {
  if constexpr (detail::OwnWriter<T>) {
    json_write(writer, value);
  } else if constexpr (Record<T>) {
    write_record(writer, value);
  } else if constexpr (std::is_same_v<T, std::u16string>) {
    detail::write_code_units(writer, value);
  } else if constexpr (std::is_same_v<T, NativeString>) {
    if (!value.is_unicode()) writer.fail(Error::custom(std::string(kPathNotUnicode)));
    writer.string(value.wtf8());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    writer.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_unsigned_v<T>) {
    writer.unsigned_integer(value);
  } else if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) {
    writer.signed_integer(value);
  } else if constexpr (NamedEnum<T>) {
    writer.string(enum_text(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      write_value(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (detail::IsVector<T>::value || detail::IsArray<T>::value) {
    writer.begin_array();
    for (const auto& item : value) write_value(writer, item);
    writer.end_array();
  } else if constexpr (detail::IsTextMap<T>::value) {
    writer.begin_object();
    for (const auto& [key, item] : value) {
      writer.key(key);
      write_value(writer, item);
    }
    writer.end_object();
  } else {
    static_assert(detail::kUnsupported<T>, "no JSON writing for this type");
  }
}

// One document: the value, then nothing but white space. Errors are placed.
template <class T>
JsonResult<T> from_json(std::string_view bytes, ReadOptions options) {
  T out{};
  Reader reader(bytes, options);
  QM_RETURN_IF_ERROR(reader.read_document([&](Reader& r) { return read_into(r, out); }));
  return out;
}
template <class T>
JsonResult<T> from_json(std::string_view bytes) {
  return from_json<T>(bytes, ReadOptions{});
}

// The value's text, fed to the sink (flushed on return).
template <class T>
void write_json(Sink& sink, const T& value, Style style = Style::kCompact) {
  Writer writer(sink, style);
  write_value(writer, value);
  writer.flush();
}

template <class T>
std::string to_json(const T& value, Style style = Style::kCompact) {
  GrowingSink sink;
  write_json(sink, value, style);
  return sink.take();
}

// The value's text, or the first failure of its writers (then no text).
template <class T>
JsonResult<std::string> try_to_json(const T& value, Style style = Style::kCompact) {
  GrowingSink sink;
  Writer writer(sink, style);
  write_value(writer, value);
  if (writer.failure()) return Err(*writer.failure());
  writer.flush();
  return sink.take();
}

}  // namespace quillmere::json
