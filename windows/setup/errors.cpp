#include "windows/setup/errors.h"

#include <iterator>

#include "base/quote.h"
#include "windows/setup/error_format.h"

namespace quillmere::windows {

using error_format::decimal;
using error_format::hex;
using error_format::number_list;
using error_format::optional_text;
using error_format::Overloaded;

// ElevationError

namespace {
constexpr std::string_view kElevationErrorNames[] = {
    "CurrentProcessToken", "TokenElevation", "TokenElevationRecordTruncated", "ShellExecute",
    "DirectLaunch", "MissingProcessHandle", "Wait", "UnexpectedWaitResult", "ExitCode",
};
static_assert(std::size(kElevationErrorNames) == std::variant_size_v<ElevationError::Variant>);
}  // namespace

std::string_view ElevationError::variant_name() const { return kElevationErrorNames[tag()]; }

std::string ElevationError::message() const {
  return std::visit(
      Overloaded{
          [](const ElevationError::CurrentProcessToken& e) {
            return fill("failed to open the current Windows process token: {}", {e.source.message()});
          },
          [](const ElevationError::TokenElevation& e) {
            return fill("failed to read the Windows token elevation record: {}", {e.source.message()});
          },
          [](const ElevationError::TokenElevationRecordTruncated& e) {
            return fill("Windows returned a truncated token elevation record: expected {} bytes, received {}", {decimal(e.expected), decimal(e.actual)});
          },
          [](const ElevationError::ShellExecute& e) {
            return fill("failed to request Windows elevation for the setup helper: {}", {e.source.message()});
          },
          [](const ElevationError::DirectLaunch& e) {
            return fill("failed to run the Windows setup helper directly: {}", {e.source.message()});
          },
          [](const ElevationError::MissingProcessHandle&) { return std::string("Windows elevation returned no setup-helper process handle"); },
          [](const ElevationError::Wait& e) {
            return fill("failed while waiting for the elevated Windows setup helper: {}", {e.source.message()});
          },
          [](const ElevationError::UnexpectedWaitResult& e) {
            return fill("Windows elevation returned unexpected wait result {}", {hex(e.result)});
          },
          [](const ElevationError::ExitCode& e) {
            return fill("failed to read the elevated Windows setup helper exit code: {}", {e.source.message()});
          },
      },
      value);
}

std::string ElevationError::debug() const {
  return std::visit([&](const auto& e) { return error_format::debug_variant(variant_name(), e); }, value);
}

std::optional<ErrorRef> ElevationError::source() const {
  return std::visit(
      [](const auto& e) -> std::optional<ErrorRef> {
        if constexpr (requires { e.source; }) {
          return ErrorRef(e.source);
        } else {
          return std::nullopt;
        }
      },
      value);
}

// SetupVerificationError

namespace {
constexpr std::string_view kSetupVerificationErrorNames[] = {
    "CapabilityStateRead", "CapabilityStateInvalid", "InvalidProxyPorts", "AccountSidMismatch",
    "AccountRightsRead", "MissingAccountRight", "UnexpectedAccountRight", "ProtectedAclRead",
    "ProtectedPathUnsafe", "ProtectedSecurityDescriptorMismatch", "CredentialRead",
    "CredentialDecode", "DigestMismatch", "CredentialDecrypt", "CredentialEncoding",
    "CredentialIdentityMismatch", "CredentialPayloadTooLarge", "ResourceRead", "RunnerManifestRead",
    "RunnerManifestDecode", "RunnerManifestFieldMismatch", "FirewallComInitialization",
    "FirewallPolicyRead", "FirewallPolicyIneffective", "FirewallActiveProfilesInvalid",
    "FirewallProfileDisabled", "FirewallRuleLookupFailed", "FirewallRuleInterface",
    "FirewallRulePropertyMismatch", "WfpEngineOpen", "WfpProvider", "WfpSublayer", "WfpFilter",
};
static_assert(std::size(kSetupVerificationErrorNames) == std::variant_size_v<SetupVerificationError::Variant>);
}  // namespace

std::string_view SetupVerificationError::variant_name() const { return kSetupVerificationErrorNames[tag()]; }

std::string SetupVerificationError::message() const {
  return std::visit(
      Overloaded{
          [](const SetupVerificationError::CapabilityStateRead& e) {
            return fill("failed to read protected Windows capability-SID state {}: {}", {quoted(e.path), e.source.message()});
          },
          [](const SetupVerificationError::CapabilityStateInvalid& e) {
            return fill("invalid protected Windows capability-SID state {}: {}", {quoted(e.path), e.source.message()});
          },
          [](const SetupVerificationError::InvalidProxyPorts& e) {
            return fill("Windows setup marker has invalid proxy ingress ports: {}", {number_list(e.ports)});
          },
          [](const SetupVerificationError::AccountSidMismatch& e) {
            return fill("Windows setup SID mismatch for {}: expected {}, found {}", {e.component, e.expected, e.actual});
          },
          [](const SetupVerificationError::AccountRightsRead& e) {
            return fill("failed to enumerate Windows account rights for {}: error {}", {quoted(e.account), decimal(e.code)});
          },
          [](const SetupVerificationError::MissingAccountRight& e) {
            return fill("Windows sandbox account {} is missing required right {}", {quoted(e.account), e.right});
          },
          [](const SetupVerificationError::UnexpectedAccountRight& e) {
            return fill("Windows sandbox account {} retains incompatible right {}", {quoted(e.account), e.right});
          },
          [](const SetupVerificationError::ProtectedAclRead& e) {
            return fill("failed to read protected Windows setup DACL {}: error {}", {quoted(e.path), decimal(e.code)});
          },
          [](const SetupVerificationError::ProtectedPathUnsafe& e) {
            return fill("protected Windows setup path is unsafe at {}: {}", {quoted(e.path), e.source.message()});
          },
          [](const SetupVerificationError::ProtectedSecurityDescriptorMismatch& e) {
            return fill("protected Windows setup security descriptor mismatch at {}: {}", {quoted(e.path), e.actual});
          },
          [](const SetupVerificationError::CredentialRead& e) {
            return fill("failed to read protected Windows credentials {}: {}", {quoted(e.path), e.source.message()});
          },
          [](const SetupVerificationError::CredentialDecode& e) {
            return fill("failed to decode protected Windows credentials {}: {}", {quoted(e.path), e.source.display()});
          },
          [](const SetupVerificationError::DigestMismatch& e) {
            return fill("Windows setup digest mismatch for {}: expected {}, found {}", {e.component, e.expected, e.actual});
          },
          [](const SetupVerificationError::CredentialDecrypt& e) {
            return fill("failed to decrypt {} Windows sandbox credential: error {}", {e.component, decimal(e.code)});
          },
          [](const SetupVerificationError::CredentialEncoding& e) {
            return fill("decrypted {} Windows sandbox credential has invalid encoding", {e.component});
          },
          [](const SetupVerificationError::CredentialIdentityMismatch&) { return std::string("protected Windows credential identity does not match the setup marker"); },
          [](const SetupVerificationError::CredentialPayloadTooLarge& e) {
            return fill("protected Windows credential component {} is too large: {} bytes exceeds {}", {e.component, decimal(e.actual), decimal(e.maximum)});
          },
          [](const SetupVerificationError::ResourceRead& e) {
            return fill("failed to read staged Windows setup resource {}: {}", {quoted(e.path), e.source.message()});
          },
          [](const SetupVerificationError::RunnerManifestRead& e) {
            return fill("failed to read protected Windows command-runner manifest {}: {}", {quoted(e.path), e.source.message()});
          },
          [](const SetupVerificationError::RunnerManifestDecode& e) {
            return fill("failed to decode protected Windows command-runner manifest {}: {}", {quoted(e.path), e.source.display()});
          },
          [](const SetupVerificationError::RunnerManifestFieldMismatch& e) {
            return fill("Windows command-runner manifest field {} mismatch: expected {}, found {}", {quoted(e.field), quoted(e.expected), quoted(e.actual)});
          },
          [](const SetupVerificationError::FirewallComInitialization& e) {
            return fill("failed to initialize COM for Windows Firewall read-back: HRESULT {}", {hex(e.code)});
          },
          [](const SetupVerificationError::FirewallPolicyRead& e) {
            return fill("failed to query effective Windows Firewall policy: HRESULT {}", {hex(e.code)});
          },
          [](const SetupVerificationError::FirewallPolicyIneffective& e) {
            return fill("local Windows Firewall policy is ineffective (state {})", {decimal(e.state)});
          },
          [](const SetupVerificationError::FirewallActiveProfilesInvalid& e) {
            return fill("Windows Firewall returned invalid active-profile mask {}", {hex(e.mask)});
          },
          [](const SetupVerificationError::FirewallProfileDisabled& e) {
            return fill("Windows Firewall is disabled for active profile {}", {hex(e.profile)});
          },
          [](const SetupVerificationError::FirewallRuleLookupFailed& e) {
            return fill("failed to look up mandatory Windows Firewall rule {}: HRESULT {}", {quoted(e.name), hex(e.code)});
          },
          [](const SetupVerificationError::FirewallRuleInterface& e) {
            return fill("Windows Firewall rule {} does not expose the required COM interface: HRESULT {}", {quoted(e.name), hex(e.code)});
          },
          [](const SetupVerificationError::FirewallRulePropertyMismatch& e) {
            return fill("Windows Firewall rule {} property {} mismatch: expected {}, found {}", {quoted(e.name), quoted(e.property), quoted(e.expected), quoted(e.actual)});
          },
          [](const SetupVerificationError::WfpEngineOpen& e) {
            return fill("failed to open WFP for setup read-back: error {}", {hex(e.code)});
          },
          [](const SetupVerificationError::WfpProvider& e) {
            return fill("Quillmere WFP provider failed read-back: error {}", {hex(e.code)});
          },
          [](const SetupVerificationError::WfpSublayer& e) {
            return fill("Quillmere WFP sublayer failed read-back: error {}", {hex(e.code)});
          },
          [](const SetupVerificationError::WfpFilter& e) {
            return fill("Quillmere WFP filter {} failed read-back: error {}", {quoted(e.name), hex(e.code)});
          },
      },
      value);
}

std::string SetupVerificationError::debug() const {
  return std::visit([&](const auto& e) { return error_format::debug_variant(variant_name(), e); }, value);
}

std::optional<ErrorRef> SetupVerificationError::source() const {
  return std::visit(
      [](const auto& e) -> std::optional<ErrorRef> {
        if constexpr (requires { e.source; }) {
          return ErrorRef(e.source);
        } else {
          return std::nullopt;
        }
      },
      value);
}

// WindowsSetupError

namespace {
constexpr std::string_view kWindowsSetupErrorNames[] = {
    "ProgramDataUnavailable", "CurrentUserSid", "Missing", "StateRead", "StatePathUnsafe",
    "StateDecode", "VersionMismatch", "OwnerMismatch", "AccountIdentityMismatch", "Verification",
    "AccountLookup", "AccountVerification", "CurrentExecutable", "BundledResourceMissing",
    "ExecutableDirectoryMissing", "HelperResourceRead", "HelperResourceUnsafe",
    "RequestTemporaryDirectory", "RequestSerialize", "RequestTooLarge", "RequestWrite",
    "HelperLaunch", "HelperResponseMissing", "ResponseRead", "ResponseTooLarge", "ResponseDecode",
    "ResponseVersionMismatch", "HelperExitMismatch", "ElevationCanceled", "ActiveSandboxes",
    "OwnerSetupConflict", "SetupLifecycleActive", "UninstallCoordination",
    "UninstallFilesystemCleanup", "HelperFailed",
};
static_assert(std::size(kWindowsSetupErrorNames) == std::variant_size_v<WindowsSetupError::Variant>);
}  // namespace

std::string_view WindowsSetupError::variant_name() const { return kWindowsSetupErrorNames[tag()]; }

std::string WindowsSetupError::message() const {
  return std::visit(
      Overloaded{
          [](const WindowsSetupError::ProgramDataUnavailable& e) {
            return fill("failed to resolve the Windows ProgramData directory (HRESULT {})", {hex(e.code)});
          },
          [](const WindowsSetupError::CurrentUserSid& e) {
            return fill("failed to read the current Windows user SID: {}", {e.source.message()});
          },
          [](const WindowsSetupError::Missing& e) {
            return fill("Windows elevated setup is missing at {}", {quoted(e.path)});
          },
          [](const WindowsSetupError::StateRead& e) {
            return fill("failed to read Windows setup state {}: {}", {quoted(e.path), e.source.message()});
          },
          [](const WindowsSetupError::StatePathUnsafe& e) {
            return fill("Windows setup state path is unsafe at {}: {}", {quoted(e.path), e.source.message()});
          },
          [](const WindowsSetupError::StateDecode& e) {
            return fill("failed to decode Windows setup state {}: {}", {quoted(e.path), e.source.display()});
          },
          [](const WindowsSetupError::VersionMismatch& e) {
            return fill("Windows setup version mismatch: expected {}, found {}", {decimal(e.expected), decimal(e.actual)});
          },
          [](const WindowsSetupError::OwnerMismatch& e) {
            return fill("Windows setup owner SID mismatch: expected {}, found {}", {e.expected, e.actual});
          },
          [](const WindowsSetupError::AccountIdentityMismatch&) { return std::string("Windows setup account identity does not match its owner SID"); },
          [](const WindowsSetupError::Verification& e) { return e.error.message(); },
          [](const WindowsSetupError::AccountLookup& e) {
            return fill("Windows setup account lookup failed for {}: {}", {e.component, e.source.message()});
          },
          [](const WindowsSetupError::AccountVerification& e) { return e.error.message(); },
          [](const WindowsSetupError::CurrentExecutable& e) {
            return fill("failed to resolve the current executable while locating a Windows setup resource: {}", {e.source.message()});
          },
          [](const WindowsSetupError::BundledResourceMissing& e) {
            return fill("bundled Windows setup resource {} was not found beside executable {}", {quoted(e.resource), quoted(e.executable)});
          },
          [](const WindowsSetupError::ExecutableDirectoryMissing& e) {
            return fill("current executable {} has no parent directory for a Windows setup resource", {quoted(e.executable)});
          },
          [](const WindowsSetupError::HelperResourceRead& e) {
            return fill("failed to read Windows setup resource {}: {}", {quoted(e.path), e.source.message()});
          },
          [](const WindowsSetupError::HelperResourceUnsafe& e) {
            return fill("Windows setup resource {} is not safe to execute or stage: {}", {quoted(e.path), e.source.message()});
          },
          [](const WindowsSetupError::RequestTemporaryDirectory& e) {
            return fill("failed to create the temporary directory for Windows setup request under {}: {}", {quoted(e.parent), e.source.message()});
          },
          [](const WindowsSetupError::RequestSerialize& e) {
            return fill("failed to serialize Windows setup request {}: {}", {quoted(e.path), e.source.display()});
          },
          [](const WindowsSetupError::RequestTooLarge& e) {
            return fill("Windows setup request {} is too large: {} bytes exceeds {}", {quoted(e.path), decimal(e.actual), decimal(e.maximum)});
          },
          [](const WindowsSetupError::RequestWrite& e) {
            return fill("failed to write Windows setup request {}: {}", {quoted(e.path), e.source.message()});
          },
          [](const WindowsSetupError::HelperLaunch& e) {
            return fill("failed to run elevated Windows setup helper {}: {}", {quoted(e.path), e.source.message()});
          },
          [](const WindowsSetupError::HelperResponseMissing& e) {
            return fill("Windows setup helper exited with code {} without creating response {} after {}: {}", {hex(e.exit_code), quoted(e.path), optional_text(e.last_checkpoint), e.source.message()});
          },
          [](const WindowsSetupError::ResponseRead& e) {
            return fill("failed to read Windows setup response {}: {}", {quoted(e.path), e.source.message()});
          },
          [](const WindowsSetupError::ResponseTooLarge& e) {
            return fill("Windows setup response {} is too large: {} bytes exceeds {}", {quoted(e.path), decimal(e.actual), decimal(e.maximum)});
          },
          [](const WindowsSetupError::ResponseDecode& e) {
            return fill("failed to decode Windows setup response {}: {}", {quoted(e.path), e.source.display()});
          },
          [](const WindowsSetupError::ResponseVersionMismatch& e) {
            return fill("Windows setup response version mismatch: expected {}, found {}", {decimal(e.expected), decimal(e.actual)});
          },
          [](const WindowsSetupError::HelperExitMismatch& e) {
            return fill("Windows setup helper exited with code {} after reporting success", {decimal(e.exit_code)});
          },
          [](const WindowsSetupError::ElevationCanceled&) { return std::string("Windows elevated setup was cancelled by the user"); },
          [](const WindowsSetupError::ActiveSandboxes&) { return std::string("cannot uninstall Windows setup while a sandbox child is active"); },
          [](const WindowsSetupError::OwnerSetupConflict& e) {
            return fill("Windows setup for this user is already bound to another state directory: {}", {e.detail});
          },
          [](const WindowsSetupError::SetupLifecycleActive&) { return std::string("another Windows setup lifecycle is already active"); },
          [](const WindowsSetupError::UninstallCoordination& e) {
            return fill("failed to coordinate Windows setup uninstall: {}", {e.source.message()});
          },
          [](const WindowsSetupError::UninstallFilesystemCleanup& e) {
            return fill("failed to restore Windows filesystem state before uninstall: {}", {e.source.message()});
          },
          [](const WindowsSetupError::HelperFailed& e) {
            return fill("Windows setup helper failed during {} ({}): {}", {name_of(e.stage), name_of(e.code), e.detail});
          },
      },
      value);
}

std::string WindowsSetupError::debug() const {
  if (const auto* e = get_if<Verification>()) return "Verification(" + e->error.debug() + ")";
  if (const auto* e = get_if<AccountVerification>()) return "AccountVerification(" + e->error.debug() + ")";
  return std::visit(
      [&](const auto& e) -> std::string {
        if constexpr (requires(error_format::DebugRecord& v) { e.fields(v); }) {
          return error_format::debug_variant(variant_name(), e);
        } else {
          return {};
        }
      },
      value);
}

std::optional<ErrorRef> WindowsSetupError::source() const {
  if (const auto* e = get_if<Verification>()) return e->error.source();
  if (const auto* e = get_if<AccountVerification>()) return e->error.source();
  return std::visit(
      [](const auto& e) -> std::optional<ErrorRef> {
        if constexpr (requires { e.source; }) {
          return ErrorRef(e.source);
        } else {
          return std::nullopt;
        }
      },
      value);
}

}  // namespace quillmere::windows
