#include "windows/contract/acl_contract.h"

#include <span>
#include <string>
#include <utility>

#include "policy/path.h"
#include "win32/constants.h"
#include "win32/error.h"

namespace quillmere::windows {

namespace {

using Kind = EnforcementPathError::Kind;

std::unexpected<EnforcementPathError> failure(Kind kind, const NativeString& path,
                                              std::uint32_t code = 0) {
  return Err(EnforcementPathError{kind, path, code});
}

// A call of the size protocol that returned no size and no error code: the
// last error is what Windows would have left.
std::uint32_t code_of(const win32::Win32Result<win32::DWORD>& result) {
  return result ? win32::GetLastError() : result.error();
}

}  // namespace

namespace pin_steps {

Result<void, EnforcementPathError> check_text(const NativeString& path) {
  if (!policy::native_path_is_absolute(path)) return failure(Kind::Relative, path);
  if (policy::path_has_parent_traversal(path)) return failure(Kind::ParentTraversal, path);
  if (path.to_utf16().find(u'\0') != std::u16string::npos) return failure(Kind::Nul, path);
  return {};
}

Result<NativeString, EnforcementPathError> read_final_path(const win32::Handle& handle,
                                                           const NativeString& requested) {
  // Flags 0: the normalised name with the drive-letter volume form.
  auto needed = win32::GetFinalPathNameByHandleW(handle, {}, 0);
  if (!needed || *needed == 0) return failure(Kind::FinalPathRead, requested, code_of(needed));
  // n + 1 must fit in 32 bits.
  if (*needed == 0xFFFFFFFFu) return failure(Kind::FinalPathLength, requested);
  std::u16string buffer(static_cast<std::size_t>(*needed) + 1, u'\0');
  auto written = win32::GetFinalPathNameByHandleW(handle, buffer, 0);
  if (!written || *written == 0) return failure(Kind::FinalPathRead, requested, code_of(written));
  // The path grew between the calls.
  if (*written >= buffer.size()) return failure(Kind::FinalPathLength, requested);
  buffer.resize(*written);
  return NativeString::from_utf16(buffer);
}

Result<NativeString, EnforcementPathError> verify_final_path(const win32::Handle& handle,
                                                             const NativeString& requested) {
  QM_ASSIGN_OR_RETURN(NativeString final_path, read_final_path(handle, requested));
  QM_ASSIGN_OR_RETURN(NativeString expanded, expand_long_path(requested));
  if (!policy::native_paths_equal(expanded, final_path)) {
    return Err(
        EnforcementPathError::mismatch(Kind::FinalPathMismatch, requested, std::move(final_path)));
  }
  return final_path;
}

}  // namespace pin_steps

Result<NativeString, EnforcementPathError> expand_long_path(const NativeString& path) {
  std::u16string wide = path.to_utf16();
  auto needed = win32::GetLongPathNameW(wide, {});
  if (!needed || *needed == 0) return failure(Kind::LongPathRead, path, code_of(needed));
  std::u16string buffer(*needed, u'\0');
  auto written = win32::GetLongPathNameW(wide, buffer);
  if (!written || *written == 0) return failure(Kind::LongPathRead, path, code_of(written));
  if (*written >= buffer.size()) return failure(Kind::LongPathLength, path);
  buffer.resize(*written);
  return NativeString::from_utf16(buffer);
}

Result<PinnedPath, EnforcementPathError> open_pinned_path(const NativeString& path,
                                                          std::uint32_t desired_access,
                                                          std::uint32_t share_mode) {
  QM_RETURN_IF_ERROR(pin_steps::check_text(path));
  // Backup semantics let a directory open; the reparse-point flag opens a
  // link itself rather than its target.
  auto opened =
      win32::CreateFileW(path.to_utf16(), desired_access, share_mode, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!opened) return failure(Kind::Open, path, opened.error());
  // From here on every failure closes the handle as it goes out of scope.
  win32::Handle handle = std::move(*opened);

  win32::FileAttributeTagInfo tag;
  if (auto read = win32::GetFileInformationByHandleEx(handle, tag); !read) {
    return failure(Kind::AttributeRead, path, read.error());
  }
  // A link, junction or any other reparse point, whatever its tag.
  if (tag.file_attributes & FILE_ATTRIBUTE_REPARSE_POINT) return failure(Kind::ReparsePoint, path);

  win32::FileIdInfo id;
  if (auto read = win32::GetFileInformationByHandleEx(handle, id); !read) {
    return failure(Kind::ObjectIdentityRead, path, read.error());
  }

  // The last component is no link (above); the final path, computed with
  // every link resolved, proves that no directory above it is one.
  QM_ASSIGN_OR_RETURN(NativeString final_path, pin_steps::verify_final_path(handle, path));
  return PinnedPath{path, std::move(final_path), std::move(handle),
                    capability::PersistedFileIdentity{id.volume_serial_number, id.file_id}};
}

bool sid_fits_in_acl(const std::uint8_t* buffer, std::size_t length, std::size_t offset) {
  if (buffer == nullptr || offset > length) return false;
  // Revision, sub-authority count and the 6-byte identifier authority.
  std::size_t room = length - offset;
  if (room < 8) return false;
  std::size_t sub_authorities = buffer[offset + 1];
  return 8 + 4 * sub_authorities <= room;
}

}  // namespace quillmere::windows
