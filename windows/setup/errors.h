// The error vocabulary of the setup client: WindowsSetupError, the one error
// of every setup operation (status, install, verify, uninstall);
// SetupVerificationError, the read-back failures of an installation, which
// reach the operations' callers wrapped as Verification; and ElevationError,
// the failures of starting the elevated setup program, nested in
// HelperLaunch. Each variant owns its fields; the variant order is the
// declaration order of the tags.
//
//   WindowsSetupError error = WindowsSetupError::Missing{path};
//   error.message();  // "Windows elevated setup is missing at \"C:\\\\x\""
//
// Message arguments: paths and names quoted, SIDs, SDDL and details plain,
// HRESULTs and filtering-platform codes as 0x-hex, other codes in decimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error_ref.h"
#include "base/json.h"
#include "base/native_string.h"
#include "windows/io_error.h"
#include "windows/setup/account_error.h"
#include "windows/setup/setup_failure.h"

namespace quillmere::windows {

// An error of another part of the system nested as a cause (the protected
// open's, the pinned open's, the capability state's, the ACL restore's): its
// message and debug form, taken when the outer error is made. The setup
// client shows only the message; keeping the text keeps this vocabulary free
// of those parts' code, which the setup program does not all compile.
class NestedError {
 public:
  NestedError() = default;
  NestedError(std::string message, std::string debug)
      : parts_(std::make_shared<const Parts>(Parts{std::move(message), std::move(debug)})) {}
  template <class E>
  static NestedError of(const E& error) {
    ErrorRef view(error);
    return NestedError(view.message(), view.debug());
  }

  std::string message() const { return parts_ ? parts_->message : std::string(); }
  std::string debug() const { return parts_ ? parts_->debug : std::string(); }

 private:
  struct Parts {
    std::string message;
    std::string debug;
  };
  std::shared_ptr<const Parts> parts_;
};

// The failures of the elevation test and of starting the setup program.
struct ElevationError {
  struct CurrentProcessToken {
    IoError source;
    template <class V> void fields(V& v) const { v("source", source); }
  };
  struct TokenElevation {
    IoError source;
    template <class V> void fields(V& v) const { v("source", source); }
  };
  struct TokenElevationRecordTruncated {
    std::uint32_t expected = 0;
    std::uint32_t actual = 0;
    template <class V> void fields(V& v) const { v("expected", expected); v("actual", actual); }
  };
  struct ShellExecute {
    IoError source;
    template <class V> void fields(V& v) const { v("source", source); }
  };
  struct DirectLaunch {
    IoError source;
    template <class V> void fields(V& v) const { v("source", source); }
  };
  struct MissingProcessHandle {
    template <class V> void fields(V&) const {}
  };
  struct Wait {
    IoError source;
    template <class V> void fields(V& v) const { v("source", source); }
  };
  struct UnexpectedWaitResult {
    std::uint32_t result = 0;
    template <class V> void fields(V& v) const { v("result", result); }
  };
  struct ExitCode {
    IoError source;
    template <class V> void fields(V& v) const { v("source", source); }
  };

  using Variant = std::variant<CurrentProcessToken, TokenElevation, TokenElevationRecordTruncated, ShellExecute, DirectLaunch, MissingProcessHandle, Wait, UnexpectedWaitResult, ExitCode>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ElevationError(T&& variant) : value(std::forward<T>(variant)) {}  // NOLINT: implicit from a variant

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The variant's position in the declaration order (its tag).
  std::size_t tag() const { return value.index(); }
  std::string_view variant_name() const;

