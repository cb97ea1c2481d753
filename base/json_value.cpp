// Captured values, and records read from them once a value had to be read
// whole (the members of an internally tagged message).
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

#include "base/json.h"
#include "base/json_arena.h"

namespace quillmere::json {

namespace detail {

// Copies the whole tree under v recursively, depth first. Children are built by the same arena
// before their parent, because array() and object() take finished elements, so one arena ends up
// holding every level of the copy. The local vectors are only staging and are gone on return.
Value ValueArena::clone(const Value& v) {
  switch (v.kind_) {
    case Value::Kind::kString:
      return string(v.as_string());
    case Value::Kind::kArray: {
      std::vector<Value> items;
      items.reserve(v.size_);
      for (const Value& item : v.items()) items.push_back(clone(item));
      return array(items);
    }
    case Value::Kind::kObject: {
      std::vector<Value::Member> members;
      members.reserve(v.size_);
      for (const Value::Member& member : v.members())
        members.push_back({text(member.key), clone(member.value)});
      return object(members);
    }
    // What remains is null, booleans and numbers, which have no children or text to copy.
    default:
      return scalar_copy(v);
  }
}

}  // namespace detail

namespace {

// A value that owns a fresh arena holding what make() builds in it.
template <class Make>
Value owning(Make&& make) {
  // make() must build through the arena it is given. adopt() comes last because it needs the
  // finished root value, the one that will hold the arena.
  auto* arena = new detail::ValueArena;
  Value out = make(*arena);
  detail::ValueArena::adopt(out, arena);
  return out;
}

// Kinds that the copy constructor can duplicate without allocating an arena.
bool is_scalar(Value::Kind kind) {
  return kind != Value::Kind::kString && kind != Value::Kind::kArray &&
         kind != Value::Kind::kObject;
}

}  // namespace

// A deep copy: strings, arrays and objects are cloned into a new arena, so the copy doesn't depend
// on the lifetime of other. This holds even when other merely points at storage it does not own,
// which array() and object() below rely on.
Value::Value(const Value& other) : unsigned_(0) {
  if (is_scalar(other.kind_)) {
    *this = detail::ValueArena::scalar_copy(other);
  } else {
    *this = owning([&](detail::ValueArena& arena) { return arena.clone(other); });
  }
}

Value& Value::operator=(const Value& other) {
  // The copy is finished before *this changes, so other may be an element inside the tree that
  // *this holds, as in v = v.items()[0]. If copying throws, *this keeps its old value.
  if (this != &other) *this = Value(other);
  return *this;
}

// Clearing arena_ makes a second call harmless, since deleting null does nothing. The kind and the
// data pointers are left as they were, so a string, array or object that held an arena must not be
// read afterwards.
void Value::release() noexcept {
  delete arena_;
  arena_ = nullptr;
}

// The kind and its matching member have to be set together in these factories, because readers
// choose the member to read by kind_.
Value Value::boolean(bool v) {
  Value out;
  out.kind_ = Kind::kBool;
  out.boolean_ = v;
  return out;
}

Value Value::unsigned_integer(std::uint64_t v) {
  Value out;
  out.kind_ = Kind::kUnsigned;
  out.unsigned_ = v;
  return out;
}

// The kind stays kSigned even when v is not negative, so signed_integer(5) does not equal
// unsigned_integer(5), although the integer readers below accept either.
Value Value::signed_integer(std::int64_t v) {
  Value out;
  out.kind_ = Kind::kSigned;
  out.signed_ = v;
  return out;
}

Value Value::floating(double v) {
  Value out;
  out.kind_ = Kind::kFloat;
  out.float_ = v;
  return out;
}

Value Value::string(std::string_view v) {
  return owning([&](detail::ValueArena& arena) { return arena.string(v); });
}

// view borrows the caller's span and has no arena of its own, so destroying it leaves the caller's
// items alone.
Value Value::array(std::span<const Value> items) {
  Value view;
  view.kind_ = Kind::kArray;
  view.size_ = items.size();
  view.items_ = items.data();
  // Naming the copy matters: returning view directly would move or elide it, and the result would
  // still point into the caller's span.
  return Value(view);  // a copy into its own arena
}

// Works like array(): a borrowed view over the members, then a deep copy of it.
Value Value::object(std::span<const Member> members) {
  Value view;
  view.kind_ = Kind::kObject;
  view.size_ = members.size();
  view.members_ = members.data();
  return Value(view);
}

// Describes the value for an error. Scalars and strings carry their content, while arrays and
// objects report only their shape.
Unexpected Value::unexpected() const {
  switch (kind_) {
    case Kind::kNull:
      return Unexpected::null();
    case Kind::kBool:
      return Unexpected::boolean_value(boolean_);
    case Kind::kUnsigned:
      return Unexpected::unsigned_integer(unsigned_);
    case Kind::kSigned:
      return Unexpected::signed_integer(signed_);
    case Kind::kFloat:
      return Unexpected::floating(float_);
    case Kind::kString:
      return Unexpected::string_value(as_string());
    case Kind::kArray:
      return Unexpected::seq();
    case Kind::kObject:
      return Unexpected::map();
  }
  return Unexpected::null();
}

// Kinds must match before contents are compared, with no conversion between number kinds. Arrays
// and objects compare in stored order, so two objects with the same members in a different order
// are unequal. A NaN is unequal to itself.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.boolean_ == b.boolean_;
    case Value::Kind::kUnsigned:
      return a.unsigned_ == b.unsigned_;
    case Value::Kind::kSigned:
      return a.signed_ == b.signed_;
    case Value::Kind::kFloat:
      return a.float_ == b.float_;
    case Value::Kind::kString:
      return a.as_string() == b.as_string();
    case Value::Kind::kArray:
      return std::ranges::equal(a.items(), b.items());
    case Value::Kind::kObject:
      return std::ranges::equal(a.members(), b.members());
  }
  return false;
}

