/*
 * Reads an installation back from disk and compares it with the values in the InstalledSetup it is
 * given, ending at the first check that fails. verify_installed_setup drives the run: it opens the
 * objects and checks their descriptors, then reads contents through those same open handles, and
 * last compares account rights, firewall rules and filters. The SID taken from the capability
 * state early on is carried to the firewall and filter checks at the end. The file readers start
 * at a handle's current position and leave it at the end, so a handle serves for one full read.
 */
#include "windows/setup/verification.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "base/ascii.h"
#include "base/sha256.h"
#include "win32/constants.h"
#include "windows/capability/store.h"
#include "windows/contract/protected_path.h"
#include "windows/setup/account_verification.h"
#include "windows/setup/credentials_verification.h"
#include "windows/setup/firewall_verification.h"
#include "windows/setup/options.h"
#include "windows/setup/verification_seams.h"
#include "windows/setup/wfp_verification.h"

namespace quillmere::windows {

namespace {

using V = SetupVerificationErrorVariants;

// Buffer size of both read loops. With full reads, a file of 150000 bytes comes as 65536, 65536
// and 18928 bytes, and a read of zero bytes then ends the loop.
constexpr std::size_t kDigestChunkBytes = 64 * 1024;

// Sorts and reduces a copy, so the error can carry the list as it was stored. For example {9000,
// 8000, 8000} becomes {8000, 9000} and passes.
VerificationResult<void> verify_proxy_ports(const std::vector<std::uint16_t>& ports) {
  std::vector<std::uint16_t> distinct = ports;
  std::sort(distinct.begin(), distinct.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // After the sort a zero can only stand in front, so {0, 8000} fails although it holds two
  // distinct values. The size is tested first because front() must not be called on an empty
  // vector.
  if (distinct.size() != 2 || distinct.front() == 0)
    return Err(SetupVerificationError(V::InvalidProxyPorts{ports}));
  return {};
}

}  // namespace

// Joins text only and does not touch the disk. The conversion back is dereferenced directly, so
// the name must be valid WTF-8.
NativeString join_installation_path(const NativeString& directory, std::string_view name) {
  std::string text = directory.wtf8();
  // A directory that already ends in a separator gets no second one, and an empty directory gives
  // the bare name rather than a path from the root.
  if (!text.empty() && text.back() != '\\' && text.back() != '/') text += '\\';
  text += name;
  return *NativeString::from_wtf8(text);
}

// The bin path is built first because the helper, the runner and the manifest lie below it:
// `C:\state` gives `C:\state\bin\runner-manifest.json`.
InstallationPaths InstallationPaths::of(const NativeString& state_directory) {
  NativeString bin = join_installation_path(state_directory, "bin");
  return InstallationPaths{
      .state_directory = state_directory,
      .bin = bin,
      .capability_lock = join_installation_path(state_directory, "capabilities.lock"),
      .capability_state = join_installation_path(state_directory, "capabilities.json"),
      .credentials = join_installation_path(state_directory, "credentials.json.dpapi"),
      .marker = join_installation_path(state_directory, "setup.json"),
      .setup_helper = join_installation_path(bin, kSetupHelperFileName),
      .command_runner = join_installation_path(bin, kCommandRunnerFileName),
      .runner_manifest = join_installation_path(bin, "runner-manifest.json"),
  };
}

// Collects the whole content in memory, which suits small records such as the manifest. A file
// with nothing left to read gives an empty string, not an error; a failed read discards what was
// collected.
Result<std::string, IoError> read_rest_of_file(const win32::Handle& file) {
  std::string bytes;
  std::vector<std::uint8_t> chunk(kDigestChunkBytes);
  for (;;) {
    auto read = win32::ReadFile(file, chunk);
    if (!read) return Err(IoError::windows(read.error()));
    if (*read == 0) return bytes;
    // Only the first *read bytes belong to this read; after a short one, the rest of the buffer
    // still holds older data.
    bytes.append(reinterpret_cast<const char*>(chunk.data()), *read);
  }
}

// Call it before anything else reads from the handle: a second call would find the position at the
// end, hash no bytes and report a mismatch.
VerificationResult<void> verify_file_digest(std::string_view component, const NativeString& path,
                                            std::string_view expected_hex,
                                            const win32::Handle& file) {
  // In pieces: a staged program is never held in memory whole.
  Sha256 hasher;
  std::vector<std::uint8_t> chunk(kDigestChunkBytes);
  for (;;) {
    auto read = win32::ReadFile(file, chunk);
    if (!read)
      return Err(SetupVerificationError(V::ResourceRead{path, IoError::windows(read.error())}));
    if (*read == 0) break;
    hasher.update(std::span<const std::uint8_t>(chunk.data(), *read));
  }
  std::string actual = to_hex(hasher.finish());
  // Hex digits may be recorded in either case, so `AB12` and `ab12` count as the same digest.
  if (!ascii_case_insensitive_equals(actual, expected_hex)) {
    return Err(SetupVerificationError(
        V::DigestMismatch{component, std::string(expected_hex), std::move(actual)}));
  }
  return {};
}

// The folding applies to each field passed in, so account names that differ only in ASCII case
// pass, as digests and SIDs do.
VerificationResult<void> check_runner_manifest_field(std::string_view field,
                                                     std::string_view expected,
                                                     std::string_view actual) {
  if (!ascii_case_insensitive_equals(expected, actual)) {
    return Err(SetupVerificationError(
        V::RunnerManifestFieldMismatch{field, std::string(expected), std::string(actual)}));
  }
  return {};
}

VerificationResult<std::string> read_verified_capability_state(const NativeString& state_directory,
                                                               std::string_view owner_sid) {
  capability::CapabilityStore store(state_directory, std::string(owner_sid));
  auto locked = store.lock_for_mutation();
  if (!locked) {
    return Err(SetupVerificationError(
        V::CapabilityStateInvalid{store.state_path(), ForeignError(locked.error())}));
  }
  // The SID is derived while the locked state is still there, since the release below gives that
  // state up. The result is examined only afterwards, so the lock is dropped on failure as well as
  // on success.
  auto fixed = capability::CapabilityState::namespace_rid_sid(*locked);
  std::move(*locked).release();  // nothing else of the state is kept
  if (!fixed) {
    return Err(SetupVerificationError(
        V::CapabilityStateInvalid{store.state_path(), ForeignError(fixed.error())}));
  }
  return std::move(*fixed);
}

// Works from the outside in: descriptors, then digests, then decoding, then fields. Each step
// relies on the one before, so the decoder sees only bytes whose digest matches the one in
// `installed`.
VerificationResult<InstalledRunner> verify_runner_manifest(const InstalledSetup& installed) {
  InstallationPaths paths = InstallationPaths::of(installed.state_directory);
  const SetupMarkerAccounts& accounts = installed.accounts;
  QM_ASSIGN_OR_RETURN(win32::Handle runner,
                      verify_installed_resource(paths.command_runner, installed.owner_sid,
                                                accounts.group_sid, /*read_only=*/false));
  // The manifest is only read by the group, while the runner above must also be executable for it;
  // hence the different read_only values.
  QM_ASSIGN_OR_RETURN(win32::Handle manifest,
                      verify_installed_resource(paths.runner_manifest, installed.owner_sid,
                                                accounts.group_sid, /*read_only=*/true));
  QM_RETURN_IF_ERROR(verify_file_digest("command runner", paths.command_runner,
                                        installed.command_runner_sha256, runner));
  // Read whole, unlike the runner, because the same bytes are first hashed and then decoded. A
  // second read through this handle would start at the end of the file.
  auto bytes = read_rest_of_file(manifest);
  if (!bytes) {
    return Err(SetupVerificationError(
        V::RunnerManifestRead{paths.runner_manifest, std::move(bytes).error()}));
  }
  std::string digest = sha256_hex(*bytes);
  if (!ascii_case_insensitive_equals(digest, installed.runner_manifest_sha256)) {
    return Err(SetupVerificationError(V::DigestMismatch{
        "command-runner manifest", installed.runner_manifest_sha256, std::move(digest)}));
  }
  auto decoded = decode_runner_manifest(*bytes);
  if (!decoded) {
    return Err(SetupVerificationError(
        V::RunnerManifestDecode{paths.runner_manifest, std::move(decoded).error()}));
  }
  const RunnerManifest& record = *decoded;
  // Each row is the field name, the expected text and the recorded text. The recorded side owns
  // its string because std::to_string yields a temporary, which a view would outlive.
  const std::pair<std::string_view, std::pair<std::string_view, std::string>> fields[] = {
      {"version", {"1", std::to_string(record.version)}},
      {"owner_sid", {installed.owner_sid, record.owner_sid}},
      {"group_name", {accounts.group_name, record.group_name}},
      {"group_sid", {accounts.group_sid, record.group_sid}},
      {"offline_name", {accounts.offline_name, record.offline_name}},
      {"offline_sid", {accounts.offline_sid, record.offline_sid}},
      {"online_name", {accounts.online_name, record.online_name}},
      {"online_sid", {accounts.online_sid, record.online_sid}},
      {"command_runner_sha256", {installed.command_runner_sha256, record.command_runner_sha256}},
  };
  // Stops at the first difference in table order, so with both version and group_sid wrong the
  // error names version.
  for (const auto& [field, values] : fields)
    QM_RETURN_IF_ERROR(check_runner_manifest_field(field, values.first, values.second));
  // The handles move out still open, so the caller decides how long the checked files stay pinned.
  return InstalledRunner{paths.command_runner, paths.runner_manifest, std::move(runner),
                         std::move(manifest)};
}

VerificationResult<void> verify_installed_setup(const InstalledSetup& installed,
                                                win32::Handle marker) {
  // Every handle below stays open to the end (the marker's included), so
  // each object keeps the identity that was checked while later steps run.
  QM_RETURN_IF_ERROR(verify_proxy_ports(installed.proxy_ports));
  // The port check above needs no file, so a bad port list fails before anything is opened.
  InstallationPaths paths = InstallationPaths::of(installed.state_directory);
  const std::string& owner = installed.owner_sid;
  const auto owner_only = ExpectedProtection::owner_only();

  // The state directory is the one object here whose entries must be inheritable; the files below
  // are checked against the plain owner-only form.
  QM_ASSIGN_OR_RETURN(
      win32::Handle state_directory,
      verify_protected_path(paths.state_directory, owner,
                            ExpectedProtection::owner_only(/*inheritable=*/true), true));
  QM_ASSIGN_OR_RETURN(win32::Handle bin,
                      verify_protected_directory(paths.bin, owner, installed.accounts.group_sid));
  QM_ASSIGN_OR_RETURN(win32::Handle lock,
                      verify_protected_path(paths.capability_lock, owner, owner_only, false));
  // Runs before the separate check of the state file further down, so a bad descriptor on that
  // file surfaces as CapabilityStateInvalid.
  QM_ASSIGN_OR_RETURN(const std::string namespace_rid_sid,
                      read_verified_capability_state(installed.state_directory, owner));
  QM_ASSIGN_OR_RETURN(win32::Handle credentials,
                      verify_protected_path(paths.credentials, owner, owner_only, false));
  QM_ASSIGN_OR_RETURN(win32::Handle setup_helper,
                      verify_protected_path(paths.setup_helper, owner, owner_only, false));
  // The marker is checked through the handle the caller passed in, not through a new open by path.
  // The handle goes into the call and comes back on success.
  QM_ASSIGN_OR_RETURN(
      marker, verify_protected_descriptor(std::move(marker), paths.marker, owner, owner_only));
  {
    // Closed right after its check: its content was read under byte 0, and
    // a handle sharing read only would make every persist of another
    // process fail until the firewall and filter checks end.
    QM_ASSIGN_OR_RETURN(win32::Handle state,
                        verify_protected_path(paths.capability_state, owner, owner_only, false));
  }
  // Must stay behind the block above: the hook may let another process replace the capability
  // state, which needs that handle closed.
  seams::after_descriptor_checks();

  // Kept in a local although nothing below uses it, so the runner and its manifest stay open
  // during the remaining checks.
  QM_ASSIGN_OR_RETURN(InstalledRunner runner, verify_runner_manifest(installed));
  QM_RETURN_IF_ERROR(verify_account_rights(installed.accounts.offline_sid));
  QM_RETURN_IF_ERROR(verify_account_rights(installed.accounts.online_sid));
  QM_RETURN_IF_ERROR(verify_protected_credentials(installed, paths.credentials, credentials));
  QM_RETURN_IF_ERROR(verify_file_digest("setup helper", paths.setup_helper,
                                        installed.setup_helper_sha256, setup_helper));
  // Both policy checks get the SID read earlier in this run, so they agree with each other even if
  // another process has written the state since.
  QM_RETURN_IF_ERROR(verify_firewall_policy(installed, namespace_rid_sid));
  QM_RETURN_IF_ERROR(verify_wfp_policy(installed, namespace_rid_sid));
  return {};
}

}  // namespace quillmere::windows
