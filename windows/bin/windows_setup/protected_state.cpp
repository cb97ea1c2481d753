#include "windows/bin/windows_setup/protected_state.h"

#include <algorithm>
#include <optional>

#include "base/quote.h"
#include "policy/path.h"
#include "policy/path_join.h"
#include "win32/constants.h"
#include "win32/security.h"
#include "windows/contract/io_error.h"
#include "windows/contract/protected_path.h"
#include "windows/setup/state_directory.h"

namespace quillmere::windows::setup_program {
namespace {

using Kind = ProtectedDescriptor::Kind;
using Code = SetupFailureCode;

// Traverse access makes the handle count in share checks: an open with only
// read-control and attribute access is exempt from them, and its refusal
// to share deletion would not stop a rename of the directory it pins.
constexpr std::uint32_t kDirectoryAccess = READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_TRAVERSE;
constexpr std::uint32_t kDirectoryShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

SetupFailure state_failure(Code code, std::string detail) {
  return SetupFailure::plain(SetupStage::StateDirectory, code, std::move(detail));
}

std::string shown(const NativeString& path) { return path.display(); }

std::optional<NativeString> parent_path(const NativeString& path) {
  return policy::parent_of(policy::ParsedPath(path));
}

NativeString joined(const NativeString& directory, std::string_view name) {
  return policy::join_native_path(directory, NativeString(name));
}

// The directory open of the chain and of the ensured directories; the open
// error's text.
Result<win32::Handle, std::string> open_directory(const NativeString& path) {
  auto opened = open_protected_path(path, kDirectoryAccess, kDirectoryShare,
                                    /*require_directory=*/true, /*verify_final_path=*/true);
  if (!opened) return Err(std::move(opened).error().message());
  return std::move(*opened);
}

}  // namespace

std::string protected_descriptor_sddl(std::string_view owner_sid,
                                      const ProtectedDescriptor& descriptor) {
  std::string owner(owner_sid);
  switch (descriptor.kind) {
    case Kind::SharedRoot:
      return "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGX;;;AU)";
    case Kind::OwnerOnly: {
      // File rights, not GA: Windows keeps an inheritable entry with generic
      // rights as two, which the read-back would not take.
      std::string flags = descriptor.inheritable ? "OICI" : "";
      return "O:" + owner + "D:P(A;" + flags + ";FA;;;SY)(A;" + flags + ";FA;;;BA)(A;" + flags +
             ";FA;;;" + owner + ")";
    }
    case Kind::GroupExecutableDirectory:
    case Kind::GroupExecutableFile:
    case Kind::GroupReadableFile: {
      std::string group_rights = descriptor.kind == Kind::GroupReadableFile ? "GR" : "GRGX";
      return "O:" + owner + "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + owner + ")(A;;" +
             group_rights + ";;;" + descriptor.group_sid + ")";
    }
  }
  return {};
}

std::string_view expected_descriptor_owner(std::string_view owner_sid,
                                           const ProtectedDescriptor& descriptor) {
  return descriptor.kind == Kind::SharedRoot ? kAdministratorsSid : owner_sid;
}

std::vector<ProtectedAceEntry> expected_descriptor_entries(std::string_view owner_sid,
                                                           const ProtectedDescriptor& descriptor) {
  switch (descriptor.kind) {
    case Kind::SharedRoot: {
      const std::string_view sids[] = {kLocalSystemSid, kAdministratorsSid};
      auto entries = expected_full_access_entries(sids);
      entries.push_back({"S-1-5-11", 0, kGroupReadExecuteMask});
      return entries;
    }
    case Kind::OwnerOnly: {
      const std::string_view sids[] = {kLocalSystemSid, kAdministratorsSid, owner_sid};
      return collect_full_access_entries(sids, descriptor.inheritable ? kInheritableFlags : 0);
    }
    case Kind::GroupExecutableDirectory:
    case Kind::GroupExecutableFile:
      return expected_owner_and_group_entries(owner_sid, descriptor.group_sid,
                                              kGroupReadExecuteMask);
    case Kind::GroupReadableFile:
      return expected_owner_and_group_entries(owner_sid, descriptor.group_sid, kGroupReadMask);
  }
  return {};
}

SetupStep<std::vector<std::uint8_t>> build_protected_descriptor(
    std::string_view owner_sid, const ProtectedDescriptor& descriptor) {
  auto built = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      utf8_to_utf16(protected_descriptor_sddl(owner_sid, descriptor)), SDDL_REVISION_1);
  if (!built) {
    return Err(SetupFailure::windows(SetupStage::StateDirectory, Code::DirectoryAcl, built.error(),
                                     "failed to construct the protected setup DACL"));
  }
  return std::move(*built);
}

