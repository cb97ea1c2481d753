#include "windows/setup/errors.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "base/quote.h"
#include "windows/setup/error_format.h"

namespace quillmere::windows {

using error_format::decimal;
using error_format::hex;
using error_format::number_list;
using error_format::optional_text;

// ElevationError

std::string ElevationErrorVariants::CurrentProcessToken::message() const {
  return fill("failed to open the current Windows process token: {}", {source.message()});
}

std::string ElevationErrorVariants::TokenElevation::message() const {
  return fill("failed to read the Windows token elevation record: {}", {source.message()});
}

std::string ElevationErrorVariants::TokenElevationRecordTruncated::message() const {
  return fill("Windows returned a truncated token elevation record: expected {} bytes, received {}",
              {decimal(expected), decimal(actual)});
}

std::string ElevationErrorVariants::ShellExecute::message() const {
  return fill("failed to request Windows elevation for the setup helper: {}", {source.message()});
}

std::string ElevationErrorVariants::DirectLaunch::message() const {
  return fill("failed to run the Windows setup helper directly: {}", {source.message()});
}

std::string ElevationErrorVariants::MissingProcessHandle::message() const {
  return "Windows elevation returned no setup-helper process handle";
}

std::string ElevationErrorVariants::Wait::message() const {
  return fill("failed while waiting for the elevated Windows setup helper: {}", {source.message()});
}

std::string ElevationErrorVariants::UnexpectedWaitResult::message() const {
  return fill("Windows elevation returned unexpected wait result {}", {hex(result)});
}

std::string ElevationErrorVariants::ExitCode::message() const {
  return fill("failed to read the elevated Windows setup helper exit code: {}", {source.message()});
}

std::string ElevationErrorVariants::NoElevationPrompt::message() const {
  return "this session cannot show the Windows elevation prompt (a service or a remote shell "
         "has no visible desktop): run the command from an elevated prompt, or from a desktop "
         "session";
}

// SetupVerificationError

std::string SetupVerificationErrorVariants::CapabilityStateRead::message() const {
  return fill("failed to read protected Windows capability-SID state {}: {}",
              {quoted(path), source.message()});
}

std::string SetupVerificationErrorVariants::CapabilityStateInvalid::message() const {
  return fill("invalid protected Windows capability-SID state {}: {}",
              {quoted(path), source.message()});
}

std::string SetupVerificationErrorVariants::InvalidProxyPorts::message() const {
  return fill("Windows setup marker has invalid proxy ingress ports: {}", {number_list(ports)});
}

std::string SetupVerificationErrorVariants::AccountSidMismatch::message() const {
  return fill("Windows setup SID mismatch for {}: expected {}, found {}",
              {component, expected, actual});
}

std::string SetupVerificationErrorVariants::AccountRightsRead::message() const {
  return fill("failed to enumerate Windows account rights for {}: error {}",
              {quoted(account), decimal(code)});
}

std::string SetupVerificationErrorVariants::MissingAccountRight::message() const {
  return fill("Windows sandbox account {} is missing required right {}", {quoted(account), right});
}

std::string SetupVerificationErrorVariants::UnexpectedAccountRight::message() const {
  return fill("Windows sandbox account {} retains incompatible right {}", {quoted(account), right});
}

std::string SetupVerificationErrorVariants::ProtectedAclRead::message() const {
  return fill("failed to read protected Windows setup DACL {}: error {}",
              {quoted(path), decimal(code)});
}

std::string SetupVerificationErrorVariants::ProtectedPathUnsafe::message() const {
  return fill("protected Windows setup path is unsafe at {}: {}", {quoted(path), source.message()});
}

std::string SetupVerificationErrorVariants::ProtectedSecurityDescriptorMismatch::message() const {
  return fill("protected Windows setup security descriptor mismatch at {}: {}",
              {quoted(path), actual});
}

std::string SetupVerificationErrorVariants::CredentialRead::message() const {
  return fill("failed to read protected Windows credentials {}: {}",
              {quoted(path), source.message()});
}

std::string SetupVerificationErrorVariants::CredentialDecode::message() const {
  return fill("failed to decode protected Windows credentials {}: {}",
              {quoted(path), source.display()});
}

std::string SetupVerificationErrorVariants::DigestMismatch::message() const {
  return fill("Windows setup digest mismatch for {}: expected {}, found {}",
              {component, expected, actual});
}

std::string SetupVerificationErrorVariants::CredentialDecrypt::message() const {
  return fill("failed to decrypt {} Windows sandbox credential: error {}",
              {component, decimal(code)});
}

std::string SetupVerificationErrorVariants::CredentialEncoding::message() const {
  return fill("decrypted {} Windows sandbox credential has invalid encoding", {component});
}

std::string SetupVerificationErrorVariants::CredentialIdentityMismatch::message() const {
  return "protected Windows credential identity does not match the setup marker";
}

std::string SetupVerificationErrorVariants::CredentialPayloadTooLarge::message() const {
  return fill("protected Windows credential component {} is too large: {} bytes exceeds {}",
              {component, decimal(actual), decimal(maximum)});
}

std::string SetupVerificationErrorVariants::ResourceRead::message() const {
  return fill("failed to read staged Windows setup resource {}: {}",
              {quoted(path), source.message()});
}

std::string SetupVerificationErrorVariants::RunnerManifestRead::message() const {
  return fill("failed to read protected Windows command-runner manifest {}: {}",
              {quoted(path), source.message()});
}

std::string SetupVerificationErrorVariants::RunnerManifestDecode::message() const {
  return fill("failed to decode protected Windows command-runner manifest {}: {}",
              {quoted(path), source.display()});
}

std::string SetupVerificationErrorVariants::RunnerManifestFieldMismatch::message() const {
  return fill("Windows command-runner manifest field {} mismatch: expected {}, found {}",
              {quoted(field), quoted(expected), quoted(actual)});
}

std::string SetupVerificationErrorVariants::FirewallComInitialization::message() const {
  return fill("failed to initialize COM for Windows Firewall read-back: HRESULT {}", {hex(code)});
}

std::string SetupVerificationErrorVariants::FirewallPolicyRead::message() const {
  return fill("failed to query effective Windows Firewall policy: HRESULT {}", {hex(code)});
}

std::string SetupVerificationErrorVariants::FirewallPolicyIneffective::message() const {
  return fill("local Windows Firewall policy is ineffective (state {})", {decimal(state)});
}

std::string SetupVerificationErrorVariants::FirewallActiveProfilesInvalid::message() const {
  return fill("Windows Firewall returned invalid active-profile mask {}", {hex(mask)});
}

std::string SetupVerificationErrorVariants::FirewallProfileDisabled::message() const {
  return fill("Windows Firewall is disabled for active profile {}", {hex(profile)});
}

std::string SetupVerificationErrorVariants::FirewallRuleLookupFailed::message() const {
  return fill("failed to look up mandatory Windows Firewall rule {}: HRESULT {}",
              {quoted(name), hex(code)});
}

std::string SetupVerificationErrorVariants::FirewallRuleInterface::message() const {
  return fill("Windows Firewall rule {} does not expose the required COM interface: HRESULT {}",
              {quoted(name), hex(code)});
}

std::string SetupVerificationErrorVariants::FirewallRulePropertyMismatch::message() const {
  return fill("Windows Firewall rule {} property {} mismatch: expected {}, found {}",
              {quoted(name), quoted(property), quoted(expected), quoted(actual)});
}

std::string SetupVerificationErrorVariants::WfpEngineOpen::message() const {
  return fill("failed to open WFP for setup read-back: error {}", {hex(code)});
}

std::string SetupVerificationErrorVariants::WfpProvider::message() const {
  return fill("Quillmere WFP provider failed read-back: error {}", {hex(code)});
}

std::string SetupVerificationErrorVariants::WfpSublayer::message() const {
  return fill("Quillmere WFP sublayer failed read-back: error {}", {hex(code)});
}

std::string SetupVerificationErrorVariants::WfpFilter::message() const {
  return fill("Quillmere WFP filter {} failed read-back: error {}", {quoted(name), hex(code)});
}

SetupVerificationError verification_error_of(InstalledResourceError error) {
  using V = SetupVerificationErrorVariants;
  return std::visit(
      [](auto&& e) -> SetupVerificationError {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InstalledResourceErrorVariants::UnsafePath>) {
          return V::ProtectedPathUnsafe{std::move(e.path), std::move(e.source)};
        } else if constexpr (std::is_same_v<T, InstalledResourceErrorVariants::DescriptorRead>) {
          return V::ProtectedAclRead{std::move(e.path), e.code};
        } else {
          return V::ProtectedSecurityDescriptorMismatch{std::move(e.path), std::move(e.actual)};
        }
      },
      std::move(error.value));
}

