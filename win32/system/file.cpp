// Files, directories and byte-range locks over the system's file calls.
#include "win32/file.h"

#include <algorithm>
#include <vector>

#include "win32/fault.h"
#include "win32/system/native.h"

namespace quillmere::win32 {
namespace {

using native::Wide;

// A kernel handle of ours or a borrowed one (the standard handles are files
// and pipes too).
Win32Result<HANDLE> file_handle(const Handle& file) {
  // Other kinds, a find handle or a desktop say, are refused here, so they do not reach a file
  // call.
  if (!file.valid() || (native::kind_of(file) != native::Kind::kernel &&
                        native::kind_of(file) != native::Kind::borrowed)) {
    return native::failure(ERROR_INVALID_HANDLE);
  }
  return native::handle_of(file);
}

// The event stays null and the offset is all that is carried over, which suits synchronous
// handles.
OVERLAPPED at_offset(const Overlapped& overlapped) {
  OVERLAPPED native{};
  native.Offset = overlapped.Offset;
  native.OffsetHigh = overlapped.OffsetHigh;
  return native;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967301.
std::uint64_t wide_size(::DWORD high, ::DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

FileAttributeData attribute_data(const WIN32_FILE_ATTRIBUTE_DATA& data) {
  FileAttributeData out;
  out.file_attributes = data.dwFileAttributes;
  out.creation_time = native::file_time(data.ftCreationTime);
  out.last_access_time = native::file_time(data.ftLastAccessTime);
  out.last_write_time = native::file_time(data.ftLastWriteTime);
  out.file_size = wide_size(data.nFileSizeHigh, data.nFileSizeLow);
  return out;
}

void fill_find_data(const WIN32_FIND_DATAW& found, Win32FindData& data) {
  data.file_attributes = found.dwFileAttributes;
  data.creation_time = native::file_time(found.ftCreationTime);
  data.last_access_time = native::file_time(found.ftLastAccessTime);
  data.last_write_time = native::file_time(found.ftLastWriteTime);
  data.file_size = wide_size(found.nFileSizeHigh, found.nFileSizeLow);
  // The system defines this field, the reparse tag, for reparse points alone; otherwise it may
  // hold anything, so 0 is given.
  data.reserved0 = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? found.dwReserved0 : 0;
  data.file_name = native::from_wide(found.cFileName);
  // No short names are handed out, as the stand-in gives none.
  data.alternate_file_name.clear();
}

// FileRenameInfoEx, which the SDK declares only for newer targets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The whole name is compared, so real names that begin with dots, such as ".git", are kept.
bool is_dot_entry(const WIN32_FIND_DATAW& found) {
  return std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0;
}

// The next entry that is not "." or "..".
bool next_listed(HANDLE find, WIN32_FIND_DATAW& found) {
  // When this returns false the last error is that of FindNextFileW, ERROR_NO_MORE_FILES at the
  // end of the listing. Callers read it straight afterwards, so nothing may be added in between
  // that could change it.
  while (::FindNextFileW(find, &found)) {
    if (!is_dot_entry(found)) return true;
  }
  return false;
}

// FILE_RENAME_INFO: the flags (or ReplaceIfExists in their first byte) at
// 0, the root directory at 8, the name's length in bytes at 16 and the name
// from 20.
Win32Result<void> set_rename(const Handle& file, FILE_INFO_BY_HANDLE_CLASS information_class,
                             ::DWORD flags, std::u16string_view name) {
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  // Room for the fixed part, the name and a terminator. For "a.txt" that is 20 + 6 * 2 = 32 bytes.
  std::size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t);
  // 64-bit elements give the buffer the alignment the record's pointer member needs, and rounding
  // up keeps it large enough: 32 bytes take (32 + 7) / 8 = 4 elements. The zero fill also supplies
  // the name's terminator.
  std::vector<std::uint64_t> storage((bytes + 7) / 8, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  // All four bytes are written at offset 0. On a little-endian machine a value of 1 puts 1 in the
  // first byte, which is where FileRenameInfo looks for ReplaceIfExists.
  std::memcpy(info, &flags, sizeof flags);
  info->RootDirectory = nullptr;
  // In bytes and without the terminator: 10 for "a.txt".
  info->FileNameLength = static_cast<::DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  return native::bool_result(
      ::SetFileInformationByHandle(handle, information_class, info, static_cast<::DWORD>(bytes)));
}

}  // namespace

Win32Result<Handle> CreateFileW(std::u16string_view path, DWORD desired_access, DWORD share_mode,
                                const SecurityAttributes* security, DWORD creation_disposition,
                                DWORD flags_and_attributes) {
  QM_WIN32_FAULT("CreateFileW");
  native::SecurityAttributesIn attributes(security, true);
  if (DWORD code = attributes.refusal()) return native::failure(code);
  HANDLE file = ::CreateFileW(Wide(path), desired_access, share_mode, attributes.get(),
                              creation_disposition, flags_and_attributes, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
  if (file == INVALID_HANDLE_VALUE) return native::last_error();
  // The last error stays as the call left it (ERROR_ALREADY_EXISTS or 0).
  ::DWORD code = ::GetLastError();
  // Adopting the handle may change the last error, so the code is saved before and put back after.
  // With OPEN_ALWAYS or CREATE_ALWAYS a caller uses it to tell whether the file was already there.
  Handle handle = native::adopt(native::Kind::kernel, file);
  ::SetLastError(code);
  return handle;
}

// Reads at the file pointer and moves it on. A result of 0 for a non-empty buffer means the end,
// both for a file and for a pipe with no writers left.
Win32Result<DWORD> ReadFile(const Handle& file, std::span<std::uint8_t> buffer) {
  QM_WIN32_FAULT("ReadFile");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  ::DWORD read = 0;
  if (!::ReadFile(handle, buffer.data(), static_cast<::DWORD>(buffer.size()), &read, nullptr)) {
    // A pipe whose writers have all gone reads as its end.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return DWORD{0};
    return native::last_error();
  }
  return static_cast<DWORD>(read);
}

// Reads at the offset in `overlapped` and not at the file pointer, though on a synchronous handle
// the pointer still moves to the end of what was read.
Win32Result<DWORD> ReadFile(const Handle& file, std::span<std::uint8_t> buffer,
                            const Overlapped& overlapped) {
  QM_WIN32_FAULT("ReadFile");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  // The structure lives as long as this call, so the handle must be a synchronous one, where the
  // read is finished on return.
  OVERLAPPED at = at_offset(overlapped);
  ::DWORD read = 0;
  if (!::ReadFile(handle, buffer.data(), static_cast<::DWORD>(buffer.size()), &read, &at)) {
    // Reading at or past the end of a synchronous file is no error here.
    if (::GetLastError() == ERROR_HANDLE_EOF) return DWORD{0};
    return native::last_error();
  }
  return static_cast<DWORD>(read);
}

// The count is what the system took, which can be less than the data on some pipes, so a caller
// that needs everything written has to compare it.
Win32Result<DWORD> WriteFile(const Handle& file, std::span<const std::uint8_t> data) {
  QM_WIN32_FAULT("WriteFile");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  ::DWORD written = 0;
  if (!::WriteFile(handle, data.data(), static_cast<::DWORD>(data.size()), &written, nullptr)) {
    return native::last_error();
  }
  return static_cast<DWORD>(written);
}

Win32Result<void> FlushFileBuffers(const Handle& file) {
  QM_WIN32_FAULT("FlushFileBuffers");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  return native::bool_result(::FlushFileBuffers(handle));
}

// The distance is signed, and the result is the new position from the start of the file. A
// distance of 0 with FILE_CURRENT just reads the position.
Win32Result<std::int64_t> SetFilePointerEx(const Handle& file, std::int64_t distance,
                                           DWORD move_method) {
  QM_WIN32_FAULT("SetFilePointerEx");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  LARGE_INTEGER move{}, position{};
  move.QuadPart = distance;
  if (!::SetFilePointerEx(handle, move, &position, move_method)) return native::last_error();
  return static_cast<std::int64_t>(position.QuadPart);
}

Win32Result<std::int64_t> GetFileSizeEx(const Handle& file) {
  QM_WIN32_FAULT("GetFileSizeEx");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle, &size)) return native::last_error();
  return static_cast<std::int64_t>(size.QuadPart);
}

// The end is set at the file pointer, cutting or extending the file, so SetFilePointerEx has to
// come first.
Win32Result<void> SetEndOfFile(const Handle& file) {
  QM_WIN32_FAULT("SetEndOfFile");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  return native::bool_result(::SetEndOfFile(handle));
}

Win32Result<DWORD> GetFileAttributesW(std::u16string_view path) {
  QM_WIN32_FAULT("GetFileAttributesW");
  ::DWORD attributes = ::GetFileAttributesW(Wide(path));
  // The failure value has all its bits set, so it would pass every attribute test if it were
  // handed on; a missing path comes back as an error instead.
  if (attributes == INVALID_FILE_ATTRIBUTES) return native::last_error();
  return static_cast<DWORD>(attributes);
}

Win32Result<FileAttributeData> GetFileAttributesExW(std::u16string_view path) {
  QM_WIN32_FAULT("GetFileAttributesExW");
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Wide(path), GetFileExInfoStandard, &data)) {
    return native::last_error();
  }
  return attribute_data(data);
}

