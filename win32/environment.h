// The process and its environment as Windows shows them: environment
// variables, the current directory, the module's file name and the process
// id. Paths come back as Windows paths (Z:\... for host paths).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win32/error.h"

namespace quillmere::win32 {

// The Windows size protocol: the length without the NUL when the value and
// its NUL fit in `buffer`, else the size needed including the NUL (nothing
// written). A missing variable is ERROR_ENVVAR_NOT_FOUND.
Win32Result<DWORD> GetEnvironmentVariableW(std::u16string_view name, std::span<char16_t> buffer);
// The value without the size protocol.
Win32Result<std::u16string> get_environment_variable(std::u16string_view name);
// An absent value removes the variable.
Win32Result<void> SetEnvironmentVariableW(std::u16string_view name,
                                          std::optional<std::u16string_view> value);

// Same size protocol; the directory without a trailing backslash except at a
// drive root.
Win32Result<DWORD> GetCurrentDirectoryW(std::span<char16_t> buffer);
Win32Result<std::u16string> current_directory();
Win32Result<void> SetCurrentDirectoryW(std::u16string_view path);

// The file name of the module that holds `address_in_module` (the
// executable when null, as for a null module handle): the executable or the
// shared library, for example the extension module finding its resource
// directory from the address of one of its own functions. The Windows
// protocol: the length copied; when the buffer is too small the name is
// truncated to buffer.size() - 1 units plus NUL, the result is buffer.size()
// and the thread's last error is ERROR_INSUFFICIENT_BUFFER.
Win32Result<DWORD> GetModuleFileNameW(const void* address_in_module, std::span<char16_t> buffer);
Win32Result<std::u16string> module_file_name(const void* address_in_module = nullptr);

DWORD GetCurrentProcessId();

// The environment as one block, each "name=value" ended by a NUL and the
// block by another: the hidden per-drive entry of the current directory
// ("=Z:=Z:\home\a") first, then the variables as GetEnvironmentVariableW
// reads them. Free it with FreeEnvironmentStringsW; a block that did not come
// from here is ERROR_INVALID_PARAMETER.
Win32Result<const char16_t*> GetEnvironmentStringsW();
Win32Result<void> FreeEnvironmentStringsW(const char16_t* block);

namespace testing {
// Replaces the environment snapshot (the entries without their NULs, which
// may hold per-drive entries and unpaired surrogates); nothing: the process's
// own environment again.
void set_environment_strings(std::optional<std::vector<std::u16string>> entries);
}  // namespace testing

}  // namespace quillmere::win32
