/*
 * Reads the running program and the command runner into memory, checks both against the request's
 * digests, and later writes those same buffers into the bin directory. Verification writes
 * nothing, and its result must be passed on to staging, which neither reads the sources nor checks
 * a digest again. The accounts have to exist between the two steps, because their group SID goes
 * into the descriptors and their names and SIDs into the manifest. The digest of the manifest as
 * written is what staging returns.
 */
#include "windows/bin/windows_setup/runner_install.h"

#include "base/ascii.h"
#include "base/sha256.h"
#include "policy/path_join.h"
#include "win32/constants.h"
#include "win32/environment.h"
#include "win32/file.h"
#include "windows/bin/windows_setup/durable_write.h"

namespace quillmere::windows::setup_program {
namespace {

constexpr SetupStage kInstall = SetupStage::StateDirectory;
constexpr SetupFailureCode kInstallCode = SetupFailureCode::CommandRunnerInstall;

// Keeps the system's error number beside the text, so a caller can still tell a missing file from
// a denied one. The stage is the request's, since nothing has been installed when these reads
// happen.
SetupFailure read_failure(SetupFailureCode code, std::string detail, const IoError& error) {
  return SetupFailure{std::move(detail) + ": " + error.message(), error.code, SetupStage::Request,
                      code};
}

}  // namespace

SetupStep<void> verify_sha256_digest(std::string_view bytes, std::string_view label,
                                     SetupFailureCode code, std::string_view expected_hex) {
  std::string found = sha256_hex(bytes);
  // The computed hex is lower case and the request may use either case. The whole texts are
  // compared, so a digest cut to 63 characters fails even when all of them match.
  if (ascii_case_insensitive_equals(expected_hex, found)) return {};
  return Err(SetupFailure::plain(SetupStage::Request, code,
                                 std::string(label) + " SHA-256 mismatch: expected " +
                                     std::string(expected_hex) + ", found " + found));
}

SetupStep<HelperResources> verify_helper_resources(const SetupRequest& request) {
  constexpr SetupFailureCode kHelper = SetupFailureCode::HelperDigestMismatch;
  // A null module means the program's own executable, so the helper that gets staged is the one
  // now running and not a path the request could name.
  auto own = win32::module_file_name(nullptr);
  if (!own) {
    return Err(read_failure(kHelper, "failed to resolve the running setup helper",
                            IoError::windows(own.error())));
  }
  NativeString own_path = NativeString::from_utf16(*own);
  HelperResources resources;
  auto helper = read_all_bytes(own_path);
  if (!helper) {
    return Err(read_failure(
        kHelper, "failed to read the running setup helper " + own_path.display(), helper.error()));
  }
  resources.setup_helper = std::move(*helper);
  // The helper is settled before the runner is opened: when both are wrong, the helper's mismatch
  // is the one reported.
  QM_RETURN_IF_ERROR(verify_sha256_digest(resources.setup_helper, "setup helper", kHelper,
                                          request.setup_helper_sha256));
  auto runner = read_all_bytes(request.command_runner_source);
  if (!runner) {
    return Err(
        read_failure(SetupFailureCode::CommandRunnerRead,
                     "failed to read command runner " + request.command_runner_source.display(),
                     runner.error()));
  }
  resources.command_runner = std::move(*runner);
  QM_RETURN_IF_ERROR(verify_sha256_digest(resources.command_runner, "command runner",
                                          SetupFailureCode::CommandRunnerDigestMismatch,
                                          request.command_runner_sha256));
  return resources;
}

// The runner digest is copied as the request spells it, letter case included. An upper-case digest
// passes verification and then yields different manifest bytes, and so a different manifest
// digest, than the same digest in lower case.
RunnerManifest build_runner_manifest(const SetupRequest& request, const SandboxAccounts& accounts) {
  return RunnerManifest{
      .version = kInstallationRecordVersion,
      .owner_sid = request.owner_sid,
      .group_name = accounts.group_name,
      .group_sid = accounts.group_sid,
      .offline_name = accounts.offline_name,
      .offline_sid = accounts.offline_sid,
      .online_name = accounts.online_name,
      .online_sid = accounts.online_sid,
      .command_runner_sha256 = request.command_runner_sha256,
  };
}

SetupStep<std::string> stage_runner_resources(const SetupRequest& request,
                                              const SandboxAccounts& accounts,
                                              const HelperResources& resources) {
  NativeString bin = policy::join_native_path(request.state_directory, NativeString("bin"));
  auto in_bin = [&](std::string_view name) {
    return policy::join_native_path(bin, NativeString(name));
  };
  // bin comes first because the three files are written into it. Its failures arrive with the
  // stage and code of the directory step, so they are restamped to read as a failed runner
  // installation; the native error stays as it was.
  if (auto ensured = ensure_protected_subdirectory(bin, request.owner_sid, accounts.group_sid);
      !ensured) {
    return Err(std::move(ensured).error().restamped(kInstall, kInstallCode));
  }
  // The helper is for the owner alone, while the runner and the manifest below name the sandbox
  // group in their descriptors, one to execute and one to read.
  QM_RETURN_IF_ERROR(write_protected_file_durably(in_bin(kStagedSetupHelperName), request.owner_sid,
                                                  ProtectedDescriptor::owner_only(),
                                                  resources.setup_helper, kStagedSetupHelperWrite));
  QM_RETURN_IF_ERROR(
      write_protected_file_durably(in_bin(kStagedCommandRunnerName), request.owner_sid,
                                   ProtectedDescriptor::group_executable_file(accounts.group_sid),
                                   resources.command_runner, kStagedCommandRunnerWrite));
  // The manifest is encoded and written after both programs, so a new manifest does not appear
  // before the runner whose digest it names. A failure on the way returns at once and leaves the
  // files already written in place.
  auto manifest = encode_record(build_runner_manifest(request, accounts));
  if (!manifest) {
    return Err(SetupFailure::plain(
        kInstall, kInstallCode,
        "failed to encode the protected command-runner manifest: " + manifest.error().display()));
  }
  QM_RETURN_IF_ERROR(
      write_protected_file_durably(in_bin(kRunnerManifestName), request.owner_sid,
                                   ProtectedDescriptor::group_readable_file(accounts.group_sid),
                                   *manifest, kRunnerManifestWrite));
  // Hashes the very text passed to the write, so the result matches a digest taken of the file on
  // disk.
  return sha256_hex(*manifest);
}

}  // namespace quillmere::windows::setup_program
