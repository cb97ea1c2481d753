/*
 * Decides at install and at uninstall whether the capability state on disk can be used. Both paths
 * look for the state first and for its backup only when the state is absent, and both load what
 * they find through read_state, which opens, checks, reads and decodes it. Install may then create
 * the state or move the backup into place, and it returns the namespace SID; uninstall's check
 * changes nothing and only passes or refuses. Neither takes the lock itself, so the caller must
 * hold the guard from lock_capability_mutation across the whole call.
 */
#include "windows/bin/windows_setup/capability_setup.h"

#include <utility>

#include "base/quote.h"
#include "policy/path_join.h"
#include "win32/file.h"
#include "windows/bin/windows_setup/durable_write.h"
#include "windows/bin/windows_setup/setup_marker.h"
#include "windows/capability/state.h"
#include "windows/contract/protected_path.h"

namespace quillmere::windows::setup_program {
namespace {

using capability::CapabilityModelError;
using capability::CapabilityState;
using Code = SetupFailureCode;

// The durable write reports trouble with the path, the creation or the descriptor under the first
// code, and trouble with naming, writing, flushing or moving under the second. The label becomes
// part of its messages, as in "failed to flush staged capability-SID state".
constexpr DurableWriteTarget kCapabilityStateWrite{"capability-SID state", Code::CapabilityStateAcl,
                                                   Code::CapabilityStateWrite,
                                                   SetupStage::CapabilityState};

// Carries the native code of the I/O error into the failure, where state_failure below passes on
// text alone.
SetupFailure io_failure(SetupStage stage, Code code, const IoError& error, std::string detail) {
  return SetupFailure{with_cause(std::move(detail), error.message()), error.code, stage, code};
}

// A missing parent directory (code 3) counts as absence just as a missing file (code 2) does. Any
// other code, such as access denied (5), stays an error, so a state that cannot be inspected is
// not taken for a missing one and created anew.
bool not_found(win32::DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Whether the path names anything; another failure is `stage` / `code` with
// "{detail} {path}: {error}".
SetupStep<bool> inspect(const NativeString& path, SetupStage stage, Code code,
                        std::string_view detail) {
  // Attributes can be had for a directory too, so a directory bearing the state's name counts as
  // existing here; it is the later open that refuses it.
  auto attributes = win32::GetFileAttributesW(path.to_utf16());
  if (attributes) return true;
  if (not_found(attributes.error())) return false;
  return Err(io_failure(stage, code, IoError::windows(attributes.error()),
                        std::string(detail) + " " + path.display()));
}

// Opens, reads to the end, decodes and validates one state file.
SetupStep<CapabilityState> read_state(const SetupRequest& request, const NativeString& path,
                                      SetupStage read_stage, Code read_code,
                                      std::string_view read_detail) {
  // The stage, code and detail passed in label only a failed read. A path refused by the open, or
  // bytes that do not decode, are reported under the capability-state stage whichever caller
  // asked.
  QM_ASSIGN_OR_RETURN(win32::Handle file, open_capability_state_file(request.owner_sid, path));
  auto bytes = read_to_end(file);
  if (!bytes) {
    return Err(io_failure(read_stage, read_code, bytes.error(),
                          std::string(read_detail) + " " + path.display()));
  }
  auto state = CapabilityState::decode_and_validate(*bytes);
  if (!state) return Err(capability_state_failure(state.error()));
  return std::move(*state);
}

SetupFailure state_failure(Code code, std::string detail) {
  return SetupFailure::plain(SetupStage::CapabilityState, code, std::move(detail));
}

// The namespace fixed SID of a state read or written.
SetupStep<std::string> fixed_sid_of(const CapabilityState& state) {
  auto sid = state.namespace_rid_sid();
  if (!sid) return Err(capability_state_failure(sid.error()));
  return std::move(*sid);
}

// The first write is durable and proven: a crash leaves no empty or partial
// state that every later run would refuse.
SetupStep<CapabilityState> create_state(const SetupRequest& request, const NativeString& path) {
  // Nothing touches the disk until the new state has been made and encoded, so a failure in either
  // step leaves the directory as it was.
  auto created = CapabilityState::create_new();
  if (!created) return Err(capability_state_failure(created.error()));
  auto bytes = created->encode();
  if (!bytes) return Err(capability_state_failure(CapabilityModelError::encode(bytes.error())));
  QM_RETURN_IF_ERROR(write_protected_file_durably(
      path, request.owner_sid, ProtectedDescriptor::owner_only(), *bytes, kCapabilityStateWrite));
  // The read-back takes the same open, DACL check and decoding that later runs take, so a file
  // they would refuse already fails the run that wrote it.
  QM_ASSIGN_OR_RETURN(
      CapabilityState written,
      read_state(request, path, SetupStage::CapabilityState, Code::CapabilityStateRead,
                 "failed to read new capability-SID state"));
  if (!CapabilityState::read_back_equals(written, *created)) {
    return Err(state_failure(Code::CapabilityStateDecode,
                             "new capability-SID state differs after durable write read-back"));
  }
  return written;
}

}  // namespace

NativeString state_file_path(const SetupRequest& request, std::string_view name) {
  return policy::join_native_path(request.state_directory, NativeString(name));
}

SetupFailure capability_state_failure(const CapabilityModelError& error) {
  Code code = Code::CapabilityStateDecode;
  if (error.kind == CapabilityModelError::Kind::Random) code = Code::CapabilityStateRandom;
  if (error.kind == CapabilityModelError::Kind::Encode) code = Code::CapabilityStateSerialize;
  return state_failure(code, error.display());
}

SetupStep<bool> capability_path_exists(const NativeString& path) {
  return inspect(path, SetupStage::CapabilityState, Code::CapabilityStateRead,
                 "failed to inspect capability setup path");
}

Result<win32::Handle, std::string> open_protected_state_file(const NativeString& path,
                                                             std::uint32_t access,
                                                             std::uint32_t share) {
  auto opened = open_protected_path(path, access, share, /*require_directory=*/false,
                                    /*verify_final_path=*/true);
  if (!opened) return Err(opened.error().message());
  // The kind is tested on the opened handle and not on the path, so the answer holds for the very
  // object that is returned.
  if (auto kind = capability::not_a_state_file(*opened)) return Err(std::string(*kind));
  return std::move(*opened);
}

SetupStep<win32::Handle> open_capability_state_file(std::string_view owner_sid,
                                                    const NativeString& path) {
  // Sharing only read keeps others from opening the file for writing or deletion while this handle
  // lives. The name therefore cannot be given to another file before the DACL check below, which
  // goes by path.
  auto opened = open_protected_state_file(path, FILE_GENERIC_READ, FILE_SHARE_READ);
  if (!opened) {
    return Err(state_failure(
        Code::CapabilityStateRead,
        "protected capability-state path " + path.display() + " is unsafe: " + opened.error()));
  }
  QM_RETURN_IF_ERROR(verify_protected_path_dacl(path, owner_sid));
  return std::move(*opened);
}

SetupStep<capability::CapabilityLockGuard> lock_capability_mutation(const win32::Handle& lock,
                                                                    SetupStage stage,
                                                                    SetupFailureCode code) {
  // The lock call takes ownership of the handle it is given, so it gets a duplicate. The caller's
  // own handle stays open and can still serve delete_pinned_lock_file later.
  auto duplicate = win32::DuplicateHandle(lock, 0, false, DUPLICATE_SAME_ACCESS);
  if (!duplicate) {
    return Err(SetupFailure::windows(stage, code, duplicate.error(),
                                     "failed to clone pinned capability lock handle"));
  }
  auto guard = capability::acquire_capability_lock(std::move(*duplicate), capability::kMutationByte,
                                                   /*exclusive=*/true, /*try_once=*/false,
                                                   capability::kMutationPurpose);
  if (!guard) {
    const auto& error = guard.error();
    // Only an Acquire error passes its native code on; any other kind is reported by its text
    // alone.
    return Err(SetupFailure{error.display(),
                            error.kind == capability::CapabilityLockError::Kind::Acquire
                                ? std::optional<std::uint32_t>(error.code)
                                : std::nullopt,
                            stage, code});
  }
  return std::move(*guard);
}

SetupStep<std::string> resolve_capability_state(const SetupRequest& request) {
  const NativeString state = state_file_path(request, kCapabilityStateName);
  const NativeString backup = state_file_path(request, kCapabilityBackupName);
  QM_ASSIGN_OR_RETURN(bool state_exists, capability_path_exists(state));
  bool backup_exists = false;
  // With both files present the state wins and the backup is left alone. In that case
  // backup_exists stays false because nobody asked, not because the backup is absent.
  if (!state_exists) {
    QM_ASSIGN_OR_RETURN(backup_exists, capability_path_exists(backup));
  }
  if (!state_exists && !backup_exists) {
    const NativeString marker = state_file_path(request, kSetupMarkerName);
    QM_ASSIGN_OR_RETURN(bool marker_exists, capability_path_exists(marker));
    // A marker shows that setup was here before, so the missing state is a loss and not a first
    // install. A newly created state need not yield the namespace SID that the earlier one gave,
    // hence the refusal.
    if (marker_exists) {
      return Err(state_failure(
          Code::CapabilityStateRead,
          "refusing to recreate missing capability-SID state for existing setup marker " +
              marker.display()));
    }
    // The value returned is the copy read from disk, so the SID handed out is the one that later
    // runs will read.
    QM_ASSIGN_OR_RETURN(CapabilityState created, create_state(request, state));
    return fixed_sid_of(created);
  }

  // The backup is decoded and validated before it is moved. One that fails stays under its own
  // name and does not become the state.
  QM_ASSIGN_OR_RETURN(
      CapabilityState found,
      read_state(request, state_exists ? state : backup, SetupStage::CapabilityState,
                 Code::CapabilityStateRead, "failed to read existing capability-SID state"));
  if (!state_exists) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails if a state file has appeared meanwhile, so
    // it cannot overwrite one. The read above must have closed its handle by now, since that
    // handle does not share deletion and would block the rename.
    auto moved = win32::MoveFileExW(backup.to_utf16(), state.to_utf16(), MOVEFILE_WRITE_THROUGH);
    if (!moved) {
      return Err(SetupFailure::windows(SetupStage::CapabilityState, Code::CapabilityStateWrite,
                                       moved.error(),
                                       "failed to recover capability-SID state from " +
                                           backup.display() + " to " + state.display()));
    }
    QM_ASSIGN_OR_RETURN(
        CapabilityState recovered,
        read_state(request, state, SetupStage::CapabilityState, Code::CapabilityStateRead,
                   "failed to read recovered capability-SID state"));
    if (!CapabilityState::read_back_equals(recovered, found)) {
      return Err(state_failure(Code::CapabilityStateDecode,
                               "recovered capability-SID state differs after durable move "
                               "read-back"));
    }
  }
  // Only unfinished work and pipe entries stop an install; finished entries do not. A state with
  // two acl_objects and nothing pending passes here, yet check_uninstall_state refuses it. The
  // test comes after the recovery move, so a backup with pending work is moved first and then
  // refused, and the next run finds it as the state.
  if (found.pending_acl_mutation || found.pending_inherited_acl_release ||
      found.pending_materialization || found.pending_materialization_removal ||
      !found.named_pipe_acls.empty()) {
    return Err(state_failure(Code::CapabilityStateDecode,
                             "refusing setup reconciliation while capability state contains an "
                             "interrupted filesystem transaction"));
  }
  return fixed_sid_of(found);
}

SetupStep<void> check_uninstall_state(const SetupRequest& request) {
  const NativeString state = state_file_path(request, kCapabilityStateName);
  const NativeString backup = state_file_path(request, kCapabilityBackupName);
  QM_ASSIGN_OR_RETURN(bool state_exists,
                      inspect(state, SetupStage::Uninstall, Code::Cleanup,
                              "failed to inspect capability state before uninstall"));
  bool backup_exists = false;
  if (!state_exists) {
    QM_ASSIGN_OR_RETURN(
        backup_exists,
        inspect(backup, SetupStage::Uninstall, Code::Cleanup,
                "failed to inspect capability-state recovery backup before uninstall"));
    // Absence is an error here, though it may lead to creation at install: without either file
    // there is no record of what might still have to be restored.
    if (!backup_exists) {
      return Err(SetupFailure::plain(SetupStage::Uninstall, Code::Cleanup,
                                     "refusing to remove Windows setup because capability state "
                                     "and its recovery backup are absent: " +
                                         state.display()));
    }
  }
  // A backup is read where it lies and not moved, so a refused uninstall leaves both names as they
  // were.
  QM_ASSIGN_OR_RETURN(
      CapabilityState found,
      read_state(request, state_exists ? state : backup, SetupStage::Uninstall, Code::Cleanup,
                 "failed to read capability state before uninstall"));
  // Finished entries block as firmly as pending ones, because each stands for a change that has
  // not yet been undone. Only a state with every one of these lists empty and no pending work
  // passes.
  if (!found.acl_objects.empty() || !found.named_pipe_acls.empty() ||
      !found.materialized_objects.empty() || found.pending_acl_mutation ||
      found.pending_inherited_acl_release || found.pending_materialization ||
      found.pending_materialization_removal) {
    return Err(SetupFailure::plain(SetupStage::Uninstall, Code::Cleanup,
                                   "refusing to remove Windows setup before all managed ACL and "
                                   "materialization state is restored"));
  }
  return {};
}

SetupStep<void> delete_pinned_lock_file(const win32::Handle& lock, const NativeString& path) {
  // Deleting through the handle hits the file that was opened, whatever the path names by now; the
  // path serves only the message. The handle needs delete access, and a duplicate still held by a
  // lock guard keeps the file in being until it closes too.
  auto marked = win32::SetFileInformationByHandle(lock, win32::FileDispositionInfo{true});
  if (!marked) {
    return Err(SetupFailure::windows(SetupStage::Uninstall, Code::Cleanup, marked.error(),
                                     "failed to delete pinned setup lock file " + path.display()));
  }
  return {};
}

}  // namespace quillmere::windows::setup_program