Win32Result<ByHandleFileInformation> GetFileInformationByHandle(const Handle& file) {
  QM_WIN32_FAULT("GetFileInformationByHandle");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(handle, &data)) return native::last_error();
  ByHandleFileInformation out;
  out.file_attributes = data.dwFileAttributes;
  out.creation_time = native::file_time(data.ftCreationTime);
  out.last_access_time = native::file_time(data.ftLastAccessTime);
  out.last_write_time = native::file_time(data.ftLastWriteTime);
  out.volume_serial_number = data.dwVolumeSerialNumber;
  out.file_size = wide_size(data.nFileSizeHigh, data.nFileSizeLow);
  out.number_of_links = data.nNumberOfLinks;
  // The index comes in two 32-bit halves like the size. It identifies a file within its volume, so
  // it has to be compared together with the serial number.
  out.file_index = wide_size(data.nFileIndexHigh, data.nFileIndexLow);
  return out;
}

// The identity of BY_HANDLE_FILE_INFORMATION, which every file system and
// Wine answer (FILE_ID_INFO is newer and not everywhere).
Win32Result<FileIdentity> GetFileIdentity(const Handle& file) {
  QM_WIN32_FAULT("GetFileIdentity");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(handle, &data)) return native::last_error();
  // Two paths that are hard links to one file give the same pair. The volume is included because
  // indexes repeat between volumes.
  return FileIdentity{data.dwVolumeSerialNumber,
                      wide_size(data.nFileIndexHigh, data.nFileIndexLow)};
}

