// The one way the setup program leaves a file for the other programs to
// trust: a staged file with a random name beside the target, created with
// the final descriptor, written, flushed and moved over the target with
// write-through, then proven through its still-open handle to stand at the
// target path with exactly that descriptor. A reader sees the old file or
// the new one, each complete; any failure once the staged file exists
// deletes it.
//
//   QM_RETURN_IF_ERROR(write_protected_file_durably(marker_path, owner,
//                                                   ProtectedDescriptor::owner_only(), bytes,
//                                                   kSetupMarkerWrite));
#pragma once

#include <string_view>

#include "windows/bin/windows_setup/protected_state.h"
#include "windows/contract/io_error.h"

namespace quillmere::windows::setup_program {

// How one protected file's failures are reported.
struct DurableWriteTarget {
  // Names the file in every message ("completed setup marker").
  std::string_view label;
  // For path, chain, creation and descriptor failures.
  SetupFailureCode acl_code;
  // For name generation, write, flush and move failures.
  SetupFailureCode write_code;
  SetupStage stage;
};

inline constexpr DurableWriteTarget kSetupMarkerWrite{
    "completed setup marker", SetupFailureCode::MarkerAcl, SetupFailureCode::MarkerWrite,
    SetupStage::Marker};
inline constexpr DurableWriteTarget kStagedSetupHelperWrite{
    "Windows setup helper", SetupFailureCode::CommandRunnerInstall,
    SetupFailureCode::CommandRunnerInstall, SetupStage::StateDirectory};
inline constexpr DurableWriteTarget kStagedCommandRunnerWrite{
    "Windows command runner", SetupFailureCode::CommandRunnerInstall,
    SetupFailureCode::CommandRunnerInstall, SetupStage::StateDirectory};
inline constexpr DurableWriteTarget kRunnerManifestWrite{
    "command-runner manifest", SetupFailureCode::CommandRunnerInstall,
    SetupFailureCode::CommandRunnerInstall, SetupStage::StateDirectory};
inline constexpr DurableWriteTarget kCredentialRecordWrite{
    "sandbox credential record", SetupFailureCode::CredentialAcl, SetupFailureCode::CredentialWrite,
    SetupStage::Credentials};

// Random staged names tried before giving up on existing ones.
inline constexpr int kStagedNameAttempts = 16;

// Writes every byte through the handle, going on after a partial write.
Result<void, IoError> write_all_bytes(const win32::Handle& file, std::string_view bytes);

// The whole file at the path, opened for reading and sharing reads only.
Result<std::string, IoError> read_all_bytes(const NativeString& path);
// The rest of an open file, from its file position.
Result<std::string, IoError> read_to_end(const win32::Handle& file);

// The contents are written exactly as given; every failure carries the
// target's stage.
SetupStep<void> write_protected_file_durably(const NativeString& target, std::string_view owner_sid,
                                             const ProtectedDescriptor& descriptor,
                                             std::string_view contents,
                                             const DurableWriteTarget& how);

}  // namespace quillmere::windows::setup_program