namespace value_reader {
namespace {

// "3 elements in sequence": what an array read whole held beyond its record.
Error left_over(std::size_t total, std::size_t taken) {
  // With 3 fields and 5 items this gives length 5 and "3 elements in sequence"; the singular is
  // used only for 1.
  std::string expected = std::to_string(taken);
  expected += taken == 1 ? " element in sequence" : " elements in sequence";
  return Error::invalid_length(total, expected);
}

// Accepts either integer kind as long as the number lies in 0..max. A number out of range is an
// invalid value, while any other kind is an invalid type: with max 255, 300 gives the first and
// the float 3.0 the second.
JsonResult<std::uint64_t> unsigned_value(const Value& value, std::uint64_t max,
                                         std::string_view name) {
  switch (value.kind()) {
    case Value::Kind::kUnsigned:
      if (value.as_unsigned() <= max) return value.as_unsigned();
      return Err(Error::invalid_value(value.unexpected(), name));
    case Value::Kind::kSigned:
      // The sign test must come before the cast, since -1 would turn into the largest 64-bit
      // number and pass when max is that number.
      if (value.as_signed() >= 0 && static_cast<std::uint64_t>(value.as_signed()) <= max)
        return static_cast<std::uint64_t>(value.as_signed());
      return Err(Error::invalid_value(value.unexpected(), name));
    default:
      return Err(Error::invalid_type(value.unexpected(), name));
  }
}

}  // namespace

// Reads a record from an object by key or from an array by position, calling visit with each value
// and its field index. Fields are visited before the final checks, so visit may already have run
// when an error is returned.
Status read_struct(const Value& value, const StructShape& shape, ValueFieldVisitor visit) {
  // seen has one bit per field, and shifting a 64-bit number by 64 or more is undefined.
  if (shape.fields.size() > 64) std::abort();
  if (value.kind() == Value::Kind::kObject) {
    std::uint64_t seen = 0;
    for (const auto& member : value.members()) {
      std::size_t index = shape.fields.size();
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i].name == member.key) {
          index = i;
          break;
        }
      }
      // Unknown keys are skipped, and repeats of them go unnoticed.
      if (index == shape.fields.size()) continue;
      std::uint64_t bit = std::uint64_t{1} << index;
      // The check precedes visit, so a field is never delivered twice. For index 2 the bit is 4; a
      // second such key finds it set and fails.
      if (seen & bit) return Err(Error::duplicate_field(shape.fields[index].name));
      seen |= bit;
      QM_RETURN_IF_ERROR(visit(member.value, index));
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      // An absent field that isn't kRequired passes without a visit call, so the caller has to
      // supply its value.
      if (!(seen & (std::uint64_t{1} << i)) && shape.fields[i].missing == Missing::kRequired)
        return Err(Error::missing_field(shape.fields[i].name));
    }
    return {};
  }
  if (value.kind() == Value::Kind::kArray) {
    const auto& items = value.items();
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (i >= items.size()) {
        // In a short array only kDefault fields may be absent. The loop goes on, because a later
        // field may still be mandatory.
        if (shape.fields[i].missing == Missing::kDefault) continue;
        return Err(Error::invalid_length(i, shape.expecting_with_length()));
      }
      QM_RETURN_IF_ERROR(visit(items[i], i));
    }
    if (items.size() > shape.fields.size())
      return Err(left_over(items.size(), shape.fields.size()));
    return {};
  }
  return Err(Error::invalid_type(value.unexpected(), shape.expecting()));
}

