// The Windows constants the layer's calls take and return: error codes,
// access rights, flags, revisions. They are macros spelled as the Windows
// headers spell them, used unqualified (GENERIC_READ, ERROR_ACCESS_DENIED), so
// that code written against the layer also compiles beside <windows.h>. A
// Windows build replaces this header with the system's own headers; values
// and types here are those of the Windows SDK (DWORD constants unsigned,
// BYTE and WORD ones of their width, HRESULTs signed).
#pragma once

#include <cstdint>

// Error codes, as GetLastError returns them.
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
// A directory on the way to the file is missing, whereas ERROR_FILE_NOT_FOUND means that the last
// name is.
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_DATA 13u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_INVALID_DRIVE 15u
#define ERROR_CURRENT_DIRECTORY 16u
#define ERROR_NOT_SAME_DEVICE 17u
// The normal end of a FindNextFileW loop, not a failure of the listing.
#define ERROR_NO_MORE_FILES 18u
#define ERROR_WRITE_FAULT 29u
#define ERROR_READ_FAULT 30u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_LOCK_VIOLATION 33u
// An overlapped read that starts at the end of a file reports this; a synchronous one succeeds
// with zero bytes instead.
#define ERROR_HANDLE_EOF 38u
#define ERROR_HANDLE_DISK_FULL 39u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_BAD_NETPATH 53u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
// For the reader of an anonymous pipe this is the ordinary end of the data: the write end is
// closed and nothing is left.
#define ERROR_BROKEN_PIPE 109u
#define ERROR_DISK_FULL 112u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
// Expected from a sizing call, such as the first InitializeProcThreadAttributeList, which is made
// just to learn the size needed.
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_LEVEL 124u
// The list does not rise strictly by number, here and further down, so search for a value before
// adding one.
#define ERROR_INVALID_NAME 123u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_NEGATIVE_SEEK 131u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_NOT_LOCKED 158u
#define ERROR_BAD_PATHNAME 161u
#define ERROR_BUSY 170u
// Can accompany success: CreateFileW with CREATE_ALWAYS or OPEN_ALWAYS sets it when the file was
// there, while CREATE_NEW fails with ERROR_FILE_EXISTS.
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_ENVVAR_NOT_FOUND 203u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_BAD_PIPE 230u
#define ERROR_PIPE_BUSY 231u
#define ERROR_NO_DATA 232u
#define ERROR_PIPE_NOT_CONNECTED 233u
// Part of the data was delivered. On a message pipe the rest of the message stays for the next
// read.
#define ERROR_MORE_DATA 234u
#define ERROR_DIRECTORY 267u
#define ERROR_NOT_OWNER 288u
#define ERROR_MR_MID_NOT_FOUND 317u
// ConnectNamedPipe reports this when the client came between the pipe's creation and the call; the
// connection is good.
#define ERROR_PIPE_CONNECTED 535u
#define ERROR_PIPE_LISTENING 536u
#define ERROR_NOT_A_REPARSE_POINT 4390u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
// The overlapped operation has started and will complete later, so its buffer and OVERLAPPED must
// stay alive until then.
#define ERROR_IO_PENDING 997u
#define ERROR_NOACCESS 998u
#define ERROR_CANT_RESOLVE_FILENAME 1921u
#define ERROR_CANCELLED 1223u
#define ERROR_UNKNOWN_REVISION 1305u
#define ERROR_NONE_MAPPED 1332u
#define ERROR_ALLOTTED_SPACE_EXCEEDED 1344u
#define ERROR_PRIVILEGE_NOT_HELD 1314u
#define ERROR_INVALID_OWNER 1307u
#define ERROR_NO_SUCH_PRIVILEGE 1313u
#define ERROR_INVALID_ACL 1336u
#define ERROR_INVALID_SID 1337u
#define ERROR_INVALID_SECURITY_DESCR 1338u
#define ERROR_NO_TOKEN 1008u
#define ERROR_KEY_DELETED 1018u
#define ERROR_UNABLE_TO_REMOVE_REPLACED 1175u
#define ERROR_UNABLE_TO_MOVE_REPLACEMENT 1176u
// After this ReplaceFileW failure the replaced file may no longer stand under its own name,
// whereas after ERROR_UNABLE_TO_REMOVE_REPLACED both files keep their names.
#define ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 1177u
#define ERROR_TIMEOUT 1460u
#define ERROR_NOT_FOUND 1168u
#define ERROR_LOGON_FAILURE 1326u
#define ERROR_ACCOUNT_DISABLED 1331u
#define ERROR_MEMBER_IN_ALIAS 1378u
#define ERROR_ALIAS_EXISTS 1379u
#define ERROR_NO_SUCH_MEMBER 1387u
#define ERROR_ACCOUNT_LOCKED_OUT 1909u