SetupFailure descriptor_check_failure(const NativeString& path, DescriptorCheckFailure failure) {
  static constexpr std::string_view kTexts[] = {QM_DESCRIPTOR_CHECK_FAILURE_KINDS(QM_KIND_TEXT)};
  std::string_view text = kTexts[static_cast<std::size_t>(failure.kind)];
  if (failure.kind == DescriptorCheckFailure::Kind::Mismatch)
    return state_failure(Code::DirectoryAcl, fill(text, {shown(path), failure.sddl}));
  return SetupFailure::windows(SetupStage::StateDirectory, Code::DirectoryAcl, failure.code,
                               fill(text, {shown(path)}));
}

SetupStep<void> verify_protected_dacl(const win32::Handle& handle, const NativeString& path,
                                      std::string_view owner_sid,
                                      const ProtectedDescriptor& descriptor) {
  auto checked =
      check_protected_descriptor(handle, expected_descriptor_owner(owner_sid, descriptor),
                                 expected_descriptor_entries(owner_sid, descriptor));
  if (checked) return {};
  return Err(descriptor_check_failure(path, std::move(checked).error()));
}

SetupStep<DirectoryChain> verify_directory_chain(const NativeString& path) {
  std::vector<NativeString> ancestors;
  for (std::optional<NativeString> at = path; at && !at->empty(); at = parent_path(*at)) {
    ancestors.push_back(*at);
  }
  std::reverse(ancestors.begin(), ancestors.end());
  DirectoryChain chain;
  for (const NativeString& ancestor : ancestors) {
    auto opened = open_directory(ancestor);
    if (!opened) {
      // The handles opened so far close with the chain.
      return Err(state_failure(
          Code::InvalidStateDirectory,
          "setup directory chain is unsafe at " + shown(ancestor) + ": " + opened.error()));
    }
    chain.push(std::move(*opened));
  }
  return chain;
}

SetupStep<win32::Handle> ensure_protected_directory(const NativeString& path,
                                                    std::string_view owner_sid,
                                                    const ProtectedDescriptor& descriptor) {
  QM_ASSIGN_OR_RETURN(std::vector<std::uint8_t> built,
                      build_protected_descriptor(owner_sid, descriptor));
  win32::SecurityAttributes attributes;
  attributes.security_descriptor = std::move(built);
  // An existing directory is never changed, only verified.
  if (auto created = win32::CreateDirectoryW(path.to_utf16(), &attributes);
      !created && created.error() != ERROR_ALREADY_EXISTS) {
    return Err(SetupFailure::windows(SetupStage::StateDirectory, Code::DirectoryCreate,
                                     created.error(),
                                     "failed to create protected setup directory " + shown(path)));
  }
  auto opened = open_directory(path);
  if (!opened) {
    return Err(state_failure(
        Code::InvalidStateDirectory,
        "protected setup directory is unsafe at " + shown(path) + ": " + opened.error()));
  }
  QM_RETURN_IF_ERROR(verify_protected_dacl(*opened, path, owner_sid, descriptor));
  return std::move(*opened);
}

SetupStep<void> ensure_protected_subdirectory(const NativeString& path, std::string_view owner_sid,
                                              std::string_view group_sid) {
  auto parent = parent_path(path);
  if (!parent) {
    return Err(state_failure(Code::InvalidStateDirectory,
                             "setup state directory has no parent: " + shown(path)));
  }
  QM_ASSIGN_OR_RETURN(DirectoryChain chain, verify_directory_chain(*parent));
  QM_ASSIGN_OR_RETURN(win32::Handle directory,
                      ensure_protected_directory(
                          path, owner_sid,
                          ProtectedDescriptor::group_executable_directory(std::string(group_sid))));
  return {};
}

SetupStep<win32::Handle> create_protected_file(const NativeString& path, std::string_view owner_sid,
                                               const ProtectedDescriptor& descriptor) {
  auto parent = parent_path(path);
  if (!parent) {
    return Err(state_failure(Code::InvalidStateDirectory,
                             "protected setup file has no parent: " + shown(path)));
  }
  QM_ASSIGN_OR_RETURN(DirectoryChain chain, verify_directory_chain(*parent));
  QM_ASSIGN_OR_RETURN(std::vector<std::uint8_t> built,
                      build_protected_descriptor(owner_sid, descriptor));
  win32::SecurityAttributes attributes;
  attributes.security_descriptor = std::move(built);
  auto created = win32::CreateFileW(path.to_utf16(), GENERIC_WRITE | DELETE | READ_CONTROL,
                                    FILE_SHARE_DELETE, &attributes, CREATE_NEW,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL);
  if (!created) {
    return Err(SetupFailure::windows(SetupStage::Credentials, Code::CredentialAcl, created.error(),
                                     "failed to create protected setup file " + shown(path)));
  }
  if (auto checked = verify_protected_handle_path(*created, path, /*require_directory=*/false,
                                                  /*verify_final_path=*/true);
      !checked) {
    return Err(state_failure(Code::CredentialAcl, "protected setup file path is unsafe at " +
                                                      shown(path) + ": " +
                                                      checked.error().message()));
  }
  QM_RETURN_IF_ERROR(verify_protected_dacl(*created, path, owner_sid, descriptor));
  return std::move(*created);
}