  std::string message() const;
  // `Name { field: value, ... }`
  std::string debug() const;
  // The error of the variant's source field; none otherwise.
  std::optional<ErrorRef> source() const;
};

// The read-back failures of an installation.
struct SetupVerificationError {
  struct CapabilityStateRead {
    NativeString path;
    IoError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct CapabilityStateInvalid {
    NativeString path;
    NestedError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct InvalidProxyPorts {
    std::vector<std::uint16_t> ports;
    template <class V> void fields(V& v) const { v("ports", ports); }
  };
  struct AccountSidMismatch {
    std::string_view component;
    std::string expected;
    std::string actual;
    template <class V> void fields(V& v) const { v("component", component); v("expected", expected); v("actual", actual); }
  };
  struct AccountRightsRead {
    std::string account;
    std::uint32_t code = 0;
    template <class V> void fields(V& v) const { v("account", account); v("code", code); }
  };
  struct MissingAccountRight {
    std::string account;
    std::string_view right;
    template <class V> void fields(V& v) const { v("account", account); v("right", right); }
  };
  struct UnexpectedAccountRight {
    std::string account;
    std::string_view right;
    template <class V> void fields(V& v) const { v("account", account); v("right", right); }
  };
  struct ProtectedAclRead {
    NativeString path;
    std::uint32_t code = 0;
    template <class V> void fields(V& v) const { v("path", path); v("code", code); }
  };
  struct ProtectedPathUnsafe {
    NativeString path;
    NestedError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct ProtectedSecurityDescriptorMismatch {
    NativeString path;
    std::string actual;
    template <class V> void fields(V& v) const { v("path", path); v("actual", actual); }
  };
  struct CredentialRead {
    NativeString path;
    IoError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct CredentialDecode {
    NativeString path;
    json::Error source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct DigestMismatch {
    std::string_view component;
    std::string expected;
    std::string actual;
    template <class V> void fields(V& v) const { v("component", component); v("expected", expected); v("actual", actual); }
  };
  struct CredentialDecrypt {
    std::string_view component;
    std::uint32_t code = 0;
    template <class V> void fields(V& v) const { v("component", component); v("code", code); }
  };
  struct CredentialEncoding {
    std::string_view component;
    template <class V> void fields(V& v) const { v("component", component); }
  };
  struct CredentialIdentityMismatch {
    template <class V> void fields(V&) const {}
  };
  struct CredentialPayloadTooLarge {
    std::string_view component;
    std::uint64_t actual = 0;
    std::uint64_t maximum = 0;
    template <class V> void fields(V& v) const { v("component", component); v("actual", actual); v("maximum", maximum); }
  };
  struct ResourceRead {
    NativeString path;
    IoError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct RunnerManifestRead {
    NativeString path;
    IoError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct RunnerManifestDecode {
    NativeString path;
    json::Error source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct RunnerManifestFieldMismatch {
    std::string_view field;
    std::string expected;
    std::string actual;
    template <class V> void fields(V& v) const { v("field", field); v("expected", expected); v("actual", actual); }
  };
  struct FirewallComInitialization {
    std::int32_t code = 0;
    template <class V> void fields(V& v) const { v("code", code); }
  };
  struct FirewallPolicyRead {
    std::int32_t code = 0;
    template <class V> void fields(V& v) const { v("code", code); }
  };
  struct FirewallPolicyIneffective {
    std::int32_t state = 0;
    template <class V> void fields(V& v) const { v("state", state); }
  };
  struct FirewallActiveProfilesInvalid {
    std::int32_t mask = 0;
    template <class V> void fields(V& v) const { v("mask", mask); }
  };
  struct FirewallProfileDisabled {
    std::int32_t profile = 0;
    template <class V> void fields(V& v) const { v("profile", profile); }
  };
  struct FirewallRuleLookupFailed {
    std::string name;
    std::int32_t code = 0;
    template <class V> void fields(V& v) const { v("name", name); v("code", code); }
  };
  struct FirewallRuleInterface {
    std::string name;
    std::int32_t code = 0;
    template <class V> void fields(V& v) const { v("name", name); v("code", code); }
  };
  struct FirewallRulePropertyMismatch {
    std::string name;
    std::string_view property;
    std::string expected;
    std::string actual;
    template <class V> void fields(V& v) const { v("name", name); v("property", property); v("expected", expected); v("actual", actual); }
  };
  struct WfpEngineOpen {
    std::uint32_t code = 0;
    template <class V> void fields(V& v) const { v("code", code); }
  };
  struct WfpProvider {
    std::uint32_t code = 0;
    template <class V> void fields(V& v) const { v("code", code); }
  };
  struct WfpSublayer {
    std::uint32_t code = 0;
    template <class V> void fields(V& v) const { v("code", code); }
  };
  struct WfpFilter {
    std::string name;
    std::uint32_t code = 0;
    template <class V> void fields(V& v) const { v("name", name); v("code", code); }
  };

  using Variant = std::variant<CapabilityStateRead, CapabilityStateInvalid, InvalidProxyPorts, AccountSidMismatch, AccountRightsRead, MissingAccountRight, UnexpectedAccountRight, ProtectedAclRead, ProtectedPathUnsafe, ProtectedSecurityDescriptorMismatch, CredentialRead, CredentialDecode, DigestMismatch, CredentialDecrypt, CredentialEncoding, CredentialIdentityMismatch, CredentialPayloadTooLarge, ResourceRead, RunnerManifestRead, RunnerManifestDecode, RunnerManifestFieldMismatch, FirewallComInitialization, FirewallPolicyRead, FirewallPolicyIneffective, FirewallActiveProfilesInvalid, FirewallProfileDisabled, FirewallRuleLookupFailed, FirewallRuleInterface, FirewallRulePropertyMismatch, WfpEngineOpen, WfpProvider, WfpSublayer, WfpFilter>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  SetupVerificationError(T&& variant) : value(std::forward<T>(variant)) {}  // NOLINT: implicit from a variant

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The variant's position in the declaration order (its tag).
  std::size_t tag() const { return value.index(); }
  std::string_view variant_name() const;

  std::string message() const;
  // `Name { field: value, ... }`
  std::string debug() const;
  // The error of the variant's source field; none otherwise.
  std::optional<ErrorRef> source() const;
};

// The error of every setup operation.
struct WindowsSetupError {
  struct ProgramDataUnavailable {
    std::int32_t code = 0;
    template <class V> void fields(V& v) const { v("code", code); }
  };
  struct CurrentUserSid {
    IoError source;
    template <class V> void fields(V& v) const { v("source", source); }
  };
  struct Missing {
    NativeString path;
    template <class V> void fields(V& v) const { v("path", path); }
  };
  struct StateRead {
    NativeString path;
    IoError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct StatePathUnsafe {
    NativeString path;
    NestedError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct StateDecode {
    NativeString path;
    json::Error source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct VersionMismatch {
    std::uint32_t expected = 0;
    std::uint32_t actual = 0;
    template <class V> void fields(V& v) const { v("expected", expected); v("actual", actual); }
  };
  struct OwnerMismatch {
    std::string expected;
    std::string actual;
    template <class V> void fields(V& v) const { v("expected", expected); v("actual", actual); }
  };
  struct AccountIdentityMismatch {
    template <class V> void fields(V&) const {}
  };
  // Shows the wrapped error alone.
  struct Verification {
    SetupVerificationError error;
  };
  struct AccountLookup {
    std::string_view component;
    AccountSidError source;
    template <class V> void fields(V& v) const { v("component", component); v("source", source); }
  };
  // Shows the wrapped error alone.
  struct AccountVerification {
    AccountCheckError error;
  };
  struct CurrentExecutable {
    IoError source;
    template <class V> void fields(V& v) const { v("source", source); }
  };
  struct BundledResourceMissing {
    std::string_view resource;
    NativeString executable;
    template <class V> void fields(V& v) const { v("resource", resource); v("executable", executable); }
  };
  struct ExecutableDirectoryMissing {
    NativeString executable;
    template <class V> void fields(V& v) const { v("executable", executable); }
  };
  struct HelperResourceRead {
    NativeString path;
    IoError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct HelperResourceUnsafe {
    NativeString path;
    NestedError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct RequestTemporaryDirectory {
    NativeString parent;
    IoError source;
    template <class V> void fields(V& v) const { v("parent", parent); v("source", source); }
  };
  struct RequestSerialize {
    NativeString path;
    json::Error source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct RequestTooLarge {
    NativeString path;
    std::uint64_t actual = 0;
    std::uint64_t maximum = 0;
    template <class V> void fields(V& v) const { v("path", path); v("actual", actual); v("maximum", maximum); }
  };
  struct RequestWrite {
    NativeString path;
    IoError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct HelperLaunch {
    NativeString path;
    ElevationError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct HelperResponseMissing {
    NativeString path;
    std::uint32_t exit_code = 0;
    std::optional<std::string> last_checkpoint;
    IoError source;
    template <class V> void fields(V& v) const { v("path", path); v("exit_code", exit_code); v("last_checkpoint", last_checkpoint); v("source", source); }
  };
  struct ResponseRead {
    NativeString path;
    IoError source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct ResponseTooLarge {
    NativeString path;
    std::uint64_t actual = 0;
    std::uint64_t maximum = 0;
    template <class V> void fields(V& v) const { v("path", path); v("actual", actual); v("maximum", maximum); }
  };
  struct ResponseDecode {
    NativeString path;
    json::Error source;
    template <class V> void fields(V& v) const { v("path", path); v("source", source); }
  };
  struct ResponseVersionMismatch {
    std::uint32_t expected = 0;
    std::uint32_t actual = 0;
    template <class V> void fields(V& v) const { v("expected", expected); v("actual", actual); }
  };
  struct HelperExitMismatch {
    std::uint32_t exit_code = 0;
    template <class V> void fields(V& v) const { v("exit_code", exit_code); }
  };
  struct ElevationCanceled {
    template <class V> void fields(V&) const {}
  };
  struct ActiveSandboxes {
    template <class V> void fields(V&) const {}
  };
  struct OwnerSetupConflict {
    std::string detail;
    template <class V> void fields(V& v) const { v("detail", detail); }
  };
  struct SetupLifecycleActive {
    template <class V> void fields(V&) const {}
  };
  struct UninstallCoordination {
    NestedError source;
    template <class V> void fields(V& v) const { v("source", source); }
  };
  struct UninstallFilesystemCleanup {
    NestedError source;
    template <class V> void fields(V& v) const { v("source", source); }
  };
  struct HelperFailed {
    SetupStage stage = SetupStage::Request;
    SetupFailureCode code = SetupFailureCode::RequestRead;
    std::optional<std::uint32_t> native_code;
    std::string detail;
    template <class V> void fields(V& v) const { v("stage", stage); v("code", code); v("native_code", native_code); v("detail", detail); }
  };

  using Variant = std::variant<ProgramDataUnavailable, CurrentUserSid, Missing, StateRead, StatePathUnsafe, StateDecode, VersionMismatch, OwnerMismatch, AccountIdentityMismatch, Verification, AccountLookup, AccountVerification, CurrentExecutable, BundledResourceMissing, ExecutableDirectoryMissing, HelperResourceRead, HelperResourceUnsafe, RequestTemporaryDirectory, RequestSerialize, RequestTooLarge, RequestWrite, HelperLaunch, HelperResponseMissing, ResponseRead, ResponseTooLarge, ResponseDecode, ResponseVersionMismatch, HelperExitMismatch, ElevationCanceled, ActiveSandboxes, OwnerSetupConflict, SetupLifecycleActive, UninstallCoordination, UninstallFilesystemCleanup, HelperFailed>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  WindowsSetupError(T&& variant) : value(std::forward<T>(variant)) {}  // NOLINT: implicit from a variant

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The variant's position in the declaration order (its tag).
  std::size_t tag() const { return value.index(); }
  std::string_view variant_name() const;

  std::string message() const;
  // `Name { field: value, ... }`; a wrapping variant as `Name(inner)`
  std::string debug() const;
  // The error of the variant's source field, or the cause of the wrapped error; none otherwise.
  std::optional<ErrorRef> source() const;
};

}  // namespace quillmere::windows
