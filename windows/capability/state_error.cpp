#include "windows/capability/state_error.h"

#include <array>
#include <utility>

#include "base/error_form.h"
#include "base/held.h"
#include "base/quote.h"

namespace quillmere::windows::capability {
namespace {

using ModelKind = CapabilityModelError::Kind;
using TransitionKind = CapabilityTransitionError::Kind;
using StateKind = CapabilityStateError::Kind;

struct Entry {
  std::string_view name;
  std::string_view text;
};

constexpr Entry kModel[] = {QM_CAPABILITY_MODEL_ERROR_KINDS(QM_KIND_ENTRY)};

constexpr Entry kTransition[] = {QM_CAPABILITY_TRANSITION_ERROR_KINDS(QM_KIND_ENTRY)};

constexpr Entry kState[] = {QM_CAPABILITY_STATE_ERROR_KINDS(QM_KIND_ENTRY)};

struct LockEntry {
  std::string_view name;
  std::string_view text;
  std::string_view number;  // the debug name of the code or the timeout
};

constexpr LockEntry kLock[] = {QM_CAPABILITY_LOCK_ERROR_KINDS(QM_KIND_ENTRY)};

std::string lock_number(const CapabilityLockError& error) {
  return std::to_string(error.kind == CapabilityLockError::Kind::Acquire ? error.code
                                                                         : error.timeout_ms);
}

// What the random source's failure shows.
constexpr std::string_view kRandomFailure = "unexpected situation";

template <class Row, std::size_t N, class K>
const Row& entry(const Row (&table)[N], K kind) {
  return table[static_cast<std::size_t>(kind)];
}

std::string wrapped(std::string_view name, const std::string& inner) {
  return std::string(name) + "(" + inner + ")";
}

}  // namespace

std::string_view name_of(CapabilityModelError::Kind kind) { return entry(kModel, kind).name; }
std::string_view name_of(CapabilityTransitionError::Kind kind) {
  return entry(kTransition, kind).name;
}
std::string_view name_of(CapabilityStateError::Kind kind) { return entry(kState, kind).name; }

// ---------------------------------------------------------------------------
// CapabilityModelError

CapabilityModelError CapabilityModelError::of(Kind kind) {
  CapabilityModelError error;
  error.kind = kind;
  return error;
}
CapabilityModelError CapabilityModelError::decode(json::Error source) {
  CapabilityModelError error = of(Kind::Decode);
  error.json_error = std::move(source);
  return error;
}
CapabilityModelError CapabilityModelError::encode(json::Error source) {
  CapabilityModelError error = of(Kind::Encode);
  error.json_error = std::move(source);
  return error;
}
CapabilityModelError CapabilityModelError::version(std::uint32_t actual) {
  CapabilityModelError error = of(Kind::Version);
  error.expected = 1;
  error.actual = actual;
  return error;
}
CapabilityModelError CapabilityModelError::invalid_sid(win32::DWORD code) {
  CapabilityModelError error = of(Kind::InvalidSid);
  error.code = code;
  return error;
}
CapabilityModelError CapabilityModelError::relative_root(NativeString path) {
  CapabilityModelError error = of(Kind::RelativeRoot);
  error.path = std::move(path);
  return error;
}
CapabilityModelError CapabilityModelError::parent_traversal(NativeString path) {
  CapabilityModelError error = of(Kind::ParentTraversal);
  error.path = std::move(path);
  return error;
}
CapabilityModelError CapabilityModelError::invalid_named_pipe(std::string name) {
  CapabilityModelError error = of(Kind::InvalidNamedPipe);
  error.name = std::move(name);
  return error;
}

std::optional<std::string> CapabilityModelError::source() const {
  switch (kind) {
    case Kind::Random:
      return std::string(kRandomFailure);
    case Kind::Decode:
    case Kind::Encode:
      return json_error.display();
    default:
      return std::nullopt;
  }
}

std::string CapabilityModelError::display() const {
  std::string_view text = entry(kModel, kind).text;
  switch (kind) {
    case Kind::Random:
    case Kind::Decode:
    case Kind::Encode:
      return fill(text, {held(source())});
    case Kind::Version:
      return fill(text, {std::to_string(expected), std::to_string(actual)});
    case Kind::InvalidSid:
      return fill(text, {std::to_string(code)});
    case Kind::RelativeRoot:
    case Kind::ParentTraversal:
      return fill(text, {path.display()});
    case Kind::InvalidNamedPipe:
      return fill(text, {name});
    default:
      return std::string(text);
  }
}

std::string CapabilityModelError::debug() const {
  std::string out(name_of(kind));
  switch (kind) {
    case Kind::Random:
      return debug_form(out, {{"source", quoted(kRandomFailure)}});
    case Kind::Decode:
    case Kind::Encode:
      return debug_form(out, {{"source", json::debug_tuple(json_error)}});
    case Kind::Version:
      return debug_form(
          out, {{"expected", std::to_string(expected)}, {"actual", std::to_string(actual)}});
    case Kind::InvalidSid:
      return debug_form(out, {{"code", std::to_string(code)}});
    case Kind::RelativeRoot:
    case Kind::ParentTraversal:
      return debug_form(out, {{"path", quoted(path)}});
    case Kind::InvalidNamedPipe:
      return debug_form(out, {{"name", quoted(name)}});
    default:
      return out;
  }
}

// ---------------------------------------------------------------------------
// CapabilityTransitionError

CapabilityTransitionError CapabilityTransitionError::of(Kind kind) {
  CapabilityTransitionError error;
  error.kind = kind;
  return error;
}
CapabilityTransitionError CapabilityTransitionError::state(CapabilityModelError model) {
  CapabilityTransitionError error = of(Kind::State);
  error.model = std::move(model);
  return error;
}
CapabilityTransitionError CapabilityTransitionError::at(Kind kind, NativeString path) {
  CapabilityTransitionError error = of(kind);
  error.path = std::move(path);
  return error;
}
CapabilityTransitionError CapabilityTransitionError::acl_before_mismatch(NativeString path,
                                                                         std::string expected,
                                                                         std::string actual) {
  CapabilityTransitionError error = at(Kind::AclBeforeMismatch, std::move(path));
  error.expected = std::move(expected);
  error.actual = std::move(actual);
  return error;
}
CapabilityTransitionError CapabilityTransitionError::materialization_validation(
    NativeString path, CapabilityModelError source) {
  CapabilityTransitionError error = at(Kind::MaterializationValidation, std::move(path));
  error.model = std::move(source);
  return error;
}

std::optional<std::string> CapabilityTransitionError::source() const {
  switch (kind) {
    case Kind::State:
      return held(model).source();  // transparent
    case Kind::MaterializationValidation:
      return held(model).display();
    default:
      return std::nullopt;
  }
}

std::string CapabilityTransitionError::display() const {
  std::string_view text = entry(kTransition, kind).text;
  switch (kind) {
    case Kind::State:
      return held(model).display();
    case Kind::AclBeforeMismatch:
      return fill(text, {path.display(), expected, actual});
    case Kind::MaterializationValidation:
      return fill(text, {path.display(), held(model).display()});
    default:
      return text.find("{}") == std::string_view::npos ? std::string(text)
                                                       : fill(text, {path.display()});
  }
}

std::string CapabilityTransitionError::debug() const {
  std::string_view name = name_of(kind);
  switch (kind) {
    case Kind::State:
      return wrapped(name, held(model).debug());
    case Kind::AclBeforeMismatch:
      return debug_form(
          name,
          {{"path", quoted(path)}, {"expected", quoted(expected)}, {"actual", quoted(actual)}});
    case Kind::MaterializationValidation:
      return debug_form(name, {{"path", quoted(path)}, {"source", held(model).debug()}});
    default:
      if (entry(kTransition, kind).text.find("{}") == std::string_view::npos)
        return std::string(name);
      return debug_form(name, {{"path", quoted(path)}});
  }
}

// ---------------------------------------------------------------------------
// CapabilityLockError, CapabilityIoError

CapabilityLockError CapabilityLockError::acquire(std::string_view purpose, win32::DWORD code) {
  return {Kind::Acquire, purpose, code, 0};
}
CapabilityLockError CapabilityLockError::timeout(std::string_view purpose,
                                                 std::uint64_t timeout_ms) {
  return {Kind::Timeout, purpose, 0, timeout_ms};
}

std::string CapabilityLockError::display() const {
  std::string number = lock_number(*this);
  return fill(entry(kLock, kind).text, {purpose, number});
}

std::string CapabilityLockError::debug() const {
  const LockEntry& row = entry(kLock, kind);
  return debug_form(row.name, {{"purpose", quoted(purpose)}, {row.number, lock_number(*this)}});
}

std::string CapabilityIoError::display() const {
  return code ? win32::os_error_text(*code) : message;
}

std::string CapabilityIoError::debug() const {
  if (code)
    return debug_form(
        "Os", {{"code", std::to_string(*code)}, {"message", quoted(win32::system_message(*code))}});
  return debug_form("Custom", {{"message", quoted(message)}});
}

// ---------------------------------------------------------------------------
// CapabilityStateError

CapabilityStateError CapabilityStateError::of(Kind kind) {
  CapabilityStateError error;
  error.kind = kind;
  return error;
}
CapabilityStateError CapabilityStateError::from(CapabilityModelError model) {
  CapabilityStateError error = of(Kind::Model);
  error.model = std::move(model);
  return error;
}
CapabilityStateError CapabilityStateError::from(CapabilityTransitionError transition) {
  CapabilityStateError error = of(Kind::Transition);
  error.transition = std::move(transition);
  return error;
}
CapabilityStateError CapabilityStateError::from(CapabilityLockError lock) {
  CapabilityStateError error = of(Kind::Lock);
  error.lock = lock;
  return error;
}
CapabilityStateError CapabilityStateError::security(ForeignError verification) {
  CapabilityStateError error = of(Kind::Security);
  error.carried = std::move(verification);
  return error;
}
CapabilityStateError CapabilityStateError::unsafe_protected_path(NativeString path,
                                                                 ForeignError source) {
  CapabilityStateError error = of(Kind::UnsafeProtectedPath);
  error.path = std::move(path);
  error.carried = std::move(source);
  return error;
}
CapabilityStateError CapabilityStateError::io_at(Kind kind, NativeString path,
                                                 CapabilityIoError source) {
  CapabilityStateError error = of(kind);
  error.path = std::move(path);
  error.io = std::move(source);
  return error;
}
CapabilityStateError CapabilityStateError::replace(NativeString path, win32::DWORD code) {
  CapabilityStateError error = of(Kind::Replace);
  error.path = std::move(path);
  error.code = code;
  return error;
}
CapabilityStateError CapabilityStateError::recovery_move(NativeString backup, NativeString state,
                                                         win32::DWORD code) {
  CapabilityStateError error = of(Kind::RecoveryMove);
  error.path = std::move(backup);
  error.state = std::move(state);
  error.code = code;
  return error;
}

std::optional<std::string> CapabilityStateError::source() const {
  switch (kind) {
    case Kind::Model:
      return held(model).source();
    case Kind::Transition:
      return held(transition).source();
    case Kind::Security:
      return held(carried).source_text();
    case Kind::UnsafeProtectedPath:
      return held(carried).display();
    case Kind::ProtectedHandleClone:
    case Kind::Read:
    case Kind::ReplacementOpen:
    case Kind::Write:
      return io.display();
    default:
      return std::nullopt;  // Lock included
  }
}

std::string CapabilityStateError::display() const {
  std::string_view text = entry(kState, kind).text;
  switch (kind) {
    case Kind::Model:
      return held(model).display();
    case Kind::Transition:
      return held(transition).display();
    case Kind::Security:
      return held(carried).display();
    case Kind::Lock:
      return held(lock).display();
    case Kind::UnsafeProtectedPath:
      return fill(text, {path.display(), held(carried).display()});
    case Kind::ProtectedHandleClone:
    case Kind::Read:
    case Kind::ReplacementOpen:
    case Kind::Write:
      return fill(text, {path.display(), io.display()});
    case Kind::Replace:
      return fill(text, {path.display(), std::to_string(code)});
    case Kind::RecoveryMove:
      return fill(text, {path.display(), state.display(), std::to_string(code)});
    default:
      return std::string(text);
  }
}

std::string CapabilityStateError::debug() const {
  std::string_view name = name_of(kind);
  switch (kind) {
    case Kind::Model:
      return wrapped(name, held(model).debug());
    case Kind::Transition:
      return wrapped(name, held(transition).debug());
    case Kind::Security:
      return wrapped(name, held(carried).debug());
    case Kind::Lock:
      return wrapped(name, held(lock).debug());
    case Kind::UnsafeProtectedPath:
      return debug_form(name, {{"path", quoted(path)}, {"source", held(carried).debug()}});
    case Kind::ProtectedHandleClone:
    case Kind::Read:
    case Kind::ReplacementOpen:
    case Kind::Write:
      return debug_form(name, {{"path", quoted(path)}, {"source", io.debug()}});
    case Kind::Replace:
      return debug_form(name, {{"path", quoted(path)}, {"code", std::to_string(code)}});
    case Kind::RecoveryMove:
      return debug_form(
          name,
          {{"backup", quoted(path)}, {"state", quoted(state)}, {"code", std::to_string(code)}});
    default:
      return std::string(name);
  }
}

}  // namespace quillmere::windows::capability