SetupStep<void> verify_protected_path_dacl(const NativeString& path, std::string_view owner_sid) {
  auto opened = open_protected_path(path, FILE_GENERIC_READ, FILE_SHARE_READ,
                                    /*require_directory=*/false, /*verify_final_path=*/true);
  if (!opened) {
    return Err(state_failure(
        Code::DirectoryAcl,
        "protected setup file path is unsafe at " + shown(path) + ": " + opened.error().message()));
  }
  return verify_protected_dacl(*opened, path, owner_sid, ProtectedDescriptor::owner_only());
}

SetupStep<void> prepare_state_directory(const NativeString& requested, std::string_view owner_sid) {
  auto unresolved = [](win32::HRESULT result) {
    return SetupFailure::windows(
        SetupStage::StateDirectory, Code::InvalidStateDirectory, static_cast<std::uint32_t>(result),
        "failed to resolve the system ProgramData directory in the elevated helper");
  };
  // Resolved first, whatever the request says: an explicit layout fails
  // too when the folder cannot be found.
  auto default_directory = default_state_directory(owner_sid);
  if (!default_directory) return Err(unresolved(default_directory.error()));
  const auto owner_directory = ProtectedDescriptor::owner_only(/*inheritable=*/true);

  DirectoryChain held;
  if (policy::native_paths_equal(requested, *default_directory)) {
    auto found = program_data_directory();
    if (!found) return Err(unresolved(found.error()));
    const NativeString& folder = *found;
    QM_ASSIGN_OR_RETURN(DirectoryChain chain, verify_directory_chain(folder));
    held.append(std::move(chain));
    const NativeString quillmere = joined(folder, "Quillmere");
    for (const NativeString& shared : {quillmere, joined(quillmere, "windows-sandbox")}) {
      QM_ASSIGN_OR_RETURN(
          win32::Handle handle,
          ensure_protected_directory(shared, owner_sid, ProtectedDescriptor::shared_root()));
      held.push(std::move(handle));
    }
    // The requested text, not the computed one.
    QM_ASSIGN_OR_RETURN(win32::Handle state,
                        ensure_protected_directory(requested, owner_sid, owner_directory));
    held.push(std::move(state));
    return {};
  }

  auto base = parent_path(requested);
  if (!base) {
    return Err(state_failure(Code::InvalidStateDirectory,
                             "explicit setup state directory has no base: " + shown(requested)));
  }
  // The base's own metadata: a link there is not followed (the chain
  // refuses it).
  auto inspected = win32::GetFileAttributesW(base->to_utf16());
  if (inspected) {
    QM_ASSIGN_OR_RETURN(DirectoryChain chain, verify_directory_chain(*base));
    held.append(std::move(chain));
  } else if (inspected.error() == ERROR_FILE_NOT_FOUND ||
             inspected.error() == ERROR_PATH_NOT_FOUND) {
    // Only this one missing level is created.
    auto above = parent_path(*base);
    if (!above) {
      return Err(state_failure(Code::InvalidStateDirectory,
                               "explicit setup state base has no parent: " + shown(*base)));
    }
    QM_ASSIGN_OR_RETURN(DirectoryChain chain, verify_directory_chain(*above));
    held.append(std::move(chain));
    QM_ASSIGN_OR_RETURN(win32::Handle handle,
                        ensure_protected_directory(*base, owner_sid, owner_directory));
    held.push(std::move(handle));
  } else {
    return Err(SetupFailure::windows(SetupStage::StateDirectory, Code::InvalidStateDirectory,
                                     inspected.error(),
                                     "failed to inspect explicit setup state base " + shown(*base) +
                                         ": " + IoError::windows(inspected.error()).message()));
  }
  QM_ASSIGN_OR_RETURN(win32::Handle state,
                      ensure_protected_directory(requested, owner_sid, owner_directory));
  held.push(std::move(state));
  return {};
}

}  // namespace quillmere::windows::setup_program
