// The read-back of a whole installation against its setup marker, before
// anything trusts it: proxy ports, the protected descriptors of the state
// directory and its files, the capability state, the staged runner and its
// manifest, the account rights, the credentials, the staged setup program's
// digest, the firewall rules and the filtering-platform objects. Nothing is
// cached; every run reopens and rehashes.
//
//   QM_RETURN_IF_ERROR(verify_installed_setup(installed, std::move(marker_handle)));
//   QM_ASSIGN_OR_RETURN(InstalledRunner runner, verify_runner_manifest(installed));
#pragma once

#include <string_view>

#include "base/native_string.h"
#include "base/result.h"
#include "win32/file.h"
#include "windows/contract/errors.h"
#include "windows/setup/installed_setup.h"

namespace quillmere::windows {

template <class T>
using VerificationResult = Result<T, SetupVerificationError>;

// The objects of an installation below its state directory.
struct InstallationPaths {
  NativeString state_directory;
  NativeString bin;
  NativeString capability_lock;
  NativeString capability_state;
  NativeString credentials;
  NativeString marker;
  NativeString setup_helper;
  NativeString command_runner;
  NativeString runner_manifest;

  static InstallationPaths of(const NativeString& state_directory);
};

// The directory joined with one name.
NativeString join_installation_path(const NativeString& directory, std::string_view name);

// Takes over the marker's handle (opened reading, sharing read) and closes it
// before returning, whatever the outcome.
VerificationResult<void> verify_installed_setup(const InstalledSetup& installed,
                                                win32::Handle marker);

// Locks, reads and validates the capability state under byte 0 and lets it
// go at once; any failure is CapabilityStateInvalid. Returns the state's
// namespace fixed SID, which the confinement's user conditions name.
VerificationResult<std::string> read_verified_capability_state(const NativeString& state_directory,
                                                               std::string_view owner_sid);

// The staged runner and its manifest, both descriptors, both digests and
// every manifest field; the handles that passed, for the caller to keep.
VerificationResult<InstalledRunner> verify_runner_manifest(const InstalledSetup& installed);

// The rest of the file from the handle's position, hashed in 64 KiB pieces
// (ResourceRead, DigestMismatch with `component`). The handle stays open.
VerificationResult<void> verify_file_digest(std::string_view component, const NativeString& path,
                                            std::string_view expected_hex,
                                            const win32::Handle& file);

// Equal lengths and bytes with ASCII letters folded, else
// RunnerManifestFieldMismatch with copies of both texts.
VerificationResult<void> check_runner_manifest_field(std::string_view field,
                                                     std::string_view expected,
                                                     std::string_view actual);

// The rest of the file from the handle's position.
Result<std::string, IoError> read_rest_of_file(const win32::Handle& file);

namespace testing {
// Runs `hook` once, in the next verification of this process, after the
// descriptor checks and before the runner manifest: where a launch of
// another process could persist its capability state.
void after_next_descriptor_checks(std::function<void()> hook);
}  // namespace testing

}  // namespace quillmere::windows
