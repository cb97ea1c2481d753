// The error vocabulary of the setup client: WindowsSetupError, the one error
// of every setup operation (status, install, verify, uninstall);
// SetupVerificationError, the read-back failures of an installation, which
// reach the operations' callers wrapped as Verification; and ElevationError,
// the failures of starting the elevated setup program, nested in
// HelperLaunch. The variant order is the declaration order of the tags.
//
//   WindowsSetupError error = WindowsSetupError::Missing{path};
//   error.message();  // "Windows elevated setup is missing at \"C:\\s\\setup.json\""
//
// Message arguments: paths and names quoted, SIDs, SDDL and details plain,
// HRESULTs and filtering-platform codes as 0x-hex, other codes in decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error_ref.h"
#include "base/foreign_error.h"
#include "base/json.h"
#include "base/native_string.h"
#include "windows/io_error.h"
#include "windows/setup/account_error.h"
#include "windows/setup/protected_path_error.h"
#include "windows/setup/setup_failure.h"
#include "windows/setup/variant_error.h"

namespace quillmere::windows {

// The failures of the elevation test and of starting the setup program.
struct ElevationErrorVariants {
  struct CurrentProcessToken {
    IoError source;
    void fields(Fields& v) const { v("source", source); }
    std::string message() const;
  };
  struct TokenElevation {
    IoError source;
    void fields(Fields& v) const { v("source", source); }
    std::string message() const;
  };
  struct TokenElevationRecordTruncated {
    std::uint32_t expected = 0;
    std::uint32_t actual = 0;
    void fields(Fields& v) const { v("expected", expected)("actual", actual); }
    std::string message() const;
  };
  struct ShellExecute {
    IoError source;
    void fields(Fields& v) const { v("source", source); }
    std::string message() const;
  };
  struct DirectLaunch {
    IoError source;
    void fields(Fields& v) const { v("source", source); }
    std::string message() const;
  };
  struct MissingProcessHandle {
    void fields(Fields&) const {}
    std::string message() const;
  };
  struct Wait {
    IoError source;
    void fields(Fields& v) const { v("source", source); }
    std::string message() const;
  };
  struct UnexpectedWaitResult {
    std::uint32_t result = 0;
    void fields(Fields& v) const { v("result", result); }
    std::string message() const;
  };
  struct ExitCode {
    IoError source;
    void fields(Fields& v) const { v("source", source); }
    std::string message() const;
  };

  // The session's window station shows nothing (a service's, a remote
  // shell's): no elevation prompt can appear there.
  struct NoElevationPrompt {
    void fields(Fields&) const {}
    std::string message() const;
  };

