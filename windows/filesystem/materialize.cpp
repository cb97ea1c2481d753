#include "windows/filesystem/materialize.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/native_string.h"
#include "policy/path.h"
#include "policy/path_join.h"
#include "win32/constants.h"
#include "win32/random.h"
#include "win32/security.h"
#include "windows/filesystem/journal.h"
#include "windows/filesystem/listing.h"
#include "windows/filesystem/materialize_seams.h"

namespace quillmere::windows::filesystem {
namespace {

using Kind = FilesystemAclError::Kind;
using capability::CapabilityState;
using capability::CapabilityTransitionError;
using capability::MarkerNonce;
using capability::PendingMaterialization;
using capability::PersistedFileIdentity;

constexpr std::uint32_t kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

void before_step(std::string_view step) { seams::before_materialization_step(step); }

std::unexpected<FilesystemAclError> drift(const NativeString& path) {
  return Err(FilesystemAclError::from(
      CapabilityTransitionError::at(CapabilityTransitionError::Kind::MaterializationDrift, path)));
}

AclResult<PinnedPath> pin(const NativeString& path, std::uint32_t access) {
  auto pinned = open_pinned_path(path, access, kShare);
  if (!pinned) return Err(FilesystemAclError::from(std::move(pinned.error())));
  return std::move(*pinned);
}

// The owner and DACL of a pinned object, checked against what it must show.
AclResult<void> check_owner_and_dacl(const PinnedPath& pinned, win32::SecurityView owner,
                                     const PersistedDacl& expected,
                                     std::span<const capability::ManagedAclObject> managed) {
  QM_ASSIGN_OR_RETURN(DaclRead read, read_dacl(pinned));
  QM_RETURN_IF_ERROR(check_materialized_owner(read.owner, pinned.requested, owner));
  QM_ASSIGN_OR_RETURN(PersistedDacl observed,
                      snapshot_dacl(read.descriptor, read.dacl, pinned.requested));
  if (observed == expected) return {};
  const bool managed_here = std::ranges::any_of(managed, [&](const auto& record) {
    return record.identity == pinned.identity && record.current == observed;
  });
  if (!managed_here) {
    return Err(FilesystemAclError::at(Kind::DescriptorSnapshotMismatch, pinned.requested));
  }
  return {};
}

// Whether the pinned object's owner and DACL are the journal's.
AclResult<bool> shows(const PinnedPath& pinned, win32::SecurityView owner,
                      const PersistedDacl& expected) {
  QM_ASSIGN_OR_RETURN(DaclRead read, read_dacl(pinned));
  if (!win32::EqualSid(read.owner, owner)) return false;
  QM_ASSIGN_OR_RETURN(PersistedDacl observed,
                      snapshot_dacl(read.descriptor, read.dacl, pinned.requested));
  return observed == expected;
}

// The names a directory holds (its self and parent entries left out).
AclResult<std::vector<std::u16string>> entries_of(const NativeString& directory) {
  std::vector<std::u16string> names;
  win32::Win32FindData data;
  auto find = find_first_entry(directory, data);
  if (!find) {
    if (find.error() == ERROR_FILE_NOT_FOUND) return names;
    return Err(FilesystemAclError::io(Kind::Enumerate, directory, IoError::windows(find.error())));
  }
  while (true) {
    if (data.file_name != u"." && data.file_name != u"..") names.push_back(data.file_name);
    auto next = win32::FindNextFileW(*find, data);
    if (next) continue;
    if (next.error() == ERROR_NO_MORE_FILES) break;
    return Err(FilesystemAclError::io(Kind::Enumerate, directory, IoError::windows(next.error())));
  }
  return names;
}

// A crash between the creation of the directory and the end of its
// marker's write leaves a journal no verification can pass. Such a
// directory is the system's own when it shows the journal's owner and
// DACL and holds nothing but, perhaps, a marker with the journal's owner
// and DACL whose content is a proper prefix of the nonce: then it is
// deleted and true comes back. False leaves everything as it is.
AclResult<bool> remove_half_made(const PendingMaterialization& journal, win32::SecurityView owner) {
  auto directory = open_pinned_path(journal.path, kDirectoryDeleteAccess, kShare);
  if (!directory) return false;
  QM_ASSIGN_OR_RETURN(bool own_directory, shows(*directory, owner, journal.descriptor));
  if (!own_directory) return false;
  QM_ASSIGN_OR_RETURN(std::vector<std::u16string> names, entries_of(journal.path));
  std::optional<PinnedPath> marker;
  if (names.size() > 1) return false;
  if (names.size() == 1) {
    const NativeString entry =
        policy::join_native_path(journal.path, NativeString::from_utf16(names[0]));
    if (!policy::same_object_path(entry, journal.marker_path)) return false;
    auto pinned = open_pinned_path(journal.marker_path, kMarkerDeleteAccess, kShare);
    if (!pinned) return false;
    QM_ASSIGN_OR_RETURN(bool own_marker, shows(*pinned, owner, journal.marker_descriptor));
    if (!own_marker) return false;
    QM_ASSIGN_OR_RETURN(std::vector<std::uint8_t> content, read_marker_content(*pinned));
    if (content.size() >= journal.marker_nonce.size() ||
        !std::equal(content.begin(), content.end(), journal.marker_nonce.begin())) {
      return false;
    }
    marker = std::move(*pinned);
  }
  if (marker) QM_RETURN_IF_ERROR(arm_delete_on_close(std::move(*marker), journal.marker_path));
  QM_RETURN_IF_ERROR(arm_delete_on_close(std::move(*directory), journal.path));
  return true;
}

void append(MaterializationProgress& progress, const NativeString& path,
            VerifiedMaterialization verified) {
  progress.materialized_paths.push_back(path);
  progress.materialized_pins.push_back(std::move(verified.directory));
  progress.materialized_pins.push_back(std::move(verified.marker));
}

AclResult<MarkerNonce> draw_nonce() {
  MarkerNonce nonce{};
  auto drawn = win32::ProcessPrng(nonce);
  if (!drawn) {
    return Err(
        FilesystemAclError::io(Kind::MaterializationRandom, {}, IoError::windows(drawn.error())));
  }
  // The capability state refuses an all-zero nonce.
  if (std::ranges::all_of(nonce, [](std::uint8_t b) { return b == 0; })) nonce[0] = 1;
  return nonce;
}

// Steps 6 to 14 of one directory: journal, directory, marker, read-back,
// record.
AclResult<void> create_one(const NativeString& directory, MaterializationProgress& progress,
                           capability::LockedCapabilityState& locked, win32::SecurityView owner,
                           const OwnerOnlyDescriptor& directory_form,
                           const OwnerOnlyDescriptor& marker_form) {
  const NativeString marker =
      policy::join_native_path(directory, NativeString::from_utf16(std::u16string(kMarkerName)));
  QM_ASSIGN_OR_RETURN(MarkerNonce nonce, draw_nonce());
  QM_RETURN_IF_ERROR(carried(CapabilityState::begin_materialization(
      locked, directory, directory_form.dacl, marker, marker_form.dacl, nonce)));

  before_step("create directory");
  win32::SecurityAttributes attributes;
  attributes.security_descriptor = directory_form.security_descriptor;
  auto created = win32::CreateDirectoryW(directory.to_utf16(), &attributes);
  if (!created) {
    if (created.error() == ERROR_ALREADY_EXISTS) {
      return Err(FilesystemAclError::at(Kind::MaterializationRace, directory));
    }
    return Err(FilesystemAclError::at(Kind::MaterializationCreate, directory, created.error()));
  }
  std::optional<VerifiedMaterialization> verified;
  {
    QM_ASSIGN_OR_RETURN(PinnedPath directory_pin, pin(directory, WRITE_DAC | READ_CONTROL));
    before_step("create marker");
    QM_ASSIGN_OR_RETURN(win32::Handle file, create_marker_file(marker, marker_form));
    before_step("write marker");
    std::span<const std::uint8_t> rest(nonce);
    while (!rest.empty()) {
      auto written = win32::WriteFile(file, rest);
      if (!written || *written == 0) {
        return Err(FilesystemAclError::io(
            Kind::MaterializationMarkerWrite, marker,
            IoError::windows(written ? ERROR_WRITE_FAULT : written.error())));
      }
      rest = rest.subspan(*written);
    }
    before_step("flush marker");
    if (auto flushed = win32::FlushFileBuffers(file); !flushed) {
      return Err(FilesystemAclError::io(Kind::MaterializationMarkerWrite, marker,
                                        IoError::windows(flushed.error())));
    }
    QM_ASSIGN_OR_RETURN(VerifiedMaterialization checked,
                        verify_materialized_object(directory, directory_form.dacl, marker,
                                                   marker_form.dacl, nonce, owner));
    verified = std::move(checked);
  }  // the creation handle and the first pin close here
  QM_ASSIGN_OR_RETURN(bool recorded, carried(CapabilityState::finish_materialization(
                                         locked, verified->observation)));
  if (!recorded) {
    return Err(FilesystemAclError::materialization_outcome(directory, "absent"));
  }
  append(progress, directory, std::move(*verified));
  return {};
}

bool already_confirmed(const MaterializationProgress& progress, const NativeString& path) {
  return std::ranges::any_of(progress.materialized_paths, [&](const NativeString& confirmed) {
    return policy::same_object_path(confirmed, path);
  });
}

}  // namespace

AclResult<bool> materialized_path_exists(const NativeString& path) {
  const std::u16string units = path.to_utf16();
  // A path holding NUL never reaches a call.
  if (units.find(u'\0') != std::u16string::npos) {
    return Err(FilesystemAclError::io(
        Kind::MaterializationMetadata, path,
        IoError::invalid_data("strings passed to WinAPI cannot contain NULs")));
  }
  auto attributes = win32::GetFileAttributesW(units);
  if (attributes) return true;
  if (is_not_found(attributes.error())) return false;
  return Err(FilesystemAclError::io(Kind::MaterializationMetadata, path,
                                    IoError::windows(attributes.error())));
}

AclResult<OwnerOnlyDescriptor> build_materialization_descriptor(std::string_view owner_sid,
                                                                DescriptorForm form) {
  const std::string sid(owner_sid);
  const std::string flags = form == DescriptorForm::Directory ? "OICI" : "";
  const std::string sddl = "O:" + sid + "D:P(A;" + flags + ";FA;;;" + sid + ")(A;" + flags +
                           ";FA;;;BA)(A;" + flags + ";FA;;;SY)";
  auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(utf8_to_utf16(sddl),
                                                                                SDDL_REVISION_1);
  if (!descriptor) return Err(FilesystemAclError::materialization_descriptor(descriptor.error()));
  auto dacl = win32::GetSecurityDescriptorDacl(*descriptor);
  if (!dacl) return Err(FilesystemAclError::materialization_descriptor(dacl.error()));
  if (!dacl->present || !dacl->dacl) {
    return Err(FilesystemAclError::materialization_descriptor(win32::GetLastError()));
  }
  QM_ASSIGN_OR_RETURN(PersistedDacl persisted, copy_complete_dacl(*dacl->dacl, true));
  return OwnerOnlyDescriptor{std::move(persisted), std::move(*descriptor)};
}

AclResult<VerifiedMaterialization> verify_materialized_object(
    const NativeString& directory, const PersistedDacl& directory_dacl, const NativeString& marker,
    const PersistedDacl& marker_dacl, const MarkerNonce& nonce, win32::SecurityView owner,
    std::span<const capability::ManagedAclObject> managed) {
  QM_ASSIGN_OR_RETURN(PinnedPath directory_pin, pin(directory, WRITE_DAC | READ_CONTROL));
  QM_ASSIGN_OR_RETURN(PinnedPath marker_pin, pin(marker, FILE_GENERIC_READ));
  QM_RETURN_IF_ERROR(check_owner_and_dacl(directory_pin, owner, directory_dacl, managed));
  // The marker is never given entries: only its own descriptor passes.
  QM_RETURN_IF_ERROR(check_owner_and_dacl(marker_pin, owner, marker_dacl, {}));
  QM_RETURN_IF_ERROR(verify_marker_content(marker_pin, nonce));
  capability::ObservedMaterialization observation{directory_pin.identity, directory_dacl,
                                                  marker_pin.identity, marker_dacl, nonce};
  return VerifiedMaterialization{std::move(observation), std::move(directory_pin),
                                 std::move(marker_pin)};
}

AclResult<void> arm_delete_on_close(PinnedPath pinned, const NativeString& path) {
  auto armed = win32::SetFileInformationByHandle(pinned.handle,
                                                 win32::FileDispositionInfo{.delete_file = true});
  const win32::DWORD code = armed ? 0 : armed.error();
  pinned.handle.reset();
  if (!armed) return Err(FilesystemAclError::at(Kind::MaterializationRemove, path, code));
  QM_ASSIGN_OR_RETURN(bool exists, materialized_path_exists(path));
  if (exists) return Err(FilesystemAclError::at(Kind::MaterializationRemoveReadBack, path));
  return {};
}

AclResult<void> reconcile_pending_materialization(MaterializationProgress& progress,
                                                  capability::LockedCapabilityState& locked,
                                                  win32::SecurityView owner) {
  if (!locked.state.pending_materialization) return {};
  const PendingMaterialization journal = *locked.state.pending_materialization;
  QM_ASSIGN_OR_RETURN(bool exists, materialized_path_exists(journal.path));
  if (exists) {
    auto verified =
        verify_materialized_object(journal.path, journal.descriptor, journal.marker_path,
                                   journal.marker_descriptor, journal.marker_nonce, owner);
    if (verified) {
      QM_ASSIGN_OR_RETURN(bool recorded, carried(CapabilityState::finish_materialization(
                                             locked, verified->observation)));
      if (!recorded)
        return Err(FilesystemAclError::materialization_outcome(journal.path, "absent"));
      append(progress, journal.path, std::move(*verified));
      return {};
    }
    QM_ASSIGN_OR_RETURN(bool removed, remove_half_made(journal, owner));
    if (!removed) return Err(std::move(verified.error()));
  }
  QM_ASSIGN_OR_RETURN(bool recorded,
                      carried(CapabilityState::finish_materialization(locked, std::nullopt)));
  if (recorded) return Err(FilesystemAclError::materialization_outcome(journal.path, "present"));
  return {};
}

AclResult<win32::Handle> create_marker_file(const NativeString& marker,
                                            const OwnerOnlyDescriptor& marker_form) {
  win32::SecurityAttributes attributes;
  attributes.security_descriptor = marker_form.security_descriptor;
  auto file = win32::CreateFileW(marker.to_utf16(), FILE_GENERIC_READ | FILE_GENERIC_WRITE, kShare,
                                 &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (file) return std::move(*file);
  // CREATE_NEW on an existing file says 80, not 183.
  if (file.error() == ERROR_FILE_EXISTS || file.error() == ERROR_ALREADY_EXISTS) {
    return Err(FilesystemAclError::at(Kind::MaterializationRace, marker));
  }
  return Err(FilesystemAclError::at(Kind::MaterializationMarkerCreate, marker, file.error()));
}

AclResult<void> materialize_missing_targets(std::span<const MissingTarget> missing,
                                            MaterializationProgress& progress,
                                            capability::LockedCapabilityState& locked,
                                            win32::SecurityView owner,
                                            const OwnerOnlyDescriptor& directory_form,
                                            const OwnerOnlyDescriptor& marker_form) {
  for (const MissingTarget& target : missing) {
    // Only read-only and protected targets are made; a missing rule root
    // only shapes the digest.
    if (target.kind == MissingTargetKind::MissingRoot) continue;
    if (!target.anchor) {
      return Err(FilesystemAclError::at(Kind::MaterializationMissingAnchor, target.path));
    }
    const NativeString& anchor = target.anchor->final_path;
    if (!policy::native_path_starts_with(target.path, anchor)) {
      return Err(FilesystemAclError::outside_anchor(target.path, anchor));
    }
    std::vector<NativeString> chain;
    for (NativeString at = target.path; !policy::native_paths_equal(at, anchor);) {
      chain.push_back(at);
      std::optional<NativeString> parent = policy::parent_of(policy::ParsedPath(at));
      if (!parent) return Err(FilesystemAclError::outside_anchor(target.path, anchor));
      at = std::move(*parent);
    }
    std::ranges::reverse(chain);
    for (const NativeString& directory : chain) {
      if (already_confirmed(progress, directory)) continue;
      if (const capability::MaterializedObject* recorded =
              capability::find_by_normalized_path(locked.state.materialized_objects, directory)) {
        QM_ASSIGN_OR_RETURN(
            VerifiedMaterialization verified,
            verify_materialized_object(recorded->path, recorded->descriptor, recorded->marker_path,
                                       recorded->marker_descriptor, recorded->marker_nonce, owner,
                                       locked.state.acl_objects));
        if (verified.directory.identity != recorded->identity ||
            verified.marker.identity != recorded->marker_identity) {
          return drift(recorded->path);
        }
        append(progress, directory, std::move(verified));
        continue;
      }
      QM_ASSIGN_OR_RETURN(bool exists, materialized_path_exists(directory));
      if (exists) return Err(FilesystemAclError::at(Kind::MaterializationRace, directory));
      QM_RETURN_IF_ERROR(
          create_one(directory, progress, locked, owner, directory_form, marker_form));
    }
  }
  return {};
}

}  // namespace quillmere::windows::filesystem
