// Share modes of the open file objects of this process, by file identity:
// a new open is checked against the existing ones, and removing or renaming
// a name needs every open of the object to share delete.
#pragma once

#include "win32/error.h"
#include "win32/file_identity.h"
#include "win32/standin/kernel_object.h"

namespace quillmere::win32::standin {

// Checks a new open against the existing ones and records it, in one step
// (ERROR_SHARING_VIOLATION on a conflict).
Win32Result<void> register_share(const FileObject* owner, const FileIdentity& identity,
                                 DWORD access, DWORD share);
void unregister_share(const FileObject* owner, const FileIdentity& identity);
// ERROR_SHARING_VIOLATION when an open other than `except` does not share delete.
Win32Result<void> check_delete_sharing(const FileIdentity& identity,
                                       const FileObject* except = nullptr);
bool is_open_in_process(const FileIdentity& identity);

}  // namespace quillmere::win32::standin