  using Variant =
      std::variant<CurrentProcessToken, TokenElevation, TokenElevationRecordTruncated, ShellExecute,
                   DirectLaunch, MissingProcessHandle, Wait, UnexpectedWaitResult, ExitCode,
                   NoElevationPrompt>;
  static constexpr std::string_view kNames[] = {
      "CurrentProcessToken",
      "TokenElevation",
      "TokenElevationRecordTruncated",
      "ShellExecute",
      "DirectLaunch",
      "MissingProcessHandle",
      "Wait",
      "UnexpectedWaitResult",
      "ExitCode",
      "NoElevationPrompt",
  };
};
using ElevationError = VariantError<ElevationErrorVariants>;

// The read-back failures of an installation.
struct SetupVerificationErrorVariants {
  struct CapabilityStateRead {
    NativeString path;
    IoError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct CapabilityStateInvalid {
    NativeString path;
    ForeignError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct InvalidProxyPorts {
    std::vector<std::uint16_t> ports;
    void fields(Fields& v) const { v("ports", ports); }
    std::string message() const;
  };
  struct AccountSidMismatch {
    std::string_view component;
    std::string expected;
    std::string actual;
    void fields(Fields& v) const {
      v("component", component)("expected", expected)("actual", actual);
    }
    std::string message() const;
  };
  struct AccountRightsRead {
    std::string account;
    std::uint32_t code = 0;
    void fields(Fields& v) const { v("account", account)("code", code); }
    std::string message() const;
  };
  struct MissingAccountRight {
    std::string account;
    std::string_view right;
    void fields(Fields& v) const { v("account", account)("right", right); }
    std::string message() const;
  };
  struct UnexpectedAccountRight {
    std::string account;
    std::string_view right;
    void fields(Fields& v) const { v("account", account)("right", right); }
    std::string message() const;
  };
  struct ProtectedAclRead {
    NativeString path;
    std::uint32_t code = 0;
    void fields(Fields& v) const { v("path", path)("code", code); }
    std::string message() const;
  };
  struct ProtectedPathUnsafe {
    NativeString path;
    ProtectedPathError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct ProtectedSecurityDescriptorMismatch {
    NativeString path;
    std::string actual;
    void fields(Fields& v) const { v("path", path)("actual", actual); }
    std::string message() const;
  };
  struct CredentialRead {
    NativeString path;
    IoError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct CredentialDecode {
    NativeString path;
    json::Error source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct DigestMismatch {
    std::string_view component;
    std::string expected;
    std::string actual;
    void fields(Fields& v) const {
      v("component", component)("expected", expected)("actual", actual);
    }
    std::string message() const;
  };
  struct CredentialDecrypt {
    std::string_view component;
    std::uint32_t code = 0;
    void fields(Fields& v) const { v("component", component)("code", code); }
    std::string message() const;
  };
  struct CredentialEncoding {
    std::string_view component;
    void fields(Fields& v) const { v("component", component); }
    std::string message() const;
  };
  struct CredentialIdentityMismatch {
    void fields(Fields&) const {}
    std::string message() const;
  };
  struct CredentialPayloadTooLarge {
    std::string_view component;
    std::uint64_t actual = 0;
    std::uint64_t maximum = 0;
    void fields(Fields& v) const {
      v("component", component)("actual", actual)("maximum", maximum);
    }
    std::string message() const;
  };
  struct ResourceRead {
    NativeString path;
    IoError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct RunnerManifestRead {
    NativeString path;
    IoError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct RunnerManifestDecode {
    NativeString path;
    json::Error source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct RunnerManifestFieldMismatch {
    std::string_view field;
    std::string expected;
    std::string actual;
    void fields(Fields& v) const { v("field", field)("expected", expected)("actual", actual); }
    std::string message() const;
  };
  struct FirewallComInitialization {
    std::int32_t code = 0;
    void fields(Fields& v) const { v("code", code); }
    std::string message() const;
  };
  struct FirewallPolicyRead {
    std::int32_t code = 0;
    void fields(Fields& v) const { v("code", code); }
    std::string message() const;
  };
  struct FirewallPolicyIneffective {
    std::int32_t state = 0;
    void fields(Fields& v) const { v("state", state); }
    std::string message() const;
  };
  struct FirewallActiveProfilesInvalid {
    std::int32_t mask = 0;
    void fields(Fields& v) const { v("mask", mask); }
    std::string message() const;
  };
  struct FirewallProfileDisabled {
    std::int32_t profile = 0;
    void fields(Fields& v) const { v("profile", profile); }
    std::string message() const;
  };
  struct FirewallRuleLookupFailed {
    std::string name;
    std::int32_t code = 0;
    void fields(Fields& v) const { v("name", name)("code", code); }
    std::string message() const;
  };
  struct FirewallRuleInterface {
    std::string name;
    std::int32_t code = 0;
    void fields(Fields& v) const { v("name", name)("code", code); }
    std::string message() const;
  };
  struct FirewallRulePropertyMismatch {
    std::string name;
    std::string_view property;
    std::string expected;
    std::string actual;
    void fields(Fields& v) const {
      v("name", name)("property", property)("expected", expected)("actual", actual);
    }
    std::string message() const;
  };
  struct WfpEngineOpen {
    std::uint32_t code = 0;
    void fields(Fields& v) const { v("code", code); }
    std::string message() const;
  };
  struct WfpProvider {
    std::uint32_t code = 0;
    void fields(Fields& v) const { v("code", code); }
    std::string message() const;
  };
  struct WfpSublayer {
    std::uint32_t code = 0;
    void fields(Fields& v) const { v("code", code); }
    std::string message() const;
  };
  struct WfpFilter {
    std::string name;
    std::uint32_t code = 0;
    void fields(Fields& v) const { v("name", name)("code", code); }
    std::string message() const;
  };

  using Variant = std::variant<
      CapabilityStateRead, CapabilityStateInvalid, InvalidProxyPorts, AccountSidMismatch,
      AccountRightsRead, MissingAccountRight, UnexpectedAccountRight, ProtectedAclRead,
      ProtectedPathUnsafe, ProtectedSecurityDescriptorMismatch, CredentialRead, CredentialDecode,
      DigestMismatch, CredentialDecrypt, CredentialEncoding, CredentialIdentityMismatch,
      CredentialPayloadTooLarge, ResourceRead, RunnerManifestRead, RunnerManifestDecode,
      RunnerManifestFieldMismatch, FirewallComInitialization, FirewallPolicyRead,
      FirewallPolicyIneffective, FirewallActiveProfilesInvalid, FirewallProfileDisabled,
      FirewallRuleLookupFailed, FirewallRuleInterface, FirewallRulePropertyMismatch, WfpEngineOpen,
      WfpProvider, WfpSublayer, WfpFilter>;
  static constexpr std::string_view kNames[] = {
      "CapabilityStateRead",
      "CapabilityStateInvalid",
      "InvalidProxyPorts",
      "AccountSidMismatch",
      "AccountRightsRead",
      "MissingAccountRight",
      "UnexpectedAccountRight",
      "ProtectedAclRead",
      "ProtectedPathUnsafe",
      "ProtectedSecurityDescriptorMismatch",
      "CredentialRead",
      "CredentialDecode",
      "DigestMismatch",
      "CredentialDecrypt",
      "CredentialEncoding",
      "CredentialIdentityMismatch",
      "CredentialPayloadTooLarge",
      "ResourceRead",
      "RunnerManifestRead",
      "RunnerManifestDecode",
      "RunnerManifestFieldMismatch",
      "FirewallComInitialization",
      "FirewallPolicyRead",
      "FirewallPolicyIneffective",
      "FirewallActiveProfilesInvalid",
      "FirewallProfileDisabled",
      "FirewallRuleLookupFailed",
      "FirewallRuleInterface",
      "FirewallRulePropertyMismatch",
      "WfpEngineOpen",
      "WfpProvider",
      "WfpSublayer",
      "WfpFilter",
  };
};
using SetupVerificationError = VariantError<SetupVerificationErrorVariants>;

// An installed-resource failure as the setup client reports it, kind by
// kind: UnsafePath as ProtectedPathUnsafe, DescriptorRead as
// ProtectedAclRead, DescriptorMismatch as ProtectedSecurityDescriptorMismatch.
SetupVerificationError verification_error_of(InstalledResourceError error);

// The error of every setup operation.
struct WindowsSetupErrorVariants {
  struct ProgramDataUnavailable {
    std::int32_t code = 0;
    void fields(Fields& v) const { v("code", code); }
    std::string message() const;
  };
  struct CurrentUserSid {
    IoError source;
    void fields(Fields& v) const { v("source", source); }
    std::string message() const;
  };
  struct Missing {
    NativeString path;
    void fields(Fields& v) const { v("path", path); }
    std::string message() const;
  };
  struct StateRead {
    NativeString path;
    IoError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct StatePathUnsafe {
    NativeString path;
    ProtectedPathError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct StateDecode {
    NativeString path;
    json::Error source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct VersionMismatch {
    std::uint32_t expected = 0;
    std::uint32_t actual = 0;
    void fields(Fields& v) const { v("expected", expected)("actual", actual); }
    std::string message() const;
  };
  struct OwnerMismatch {
    std::string expected;
    std::string actual;
    void fields(Fields& v) const { v("expected", expected)("actual", actual); }
    std::string message() const;
  };
  struct AccountIdentityMismatch {
    void fields(Fields&) const {}
    std::string message() const;
  };
  // Shows the wrapped error alone.
  struct Verification {
    SetupVerificationError error;
    std::string message() const { return error.message(); }
  };
  struct AccountLookup {
    std::string_view component;
    AccountSidError source;
    void fields(Fields& v) const { v("component", component)("source", source); }
    std::string message() const;
  };
  // Shows the wrapped error alone.
  struct AccountVerification {
    AccountCheckError error;
    std::string message() const { return error.message(); }
  };
  struct CurrentExecutable {
    IoError source;
    void fields(Fields& v) const { v("source", source); }
    std::string message() const;
  };
  struct BundledResourceMissing {
    std::string_view resource;
    NativeString executable;
    void fields(Fields& v) const { v("resource", resource)("executable", executable); }
    std::string message() const;
  };
  struct ExecutableDirectoryMissing {
    NativeString executable;
    void fields(Fields& v) const { v("executable", executable); }
    std::string message() const;
  };
  struct HelperResourceRead {
    NativeString path;
    IoError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct HelperResourceUnsafe {
    NativeString path;
    ForeignError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct RequestTemporaryDirectory {
    NativeString parent;
    IoError source;
    void fields(Fields& v) const { v("parent", parent)("source", source); }
    std::string message() const;
  };
  struct RequestSerialize {
    NativeString path;
    json::Error source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct RequestTooLarge {
    NativeString path;
    std::uint64_t actual = 0;
    std::uint64_t maximum = 0;
    void fields(Fields& v) const { v("path", path)("actual", actual)("maximum", maximum); }
    std::string message() const;
  };
  struct RequestWrite {
    NativeString path;
    IoError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct HelperLaunch {
    NativeString path;
    ElevationError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct HelperResponseMissing {
    NativeString path;
    std::uint32_t exit_code = 0;
    std::optional<std::string> last_checkpoint;
    IoError source;
    void fields(Fields& v) const {
      v("path", path)("exit_code", exit_code)("last_checkpoint", last_checkpoint)("source", source);
    }
    std::string message() const;
  };
  struct ResponseRead {
    NativeString path;
    IoError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct ResponseTooLarge {
    NativeString path;
    std::uint64_t actual = 0;
    std::uint64_t maximum = 0;
    void fields(Fields& v) const { v("path", path)("actual", actual)("maximum", maximum); }
    std::string message() const;
  };
  struct ResponseDecode {
    NativeString path;
    json::Error source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    std::string message() const;
  };
  struct ResponseVersionMismatch {
    std::uint32_t expected = 0;
    std::uint32_t actual = 0;
    void fields(Fields& v) const { v("expected", expected)("actual", actual); }
    std::string message() const;
  };
  struct HelperExitMismatch {
    std::uint32_t exit_code = 0;
    void fields(Fields& v) const { v("exit_code", exit_code); }
    std::string message() const;
  };
  struct ElevationCanceled {
    void fields(Fields&) const {}
    std::string message() const;
  };
  struct ActiveSandboxes {
    void fields(Fields&) const {}
    std::string message() const;
  };
  struct OwnerSetupConflict {
    std::string detail;
    void fields(Fields& v) const { v("detail", detail); }
    std::string message() const;
  };
  struct SetupLifecycleActive {
    void fields(Fields&) const {}
    std::string message() const;
  };
  struct UninstallCoordination {
    ForeignError source;
    void fields(Fields& v) const { v("source", source); }
    std::string message() const;
  };
  struct UninstallFilesystemCleanup {
    ForeignError source;
    void fields(Fields& v) const { v("source", source); }
    std::string message() const;
  };
  struct HelperFailed {
    SetupStage stage = SetupStage::Request;
    SetupFailureCode code = SetupFailureCode::RequestRead;
    std::optional<std::uint32_t> native_code;
    std::string detail;
    void fields(Fields& v) const {
      v("stage", stage)("code", code)("native_code", native_code)("detail", detail);
    }
    std::string message() const;
  };

  using Variant =
      std::variant<ProgramDataUnavailable, CurrentUserSid, Missing, StateRead, StatePathUnsafe,
                   StateDecode, VersionMismatch, OwnerMismatch, AccountIdentityMismatch,
                   Verification, AccountLookup, AccountVerification, CurrentExecutable,
                   BundledResourceMissing, ExecutableDirectoryMissing, HelperResourceRead,
                   HelperResourceUnsafe, RequestTemporaryDirectory, RequestSerialize,
                   RequestTooLarge, RequestWrite, HelperLaunch, HelperResponseMissing, ResponseRead,
                   ResponseTooLarge, ResponseDecode, ResponseVersionMismatch, HelperExitMismatch,
                   ElevationCanceled, ActiveSandboxes, OwnerSetupConflict, SetupLifecycleActive,
                   UninstallCoordination, UninstallFilesystemCleanup, HelperFailed>;
  static constexpr std::string_view kNames[] = {
      "ProgramDataUnavailable",
      "CurrentUserSid",
      "Missing",
      "StateRead",
      "StatePathUnsafe",
      "StateDecode",
      "VersionMismatch",
      "OwnerMismatch",
      "AccountIdentityMismatch",
      "Verification",
      "AccountLookup",
      "AccountVerification",
      "CurrentExecutable",
      "BundledResourceMissing",
      "ExecutableDirectoryMissing",
      "HelperResourceRead",
      "HelperResourceUnsafe",
      "RequestTemporaryDirectory",
      "RequestSerialize",
      "RequestTooLarge",
      "RequestWrite",
      "HelperLaunch",
      "HelperResponseMissing",
      "ResponseRead",
      "ResponseTooLarge",
      "ResponseDecode",
      "ResponseVersionMismatch",
      "HelperExitMismatch",
      "ElevationCanceled",
      "ActiveSandboxes",
      "OwnerSetupConflict",
      "SetupLifecycleActive",
      "UninstallCoordination",
      "UninstallFilesystemCleanup",
      "HelperFailed",
  };
};
using WindowsSetupError = VariantError<WindowsSetupErrorVariants>;

}  // namespace quillmere::windows