Win32Result<void> GetFileInformationByHandleEx(const Handle& file, FileAttributeTagInfo& info) {
  QM_WIN32_FAULT("GetFileInformationByHandleEx");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  FILE_ATTRIBUTE_TAG_INFO data{};
  // The leading :: picks the system's enumerator; without it the name would mean the layer's
  // structure of the same name.
  if (!::GetFileInformationByHandleEx(handle, ::FileAttributeTagInfo, &data, sizeof data)) {
    return native::last_error();
  }
  // Filled after the call has succeeded, so a failure leaves the caller's structure as it was. The
  // tag has a meaning when the attributes include FILE_ATTRIBUTE_REPARSE_POINT.
  info.file_attributes = data.FileAttributes;
  info.reparse_tag = data.ReparseTag;
  return {};
}

Win32Result<void> GetFileInformationByHandleEx(const Handle& file, FileStandardInfo& info) {
  QM_WIN32_FAULT("GetFileInformationByHandleEx");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  FILE_STANDARD_INFO data{};
  if (!::GetFileInformationByHandleEx(handle, ::FileStandardInfo, &data, sizeof data)) {
    return native::last_error();
  }
  info.number_of_links = data.NumberOfLinks;
  // The system's one-byte BOOLEAN becomes a bool by comparison with 0.
  info.directory = data.Directory != 0;
  return {};
}

Win32Result<void> GetFileInformationByHandleEx(const Handle& file, FileIdInfo& info) {
  QM_WIN32_FAULT("GetFileInformationByHandleEx");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  FILE_ID_INFO data{};
  if (!::GetFileInformationByHandleEx(handle, ::FileIdInfo, &data, sizeof data)) {
    return native::last_error();
  }
  info.volume_serial_number = data.VolumeSerialNumber;
  // The identifier is 128 bits and is copied as raw bytes, so the assert ties the system's type to
  // the 16 bytes copied below.
  static_assert(sizeof data.FileId == 16);
  std::memcpy(info.file_id.data(), &data.FileId, 16);
  return {};
}

