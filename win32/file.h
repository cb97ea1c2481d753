// Files, directories and byte-range locks: the Windows file calls the system
// makes, with Windows paths (UTF-16) and Windows error codes.
//
//   QM_ASSIGN_OR_RETURN(auto file, CreateFileW(u"C:\\ProgramData\\q\\a.lock", GENERIC_READ | GENERIC_WRITE,
//                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
//                                              FILE_ATTRIBUTE_NORMAL));
//   QM_RETURN_IF_ERROR(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, Overlapped{}));
//
// A Handle owns what it refers to and closes it when destroyed. Duplicates
// refer to the same file object: they share the file pointer, the byte-range
// locks and delete-on-close, which take effect when the last one closes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win32/error.h"
#include "win32/file_identity.h"

namespace quillmere::win32 {

// Access rights.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr DWORD ACCESS_SYSTEM_SECURITY = 0x01000000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_ADD_FILE = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x0004;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_WRITE_EA = 0x0010;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD FILE_TRAVERSE = 0x0020;
inline constexpr DWORD FILE_DELETE_CHILD = 0x0040;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;
inline constexpr DWORD FILE_GENERIC_READ =
    STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
inline constexpr DWORD FILE_GENERIC_WRITE = STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA |
                                            FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |
                                            FILE_APPEND_DATA | SYNCHRONIZE;
inline constexpr DWORD FILE_GENERIC_EXECUTE =
    STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;

// Share modes.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// File attributes and flags.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// SetFilePointerEx move methods.
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

// MoveFileExW flags.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// ReplaceFileW flags.
inline constexpr DWORD REPLACEFILE_WRITE_THROUGH = 0x1;

// FileRenameInfoEx flags.
inline constexpr DWORD FILE_RENAME_FLAG_REPLACE_IF_EXISTS = 0x1;
inline constexpr DWORD FILE_RENAME_FLAG_POSIX_SEMANTICS = 0x2;

// LockFileEx flags.
inline constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1;
inline constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2;

// GetFinalPathNameByHandleW flags.
inline constexpr DWORD FILE_NAME_NORMALIZED = 0x0;
inline constexpr DWORD FILE_NAME_OPENED = 0x8;
inline constexpr DWORD VOLUME_NAME_DOS = 0x0;
inline constexpr DWORD VOLUME_NAME_GUID = 0x1;
inline constexpr DWORD VOLUME_NAME_NT = 0x2;
inline constexpr DWORD VOLUME_NAME_NONE = 0x4;

// DuplicateHandle options.
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// Times are FILETIME values: 100-nanosecond intervals since 1601-01-01 UTC.
using FileTime = std::uint64_t;

namespace standin {
class KernelObject;
}

// An owned handle. Move-only; closes on destruction (CloseHandle).
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<standin::KernelObject> object) : object_(std::move(object)) {}
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&&) noexcept = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() = default;

  bool valid() const { return object_ != nullptr; }
  explicit operator bool() const { return valid(); }
  // The stand-in object behind the handle (for the layer's own use).
  standin::KernelObject* object() const { return object_.get(); }
  const std::shared_ptr<standin::KernelObject>& shared_object() const { return object_; }
  void reset() { object_.reset(); }

 private:
  std::shared_ptr<standin::KernelObject> object_;
};

struct SecurityAttributes {
  // A self-relative security descriptor; absent: the default (inherited).
  std::optional<std::vector<std::uint8_t>> security_descriptor;
  bool inherit_handle = false;
};

struct Overlapped {
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
};

struct FileAttributeData {
  DWORD file_attributes = 0;
  FileTime creation_time = 0;
  FileTime last_access_time = 0;
  FileTime last_write_time = 0;
  std::uint64_t file_size = 0;
};

struct ByHandleFileInformation {
  DWORD file_attributes = 0;
  FileTime creation_time = 0;
  FileTime last_access_time = 0;
  FileTime last_write_time = 0;
  DWORD volume_serial_number = 0;  // the low 32 bits of the identity's volume
  std::uint64_t file_size = 0;
  DWORD number_of_links = 0;
  std::uint64_t file_index = 0;
};

struct FileRenameInfo {
  bool replace_if_exists = false;
  std::u16string file_name;  // a full path, or a bare name in the same directory
};

struct FileRenameInfoEx {
  DWORD flags = 0;  // FILE_RENAME_FLAG_*
  std::u16string file_name;
};

struct FileDispositionInfo {
  bool delete_file = false;
};

