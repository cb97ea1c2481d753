// Files, directories and byte-range locks: the Windows file calls the system
// makes, with Windows paths (UTF-16) and Windows error codes.
//
//   QM_ASSIGN_OR_RETURN(auto file, CreateFileW(u"C:\\ProgramData\\q\\a.lock", GENERIC_READ |
//   GENERIC_WRITE,
//                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
//                                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
//   QM_RETURN_IF_ERROR(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, Overlapped{}));
//
// A Handle owns what it refers to and closes it when destroyed. Duplicates
// refer to the same file object: they share the file pointer, the byte-range
// locks and delete-on-close, which take effect when the last one closes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file_identity.h"

namespace quillmere::win32 {

// FindFirstFileExW.
enum FINDEX_INFO_LEVELS { FindExInfoStandard = 0, FindExInfoBasic = 1 };
enum FINDEX_SEARCH_OPS { FindExSearchNameMatch = 0, FindExSearchLimitToDirectories = 1 };

// Times are FILETIME values: 100-nanosecond intervals since 1601-01-01 UTC.
using FileTime = std::uint64_t;

namespace standin {
class KernelObject;
}

// A handle's value in its process's handle table, as Windows shows it: a
// multiple of 4, never 0 or -1 for a valid handle. A value sent to another
// process as a number means something there only when the handle was
// duplicated into that process. Pseudo handles (GetCurrentProcess -1,
// GetCurrentThread -2) are no entries of the table and need no closing.
using HandleValue = std::uint64_t;
inline constexpr HandleValue kCurrentProcessPseudoHandle = ~HandleValue{0};
inline constexpr HandleValue kCurrentThreadPseudoHandle = ~HandleValue{1};

// An owned handle: an entry of the current process's handle table, with the
// access it was granted and its HANDLE_FLAG_* flags. Move-only; closes the
// entry on destruction (CloseHandle), except a handle protected from close,
// which stays in the table as it would on Windows.
class Handle {
 public:
  Handle() = default;
  // A new entry for `object`, granted `access` (all the object allows when
  // not given), not inheritable.
  explicit Handle(std::shared_ptr<standin::KernelObject> object, DWORD access = kAnyAccess);
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  // The access of a handle made without naming one.
  static constexpr DWORD kAnyAccess = 0xFFFFFFFFu;
  // A pseudo handle: no table entry, nothing to close.
  static Handle pseudo(std::shared_ptr<standin::KernelObject> object, HandleValue value);
  // Takes over the table entry `value` that no Handle owns yet (one placed
  // here by the layer: inherited, or duplicated in by another process).
  static Handle adopt(std::shared_ptr<standin::KernelObject> object, HandleValue value);

  bool valid() const { return object_ != nullptr; }
  explicit operator bool() const { return valid(); }
  HandleValue value() const { return value_; }
  bool is_pseudo() const { return value_ >= kCurrentThreadPseudoHandle - 8; }
  // The stand-in object behind the handle (for the layer's own use).
  standin::KernelObject* object() const { return object_.get(); }
  const std::shared_ptr<standin::KernelObject>& shared_object() const { return object_; }
  // Closes the entry (a protected one stays in the table).
  void reset();

