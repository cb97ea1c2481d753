// Filesystem objects pinned by handle, and the bound check that every walk
// over access-control entries makes. No DACL is read or written through a
// path name: the object is opened once, on exactly the requested path and
// without following a link, proven to be what that path names, and from then
// on reached only through its handle.
//
//   QM_ASSIGN_OR_RETURN(PinnedPath pinned,
//                       open_pinned_path(path, WRITE_DAC | READ_CONTROL,
//                                        FILE_SHARE_READ | FILE_SHARE_WRITE));
//   GetSecurityInfo(pinned.handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION);
//
// The extension module, the setup program and the command runner compile the
// same code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/native_string.h"
#include "base/result.h"
#include "win32/file.h"
#include "windows/contract/file_identity.h"
#include "windows/contract/path_error.h"

namespace quillmere::windows {

// The failures of open_pinned_path, in the order of its checks, one row per
// kind: name, message template, shape.
#define QM_ENFORCEMENT_PATH_ERROR_KINDS(X)                                                        \
  X(Relative, "Windows filesystem enforcement requires an absolute path: {}", Path)               \
  X(ParentTraversal, "Windows filesystem enforcement rejects parent traversal in {}", Path)       \
  X(Nul, "Windows filesystem path contains NUL: {}", Path)                                        \
  X(Open, "failed to open Windows filesystem path {}: Windows error {}", PathCode)                \
  X(AttributeRead, "failed to inspect reparse metadata for {}: Windows error {}", PathCode)       \
  X(ObjectIdentityRead, "failed to read the stable filesystem identity for {}: Windows error {}", \
    PathCode)                                                                                     \
  X(ReparsePoint, "Windows filesystem path is a reparse point and cannot anchor enforcement: {}", \
    Path)                                                                                         \
  X(FinalPathRead, "failed to resolve the final handle path for {}: Windows error {}", PathCode)  \
  X(FinalPathLength, "Windows returned an invalid final handle-path length for {}", Path)         \
  X(LongPathRead, "failed to expand Windows short names in {}: Windows error {}", PathCode)       \
  X(LongPathLength, "Windows returned an invalid expanded path length for {}", Path)              \
  X(FinalPathMismatch,                                                                            \
    "Windows final handle path differs from the requested enforcement path: requested {}, final " \
    "{}",                                                                                         \
    Mismatch)

struct EnforcementPathVocabulary {
  enum class Kind : std::uint8_t { QM_ENFORCEMENT_PATH_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  static constexpr PathErrorRow kRows[] = {QM_ENFORCEMENT_PATH_ERROR_KINDS(QM_PATH_ERROR_ROW)};
};
using EnforcementPathError = PathError<EnforcementPathVocabulary>;

// One pinned object, owned by one caller; dropping it closes the handle.
struct PinnedPath {
  // The path as the caller asked for it.
  NativeString requested;
  // What GetFinalPathNameByHandleW reports for the handle (as a rule with the
  // \\?\ prefix): the value callers key and compare under native semantics.
  NativeString final_path;
  // Opened with the caller's access and share mode.
  win32::Handle handle;
  // From FileIdInfo: what the capability state records for the object.
  capability::PersistedFileIdentity identity;
};

// Opens `path` without following a link and proves that the handle names it:
// an absolute path without `..` or NUL, not a reparse point, whose final path
// equals its long form under native comparison (so no directory above it is
// a link either). Access and share mode go to CreateFileW unchanged.
Result<PinnedPath, EnforcementPathError> open_pinned_path(const NativeString& path,
                                                          std::uint32_t desired_access,
                                                          std::uint32_t share_mode);

// The long form of `path` (8.3 short names expanded), in one sized call; the
// buffer is never grown. LongPathRead or LongPathLength on failure.
Result<NativeString, EnforcementPathError> expand_long_path(const NativeString& path);

// Whether a SID that starts `offset` bytes into the buffer lies wholly inside
// its `length` bytes: its 8-byte fixed part and 4 bytes per sub-authority
// (the count at offset + 1). False for an absent buffer.
bool sid_fits_in_acl(const std::uint8_t* buffer, std::size_t length, std::size_t offset);

// The steps the protected open of the setup client shares with the pinned
// open, reported in this vocabulary for it to rename.
namespace pin_steps {
// Absolute, no `..` component, no NUL unit: Relative, ParentTraversal, Nul.
Result<void, EnforcementPathError> check_text(const NativeString& path);
// The handle's final path as GetFinalPathNameByHandleW reports it, in one
// sized call: FinalPathRead, FinalPathLength.
Result<NativeString, EnforcementPathError> read_final_path(const win32::Handle& handle,
                                                           const NativeString& requested);
// The handle's final path, proven equal to the long form of `requested`
// under native comparison: FinalPathRead, FinalPathLength, LongPathRead,
// LongPathLength, FinalPathMismatch.
Result<NativeString, EnforcementPathError> verify_final_path(const win32::Handle& handle,
                                                             const NativeString& requested);
}  // namespace pin_steps

}  // namespace quillmere::windows