Win32Result<Handle> FindFirstFileExW(std::u16string_view pattern, FINDEX_INFO_LEVELS info_level,
                                     Win32FindData& data, FINDEX_SEARCH_OPS search_op,
                                     DWORD additional_flags) {
  QM_WIN32_FAULT("FindFirstFileExW");
  WIN32_FIND_DATAW found{};
  HANDLE find =
      ::FindFirstFileExW(Wide(pattern), static_cast<::FINDEX_INFO_LEVELS>(info_level), &found,
                         static_cast<::FINDEX_SEARCH_OPS>(search_op), nullptr, additional_flags);
  if (find == INVALID_HANDLE_VALUE) return native::last_error();
  // Wrapped before the search goes on, so that the early return below does not leave a bare find
  // handle behind.
  Handle handle = native::adopt(native::Kind::find, find);
  // "." and ".." are not listed: a listing of them alone matches nothing.
  if (is_dot_entry(found) && !next_listed(find, found)) {
    // Read before `handle` goes out of scope, since closing it could replace the code next_listed
    // left.
    DWORD code = static_cast<DWORD>(::GetLastError());
    // Listing an empty directory with "*" finds ".", then "..", then ERROR_NO_MORE_FILES. This
    // turns that into ERROR_FILE_NOT_FOUND, the answer for a pattern that matches nothing.
    return native::failure(code == ERROR_NO_MORE_FILES ? DWORD{ERROR_FILE_NOT_FOUND} : code);
  }
  fill_find_data(found, data);
  return handle;
}

Win32Result<void> FindNextFileW(const Handle& find, Win32FindData& data) {
  QM_WIN32_FAULT("FindNextFileW");
  // A find handle is not a kernel handle, so file_handle would refuse it; its kind is checked here
  // instead.
  if (native::kind_of(find) != native::Kind::find) return native::failure(ERROR_INVALID_HANDLE);
  WIN32_FIND_DATAW found{};
  // The normal end of a listing arrives as the error ERROR_NO_MORE_FILES, with `data` left
  // untouched, so a caller's loop has to tell it from a real failure.
  if (!next_listed(native::handle_of(find), found)) return native::last_error();
  fill_find_data(found, data);
  return {};
}

Win32Result<void> FindClose(Handle& find) {
  QM_WIN32_FAULT("FindClose");
  // The kind is named because a find handle must be closed with the system's FindClose and not
  // with CloseHandle.
  if (DWORD code = native::close_as(find, native::Kind::find); code != ERROR_SUCCESS) {
    return native::failure(code);
  }
  return {};
}

Win32Result<void> CreateDirectoryW(std::u16string_view path, const SecurityAttributes* security) {
  QM_WIN32_FAULT("CreateDirectoryW");
  native::SecurityAttributesIn attributes(security, true);
  if (DWORD code = attributes.refusal()) return native::failure(code);
  return native::bool_result(::CreateDirectoryW(Wide(path), attributes.get()));
}

Win32Result<void> create_directory_all(std::u16string_view path) {
  QM_WIN32_FAULT("create_directory_all");
  while (path.size() > 3 && (path.back() == u'\\' || path.back() == u'/')) path.remove_suffix(1);
  if (::CreateDirectoryW(Wide(path), nullptr)) return {};
  ::DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    ::DWORD attributes = ::GetFileAttributesW(Wide(path));
    // An existing name is a success if it is a directory. A file in its place is reported as
    // ERROR_ALREADY_EXISTS, which the recursive caller relies on below.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return {};
    }
    return native::failure(ERROR_ALREADY_EXISTS);
  }
  // A missing parent is the one failure that creating parents can cure; other codes go back as
  // they are.
  if (code != ERROR_PATH_NOT_FOUND) return Err(static_cast<DWORD>(code));
  // The parent first, then this one again. A parent that is a file leaves
  // no path to this one, as CreateDirectoryW says.
  std::size_t cut = path.find_last_of(u"\\/");
  // With no separator, or just one at the start, there is no parent to create, and this also ends
  // the recursion.
  if (cut == std::u16string_view::npos || cut == 0) return Err(static_cast<DWORD>(code));
  if (auto parent = create_directory_all(path.substr(0, cut)); !parent) {
    // A file in the parent's place answers ERROR_ALREADY_EXISTS one level down. Passed on
    // unchanged, it would seem to say that this path exists.
    return native::failure(parent.error() == ERROR_ALREADY_EXISTS ? ERROR_PATH_NOT_FOUND
                                                                  : parent.error());
  }
  // Another process may have created the directory since the first try, so finding it there counts
  // as success.
  if (::CreateDirectoryW(Wide(path), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) {
    return {};
  }
  return native::last_error();
}

