/*
 * Pins the exact wording of the capability errors, so a change to a message or a debug form shows
 * up as a failing test. Each test builds a table that pairs an error from a factory with its
 * expected display text, debug text and cause, and a shared helper compares them. The rows follow
 * the nesting from the inside out: model errors first, then transition and lock errors, then the
 * state errors that wrap them. Two rows take their JSON error from a real decode of bad input, so
 * they also fix the decoder's wording and positions.
 */
#include "windows/capability/state_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "win32/error.h"
#include "windows/capability/state.h"

namespace quillmere::windows::capability {
namespace {

using MK = CapabilityModelError::Kind;
using TK = CapabilityTransitionError::Kind;
using SK = CapabilityStateError::Kind;

// Stands for the setup client's verification error, which comes with its own
// subsystem.
struct VerificationStandIn {
  // The cause "final path differs" is also the tail of this text. The expectations can thus tell
  // whether a wrapper reports this whole text as its cause or only the part beneath it.
  std::string display() const {
    return "protected Windows setup path is unsafe at C:\\s: final path differs";
  }
  // The value itself contains doubled backslashes, as a debug form escapes them; the C++ literal
  // doubles them once more.
  std::string debug() const { return "UnsafePath { path: \"C:\\\\s\" }"; }
  // Security must hand on exactly this text as its own cause, whereas UnsafeProtectedPath must
  // report the longer display text above.
  std::optional<std::string> source() const { return "final path differs"; }
};

// The expected side of one table row, in the order display, debug, cause. The nested braces in the
// tables fill it by position, so swapping the first two strings would still compile.
struct Case {
  std::string display;
  std::string debug;
  // std::nullopt means the error must report no cause at all, which is different from an empty
  // text.
  std::optional<std::string> source;
};

// A template over the error type, so a single helper serves the model, transition, lock and state
// errors alike.
void expect(const auto& error, const Case& c) {
  // The rows run in a loop and share the same line numbers; the debug text in the trace shows
  // which row failed.
  SCOPED_TRACE(c.debug);
  EXPECT_EQ(error.display(), c.display);
  EXPECT_EQ(error.debug(), c.debug);
  // CapabilityLockError has no source(), so the check is made at compile time and the comparison
  // is left out for it. The std::nullopt in the lock cases only fills the struct and is not
  // compared.
  if constexpr (requires { error.source(); }) {
    EXPECT_EQ(error.source(), c.source);
  }
}

TEST(CapabilityErrors, ModelTextsAndForms) {
  auto decode = CapabilityState::decode(R"({"namespace_sid":"S"})");
  // Must stop the test here, since reading error() from a successful decode would not be valid.
  ASSERT_FALSE(decode);
  const NativeString lone = NativeString::from_utf16(std::u16string{u'w', 0xDC00});
  const std::vector<std::pair<CapabilityModelError, Case>> cases = {
      {CapabilityModelError::of(MK::Random),
       {"failed to generate a cryptographically random capability SID: unexpected situation",
        "Random { source: \"unexpected situation\" }", "unexpected situation"}},
      {CapabilityModelError::decode(decode.error()),
       {"failed to decode the capability-SID state: missing field `version` at line 1 column 21",
        "Decode { source: Error(\"missing field `version`\", line: 1, column: 21) }",
        "missing field `version` at line 1 column 21"}},
      {CapabilityModelError::encode(json::Error::custom("path contains invalid UTF-8 characters")),
       {"failed to encode the capability-SID state: path contains invalid UTF-8 characters",
        "Encode { source: Error(\"path contains invalid UTF-8 characters\", line: 0, column: 0) }",
        "path contains invalid UTF-8 characters"}},
      {CapabilityModelError::version(2),
       {"capability-SID state version mismatch: expected 1, found 2",
        "Version { expected: 1, actual: 2 }", std::nullopt}},
      {CapabilityModelError::invalid_sid(0),
       {"capability-SID state contains an invalid filesystem capability SID: Windows error 0",
        "InvalidSid { code: 0 }", std::nullopt}},
      {CapabilityModelError::relative_root(NativeString("work")),
       {"capability-SID state contains a non-absolute root: work",
        "RelativeRoot { path: \"work\" }", std::nullopt}},
      {CapabilityModelError::parent_traversal(lone),
       {"capability-SID state contains parent traversal in root w\xEF\xBF\xBD",
        "ParentTraversal { path: \"w\\u{dc00}\" }", std::nullopt}},
      {CapabilityModelError::invalid_named_pipe("\\\\.\\PIPE\\x"),
       {"capability-SID state contains an invalid local named-pipe name: \\\\.\\PIPE\\x",
        "InvalidNamedPipe { name: \"\\\\\\\\.\\\\PIPE\\\\x\" }", std::nullopt}},
      {CapabilityModelError::of(MK::DuplicateAuthority),
       {"capability-SID state repeats one profile/access/root authority identity",
        "DuplicateAuthority", std::nullopt}},
      {CapabilityModelError::of(MK::InvalidMaterializationRemoval),
       {"capability-SID state contains an incomplete materialization-removal journal",
        "InvalidMaterializationRemoval", std::nullopt}},
  };
  for (const auto& [error, c] : cases) expect(error, c);
  // Every variant has its own name and a text.
  for (int k = 0; k <= static_cast<int>(MK::InvalidMaterializationRemoval); ++k) {
    // Walks the kinds by number, which relies on consecutive values and on
    // InvalidMaterializationRemoval being the last row of the list. If a row is added after it,
    // the loop bound has to move too. Kinds that normally carry a payload are built here with
    // defaults, so only the presence of text is checked, not its wording.
    auto error = CapabilityModelError::of(static_cast<MK>(k));
    EXPECT_FALSE(error.display().empty());
    EXPECT_FALSE(name_of(error.kind).empty());
  }
}

TEST(CapabilityErrors, TransitionAndLockTextsAndForms) {
  // A path with backslashes shows the difference between the two forms: display prints it as it
  // is, debug prints each backslash twice.
  const NativeString dir("C:\\work\\new");
  // The first two rows check that State is transparent: InvalidDacl has no cause, so neither does
  // its wrapper, while Random passes its own cause on. The last row is the contrast, where the
  // wrapped model error itself becomes the cause.
  const std::vector<std::pair<CapabilityTransitionError, Case>> cases = {
      {CapabilityTransitionError::state(CapabilityModelError::of(MK::InvalidDacl)),
       {"capability-SID state contains an invalid persisted DACL", "State(InvalidDacl)",
        std::nullopt}},
      {CapabilityTransitionError::state(CapabilityModelError::of(MK::Random)),
       {"failed to generate a cryptographically random capability SID: unexpected situation",
        "State(Random { source: \"unexpected situation\" })", "unexpected situation"}},
      {CapabilityTransitionError::of(TK::DuplicateSid),
       {"capability-SID state repeats one SID across separate authority entries", "DuplicateSid",
        std::nullopt}},
      {CapabilityTransitionError::at(TK::PendingAclMutation, dir),
       {"an ACL mutation journal is already pending for C:\\work\\new",
        "PendingAclMutation { path: \"C:\\\\work\\\\new\" }", std::nullopt}},
      {CapabilityTransitionError::of(TK::MissingMaterializationRemoval),
       {"no filesystem materialization removal is pending", "MissingMaterializationRemoval",
        std::nullopt}},
      {CapabilityTransitionError::acl_before_mismatch(dir, "protected=true bytes=8 sha256=ab",
                                                      "protected=false bytes=8 sha256=cd"),
       {"managed ACL state for C:\\work\\new does not match the handle-read descriptor: expected "
        "protected=true bytes=8 sha256=ab, observed protected=false bytes=8 sha256=cd",
        "AclBeforeMismatch { path: \"C:\\\\work\\\\new\", expected: \"protected=true bytes=8 "
        "sha256=ab\", "
        "actual: \"protected=false bytes=8 sha256=cd\" }",
        std::nullopt}},
      {CapabilityTransitionError::materialization_validation(
           dir, CapabilityModelError::of(MK::NonCanonicalMaterializedOrder)),
       {"materialized filesystem state at C:\\work\\new failed validation: capability-SID state "
        "materialized "
        "objects are not in canonical path order",
        "MaterializationValidation { path: \"C:\\\\work\\\\new\", source: "
        "NonCanonicalMaterializedOrder }",
        "capability-SID state materialized objects are not in canonical path order"}},
  };
  for (const auto& [error, c] : cases) expect(error, c);

  // Lock errors are checked outside the table because they are a different type. The two calls
  // also pin the name of the number in the debug form: timeout_ms for a timeout, code for a failed
  // acquire.
  expect(CapabilityLockError::timeout("capability-state mutation", 15000),
         {"timed out acquiring the capability-state mutation capability lock after 15000 ms",
          "Timeout { purpose: \"capability-state mutation\", timeout_ms: 15000 }", std::nullopt});
  expect(CapabilityLockError::acquire("local-IPC ACL", 33),
         {"failed to acquire the local-IPC ACL capability lock: Windows error 33",
          "Acquire { purpose: \"local-IPC ACL\", code: 33 }", std::nullopt});
}

TEST(CapabilityErrors, StateTextsAndForms) {
  // Stands in the tables as text only; the errors are built directly, and the test does not open
  // the file.
  const NativeString state("C:\\ProgramData\\Quillmere\\capabilities.json");
  const NativeString backup("C:\\ProgramData\\Quillmere\\capabilities.json.bak");
  // An empty array is read as the state's fields given in sequence, so the complaint is about a
  // length of 0 against 10 elements rather than a wrong type. Column 2 is the closing bracket. The
  // count in the expected text has to follow if the number of serialized fields changes.
  auto decode = CapabilityState::decode("[]");
  ASSERT_FALSE(decode);
  // The access-denied row builds its expected text from win32::os_error_text and
  // win32::system_message, because Windows words its messages in the system's language; only the
  // code 5 is written out. The Replace and RecoveryMove rows expect a bare number and no cause.
  // The two VerificationStandIn rows wrap the same error and differ in the cause they must report.
  const std::vector<std::pair<CapabilityStateError, Case>> cases = {
      {CapabilityStateError::from(CapabilityModelError::decode(decode.error())),
       {"failed to decode the capability-SID state: invalid length 0, expected struct "
        "CapabilityState with 10 "
        "elements at line 1 column 2",
        "Model(Decode { source: Error(\"invalid length 0, expected struct CapabilityState with 10 "
        "elements\", line: "
        "1, column: 2) })",
        "invalid length 0, expected struct CapabilityState with 10 elements at line 1 column 2"}},
      {CapabilityStateError::from(
           CapabilityTransitionError::state(CapabilityModelError::of(MK::Random))),
       {"failed to generate a cryptographically random capability SID: unexpected situation",
        "Transition(State(Random { source: \"unexpected situation\" }))", "unexpected situation"}},
      {CapabilityStateError::from(CapabilityLockError::timeout("capability-state mutation", 15000)),
       {"timed out acquiring the capability-state mutation capability lock after 15000 ms",
        "Lock(Timeout { purpose: \"capability-state mutation\", timeout_ms: 15000 })",
        std::nullopt}},
      {CapabilityStateError::security(ForeignError(VerificationStandIn{})),
       {"protected Windows setup path is unsafe at C:\\s: final path differs",
        "Security(UnsafePath { path: \"C:\\\\s\" })", "final path differs"}},
      {CapabilityStateError::of(SK::UninstallInProgress),
       {"cannot launch a Windows sandbox while setup uninstall is active", "UninstallInProgress",
        std::nullopt}},
      {CapabilityStateError::of(SK::ActiveChildren),
       {"cannot uninstall Windows setup while a sandbox child is active", "ActiveChildren",
        std::nullopt}},
      {CapabilityStateError::unsafe_protected_path(state, ForeignError(VerificationStandIn{})),
       {"protected capability-state path C:\\ProgramData\\Quillmere\\capabilities.json is unsafe: "
        "protected "
        "Windows setup path is unsafe at C:\\s: final path differs",
        "UnsafeProtectedPath { path: \"C:\\\\ProgramData\\\\Quillmere\\\\capabilities.json\", "
        "source: UnsafePath "
        "{ path: \"C:\\\\s\" } }",
        "protected Windows setup path is unsafe at C:\\s: final path differs"}},
      {CapabilityStateError::io_at(SK::Read, state, CapabilityIoError::os(ERROR_ACCESS_DENIED)),
       {"failed to read protected capability-SID state "
        "C:\\ProgramData\\Quillmere\\capabilities.json: " +
            win32::os_error_text(ERROR_ACCESS_DENIED),
        "Read { path: \"C:\\\\ProgramData\\\\Quillmere\\\\capabilities.json\", source: Os { code: "
        "5, message: \"" +
            win32::system_message(ERROR_ACCESS_DENIED) + "\" } }",
        win32::os_error_text(ERROR_ACCESS_DENIED)}},
      {CapabilityStateError::io_at(
           SK::ReplacementOpen, state,
           CapabilityIoError::other("capability-state replacement has no parent")),
       {"failed to prepare atomic capability-SID state replacement "
        "C:\\ProgramData\\Quillmere\\capabilities.json: "
        "capability-state replacement has no parent",
        "ReplacementOpen { path: \"C:\\\\ProgramData\\\\Quillmere\\\\capabilities.json\", source: "
        "Custom { "
        "message: \"capability-state replacement has no parent\" } }",
        "capability-state replacement has no parent"}},
      {CapabilityStateError::replace(state, 1175),
       {"failed to atomically replace protected capability-SID state "
        "C:\\ProgramData\\Quillmere\\capabilities.json: Windows error 1175",
        "Replace { path: \"C:\\\\ProgramData\\\\Quillmere\\\\capabilities.json\", code: 1175 }",
        std::nullopt}},
      {CapabilityStateError::recovery_move(backup, state, 5),
       {"failed to recover protected capability-SID state from "
        "C:\\ProgramData\\Quillmere\\capabilities.json.bak "
        "to C:\\ProgramData\\Quillmere\\capabilities.json: Windows error 5",
        "RecoveryMove { backup: \"C:\\\\ProgramData\\\\Quillmere\\\\capabilities.json.bak\", "
        "state: "
        "\"C:\\\\ProgramData\\\\Quillmere\\\\capabilities.json\", code: 5 }",
        std::nullopt}},
      {CapabilityStateError::of(SK::ReadBackMismatch),
       {"capability-SID state differs after durable write read-back", "ReadBackMismatch",
        std::nullopt}},
  };
  for (const auto& [error, c] : cases) expect(error, c);
}

}  // namespace
}  // namespace quillmere::windows::capability