Status read_seq(const Value& value, FunctionRef<Status(const Value&)> visit,
                std::string_view expecting) {
  if (value.kind() != Value::Kind::kArray)
    return Err(Error::invalid_type(value.unexpected(), expecting));
  for (const auto& item : value.items()) {
    QM_RETURN_IF_ERROR(visit(item));
  }
  return {};
}

// Needs exactly length items. With length 3, two items are both visited and then fail as length 2,
// while four items fail only after the first three were visited.
Status read_tuple(const Value& value, std::size_t length, std::string_view expecting,
                  FunctionRef<Status(const Value&, std::size_t)> visit) {
  if (value.kind() != Value::Kind::kArray)
    return Err(Error::invalid_type(value.unexpected(), expecting));
  const auto& items = value.items();
  for (std::size_t i = 0; i < length; ++i) {
    if (i >= items.size()) return Err(Error::invalid_length(i, expecting));
    QM_RETURN_IF_ERROR(visit(items[i], i));
  }
  if (items.size() > length) return Err(left_over(items.size(), length));
  return {};
}

// Members arrive in stored order and repeated keys are passed on as they are, so visit must deal
// with duplicates. The first error stops the walk.
Status read_map(const Value& value, FunctionRef<Status(const Value&, std::string_view)> visit,
                std::string_view expecting) {
  if (value.kind() != Value::Kind::kObject)
    return Err(Error::invalid_type(value.unexpected(), expecting));
  for (const auto& member : value.members()) {
    QM_RETURN_IF_ERROR(visit(member.value, member.key));
  }
  return {};
}

// Returns the position in names of a variant without data, written either as "A" or as a
// single-key object, {"A": null} or {"A": {}}.
JsonResult<std::size_t> read_unit_variant(const Value& value,
                                          std::span<const std::string_view> names) {
  std::string_view name;
  const Value* payload = nullptr;
  if (value.kind() == Value::Kind::kString) {
    name = value.as_string();
  } else if (value.kind() == Value::Kind::kObject) {
    if (value.members().size() != 1)
      return Err(Error::invalid_value(Unexpected::map(), "map with a single key"));
    name = value.members().front().key;
    payload = &value.members().front().value;
  } else {
    return Err(Error::invalid_type(value.unexpected(), "string or map"));
  }
  // names.size() stands for not found, which also covers an empty list.
  std::size_t index = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      break;
    }
  }
  // The name is checked before the payload, so an unknown variant is reported even if its payload
  // is wrong too.
  if (index == names.size()) return Err(Error::unknown_variant(name, names));
  if (payload != nullptr) {
    bool unit = payload->kind() == Value::Kind::kNull ||
                (payload->kind() == Value::Kind::kObject && payload->members().empty());
    if (!unit) return Err(Error::invalid_type(payload->unexpected(), "unit"));
  }
  return index;
}

JsonResult<std::string> read_string(const Value& value, std::string_view expecting) {
  if (value.kind() != Value::Kind::kString)
    return Err(Error::invalid_type(value.unexpected(), expecting));
  return std::string(value.as_string());
}

JsonResult<std::uint64_t> read_u64(const Value& value) {
  return unsigned_value(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

JsonResult<std::uint32_t> read_u32(const Value& value) {
  QM_ASSIGN_OR_RETURN(std::uint64_t n,
                      unsigned_value(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
  // The bound passed above makes this narrowing lossless, as in the two smaller readers below.
  return static_cast<std::uint32_t>(n);
}

JsonResult<std::uint16_t> read_u16(const Value& value) {
  QM_ASSIGN_OR_RETURN(std::uint64_t n,
                      unsigned_value(value, std::numeric_limits<std::uint16_t>::max(), "u16"));
  return static_cast<std::uint16_t>(n);
}

JsonResult<std::uint8_t> read_u8(const Value& value) {
  QM_ASSIGN_OR_RETURN(std::uint64_t n,
                      unsigned_value(value, std::numeric_limits<std::uint8_t>::max(), "u8"));
  return static_cast<std::uint8_t>(n);
}

JsonResult<std::int64_t> read_i64(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kUnsigned:
      // The limit is widened to unsigned for the comparison: 9223372036854775807 is accepted and
      // 9223372036854775808 is an invalid value.
      if (value.as_unsigned() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value.as_unsigned());
      return Err(Error::invalid_value(value.unexpected(), "i64"));
    case Value::Kind::kSigned:
      return value.as_signed();
    default:
      return Err(Error::invalid_type(value.unexpected(), "i64"));
  }
}

JsonResult<bool> read_bool(const Value& value) {
  if (value.kind() != Value::Kind::kBool)
    return Err(Error::invalid_type(value.unexpected(), "a boolean"));
  return value.as_bool();
}

}  // namespace value_reader
}  // namespace quillmere::json