Win32Result<void> MoveFileExW(std::u16string_view existing, std::u16string_view target,
                              DWORD flags) {
  QM_WIN32_FAULT("MoveFileExW");
  return native::bool_result(::MoveFileExW(Wide(existing), Wide(target), flags));
}

Win32Result<void> ReplaceFileW(std::u16string_view replaced, std::u16string_view replacement,
                               std::optional<std::u16string_view> backup, DWORD flags) {
  QM_WIN32_FAULT("ReplaceFileW");
  // The system's call cannot be stopped half-way: a fault at the move of the
  // replacement fails the whole call as that move's failure reports it, the
  // replaced file left under its name.
  if (auto fault = injected_fault("ReplaceFileW.move_replacement")) {
    // The fault's own code is not used: whatever was injected, the caller sees the error that
    // belongs to this stage.
    return native::failure(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
  }
  // Without a backup name the system gets null and keeps no backup. The local holds the converted
  // text until the call is over.
  auto backup_name = native::wide(backup);
  return native::bool_result(::ReplaceFileW(Wide(replaced), Wide(replacement),
                                            native::get_or_null(backup_name), flags, nullptr,
                                            nullptr));
}

Win32Result<void> DeleteFileW(std::u16string_view path) {
  QM_WIN32_FAULT("DeleteFileW");
  return native::bool_result(::DeleteFileW(Wide(path)));
}

Win32Result<void> RemoveDirectoryW(std::u16string_view path) {
  QM_WIN32_FAULT("RemoveDirectoryW");
  return native::bool_result(::RemoveDirectoryW(Wide(path)));
}

Win32Result<void> SetFileInformationByHandle(const Handle& file, const FileRenameInfo& info) {
  QM_WIN32_FAULT("SetFileInformationByHandle");
  // The bool becomes 1 or 0, which set_rename stores so that its first byte serves as
  // ReplaceIfExists.
  return set_rename(file, ::FileRenameInfo, info.replace_if_exists ? 1 : 0, info.file_name);
}

Win32Result<void> SetFileInformationByHandle(const Handle& file, const FileRenameInfoEx& info) {
  QM_WIN32_FAULT("SetFileInformationByHandle");
  // Here the first four bytes are a full set of flags, so they are passed on whole.
  return set_rename(file, kFileRenameInfoEx, info.flags, info.file_name);
}

Win32Result<void> SetFileInformationByHandle(const Handle& file, const FileDispositionInfo& info) {
  QM_WIN32_FAULT("SetFileInformationByHandle");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  FILE_DISPOSITION_INFO data{};
  // True marks the file for deletion once its handles are closed, and false takes the mark off
  // again. The handle needs DELETE access.
  data.DeleteFile = info.delete_file;
  return native::bool_result(
      ::SetFileInformationByHandle(handle, ::FileDispositionInfo, &data, sizeof data));
}

// A result below the buffer's size is the length written. Otherwise the path did not fit, and the
// result is the size needed, terminator included.
Win32Result<DWORD> GetFinalPathNameByHandleW(const Handle& file, std::span<char16_t> buffer,
                                             DWORD flags) {
  QM_WIN32_FAULT("GetFinalPathNameByHandleW");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  ::DWORD length = ::GetFinalPathNameByHandleW(handle, native::as_wide(buffer.data()),
                                               static_cast<::DWORD>(buffer.size()), flags);
  if (length == 0) return native::last_error();
  return static_cast<DWORD>(length);
}

Win32Result<std::u16string> final_path_name(const Handle& file, DWORD flags) {
  QM_WIN32_FAULT("GetFinalPathNameByHandleW");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  return native::whole_text([&](wchar_t* buffer, ::DWORD size) {
    return ::GetFinalPathNameByHandleW(handle, buffer, size, flags);
  });
}

Win32Result<DWORD> GetLongPathNameW(std::u16string_view path, std::span<char16_t> buffer) {
  QM_WIN32_FAULT("GetLongPathNameW");
  ::DWORD length = ::GetLongPathNameW(Wide(path), native::as_wide(buffer.data()),
                                      static_cast<::DWORD>(buffer.size()));
  if (length == 0) return native::last_error();
  return static_cast<DWORD>(length);
}

Win32Result<std::u16string> long_path_name(std::u16string_view path) {
  QM_WIN32_FAULT("GetLongPathNameW");
  // Converted once and kept in a local that outlives the calls whole_text makes through the
  // lambda.
  Wide name(path);
  return native::whole_text(
      [&](wchar_t* buffer, ::DWORD size) { return ::GetLongPathNameW(name, buffer, size); });
}

// The range begins at the offset in `overlapped`, and its length is split into a low and a high
// half. Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the range is free.
Win32Result<void> LockFileEx(const Handle& file, DWORD flags, DWORD reserved, DWORD bytes_low,
                             DWORD bytes_high, const Overlapped& overlapped) {
  QM_WIN32_FAULT("LockFileEx");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  OVERLAPPED at = at_offset(overlapped);
  return native::bool_result(::LockFileEx(handle, flags, reserved, bytes_low, bytes_high, &at));
}

// Offset and length must be those of an earlier LockFileEx call, since the system does not unlock
// part of a range or two ranges at once.
Win32Result<void> UnlockFileEx(const Handle& file, DWORD reserved, DWORD bytes_low,
                               DWORD bytes_high, const Overlapped& overlapped) {
  QM_WIN32_FAULT("UnlockFileEx");
  QM_ASSIGN_OR_RETURN(HANDLE handle, file_handle(file));
  OVERLAPPED at = at_offset(overlapped);
  return native::bool_result(::UnlockFileEx(handle, reserved, bytes_low, bytes_high, &at));
}

Win32Result<DWORD> GetTempPathW(std::span<char16_t> buffer) {
  QM_WIN32_FAULT("GetTempPathW");
  ::DWORD length =
      ::GetTempPathW(static_cast<::DWORD>(buffer.size()), native::as_wide(buffer.data()));
  if (length == 0) return native::last_error();
  return static_cast<DWORD>(length);
}

namespace {

// GetTempPath2W where the system has it (Windows 11 and later updates of
// 10), else GetTempPathW, which it refines only for processes of SYSTEM.
using TempPathFunction = ::DWORD(WINAPI*)(::DWORD, wchar_t*);
TempPathFunction temp_path_2() {
  // Looked up on the first call and kept for the life of the process; the language makes this
  // initialisation safe between threads. A null result is kept too, and the next line then falls
  // back.
  static TempPathFunction function =
      native::system_function<TempPathFunction>(L"kernel32.dll", "GetTempPath2W");
  return function ? function : &::GetTempPathW;
}

}  // namespace

Win32Result<DWORD> GetTempPath2W(std::span<char16_t> buffer) {
  // The fault point keeps this name even where the call ends up in GetTempPathW, so a test need
  // not know which one the system has.
  QM_WIN32_FAULT("GetTempPath2W");
  ::DWORD length =
      temp_path_2()(static_cast<::DWORD>(buffer.size()), native::as_wide(buffer.data()));
  if (length == 0) return native::last_error();
  return static_cast<DWORD>(length);
}

Win32Result<std::u16string> temp_path() {
  QM_WIN32_FAULT("GetTempPath2W");
  // The lambda captures nothing, as temp_path_2 gives the same function each time.
  return native::whole_text(
      [](wchar_t* buffer, ::DWORD size) { return temp_path_2()(size, buffer); });
}

Win32Result<std::u16string> windows_directory() {
  QM_WIN32_FAULT("GetWindowsDirectoryW");
  // The system takes the buffer first and the size second here, the reverse of the temporary path
  // calls.
  return native::whole_text(
      [](wchar_t* buffer, ::DWORD size) { return ::GetWindowsDirectoryW(buffer, size); });
}

}  // namespace quillmere::win32
