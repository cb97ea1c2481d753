// The seam between the file calls and the store of file security
// descriptors. The file calls (file_open.cpp, file_namespace.cpp) call these
// hooks; the security store defines them. Keyed by file identity, so a record follows its file
// through renames and is dropped when the object's last name goes away.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/file_identity.h"
#include "win32/standin/token_record.h"

namespace quillmere::win32::standin {

struct CreatedFileObject {
  FileIdentity identity;
  FileIdentity parent;    // the directory that now holds the object
  std::string host_path;  // host path of the new object (on-disk spelling)
  int fd = -1;            // an open descriptor of the new object (valid during the call)
  bool is_directory = false;
  const struct statx* looked = nullptr;  // the statx of `fd` since the creation, if taken
};

// What a new object will carry, worked out before it exists: the host mode
// it is created with is already narrowed when only the owner side may use
// it, so no other host user can open it even for an instant.
struct NewObjectSecurity {
  std::optional<std::vector<std::uint8_t>> descriptor;  // absent: follows its parent, no record
  unsigned host_mode = 0666;                            // the mode of the creating open/mkdir
};

// Called by CreateFileW and CreateDirectoryW before they create the object at
// `host_path`, with the self-relative security descriptor of the caller's
// security attributes (absent: none given, so the object inherits from its
// parent). ERROR_ACCESS_DENIED unless the caller may add a file
// (FILE_ADD_FILE) or a directory (FILE_ADD_SUBDIRECTORY) to the parent.
Win32Result<NewObjectSecurity> prepare_new_object(
    const std::string& host_path, const std::optional<std::vector<std::uint8_t>>& self_relative_sd,
    bool is_directory);

// Called right after the creation, with what prepare_new_object gave. An
// error fails the creating call with that code; the new object is then
// removed again.
Win32Result<void> on_file_created(const CreatedFileObject& created,
                                  const NewObjectSecurity& security);

// The access checks of the file calls, as Windows makes them for the
// current token against the object's effective descriptor:
// ERROR_ACCESS_DENIED unless it holds `desired` (file rights). `fd` is an
// open descriptor of the object (-1: work by path); `looked`, when given, its
// statx (basic stats and birth time) taken since it was opened, which saves
// the check its own.
Win32Result<void> check_file_access(const std::string& host_path, int fd, DWORD desired,
                                    const struct statx* looked = nullptr);
// The rights out of `desired` (file rights) that the current token holds on
// the object, for MAXIMUM_ALLOWED.
Win32Result<DWORD> granted_file_access(const std::string& host_path, int fd, DWORD desired,
                                       const struct statx* looked = nullptr);
// The same check for `token` in place of the current one: a start under
// another logon opens the program file as that logon.
Win32Result<void> check_file_access_for(const TokenRecord& token, const std::string& host_path,
                                        int fd, DWORD desired);
// Removing or renaming a name: DELETE on the object or FILE_DELETE_CHILD on
// its directory.
Win32Result<void> check_delete_access(const std::string& host_path);

// Giving an object the name `host_path` (a rename's new name): the right to
// add a file (FILE_ADD_FILE) or a directory (FILE_ADD_SUBDIRECTORY) to the
// directory that will hold it.
Win32Result<void> check_add_access(const std::string& host_path, bool is_directory);

// Called by a rename before it moves the object at `from` to `to`: an
// object that follows its parent and moves to another directory keeps the
// descriptor it has, inherited entries included, as a move within a volume
// does on Windows (it takes a record); the new parent's entries reach it
// when that parent's DACL is next set.
void on_file_moving(const std::string& from, const std::string& to);

// Called when the layer removed the last name of an object (DeleteFileW,
// RemoveDirectoryW, delete-on-close, a rename that replaced its target), so
// that a later object reusing the identity does not inherit its record.
void on_file_deleted(const FileIdentity& identity);

}  // namespace quillmere::win32::standin