// WindowsSetupError

std::string WindowsSetupErrorVariants::ProgramDataUnavailable::message() const {
  return fill("failed to resolve the Windows ProgramData directory (HRESULT {})", {hex(code)});
}

std::string WindowsSetupErrorVariants::CurrentUserSid::message() const {
  return fill("failed to read the current Windows user SID: {}", {source.message()});
}

std::string WindowsSetupErrorVariants::Missing::message() const {
  return fill("Windows elevated setup is missing at {}", {quoted(path)});
}

std::string WindowsSetupErrorVariants::StateRead::message() const {
  return fill("failed to read Windows setup state {}: {}", {quoted(path), source.message()});
}

std::string WindowsSetupErrorVariants::StatePathUnsafe::message() const {
  return fill("Windows setup state path is unsafe at {}: {}", {quoted(path), source.message()});
}

std::string WindowsSetupErrorVariants::StateDecode::message() const {
  return fill("failed to decode Windows setup state {}: {}", {quoted(path), source.display()});
}

std::string WindowsSetupErrorVariants::VersionMismatch::message() const {
  return fill("Windows setup version mismatch: expected {}, found {}",
              {decimal(expected), decimal(actual)});
}

std::string WindowsSetupErrorVariants::OwnerMismatch::message() const {
  return fill("Windows setup owner SID mismatch: expected {}, found {}", {expected, actual});
}