// Network management (NET_API_STATUS) codes.
#define NERR_Success 0u
// These codes count from 2100, so they do not overlap the small system codes above: this one is
// 2100 + 102.
#define NERR_BadUsername 2202u
#define NERR_GroupNotFound 2220u
#define NERR_UserNotFound 2221u
#define NERR_GroupExists 2223u
#define NERR_UserExists 2224u

// HRESULTs and NTSTATUS values.
#define S_OK (::std::int32_t{0})
// A success code although it is not S_OK, so success is tested by the sign (>= 0), not by equality
// with S_OK.
#define S_FALSE (::std::int32_t{1})
// The literal does not fit a signed 32-bit integer; the cast makes it negative, which is what a
// test for failure looks at.
#define E_NOINTERFACE (static_cast<::std::int32_t>(0x80004002u))
#define E_POINTER (static_cast<::std::int32_t>(0x80004003u))
#define E_FAIL (static_cast<::std::int32_t>(0x80004005u))
// The same value as HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED): 0x80070000 with 5 in the low word.
// E_OUTOFMEMORY holds 14 and E_INVALIDARG 87 (0x57) in the same way.
#define E_ACCESSDENIED (static_cast<::std::int32_t>(0x80070005u))
#define E_OUTOFMEMORY (static_cast<::std::int32_t>(0x8007000Eu))
#define E_INVALIDARG (static_cast<::std::int32_t>(0x80070057u))
// The thread already belongs to an apartment of the other kind. This CoInitializeEx call took no
// reference, so no CoUninitialize may be paired with it.
#define RPC_E_CHANGED_MODE (static_cast<::std::int32_t>(0x80010106u))
#define CLASS_E_NOAGGREGATION (static_cast<::std::int32_t>(0x80040110u))
#define REGDB_E_CLASSNOTREG (static_cast<::std::int32_t>(0x80040154u))
#define CO_E_NOTINITIALIZED (static_cast<::std::int32_t>(0x800401F0u))
#define STATUS_SUCCESS (::std::int32_t{0})
// NTSTATUS errors have both top bits set, so they are negative too, but their numbers are a
// separate set from the Win32 codes and need translating.
#define STATUS_UNSUCCESSFUL (static_cast<::std::int32_t>(0xC0000001u))
#define STATUS_INVALID_HANDLE (static_cast<::std::int32_t>(0xC0000008u))
#define STATUS_INVALID_PARAMETER (static_cast<::std::int32_t>(0xC000000Du))
#define STATUS_NO_MEMORY (static_cast<::std::int32_t>(0xC0000017u))
#define STATUS_ACCESS_DENIED (static_cast<::std::int32_t>(0xC0000022u))
#define STATUS_OBJECT_NAME_NOT_FOUND (static_cast<::std::int32_t>(0xC0000034u))
#define STATUS_NO_SUCH_PRIVILEGE (static_cast<::std::int32_t>(0xC0000060u))
#define STATUS_INVALID_SID (static_cast<::std::int32_t>(0xC0000078u))