 private:
  std::shared_ptr<standin::KernelObject> object_;
  HandleValue value_ = 0;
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

// GetFileInformationByHandleEx classes.
struct FileAttributeTagInfo {
  DWORD file_attributes = 0;
  DWORD reparse_tag = 0;  // IO_REPARSE_TAG_SYMLINK for a link, else 0
};

// What callers read of FILE_STANDARD_INFO. Windows answers it whatever
// access the handle has ("without any particular requirements for
// DesiredAccess", ZwQueryInformationFile).
struct FileStandardInfo {
  DWORD number_of_links = 0;  // the names of the file (a directory has one)
  bool directory = false;
};

struct FileIdInfo {
  std::uint64_t volume_serial_number = 0;
  std::array<std::uint8_t, 16> file_id{};  // the file index, little-endian, zero above
};

// One entry of a directory listing (WIN32_FIND_DATAW): the attribute data
// of the object, then its name.
struct Win32FindData : FileAttributeData {
  DWORD reserved0 = 0;  // the reparse tag of a link
  std::u16string file_name;
  std::u16string alternate_file_name;  // no short names here: always empty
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

// CloseHandle: closes now (an invalid handle gives ERROR_INVALID_HANDLE, so
// does one protected from close, which stays open). A pseudo handle closes
// as a no-op.
Win32Result<void> CloseHandle(Handle& handle);
// DuplicateHandle within the current process: a new entry for the same
// object, with `desired_access` (or the source's with DUPLICATE_SAME_ACCESS;
// more than the source holds is ERROR_ACCESS_DENIED) and the inherit flag.
Win32Result<Handle> DuplicateHandle(const Handle& source, DWORD desired_access, bool inherit,
                                    DWORD options);
// DuplicateHandle into another process (win32/process.h holds the process
// handles): the new handle's value in the target's table, valid there once
// the value reaches it (for example as a number in a frame); the receiving
// side takes it with take_handle_value. The source process must be the
// current one; the target handle needs PROCESS_DUP_HANDLE. A target that is
// the current process gets an entry that take_handle_value claims. An
// object bound to its process (a named pipe's server end, a find handle) is
// ERROR_NOT_SUPPORTED; DUPLICATE_CLOSE_SOURCE is not acted on (the source
// Handle closes with its owner).
Win32Result<HandleValue> DuplicateHandle(const Handle& source_process, const Handle& source,
                                         const Handle& target_process, DWORD desired_access,
                                         bool inherit, DWORD options);
// The handle of this process's table under `value`, owned from now on by the
// returned Handle: one duplicated into this process by another process, or
// inherited. A value that is no entry, or one a Handle already owns, is
// ERROR_INVALID_HANDLE.
Win32Result<Handle> take_handle_value(HandleValue value);

// HANDLE_FLAG_INHERIT and HANDLE_FLAG_PROTECT_FROM_CLOSE of a handle.
Win32Result<DWORD> GetHandleInformation(const Handle& handle);
// Sets the flags of `mask` to those in `flags`; other bits of `mask` change
// nothing.
Win32Result<void> SetHandleInformation(const Handle& handle, DWORD mask, DWORD flags);

Win32Result<Handle> CreateFileW(std::u16string_view path, DWORD desired_access, DWORD share_mode,
                                const SecurityAttributes* security, DWORD creation_disposition,
                                DWORD flags_and_attributes);

// Bytes read (0 at the end of the file).
Win32Result<DWORD> ReadFile(const Handle& file, std::span<std::uint8_t> buffer);
// From the offset the OVERLAPPED record gives, whatever the file position
// (which a duplicate shares); the position then stands after the bytes read,
// as a synchronous handle's does on Windows. Files only.
Win32Result<DWORD> ReadFile(const Handle& file, std::span<std::uint8_t> buffer,
                            const Overlapped& overlapped);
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
// The information classes callers read; the open object itself, so a link
// opened with FILE_FLAG_OPEN_REPARSE_POINT reports itself.
Win32Result<void> GetFileInformationByHandleEx(const Handle& file, FileAttributeTagInfo& info);
Win32Result<void> GetFileInformationByHandleEx(const Handle& file, FileIdInfo& info);
Win32Result<void> GetFileInformationByHandleEx(const Handle& file, FileStandardInfo& info);

// Directory listings. `pattern` is a directory path followed by a name that
// may hold the wildcards * and ?, matched without regard to case ("C:\d\*"
// lists d). "." and ".." are not listed. A missing directory is
// ERROR_PATH_NOT_FOUND, no match ERROR_FILE_NOT_FOUND; the end of a listing
// ERROR_NO_MORE_FILES. The entries are those present at the first call.
Win32Result<Handle> FindFirstFileExW(std::u16string_view pattern, FINDEX_INFO_LEVELS info_level,
                                     Win32FindData& data, FINDEX_SEARCH_OPS search_op,
                                     DWORD additional_flags);
Win32Result<void> FindNextFileW(const Handle& find, Win32FindData& data);
Win32Result<void> FindClose(Handle& find);

Win32Result<void> CreateDirectoryW(std::u16string_view path, const SecurityAttributes* security);
// Creates the directory and every missing ancestor; an existing directory is
// success, an existing non-directory ERROR_ALREADY_EXISTS, a path below one
// ERROR_PATH_NOT_FOUND.
Win32Result<void> create_directory_all(std::u16string_view path);

Win32Result<void> MoveFileExW(std::u16string_view existing, std::u16string_view target,
                              DWORD flags);
// Replaces `replaced` by `replacement`, keeping the previous file as `backup`
// when given. When the replaced file cannot be moved (not shared for delete,
// or the backup name cannot be taken) nothing changes:
// ERROR_UNABLE_TO_REMOVE_REPLACED. When the replacement cannot be moved,
// ERROR_UNABLE_TO_MOVE_REPLACEMENT leaves the replaced file under its name,
// ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 under the backup name. The fault point
// "ReplaceFileW.move_replacement" fails or stops that move.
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

// The long form of a path, with the same size protocol. There are no short
// names here: an existing path comes back as given; a missing one is
// ERROR_FILE_NOT_FOUND, or ERROR_PATH_NOT_FOUND when its directory is missing.
Win32Result<DWORD> GetLongPathNameW(std::u16string_view path, std::span<char16_t> buffer);
Win32Result<std::u16string> long_path_name(std::u16string_view path);

// Byte-range locks, owned by the file object: another handle (in this or any
// process) conflicts; a duplicate of the handle shares them; they end with
// the last handle or the process. Without LOCKFILE_FAIL_IMMEDIATELY the call
// waits; with it a conflict is ERROR_LOCK_VIOLATION.
Win32Result<void> LockFileEx(const Handle& file, DWORD flags, DWORD reserved, DWORD bytes_low,
                             DWORD bytes_high, const Overlapped& overlapped);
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
