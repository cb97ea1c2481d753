/*
 * Keeps the calling thread's last error code and turns codes into English message text.
 * GetLastError and SetLastError read and write one thread-local value, while system_message looks
 * a code up in a constant table and doesn't touch that value. The table mixes system, network, COM
 * and filtering-platform codes in a single DWORD key space, and a compile-time check keeps its
 * keys distinct. A code without an entry gets a generic text, so a lookup has no failure result.
 */
#include "win32/error.h"

#include <cstddef>
#include <iterator>
#include <string>

#include "win32/error_message.h"

namespace quillmere::win32 {
namespace {

// One row of the message table. Rows need no particular order, because the lookup scans from the
// start and the keys are distinct.
struct Message {
  // Unsigned, which is why the COM constants in the table are cast: E_FAIL is 0x80004005, negative
  // as a signed 32-bit value, and a negative constant can't be narrowed to DWORD inside braces.
  DWORD code;
  // Points to a string literal, so it stays valid for the whole run and nobody frees it. Markers
  // such as %1 are part of the stored text and are not filled in here; ERROR_BAD_EXE_FORMAT, for
  // one, reads "%1 is not a valid Win32 application."
  const char* text;
};

// The system messages of the codes the layer produces.
constexpr Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_CURRENT_DIRECTORY, "The directory cannot be removed."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_LEVEL, "The system call level is not correct."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_NEGATIVE_SEEK,
     "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_NOT_LOCKED, "The segment is already unlocked."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_BAD_PIPE, "The pipe state is invalid."},
    {ERROR_PIPE_BUSY, "All pipe instances are busy."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
    {ERROR_KEY_DELETED,
     "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_UNABLE_TO_REMOVE_REPLACED, "Unable to remove the file to be replaced."},
    {ERROR_UNABLE_TO_MOVE_REPLACEMENT,
     "Unable to move the replacement file to the file to be replaced. The file to be replaced "
     "has retained its original name."},
    {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
     "Unable to move the replacement file to the file to be replaced. The file to be replaced "
     "has been renamed using the backup name."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_UNKNOWN_REVISION, "The revision level is unknown."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {ERROR_LOGON_FAILURE, "The user name or password is incorrect."},
    {ERROR_ACCOUNT_DISABLED, "This user can't sign in because this account is currently disabled."},
    {ERROR_MEMBER_IN_ALIAS, "The specified account name is already a member of the group."},
    {ERROR_ALIAS_EXISTS, "The specified local group already exists."},
    {ERROR_NO_SUCH_MEMBER,
     "A new member could not be added to or removed from the local group because the member does "
     "not exist."},
    {ERROR_ACCOUNT_LOCKED_OUT,
     "The referenced account is currently locked out and may not be logged on to."},
    {ERROR_ALLOTTED_SPACE_EXCEEDED,
     "No more memory is available for security information updates."},
    {ERROR_INVALID_OWNER, "This security ID may not be assigned as the owner of this object."},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller."},
    {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_INVALID_ACL, "The access control list (ACL) structure is invalid."},
    {ERROR_INVALID_SID, "The security ID structure is invalid."},
    {ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    {ERROR_PIPE_CONNECTED, "There is a process on other end of the pipe."},
    {ERROR_PIPE_LISTENING, "Waiting for a process to open the other end of the pipe."},
    {ERROR_NOT_A_REPARSE_POINT, "The file or directory is not a reparse point."},
    {NERR_BadUsername, "The user name or group name parameter is invalid."},
    {NERR_GroupNotFound, "The group name could not be found."},
    {NERR_UserNotFound, "The user name could not be found."},
    {NERR_GroupExists, "The group already exists."},
    {NERR_UserExists, "The account already exists."},
    {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported"},
    {static_cast<DWORD>(E_POINTER), "Invalid pointer"},
    {static_cast<DWORD>(E_FAIL), "Unspecified error"},
    {static_cast<DWORD>(RPC_E_CHANGED_MODE), "Cannot change thread mode after it is set."},
    {static_cast<DWORD>(CLASS_E_NOAGGREGATION),
     "Class does not support aggregation (or class object is remote)"},
    {static_cast<DWORD>(REGDB_E_CLASSNOTREG), "Class not registered"},
    {static_cast<DWORD>(CO_E_NOTINITIALIZED), "CoInitialize has not been called."},
    {FWP_E_FILTER_NOT_FOUND, "The filter does not exist."},
    {FWP_E_LAYER_NOT_FOUND, "The layer does not exist."},
    {FWP_E_PROVIDER_NOT_FOUND, "The provider does not exist."},
    {FWP_E_SUBLAYER_NOT_FOUND, "The sublayer does not exist."},
    {FWP_E_NOT_FOUND, "The object does not exist."},
    {FWP_E_ALREADY_EXISTS, "An object with that GUID or LUID already exists."},
    {FWP_E_NO_TXN_IN_PROGRESS, "The call must be made within an explicit transaction."},
    {FWP_E_TXN_IN_PROGRESS, "The call is not allowed within an explicit transaction."},
    {FWP_E_TIMEOUT, "The call timed out while waiting to acquire the transaction lock."},
    {FWP_E_NULL_POINTER, "A required pointer is null."},
    {FWP_E_INVALID_FLAGS, "The flags field contains an invalid value."},
    {FWP_E_NULL_DISPLAY_NAME, "The displayData.name field cannot be null."},
    {FWP_E_INVALID_ACTION_TYPE,
     "The action type is not one of the allowed action types for a filter."},
    {FWP_E_INVALID_WEIGHT, "The filter weight is not valid."},
};

// A code given two messages would read as the first alone.
constexpr bool codes_distinct() {
  // Compares each pair once by starting j just after i: three rows would be checked as (0,1),
  // (0,2) and (1,2). The work grows with the square of the table size, but it is spent in the
  // compiler and not at run time.
  for (std::size_t i = 0; i < std::size(kMessages); ++i)
    for (std::size_t j = i + 1; j < std::size(kMessages); ++j)
      if (kMessages[i].code == kMessages[j].code) return false;
  // Reached only when no pair matched; an empty or one-row table would pass as well.
  return true;
}
// Adding a row whose code is already present stops the build, even if the two constants have
// different names, since only the numbers are compared. Codes that merely sound alike are fine:
// WAIT_TIMEOUT is 258 and ERROR_TIMEOUT is 1460, so both have a row.
static_assert(codes_distinct());

}  // namespace

namespace {
// Each thread has its own copy, starting at ERROR_SUCCESS, so a failure on one thread can't
// overwrite the code another is about to read, and no lock is needed.
thread_local DWORD t_last_error = ERROR_SUCCESS;
}  // namespace

// Reading doesn't reset the value, so two reads in a row agree. Fetch it before making another
// call on the same thread that may set it.
DWORD GetLastError() { return t_last_error; }
// Stores the code as given, with no check that the table knows it. Not every call goes through
// here on success: GetModuleFileNameW stores ERROR_SUCCESS, while GetCurrentDirectoryW has no such
// step, so an old code can remain after a call that worked.
void SetLastError(DWORD code) { t_last_error = code; }

// Returns a string of its own, without a trailing line break for codes found in the table. Because
// markers stay in the text, it shouldn't be used as a format string.
std::string system_message(DWORD code) {
  // The search uses the code as mapped by message_code, so a caller's value may differ from the
  // key of the row that answers it.
  DWORD key = message_code(code);
  // A linear scan is enough for a small constant table and lets rows be added anywhere.
  for (const Message& message : kMessages) {
    // The first match is the only one, as the static_assert on codes_distinct guarantees.
    if (message.code == key) return message.text;
  }
  // Passes the caller's original code, not the mapped key, so the fallback text is made from the
  // value that was asked about.
  return unknown_error_text(code);
}

}  // namespace quillmere::win32