// Access rights.
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
// DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER together; STANDARD_RIGHTS_ALL adds SYNCHRONIZE,
// giving 0x001F0000.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define ACCESS_SYSTEM_SECURITY 0x01000000u
// Meant for a request: the system grants whatever the object's descriptor allows the caller.
#define MAXIMUM_ALLOWED 0x02000000u
// Generic rights are mapped to the object type's own rights when access is checked; for files
// these are FILE_ALL_ACCESS and the FILE_GENERIC_ masks below.
#define GENERIC_ALL 0x10000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_READ 0x80000000u
#define FILE_READ_DATA 0x0001u
// Files and directories share bits: 0x1 reads data from a file but lists a directory, and the next
// pairs overlap likewise.
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_ADD_SUBDIRECTORY 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_TRAVERSE 0x0020u
// Held on a directory, this allows deleting its entries even without DELETE on the entries
// themselves.
#define FILE_DELETE_CHILD 0x0040u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
// Comes to 0x001F01FF; 0x1FF covers the nine file bits from 0x0001 to 0x0100.
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FFu)
// Comes to 0x00120089.
#define FILE_GENERIC_READ \
  (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
// Comes to 0x00120116. It shares READ_CONTROL and SYNCHRONIZE with FILE_GENERIC_READ, so test for
// FILE_WRITE_DATA rather than for a non-zero overlap to recognise write access.
#define FILE_GENERIC_WRITE                                                           \
  (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | \
   FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE \
  (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

// Share modes.
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
// Covers renaming as well as deleting while the handle is open.
#define FILE_SHARE_DELETE 0x4u

// Creation dispositions.
#define CREATE_NEW 1u
// Empties a file that exists, where OPEN_ALWAYS keeps its content.
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
// Needs GENERIC_WRITE on the handle and fails when the file does not exist.
#define TRUNCATE_EXISTING 5u

// File attributes and flags.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
// Valid just by itself; it means that no other attribute is set.
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
// Has every bit set, so compare with it before testing a bit: a failed query would otherwise look
// like a directory.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
// Flags travel in the same argument as the attributes and so use the high bits. Some equal access
// rights in number (this one equals GENERIC_READ), and the compiler will not notice swapped
// arguments.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
// Reads and writes must then use offsets and lengths that are multiples of the sector size.
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
// CreateFileW needs this to open a directory.
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
// Opens the link itself instead of its target.
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

// SetFilePointerEx move methods.
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

// MoveFileExW flags.
#define MOVEFILE_REPLACE_EXISTING 0x1u
// A move to another volume becomes a copy followed by a delete, so it is not atomic.
#define MOVEFILE_COPY_ALLOWED 0x2u
#define MOVEFILE_WRITE_THROUGH 0x8u

// ReplaceFileW flags.
#define REPLACEFILE_WRITE_THROUGH 0x1u

// FileRenameInfoEx flags.
#define FILE_RENAME_FLAG_REPLACE_IF_EXISTS 0x1u
// The replaced file's name is freed at once, even while handles to that file remain open.
#define FILE_RENAME_FLAG_POSIX_SEMANTICS 0x2u

// LockFileEx flags.
#define LOCKFILE_FAIL_IMMEDIATELY 0x1u
// Without this bit the lock is shared, and without LOCKFILE_FAIL_IMMEDIATELY the call waits for
// it.
#define LOCKFILE_EXCLUSIVE_LOCK 0x2u

// GetFinalPathNameByHandleW flags.
#define FILE_NAME_NORMALIZED 0x0u
#define FILE_NAME_OPENED 0x8u
// Zero, like FILE_NAME_NORMALIZED: these defaults cannot be found with a bit test.
#define VOLUME_NAME_DOS 0x0u
#define VOLUME_NAME_GUID 0x1u
#define VOLUME_NAME_NT 0x2u
#define VOLUME_NAME_NONE 0x4u

// DuplicateHandle options.
#define DUPLICATE_CLOSE_SOURCE 0x1u
// The access mask passed to DuplicateHandle is ignored with this option.
#define DUPLICATE_SAME_ACCESS 0x2u

// CreateNamedPipeW open and pipe modes.
#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
// Creation fails with ERROR_ACCESS_DENIED if an instance of the name already exists.
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
// Valid just for a pipe created with PIPE_TYPE_MESSAGE.
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u
#define PIPE_UNLIMITED_INSTANCES 255u

// GetStdHandle.
#define STD_INPUT_HANDLE 0xFFFFFFF6u
// The three names are small negative numbers seen as unsigned: -10 for input, -11 for output and
// -12 for error.
#define STD_OUTPUT_HANDLE 0xFFFFFFF5u
#define STD_ERROR_HANDLE 0xFFFFFFF4u

// Reparse tags (FileAttributeTagInfo, WIN32_FIND_DATAW).
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu

// FindFirstFileExW flags.
#define FIND_FIRST_EX_CASE_SENSITIVE 0x1u
#define FIND_FIRST_EX_LARGE_FETCH 0x2u

// LocalAlloc flags.
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
// Comes to 0x0040, as LMEM_FIXED is zero: the result is a plain pointer to zeroed memory.
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// SIDs.
#define SID_REVISION (::std::uint8_t{1})
// Bounds the size of a SID: 8 bytes and then 4 for each sub-authority, so at most 8 + 4 * 15 = 68
// bytes.
#define SID_MAX_SUB_AUTHORITIES (::std::uint8_t{15})

// ACLs and their entries.
#define ACL_REVISION (::std::uint8_t{2})
#define ACL_REVISION_DS (::std::uint8_t{4})
#define ACCESS_ALLOWED_ACE_TYPE (::std::uint8_t{0})
// In canonical order explicit denying entries precede explicit allowing ones, the reverse of the
// type numbers.
#define ACCESS_DENIED_ACE_TYPE (::std::uint8_t{1})
#define OBJECT_INHERIT_ACE (::std::uint8_t{0x01})
#define CONTAINER_INHERIT_ACE (::std::uint8_t{0x02})
#define NO_PROPAGATE_INHERIT_ACE (::std::uint8_t{0x04})
#define INHERIT_ONLY_ACE (::std::uint8_t{0x08})
#define INHERITED_ACE (::std::uint8_t{0x10})
// The five flags above together: 1 + 2 + 4 + 8 + 16 = 31.
#define VALID_INHERIT_FLAGS (::std::uint8_t{0x1F})
#define MAXDWORD 0xFFFFFFFFu

// Inheritance of EXPLICIT_ACCESS_W entries.
#define NO_INHERITANCE 0u
#define SUB_OBJECTS_ONLY_INHERIT 0x1u
#define SUB_CONTAINERS_ONLY_INHERIT 0x2u
// Equals OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE; the names in this group match the ACE flags
// bit for bit.
#define SUB_CONTAINERS_AND_OBJECTS_INHERIT 0x3u
#define INHERIT_NO_PROPAGATE 0x4u
#define INHERIT_ONLY 0x8u

// Security descriptors: revision and control bits.
#define SECURITY_DESCRIPTOR_REVISION (::std::uint8_t{1})
#define SE_OWNER_DEFAULTED (::std::uint16_t{0x0001})
#define SE_GROUP_DEFAULTED (::std::uint16_t{0x0002})
// Without this bit, or with it and a null DACL, everyone has full access; a DACL that is present
// but empty grants nothing.
#define SE_DACL_PRESENT (::std::uint16_t{0x0004})
#define SE_DACL_DEFAULTED (::std::uint16_t{0x0008})
#define SE_SACL_PRESENT (::std::uint16_t{0x0010})
#define SE_DACL_AUTO_INHERIT_REQ (::std::uint16_t{0x0100})
#define SE_SACL_AUTO_INHERIT_REQ (::std::uint16_t{0x0200})
#define SE_DACL_AUTO_INHERITED (::std::uint16_t{0x0400})
#define SE_SACL_AUTO_INHERITED (::std::uint16_t{0x0800})
// Keeps inheritable entries of the parent from being applied to this DACL.
#define SE_DACL_PROTECTED (::std::uint16_t{0x1000})
#define SE_SACL_PROTECTED (::std::uint16_t{0x2000})
// Owner, group and lists are found by offsets within one block, not by pointers, so the block can
// be copied as bytes.
#define SE_SELF_RELATIVE (::std::uint16_t{0x8000})

// SECURITY_INFORMATION bits.
#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define SACL_SECURITY_INFORMATION 0x00000008u
#define UNPROTECTED_SACL_SECURITY_INFORMATION 0x10000000u
#define UNPROTECTED_DACL_SECURITY_INFORMATION 0x20000000u
#define PROTECTED_SACL_SECURITY_INFORMATION 0x40000000u
// Modifies a DACL being set, so it is combined with DACL_SECURITY_INFORMATION.
#define PROTECTED_DACL_SECURITY_INFORMATION 0x80000000u

// SDDL text.
#define SDDL_REVISION_1 1u

// Access rights of access tokens.
#define TOKEN_ASSIGN_PRIMARY 0x0001u
#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_QUERY_SOURCE 0x0010u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_ADJUST_GROUPS 0x0040u
#define TOKEN_ADJUST_DEFAULT 0x0080u
#define TOKEN_ADJUST_SESSIONID 0x0100u
// The standard rights 0x000F0000 plus the nine token bits above, 0x01FF.
#define TOKEN_ALL_ACCESS 0x000F01FFu

// Waits (WaitForSingleObject).
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
// The wait succeeded and the caller now owns the mutex, but the previous owner ended without
// releasing it, so the data it guards may be half changed.
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
// The same number as INFINITE, but a result rather than a timeout; GetLastError holds the reason.
#define WAIT_FAILED 0xFFFFFFFFu

// Registry: value types, key rights, options and dispositions.
#define REG_NONE 0u
#define REG_SZ 1u
// Stored with its %NAME% parts unexpanded; expanding them is left to the reader.
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
// READ_CONTROL with query, enumerate and notify: 0x20000 + 0x1 + 0x8 + 0x10. KEY_WRITE is built
// likewise from the set-value and create-subkey bits.
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu
#define REG_OPTION_NON_VOLATILE 0x0u
// The key is kept in memory and does not survive a restart.
#define REG_OPTION_VOLATILE 0x1u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

// Local accounts: privilege levels, account flags, parameter numbers.
#define USER_PRIV_GUEST 0u
#define USER_PRIV_USER 1u
#define USER_PRIV_ADMIN 2u
#define UF_SCRIPT 0x0001u
#define UF_ACCOUNTDISABLE 0x0002u
#define UF_LOCKOUT 0x0010u
#define UF_PASSWD_NOTREQD 0x0020u
#define UF_NORMAL_ACCOUNT 0x0200u
#define UF_DONT_EXPIRE_PASSWD 0x10000u
#define USER_NAME_PARMNUM 1u
#define USER_PASSWORD_PARMNUM 3u
#define USER_PRIV_PARMNUM 5u
#define USER_FLAGS_PARMNUM 8u
#define LG_INCLUDE_INDIRECT 0x1u
#define MAX_PREFERRED_LENGTH 0xFFFFFFFFu

// Local security policy rights.
#define POLICY_VIEW_LOCAL_INFORMATION 0x0001u
#define POLICY_CREATE_ACCOUNT 0x0010u
#define POLICY_LOOKUP_NAMES 0x0800u
#define POLICY_ALL_ACCESS 0x000F0FFFu

// Data protection flags.
#define CRYPTPROTECT_UI_FORBIDDEN 0x1u
// Any user on the same machine can then unprotect the data, not just the one who protected it.
#define CRYPTPROTECT_LOCAL_MACHINE 0x4u

// COM: apartments, class contexts, automation booleans.
#define COINIT_MULTITHREADED 0x0u
// The multithreaded choice is zero, so this is the bit that tells the two apartment kinds apart.
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u
#define CLSCTX_INPROC_SERVER 0x1u
// All 16 bits are set, so a plain 1 is not equal to it; comparing with VARIANT_FALSE accepts both.
#define VARIANT_TRUE (::std::int16_t{-1})
#define VARIANT_FALSE (::std::int16_t{0})

// The filtering platform's codes, as its calls return them (DWORD).
#define FWP_E_FILTER_NOT_FOUND 0x80320003u
// These stay unsigned, unlike the HRESULTs above: a test for a negative value never holds, so
// compare with ERROR_SUCCESS.
#define FWP_E_LAYER_NOT_FOUND 0x80320004u
#define FWP_E_PROVIDER_NOT_FOUND 0x80320005u
#define FWP_E_SUBLAYER_NOT_FOUND 0x80320007u
#define FWP_E_NOT_FOUND 0x80320008u
#define FWP_E_ALREADY_EXISTS 0x80320009u
#define FWP_E_NO_TXN_IN_PROGRESS 0x8032000Du
#define FWP_E_TXN_IN_PROGRESS 0x8032000Eu
#define FWP_E_TIMEOUT 0x80320012u
#define FWP_E_NULL_POINTER 0x8032001Cu
#define FWP_E_INVALID_FLAGS 0x8032001Eu
#define FWP_E_NULL_DISPLAY_NAME 0x80320023u
#define FWP_E_INVALID_ACTION_TYPE 0x80320024u
#define FWP_E_INVALID_WEIGHT 0x80320025u

// The filtering platform: sessions, transactions, object flags, actions and
// the access right of a user condition's descriptor.
#define RPC_C_AUTHN_WINNT 10u
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu
// Objects added in such a session are removed when it ends, even if its process crashes.
#define FWPM_SESSION_FLAG_DYNAMIC 0x1u
#define FWPM_TXN_READ_ONLY 0x1u
#define FWPM_PROVIDER_FLAG_PERSISTENT 0x1u
#define FWPM_SUBLAYER_FLAG_PERSISTENT 0x1u
// The filter then survives a restart; it cannot be combined with a dynamic session.
#define FWPM_FILTER_FLAG_PERSISTENT 0x1u
#define FWP_ACTION_BLOCK 0x1001u
#define FWP_ACTION_PERMIT 0x1002u
#define FWP_ACTRL_MATCH_FILTER 0x1u

// The HRESULT form of a Win32 error (FACILITY_WIN32); 0 and negative values
// pass unchanged.
#define HRESULT_FROM_WIN32(x)                                                          \
  (static_cast<::std::int32_t>(x) <= 0                                                 \
       ? static_cast<::std::int32_t>(x)                                                \
       : static_cast<::std::int32_t>((static_cast<::std::uint32_t>(x) & 0x0000FFFFu) | \
                                     0x80070000u))