// CloseHandle: closes now (an invalid handle gives ERROR_INVALID_HANDLE).
Win32Result<void> CloseHandle(Handle& handle);
// DuplicateHandle within the current process.
Win32Result<Handle> DuplicateHandle(const Handle& source, DWORD desired_access, bool inherit,
                                    DWORD options);

Win32Result<Handle> CreateFileW(std::u16string_view path, DWORD desired_access, DWORD share_mode,
                                const SecurityAttributes* security, DWORD creation_disposition,
                                DWORD flags_and_attributes);

// Bytes read (0 at the end of the file).
Win32Result<DWORD> ReadFile(const Handle& file, std::span<std::uint8_t> buffer);
// Bytes written.
Win32Result<DWORD> WriteFile(const Handle& file, std::span<const std::uint8_t> data);
Win32Result<void> FlushFileBuffers(const Handle& file);
// The new file pointer.
Win32Result<std::int64_t> SetFilePointerEx(const Handle& file, std::int64_t distance,
                                           DWORD move_method);
Win32Result<std::int64_t> GetFileSizeEx(const Handle& file);
Win32Result<void> SetEndOfFile(const Handle& file);

// Attributes of the object the path names; a final link is not followed
// (it reports FILE_ATTRIBUTE_REPARSE_POINT). Not found is ERROR_FILE_NOT_FOUND
// or ERROR_PATH_NOT_FOUND; every other failure has its own code.
Win32Result<DWORD> GetFileAttributesW(std::u16string_view path);
Win32Result<FileAttributeData> GetFileAttributesExW(std::u16string_view path);
Win32Result<ByHandleFileInformation> GetFileInformationByHandle(const Handle& file);
// Volume serial and file index of the open object.
Win32Result<FileIdentity> GetFileIdentity(const Handle& file);

Win32Result<void> CreateDirectoryW(std::u16string_view path, const SecurityAttributes* security);
// Creates the directory and every missing ancestor; an existing directory is
// success, an existing non-directory ERROR_ALREADY_EXISTS.
Win32Result<void> create_directory_all(std::u16string_view path);

Win32Result<void> MoveFileExW(std::u16string_view existing, std::u16string_view target,
                              DWORD flags);
// Replaces `replaced` by `replacement`, keeping the previous file as `backup`
// when given.
Win32Result<void> ReplaceFileW(std::u16string_view replaced, std::u16string_view replacement,
                               std::optional<std::u16string_view> backup, DWORD flags);
Win32Result<void> DeleteFileW(std::u16string_view path);
Win32Result<void> RemoveDirectoryW(std::u16string_view path);

Win32Result<void> SetFileInformationByHandle(const Handle& file, const FileRenameInfo& info);
Win32Result<void> SetFileInformationByHandle(const Handle& file, const FileRenameInfoEx& info);
Win32Result<void> SetFileInformationByHandle(const Handle& file, const FileDispositionInfo& info);

// The Windows size protocol: the length without the terminating NUL when the
// path and its NUL fit in `buffer`, else the size needed including the NUL
// (nothing written). VOLUME_NAME_DOS gives "\\?\C:\...", VOLUME_NAME_NONE
// "\...", in the on-disk spelling.
Win32Result<DWORD> GetFinalPathNameByHandleW(const Handle& file, std::span<char16_t> buffer,
                                             DWORD flags);
// The same without the size protocol.
Win32Result<std::u16string> final_path_name(const Handle& file, DWORD flags = VOLUME_NAME_DOS);

// Byte-range locks, owned by the file object: another handle (in this or any
// process) conflicts; a duplicate of the handle shares them; they end with
// the last handle or the process. Without LOCKFILE_FAIL_IMMEDIATELY the call
// waits; with it a conflict is ERROR_LOCK_VIOLATION.
Win32Result<void> LockFileEx(const Handle& file, DWORD flags, DWORD reserved,
                             DWORD bytes_low, DWORD bytes_high, const Overlapped& overlapped);
// ERROR_NOT_LOCKED when the range is not locked through this file object.
Win32Result<void> UnlockFileEx(const Handle& file, DWORD reserved, DWORD bytes_low,
                               DWORD bytes_high, const Overlapped& overlapped);

// The temporary directory, ending in a backslash: TMP, then TEMP, then
// USERPROFILE, then the Windows directory. Same size protocol as above.
Win32Result<DWORD> GetTempPathW(std::span<char16_t> buffer);
Win32Result<DWORD> GetTempPath2W(std::span<char16_t> buffer);
Win32Result<std::u16string> temp_path();

// The Windows directory, C:\Windows.
Win32Result<std::u16string> windows_directory();

}  // namespace quillmere::win32
