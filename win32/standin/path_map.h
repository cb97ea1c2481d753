// The path namespace of the simulated machine: every path of the system is a
// Windows path, mapped to the host as a Windows-on-Linux prefix does.
//   Z:\home\a\p            <-> /home/a/p
//   C:\ProgramData\x       <-> <machine root>/drive_c/ProgramData/x
//   \\?\C:\x, \\.\Z:\x      drive forms of the same paths
//   \\.\pipe\name           the pipe namespace (<machine root>/pipe/name)
// Lookups ignore letter case like NTFS: an exact match first, else the one
// case-insensitive match; names that do not exist keep their spelling.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/error.h"

namespace quillmere::win32::standin {

// A Windows path after the lexical rules (separators, ".", "..", trailing
// dots and spaces, the current directory for relative forms).
struct ParsedWindowsPath {
  enum class Kind { Drive, Pipe };
  Kind kind = Kind::Drive;
  char16_t drive = u'Z';                   // upper case; 'C' or 'Z'
  std::vector<std::u16string> components;  // below the drive root / pipe namespace
  bool trailing_separator = false;         // written with a final separator
};

// Errors: ERROR_PATH_NOT_FOUND (an empty path, a drive other than C: and Z:),
// ERROR_INVALID_NAME (NUL, characters NTFS refuses, "." or ".." or an empty
// component in a verbatim path), ERROR_BAD_PATHNAME (a verbatim or device
// prefix followed by nothing usable), ERROR_FILE_NOT_FOUND (a device other
// than a drive or the pipe namespace), ERROR_BAD_NETPATH (UNC shares).
Win32Result<ParsedWindowsPath> parse_windows_path(std::u16string_view path);

struct HostPath {
  std::string path;             // the host path; existing components in on-disk spelling
  std::string parent;           // host path of the containing directory ("" for a root)
  std::string name;             // the last component (on-disk spelling when it exists)
  std::string name_as_written;  // the last component as the caller wrote it
  bool exists = false;          // the whole path names an object (not following a final link)
  // The lstat of `path` made by the look, when the path as written named the
  // object: callers that need it take it from here instead of looking again.
  std::optional<struct stat> found;
  bool parent_exists = false;  // the containing directory exists
  bool trailing_separator = false;
  bool is_root = false;  // a drive root
  bool is_pipe = false;
};

// Maps a Windows path to the host. A missing component below an existing
// directory is not an error here: `exists`/`parent_exists` say how much of
// the path exists, and callers turn that into ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND.
Win32Result<HostPath> resolve_path(std::u16string_view windows_path);

// The Windows path of an absolute host path: C:\... below drive_c, else
// Z:\... . Bytes that are not UTF-8 appear as U+FFFD.
std::u16string to_windows_path(std::string_view host_path);

// A name as NTFS compares it: each code point by its simple upper case.
std::u16string fold_name(std::u16string_view name);
// A host name (WTF-8 bytes) as a Windows name.
std::u16string windows_name_of(std::string_view host_name);

// ERROR_FILE_NOT_FOUND when only the last component is missing, else
// ERROR_PATH_NOT_FOUND.
DWORD missing_path_error(const HostPath& path);

}  // namespace quillmere::win32::standin
