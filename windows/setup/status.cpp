#include "windows/setup/status.h"

#include "base/ascii.h"
#include "win32/constants.h"
#include "win32/file.h"
#include "windows/contract/account_identity.h"
#include "windows/contract/protected_path.h"
#include "windows/setup/account_verification.h"
#include "windows/setup/current_user.h"
#include "windows/setup/state_directory.h"
#include "windows/setup/verification.h"

namespace quillmere::windows {

namespace {

using W = WindowsSetupErrorVariants;

}  // namespace

InstalledSetup InstalledSetup::from_marker(NativeString state_directory, SetupMarker marker) {
  return InstalledSetup{std::move(marker), std::move(state_directory)};
}

std::string_view SetupStatus::name() const {
  static constexpr std::string_view kNames[] = {"missing", "stale", "ready"};
  return kNames[value.index()];
}

Result<SetupStatus, WindowsSetupError> read_windows_setup_status(
    const WindowsSetupOptions& options) {
  auto sid = current_user_sid();
  if (!sid) return Err(WindowsSetupError(W::CurrentUserSid{std::move(sid).error()}));
  QM_ASSIGN_OR_RETURN(NativeString state_directory, resolve_setup_state_directory(options, *sid));
  NativeString marker_path = join_installation_path(state_directory, "setup.json");

  // The marker's own metadata, a final link not followed: any present
  // object goes on to the protected open, which refuses what is unsafe.
  if (auto metadata = win32::GetFileAttributesExW(marker_path.to_utf16()); !metadata) {
    if (metadata.error() == ERROR_FILE_NOT_FOUND || metadata.error() == ERROR_PATH_NOT_FOUND)
      return SetupStatus{SetupStatus::Missing{std::move(marker_path)}};
    return Err(WindowsSetupError(W::StateRead{marker_path, IoError::windows(metadata.error())}));
  }
  auto opened = open_protected_path(marker_path, FILE_GENERIC_READ, FILE_SHARE_READ,
                                    /*require_directory=*/false, /*verify_final_path=*/true);
  if (!opened)
    return Err(WindowsSetupError(W::StatePathUnsafe{marker_path, std::move(opened).error()}));
  win32::Handle marker = std::move(*opened);
  // No size limit: the file is owner-only and protected, and its
  // descriptor is checked before anything is trusted.
  auto bytes = read_rest_of_file(marker);
  if (!bytes) return Err(WindowsSetupError(W::StateRead{marker_path, std::move(bytes).error()}));
  auto decoded = decode_setup_marker(*bytes);
  if (!decoded)
    return Err(WindowsSetupError(W::StateDecode{marker_path, std::move(decoded).error()}));
  SetupMarker& record = *decoded;

  // Staleness is told from the marker alone, before anything is looked up.
  if (record.version != kInstallationRecordVersion) {
    return SetupStatus{SetupStatus::Stale{
        std::move(marker_path),
        {SetupStaleReason::VersionMismatch{kInstallationRecordVersion, record.version}}}};
  }
  if (!ascii_case_insensitive_equals(record.owner_sid, *sid)) {
    return SetupStatus{SetupStatus::Stale{
        std::move(marker_path), {SetupStaleReason::OwnerMismatch{*sid, record.owner_sid}}}};
  }
  AccountIdentity names = build_account_identity(*sid);
  if (record.accounts.offline_name != names.offline_name ||
      record.accounts.online_name != names.online_name ||
      record.accounts.group_name != names.group_name) {
    return SetupStatus{
        SetupStatus::Stale{std::move(marker_path), {SetupStaleReason::AccountIdentityMismatch{}}}};
  }

  auto installed = std::make_unique<InstalledSetup>(
      InstalledSetup::from_marker(std::move(state_directory), std::move(record)));
  QM_RETURN_IF_ERROR(verify_sandbox_accounts(installed->accounts));
  if (auto verified = verify_installed_setup(*installed, std::move(marker)); !verified)
    return Err(WindowsSetupError(W::Verification{std::move(verified).error()}));
  return SetupStatus{SetupStatus::Ready{std::move(installed)}};
}

}  // namespace quillmere::windows
