#include "windows/filesystem/acl_error.h"

#include <array>
#include <charconv>
#include <utility>

#include "base/error_form.h"
#include "base/held.h"
#include "base/quote.h"

namespace quillmere::windows::filesystem {
namespace {

using Kind = FilesystemAclError::Kind;

// The fields a kind carries. Each row lists them twice: in record order (the
// debug form) and in the order the message's placeholders take them.
enum class Field : std::uint8_t {
  None,
  Path,
  Code,
  Index,
  ExpectedCount,
  ActualCount,
  Component,
  QuotedSid,  // shown quoted in the message
  Sid,        // shown as plain text in the message
  AceType,
  Blockers,
  Mode,
  ExpectedMask,
  Actual,
  Anchor,
  Source,
  Original,
  Recovery,
};
using Fields = std::array<Field, 4>;

struct Row {
  std::string_view name;
  std::string_view message;
  Fields record;
  Fields args;  // empty: the record order
};

using F = Field;

// The row's field lists, named by the enumerators of Field.
#define QM_ACL_FIELDS(...) \
  Fields { __VA_ARGS__ }
#define QM_ACL_ROW(Name, text, record, args) \
  Row{#Name, text, QM_ACL_FIELDS record, QM_ACL_FIELDS args},
constexpr auto kRows = [] {
  using enum Field;
  return std::array{QM_FILESYSTEM_ACL_ERROR_KINDS(QM_ACL_ROW)};
}();
#undef QM_ACL_ROW
#undef QM_ACL_FIELDS

constexpr std::size_t field_count(const Fields& fields) {
  std::size_t count = 0;
  while (count < fields.size() && fields[count] != F::None) ++count;
  return count;
}

// Each row's template takes as many values as it lists fields, in both of
// its orders; the carriers (no fields) show their error's message.
constexpr bool rows_fit() {
  for (const Row& row : kRows) {
    std::size_t fields = field_count(row.record);
    std::size_t args = field_count(row.args);
    if (fields == 0) continue;
    if (placeholder_count(row.message) != fields || (args != 0 && args != fields)) return false;
  }
  return true;
}
static_assert(rows_fit());

const Row& row_of(Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

std::string_view field_name(Field field) {
  switch (field) {
    case F::Path:
      return "path";
    case F::Code:
      return "code";
    case F::Index:
      return "index";
    case F::ExpectedCount:
    case F::ExpectedMask:
      return "expected";
    case F::ActualCount:
    case F::Actual:
      return "actual";
    case F::Component:
      return "component";
    case F::QuotedSid:
    case F::Sid:
      return "sid";
    case F::AceType:
      return "ace_type";
    case F::Blockers:
      return "blockers";
    case F::Mode:
      return "mode";
    case F::Anchor:
      return "anchor";
    case F::Source:
      return "source";
    case F::Original:
      return "original";
    case F::Recovery:
      return "recovery";
    case F::None:
      break;
  }
  return "";
}

std::string message_value(const FilesystemAclError& e, Field field) {
  switch (field) {
    case F::Path:
      return quoted(e.path);
    case F::Anchor:
      return quoted(e.anchor);
    case F::Code:
      return std::to_string(e.code);
    case F::Index:
      return std::to_string(e.index);
    case F::ExpectedCount:
      return std::to_string(e.expected_count);
    case F::ActualCount:
      return std::to_string(e.actual_count);
    case F::Component:
      return std::string(e.component);
    case F::QuotedSid:
      return quoted(e.sid);
    case F::Sid:
      return e.sid;
    case F::AceType:
      return hex_code(e.ace_type);
    case F::Blockers:
      return debug_list(e.blockers);
    case F::Mode:
      return std::string(e.mode);
    case F::ExpectedMask:
      return hex_code(e.expected);
    case F::Actual:
      return std::string(e.actual);
    case F::Source:
      return e.source_error ? e.source_error->message() : std::string();
    case F::Original:
      return e.original ? e.original->message() : std::string();
    case F::Recovery:
      return e.recovery ? e.recovery->message() : std::string();
    case F::None:
      break;
  }
  return {};
}

std::string debug_value(const FilesystemAclError& e, Field field) {
  switch (field) {
    case F::Component:
      return quoted(e.component);
    case F::QuotedSid:
    case F::Sid:
      return quoted(e.sid);
    case F::AceType:
      return std::to_string(e.ace_type);
    case F::Mode:
      return quoted(e.mode);
    case F::ExpectedMask:
      return std::to_string(e.expected);
    case F::Actual:
      return quoted(e.actual);
    case F::Source:
      return e.source_error ? e.source_error->debug() : std::string();
    case F::Original:
      return e.original ? e.original->debug() : std::string();
    case F::Recovery:
      return e.recovery ? e.recovery->debug() : std::string();
    default:
      return message_value(e, field);
  }
}

FilesystemAclError of(Kind kind) {
  FilesystemAclError error;
  error.kind = kind;
  return error;
}

bool same_box(const std::shared_ptr<const FilesystemAclError>& a,
              const std::shared_ptr<const FilesystemAclError>& b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

}  // namespace

std::string AclRestoreBlocker::debug() const {
  return "AclRestoreBlocker { path: " + quoted(path) + ", expected: " + quoted(expected) +
         ", actual: " + quoted(actual) + " }";
}

std::string debug_list(const std::vector<AclRestoreBlocker>& blockers) {
  std::string out = "[";
  for (std::size_t i = 0; i < blockers.size(); ++i) {
    if (i > 0) out += ", ";
    out += blockers[i].debug();
  }
  return out + "]";
}

std::string_view name_of(Kind kind) { return row_of(kind).name; }

FilesystemAclError FilesystemAclError::from(capability::CapabilityStateError error) {
  using StateKind = capability::CapabilityStateError::Kind;
  if (error.kind == StateKind::Model && error.model) return from(std::move(*error.model));
  if (error.kind == StateKind::Transition && error.transition) {
    return from(std::move(*error.transition));
  }
  FilesystemAclError out = of(Kind::CapabilityState);
  out.state = std::move(error);
  return out;
}

FilesystemAclError FilesystemAclError::from(capability::CapabilityModelError error) {
  FilesystemAclError out = of(Kind::CapabilityModel);
  out.model = std::move(error);
  return out;
}

FilesystemAclError FilesystemAclError::from(capability::CapabilityTransitionError error) {
  FilesystemAclError out = of(Kind::CapabilityTransition);
  out.transition = std::move(error);
  return out;
}

FilesystemAclError FilesystemAclError::from(EnforcementPathError error) {
  FilesystemAclError out = of(Kind::InvalidPath);
  out.invalid_path = std::move(error);
  return out;
}

FilesystemAclError FilesystemAclError::at(Kind kind, NativeString path, std::uint32_t code) {
  FilesystemAclError out = of(kind);
  out.path = std::move(path);
  out.code = code;
  return out;
}

FilesystemAclError FilesystemAclError::ace(Kind kind, NativeString path, std::uint32_t index,
                                           std::uint32_t code) {
  FilesystemAclError out = at(kind, std::move(path), code);
  out.index = index;
  return out;
}

FilesystemAclError FilesystemAclError::io(Kind kind, NativeString path, IoError source) {
  FilesystemAclError out = at(kind, std::move(path));
  out.source_error = std::move(source);
  return out;
}

FilesystemAclError FilesystemAclError::authority_count(std::uint64_t expected,
                                                       std::uint64_t actual) {
  FilesystemAclError out = of(Kind::AuthorityCount);
  out.expected_count = expected;
  out.actual_count = actual;
  return out;
}

FilesystemAclError FilesystemAclError::sid_parse(std::string_view component, std::string sid,
                                                 std::uint32_t code) {
  FilesystemAclError out = of(Kind::SidParse);
  out.component = component;
  out.sid = std::move(sid);
  out.code = code;
  return out;
}

FilesystemAclError FilesystemAclError::unsupported_guard_ace(NativeString path,
                                                             std::uint8_t ace_type) {
  FilesystemAclError out = at(Kind::UnsupportedGuardAce, std::move(path));
  out.ace_type = ace_type;
  return out;
}

FilesystemAclError FilesystemAclError::restore_dependency(std::vector<AclRestoreBlocker> blockers) {
  FilesystemAclError out = of(Kind::AclRestoreDependency);
  out.blockers = std::move(blockers);
  return out;
}

FilesystemAclError FilesystemAclError::ace_mismatch(NativeString path, std::string sid,
                                                    std::string_view mode, std::uint32_t expected) {
  FilesystemAclError out = at(Kind::AceMismatch, std::move(path));
  out.sid = std::move(sid);
  out.mode = mode;
  out.expected = expected;
  return out;
}

FilesystemAclError FilesystemAclError::materialization_descriptor(std::uint32_t code) {
  FilesystemAclError out = of(Kind::MaterializationDescriptor);
  out.code = code;
  return out;
}

FilesystemAclError FilesystemAclError::outside_anchor(NativeString path, NativeString anchor) {
  FilesystemAclError out = at(Kind::MaterializationOutsideAnchor, std::move(path));
  out.anchor = std::move(anchor);
  return out;
}

FilesystemAclError FilesystemAclError::materialization_outcome(NativeString path,
                                                               std::string_view actual) {
  FilesystemAclError out = at(Kind::MaterializationOutcome, std::move(path));
  out.actual = actual;
  return out;
}

FilesystemAclError FilesystemAclError::rollback(NativeString path, std::uint32_t code,
                                                FilesystemAclError original) {
  FilesystemAclError out = at(Kind::Rollback, std::move(path), code);
  out.original = std::make_shared<const FilesystemAclError>(std::move(original));
  return out;
}

FilesystemAclError FilesystemAclError::journal_recovery(FilesystemAclError original,
                                                        FilesystemAclError recovery) {
  FilesystemAclError out = of(Kind::JournalRecovery);
  out.original = std::make_shared<const FilesystemAclError>(std::move(original));
  out.recovery = std::make_shared<const FilesystemAclError>(std::move(recovery));
  return out;
}

std::string_view FilesystemAclError::variant_name() const { return name_of(kind); }

std::string FilesystemAclError::message() const {
  switch (kind) {
    case Kind::CapabilityState:
      return held(state).display();
    case Kind::CapabilityModel:
      return held(model).display();
    case Kind::CapabilityTransition:
      return held(transition).display();
    case Kind::InvalidPath:
      return held(invalid_path).message();
    default:
      break;
  }
  const Row& row = row_of(kind);
  const Fields& order = row.args[0] == F::None ? row.record : row.args;
  std::array<std::string, 4> values;
  std::array<std::string_view, 4> views;
  std::size_t count = 0;
  for (Field field : order) {
    if (field == F::None) break;
    values[count] = message_value(*this, field);
    views[count] = values[count];
    ++count;
  }
  return fill(row.message, std::span<const std::string_view>(views.data(), count));
}

std::string FilesystemAclError::debug() const {
  std::string name(variant_name());
  switch (kind) {
    case Kind::CapabilityState:
      return name + "(" + held(state).debug() + ")";
    case Kind::CapabilityModel:
      return name + "(" + held(model).debug() + ")";
    case Kind::CapabilityTransition:
      return name + "(" + held(transition).debug() + ")";
    case Kind::InvalidPath:
      return name + "(" + held(invalid_path).debug() + ")";
    default:
      break;
  }
  std::string out = name + " {";
  bool first = true;
  for (Field field : row_of(kind).record) {
    if (field == F::None) break;
    out += first ? " " : ", ";
    first = false;
    out += field_name(field);
    out += ": ";
    out += debug_value(*this, field);
  }
  return out + " }";
}

std::optional<std::string> FilesystemAclError::source() const {
  switch (kind) {
    case Kind::CapabilityState:
      return held(state).source();
    case Kind::CapabilityModel:
      return held(model).source();
    case Kind::CapabilityTransition:
      return held(transition).source();
    case Kind::MaterializationRandom:
    case Kind::MaterializationMetadata:
    case Kind::MaterializationMarkerWrite:
    case Kind::MaterializationMarkerRead:
    case Kind::Enumerate:
    case Kind::Metadata:
      return source_error ? std::optional<std::string>(source_error->message()) : std::nullopt;
    default:
      return std::nullopt;
  }
}

bool operator==(const FilesystemAclError& a, const FilesystemAclError& b) {
  return a.kind == b.kind && a.state == b.state && a.model == b.model &&
         a.transition == b.transition && a.invalid_path == b.invalid_path && a.path == b.path &&
         a.anchor == b.anchor && a.code == b.code && a.index == b.index &&
         a.expected_count == b.expected_count && a.actual_count == b.actual_count &&
         a.component == b.component && a.sid == b.sid && a.ace_type == b.ace_type &&
         a.mode == b.mode && a.expected == b.expected && a.actual == b.actual &&
         a.blockers == b.blockers && a.source_error == b.source_error &&
         same_box(a.original, b.original) && same_box(a.recovery, b.recovery);
}

}  // namespace quillmere::windows::filesystem
