#include "windows/capability/store.h"

#include <mutex>
#include <string>
#include <utility>

#include "policy/path.h"
#include "win32/security.h"
#include "windows/capability/store_internal.h"
#include "windows/capability/store_seams.h"
#include "windows/contract/acl_contract.h"
#include "windows/contract/protected_path.h"

namespace quillmere::windows::capability {
namespace {

using win32::DWORD;
using Kind = CapabilityStateError::Kind;

// The name the two errors of descriptor preparation give: the file the
// descriptor is meant for.
const NativeString kStateFileName("capabilities.json");

constexpr std::string_view kNotRegularFile = "atomic state replacement path is not a regular file";
constexpr std::string_view kBackupNotRegularFile =
    "atomic state replacement path is not a regular non-reparse file";
constexpr std::string_view kNoParent = "capability-state replacement has no parent";
constexpr std::string_view kOwnerHasNul = "capability-state owner SID contains NUL";
constexpr std::string_view kOwnerNotCanonical = "capability-state owner SID is not a canonical SID";

CapabilityStateError io_error(Kind kind, const NativeString& path, DWORD code) {
  return CapabilityStateError::io_at(kind, path, CapabilityIoError::os(code));
}
CapabilityStateError io_error(Kind kind, const NativeString& path, std::string_view text) {
  return CapabilityStateError::io_at(kind, path, CapabilityIoError::other(std::string(text)));
}

bool not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The attributes of the object the path names, a final link not followed;
// nothing when there is none.
Result<std::optional<DWORD>, DWORD> query_attributes(const NativeString& path) {
  auto attributes = win32::GetFileAttributesW(path.to_utf16());
  if (attributes) return std::optional<DWORD>(*attributes);
  if (not_found(attributes.error())) return std::optional<DWORD>();
  return Err(attributes.error());
}

bool directory_or_reparse(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
}

// The deletion of a leftover whose attributes were just read: a regular file.
StateResult<void> delete_stale_file(const NativeString& path) {
  auto deleted = win32::DeleteFileW(path.to_utf16());
  if (!deleted) return Err(io_error(Kind::ReplacementOpen, path, deleted.error()));
  return {};
}

win32::Win32Result<std::string> read_whole(const win32::Handle& file) {
  std::string bytes;
  std::uint8_t buffer[16384];
  for (;;) {
    QM_ASSIGN_OR_RETURN(DWORD read, win32::ReadFile(file, buffer));
    if (read == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(buffer), read);
  }
}

win32::Win32Result<void> write_whole(const win32::Handle& file, std::string_view bytes) {
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  while (!data.empty()) {
    QM_ASSIGN_OR_RETURN(DWORD written, win32::WriteFile(file, data));
    if (written == 0) return Err(DWORD{ERROR_WRITE_FAULT});
    data = data.subspan(written);
  }
  return win32::FlushFileBuffers(file);
}

// The protected file at `path` read whole.
StateResult<std::string> read_protected_bytes(std::string_view owner_sid,
                                              const NativeString& path) {
  QM_ASSIGN_OR_RETURN(win32::Handle file, CapabilityStore::open_protected_file(owner_sid, path));
  auto bytes = read_whole(file);
  if (!bytes) return Err(io_error(Kind::Read, path, bytes.error()));
  return std::move(*bytes);
}

// The state a document holds, the model rules not yet checked.
StateResult<CapabilityState> decoded(std::string_view bytes) {
  auto state = CapabilityState::decode(bytes);
  if (!state)
    return Err(CapabilityStateError::from(CapabilityModelError::decode(std::move(state).error())));
  return std::move(*state);
}

StateResult<void> validated(const CapabilityState& state) {
  if (auto valid = state.validate(); !valid)
    return Err(CapabilityStateError::from(std::move(valid).error()));
  return {};
}

// The file at `path` read whole, decoded and validated.
StateResult<DecodedStateFile> read_state(std::string_view owner_sid, const NativeString& path) {
  QM_ASSIGN_OR_RETURN(std::string bytes, read_protected_bytes(owner_sid, path));
  QM_ASSIGN_OR_RETURN(CapabilityState state, decoded(bytes));
  QM_RETURN_IF_ERROR(validated(state));
  return DecodedStateFile{std::move(bytes), std::move(state)};
}

StateResult<void> compare_read_back(const CapabilityState& found, const CapabilityState& expected) {
  if (found == expected || CapabilityState::read_back_equals(found, expected)) return {};
  return Err(CapabilityStateError::of(Kind::ReadBackMismatch));
}

// The file at `path` read like read_state and compared with `expected`, a
// state validated by the caller: a read-back identical to it in every byte
// of every field passes the same rules, so only one that differs is
// validated again before the comparison. When `file` holds these very bytes
// they are not decoded again: they decode to its validated state; else the
// bytes read back and their state replace it.
StateResult<void> read_back(std::string_view owner_sid, const NativeString& path,
                            const CapabilityState& expected,
                            std::optional<DecodedStateFile>* file = nullptr) {
  QM_ASSIGN_OR_RETURN(std::string bytes, read_protected_bytes(owner_sid, path));
  if (file && *file && (*file)->bytes == bytes) return compare_read_back((*file)->state, expected);
  QM_ASSIGN_OR_RETURN(CapabilityState found, decoded(bytes));
  if (found != expected) QM_RETURN_IF_ERROR(validated(found));
  QM_RETURN_IF_ERROR(compare_read_back(found, expected));
  if (file) *file = DecodedStateFile{std::move(bytes), std::move(found)};
  return {};
}

}  // namespace

StateResult<void> remove_stale_replacement_path(const NativeString& path) {
  auto attributes = query_attributes(path);
  if (!attributes) return Err(io_error(Kind::ReplacementOpen, path, attributes.error()));
  if (!*attributes) return {};
  if (directory_or_reparse(**attributes))
    return Err(io_error(Kind::ReplacementOpen, path, kNotRegularFile));
  return delete_stale_file(path);
}

StateResult<LockedCapabilityState> CapabilityStore::lock_for_mutation() const {
  QM_ASSIGN_OR_RETURN(win32::Handle file, open_lock_file());
  auto guard =
      acquire_capability_lock(std::move(file), kMutationByte, true, false, kMutationPurpose);
  if (!guard) return Err(CapabilityStateError::from(std::move(guard).error()));
  // From here every failure drops the guard, which releases byte 0.
  QM_RETURN_IF_ERROR(recover_from_backup());
  QM_ASSIGN_OR_RETURN(DecodedStateFile read, read_state(owner_sid_, state_path_));
  QM_RETURN_IF_ERROR(remove_stale_replacement_path(replacement_path()));
  QM_RETURN_IF_ERROR(remove_stale_replacement_path(backup_path()));
  LockedCapabilityState locked(read.state, std::move(*guard), *this);
  locked.file = std::move(read);
  return locked;
}

StateResult<void> CapabilityStore::recover_from_backup() const {
  auto present = query_attributes(state_path_);
  if (!present) return Err(io_error(Kind::Read, state_path_, present.error()));
  if (*present) return {};
  const NativeString backup = backup_path();
  QM_ASSIGN_OR_RETURN(DecodedStateFile saved, read_state(owner_sid_, backup));
  auto moved =
      win32::MoveFileExW(backup.to_utf16(), state_path_.to_utf16(), MOVEFILE_WRITE_THROUGH);
  if (!moved) return Err(CapabilityStateError::recovery_move(backup, state_path_, moved.error()));
  return read_back(owner_sid_, state_path_, saved.state);
}

Result<void, CapabilityStateError> CapabilityState::persist(LockedCapabilityState& locked) {
  // A state still identical to the validated one last read under this lock
  // passes the same rules: only a changed one is validated again.
  if (!locked.file || locked.file->state != locked.state) {
    if (auto valid = locked.state.validate(); !valid)
      return Err(CapabilityStateError::from(std::move(valid).error()));
  }
  return persist_validated(locked);
}

StateResult<void> persist_validated(LockedCapabilityState& locked) {
  const CapabilityStore& store = locked.store;
  auto encoded = locked.state.encode();
  if (!encoded)
    return Err(
        CapabilityStateError::from(CapabilityModelError::encode(std::move(encoded).error())));

  const NativeString replacement = store.replacement_path();
  const NativeString backup = store.backup_path();
  auto backup_attributes = query_attributes(backup);
  if (!backup_attributes)
    return Err(io_error(Kind::ReplacementOpen, backup, backup_attributes.error()));
  if (*backup_attributes && directory_or_reparse(**backup_attributes))
    return Err(io_error(Kind::ReplacementOpen, backup, kBackupNotRegularFile));
  QM_RETURN_IF_ERROR(remove_stale_replacement_path(replacement));
  // The backup's attributes were read above, in this call and under byte 0:
  // nothing there stays as it is, a regular file is deleted.
  if (*backup_attributes) QM_RETURN_IF_ERROR(delete_stale_file(backup));

  {
    QM_ASSIGN_OR_RETURN(win32::Handle file,
                        CapabilityState::create_replacement_file(store.owner_sid(), replacement));
    auto written = write_whole(file, *encoded);
    (void)win32::CloseHandle(file);
    if (!written) return Err(io_error(Kind::Write, replacement, written.error()));
  }

  auto replaced =
      win32::ReplaceFileW(store.state_path().to_utf16(), replacement.to_utf16(),
                          std::u16string_view(backup.to_utf16()), REPLACEFILE_WRITE_THROUGH);
  if (!replaced) {
    // The replace may have moved the state away without moving the new one
    // in: put the previous state back before reporting.
    QM_RETURN_IF_ERROR(store.recover_from_backup());
    return Err(CapabilityStateError::replace(store.state_path(), replaced.error()));
  }

  seams::before_read_back();
  QM_RETURN_IF_ERROR(read_back(store.owner_sid(), store.state_path(), locked.state, &locked.file));
  return remove_stale_replacement_path(backup);
}

Result<win32::Handle, CapabilityStateError> CapabilityState::create_replacement_file(
    std::string_view owner_sid, const NativeString& replacement_path) {
  std::optional<NativeString> parent = policy::parent_of(policy::ParsedPath(replacement_path));
  if (!parent) return Err(io_error(Kind::ReplacementOpen, replacement_path, kNoParent));
  // Held until the file exists: the directory it is made in is the one pinned.
  auto pinned_parent =
      open_pinned_path(*parent, WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!pinned_parent)
    return Err(CapabilityStateError::unsafe_protected_path(
        *parent, ForeignError(std::move(pinned_parent).error())));
  if (owner_sid.find('\0') != std::string_view::npos)
    return Err(io_error(Kind::ReplacementOpen, kStateFileName, kOwnerHasNul));
  // The owner is formatted into the descriptor's text: only a SID in the
  // form Windows prints may go there, so that no text of it can add an
  // entry of its own.
  auto canonical = sid_to_canonical(owner_sid);
  if (!canonical || *canonical != owner_sid)
    return Err(io_error(Kind::ReplacementOpen, kStateFileName, kOwnerNotCanonical));
  std::string sddl = "O:" + std::string(owner_sid) + "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" +
                     std::string(owner_sid) + ")";
  auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(utf8_to_utf16(sddl),
                                                                                SDDL_REVISION_1);
  if (!descriptor) return Err(io_error(Kind::ReplacementOpen, kStateFileName, descriptor.error()));
  win32::SecurityAttributes attributes;
  attributes.security_descriptor = std::move(*descriptor);
  auto file =
      win32::CreateFileW(replacement_path.to_utf16(), GENERIC_WRITE | READ_CONTROL | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                         CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL);
  if (!file) return Err(io_error(Kind::ReplacementOpen, replacement_path, file.error()));
  auto checked = verify_protected_descriptor(std::move(*file), replacement_path, owner_sid,
                                             ExpectedProtection::owner_only());
  if (!checked)
    return Err(CapabilityStateError::security(ForeignError(std::move(checked).error())));
  return std::move(*checked);
}

}  // namespace quillmere::windows::capability