std::string WindowsSetupErrorVariants::AccountIdentityMismatch::message() const {
  return "Windows setup account identity does not match its owner SID";
}

std::string WindowsSetupErrorVariants::AccountLookup::message() const {
  return fill("Windows setup account lookup failed for {}: {}", {component, source.message()});
}

std::string WindowsSetupErrorVariants::CurrentExecutable::message() const {
  return fill(
      "failed to resolve the current executable while locating a Windows setup resource: {}",
      {source.message()});
}

std::string WindowsSetupErrorVariants::BundledResourceMissing::message() const {
  return fill("bundled Windows setup resource {} was not found beside executable {}",
              {quoted(resource), quoted(executable)});
}

std::string WindowsSetupErrorVariants::ExecutableDirectoryMissing::message() const {
  return fill("current executable {} has no parent directory for a Windows setup resource",
              {quoted(executable)});
}

std::string WindowsSetupErrorVariants::HelperResourceRead::message() const {
  return fill("failed to read Windows setup resource {}: {}", {quoted(path), source.message()});
}

std::string WindowsSetupErrorVariants::HelperResourceUnsafe::message() const {
  return fill("Windows setup resource {} is not safe to execute or stage: {}",
              {quoted(path), source.message()});
}

std::string WindowsSetupErrorVariants::RequestTemporaryDirectory::message() const {
  return fill("failed to create the temporary directory for Windows setup request under {}: {}",
              {quoted(parent), source.message()});
}

std::string WindowsSetupErrorVariants::RequestSerialize::message() const {
  return fill("failed to serialize Windows setup request {}: {}", {quoted(path), source.display()});
}

std::string WindowsSetupErrorVariants::RequestTooLarge::message() const {
  return fill("Windows setup request {} is too large: {} bytes exceeds {}",
              {quoted(path), decimal(actual), decimal(maximum)});
}

std::string WindowsSetupErrorVariants::RequestWrite::message() const {
  return fill("failed to write Windows setup request {}: {}", {quoted(path), source.message()});
}

std::string WindowsSetupErrorVariants::HelperLaunch::message() const {
  return fill("failed to run elevated Windows setup helper {}: {}",
              {quoted(path), source.message()});
}

std::string WindowsSetupErrorVariants::HelperResponseMissing::message() const {
  return fill("Windows setup helper exited with code {} without creating response {} after {}: {}",
              {hex(exit_code), quoted(path), optional_text(last_checkpoint), source.message()});
}

std::string WindowsSetupErrorVariants::ResponseRead::message() const {
  return fill("failed to read Windows setup response {}: {}", {quoted(path), source.message()});
}

std::string WindowsSetupErrorVariants::ResponseTooLarge::message() const {
  return fill("Windows setup response {} is too large: {} bytes exceeds {}",
              {quoted(path), decimal(actual), decimal(maximum)});
}

std::string WindowsSetupErrorVariants::ResponseDecode::message() const {
  return fill("failed to decode Windows setup response {}: {}", {quoted(path), source.display()});
}

std::string WindowsSetupErrorVariants::ResponseVersionMismatch::message() const {
  return fill("Windows setup response version mismatch: expected {}, found {}",
              {decimal(expected), decimal(actual)});
}

std::string WindowsSetupErrorVariants::HelperExitMismatch::message() const {
  return fill("Windows setup helper exited with code {} after reporting success",
              {decimal(exit_code)});
}

std::string WindowsSetupErrorVariants::ElevationCanceled::message() const {
  return "Windows elevated setup was cancelled by the user";
}

std::string WindowsSetupErrorVariants::ActiveSandboxes::message() const {
  return "cannot uninstall Windows setup while a sandbox child is active";
}

std::string WindowsSetupErrorVariants::OwnerSetupConflict::message() const {
  return fill("Windows setup for this user is already bound to another state directory: {}",
              {detail});
}

std::string WindowsSetupErrorVariants::SetupLifecycleActive::message() const {
  return "another Windows setup lifecycle is already active";
}

std::string WindowsSetupErrorVariants::UninstallCoordination::message() const {
  return fill("failed to coordinate Windows setup uninstall: {}", {source.message()});
}

std::string WindowsSetupErrorVariants::UninstallFilesystemCleanup::message() const {
  return fill("failed to restore Windows filesystem state before uninstall: {}",
              {source.message()});
}

std::string WindowsSetupErrorVariants::HelperFailed::message() const {
  return fill("Windows setup helper failed during {} ({}): {}",
              {name_of(stage), name_of(code), detail});
}

}  // namespace quillmere::windows
