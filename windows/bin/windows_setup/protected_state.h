// The protected state directory of an installation, as the elevated setup
// program builds it: the five descriptor kinds its directories and files
// receive, the read-back of a descriptor through the handle just opened, the
// pinned chain of directories above a path, and the creation of protected
// directories and files. Nothing existing is repaired: a directory that
// exists with another descriptor is left as it is and refused.
//
//   QM_RETURN_IF_ERROR(prepare_state_directory(request.state_directory, request.owner_sid));
//   QM_ASSIGN_OR_RETURN(win32::Handle lock,
//                       create_protected_file(lock_path, owner,
//                       ProtectedDescriptor::owner_only()));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "win32/file.h"
#include "windows/contract/protected_descriptor.h"
#include "windows/contract/setup_failure.h"

namespace quillmere::windows::setup_program {

template <class T>
using SetupStep = Result<T, SetupFailure>;

// The descriptor a protected directory or file is created with and checked
// against.
struct ProtectedDescriptor {
  enum class Kind : std::uint8_t {
    // The shared Quillmere folders under the program-data folder, owned by
    // Administrators, readable by every authenticated user.
    SharedRoot,
    // SYSTEM, Administrators and the owner; inheritable for directories.
    OwnerOnly,
    // The three of OwnerOnly and the managed group with read and execute.
    GroupExecutableDirectory,
    GroupExecutableFile,
    // The three of OwnerOnly and the managed group with read.
    GroupReadableFile,
  };
  Kind kind = Kind::OwnerOnly;
  bool inheritable = false;  // OwnerOnly only
  std::string group_sid;     // the group kinds only

  static ProtectedDescriptor shared_root() { return {Kind::SharedRoot, false, {}}; }
  static ProtectedDescriptor owner_only(bool inheritable = false) {
    return {Kind::OwnerOnly, inheritable, {}};
  }
  static ProtectedDescriptor group_executable_directory(std::string group_sid) {
    return {Kind::GroupExecutableDirectory, false, std::move(group_sid)};
  }
  static ProtectedDescriptor group_executable_file(std::string group_sid) {
    return {Kind::GroupExecutableFile, false, std::move(group_sid)};
  }
  static ProtectedDescriptor group_readable_file(std::string group_sid) {
    return {Kind::GroupReadableFile, false, std::move(group_sid)};
  }
};

// The SDDL text of the kind for the owner ("O:BAD:P(A;;GA;;;SY)..." for
// SharedRoot). The owner text must have passed the request boundary: it is
// inserted as it stands.
std::string protected_descriptor_sddl(std::string_view owner_sid,
                                      const ProtectedDescriptor& descriptor);
// The owner the read-back expects: Administrators for SharedRoot, else the
// owner SID.
std::string_view expected_descriptor_owner(std::string_view owner_sid,
                                           const ProtectedDescriptor& descriptor);
// The entries the read-back expects, in their order before sorting.
std::vector<ProtectedAceEntry> expected_descriptor_entries(std::string_view owner_sid,
                                                           const ProtectedDescriptor& descriptor);

// The self-relative descriptor of the kind; state_directory / directory_acl
// when Windows refuses the SDDL.
SetupStep<std::vector<std::uint8_t>> build_protected_descriptor(
    std::string_view owner_sid, const ProtectedDescriptor& descriptor);

// Owner, protection and entries read through the handle and compared with
// the kind's; every failure is state_directory / directory_acl, a mismatch
// carrying the SDDL found. `path` only names the object in messages.
// How the setup program reports a failed check of the object at `path`.
SetupFailure descriptor_check_failure(const NativeString& path, DescriptorCheckFailure failure);

SetupStep<void> verify_protected_dacl(const win32::Handle& handle, const NativeString& path,
                                      std::string_view owner_sid,
                                      const ProtectedDescriptor& descriptor);

// Open directory handles, root first, that keep a path from being moved or
// deleted (none of them shares deletion) while children are made under it.
struct DirectoryChain {
  std::vector<win32::Handle> handles;

  void push(win32::Handle handle) { handles.push_back(std::move(handle)); }
  void append(DirectoryChain&& other) {
    for (win32::Handle& handle : other.handles) handles.push_back(std::move(handle));
    other.handles.clear();
  }
};

// Every ancestor of the path and the path itself, root first, each opened
// without following a link, proven a directory and proven to be what its
// path names; state_directory / invalid_state_directory at the first that
// is not.
SetupStep<DirectoryChain> verify_directory_chain(const NativeString& path);

// Creates the directory with the kind's descriptor, or takes an existing one
// unchanged, then checks it through its handle; the open handle.
SetupStep<win32::Handle> ensure_protected_directory(const NativeString& path,
                                                    std::string_view owner_sid,
                                                    const ProtectedDescriptor& descriptor);

// The parent's chain held while the directory is ensured as
// GroupExecutableDirectory; nothing is kept open.
SetupStep<void> ensure_protected_subdirectory(const NativeString& path, std::string_view owner_sid,
                                              std::string_view group_sid);

// A new file (CREATE_NEW, never through a link) with the kind's descriptor,
// under a verified parent chain, checked through its handle; the handle has
// write, delete and read-control access and shares only deletion. An existing
// file fails with its native code (ERROR_FILE_EXISTS or ERROR_ALREADY_EXISTS)
// so callers can tell it apart. A file created but then refused stays.
SetupStep<win32::Handle> create_protected_file(const NativeString& path, std::string_view owner_sid,
                                               const ProtectedDescriptor& descriptor);

// An existing file opened for reading and checked as OwnerOnly, not
// inheritable.
SetupStep<void> verify_protected_path_dacl(const NativeString& path, std::string_view owner_sid);

// Builds or verifies the protected chain of the state directory: under the
// program-data folder the two SharedRoot folders and the owner's directory
// (a request naming the default directory in another spelling counts as
// default); elsewhere the requested directory and, when it is missing, its
// base, both OwnerOnly and inheritable. Install only.
SetupStep<void> prepare_state_directory(const NativeString& requested, std::string_view owner_sid);

}  // namespace quillmere::windows::setup_program
