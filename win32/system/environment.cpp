// The process's environment, directory and module names through the
// system's calls, which follow the size protocols of the layer themselves.
#include "win32/environment.h"

#include "win32/environment_block.h"
#include "win32/fault.h"
#include "win32/system/native.h"
#include "win32/test_hooks.h"

namespace quillmere::win32 {
namespace {

using native::Wide;

}  // namespace

// The number returned has two meanings, as in the system's call: the length without the terminator
// when the value fitted, or the size needed with it when it did not. For the value "abc" a buffer
// of 4 answers 3, and a buffer of 3 answers 4.
Win32Result<DWORD> GetEnvironmentVariableW(std::u16string_view name, std::span<char16_t> buffer) {
  QM_WIN32_FAULT("GetEnvironmentVariableW");
  // An empty value answers 0 and leaves the last error as it was.
  ::SetLastError(ERROR_SUCCESS);
  ::DWORD length = ::GetEnvironmentVariableW(Wide(name), native::as_wide(buffer.data()),
                                             static_cast<::DWORD>(buffer.size()));
  // Zero alone is ambiguous. Because the last error was cleared before the call, a code found here
  // belongs to this call, such as ERROR_ENVVAR_NOT_FOUND for a missing variable.
  if (length == 0 && ::GetLastError() != ERROR_SUCCESS) return native::last_error();
  return static_cast<DWORD>(length);
}

Win32Result<std::u16string> get_environment_variable(std::u16string_view name) {
  QM_WIN32_FAULT("GetEnvironmentVariableW");
  // A named local, so the converted name is still alive whenever whole_text runs the lambda.
  Wide variable(name);
  return native::whole_text([&](wchar_t* buffer, ::DWORD size) {
    return ::GetEnvironmentVariableW(variable, buffer, size);
  });
}

Win32Result<void> SetEnvironmentVariableW(std::u16string_view name,
                                          std::optional<std::u16string_view> value) {
  QM_WIN32_FAULT("SetEnvironmentVariableW");
  // An absent value reaches the system as null, which deletes the variable; an empty one sets it
  // to an empty string. The local keeps the text alive through the call.
  auto text = native::wide(value);
  return native::bool_result(::SetEnvironmentVariableW(Wide(name), native::get_or_null(text)));
}

Win32Result<DWORD> GetCurrentDirectoryW(std::span<char16_t> buffer) {
  QM_WIN32_FAULT("GetCurrentDirectoryW");
  ::DWORD length =
      ::GetCurrentDirectoryW(static_cast<::DWORD>(buffer.size()), native::as_wide(buffer.data()));
  if (length == 0) return native::last_error();
  return static_cast<DWORD>(length);
}

Win32Result<std::u16string> current_directory() {
  QM_WIN32_FAULT("GetCurrentDirectoryW");
  return native::whole_text(
      [](wchar_t* buffer, ::DWORD size) { return ::GetCurrentDirectoryW(size, buffer); });
}

Win32Result<void> SetCurrentDirectoryW(std::u16string_view path) {
  QM_WIN32_FAULT("SetCurrentDirectoryW");
  return native::bool_result(::SetCurrentDirectoryW(Wide(path)));
}

namespace {

Win32Result<HMODULE> module_of(const void* address_in_module) {
  // A null module means the program's own executable to GetModuleFileNameW.
  if (!address_in_module) return static_cast<HMODULE>(nullptr);
  HMODULE module = nullptr;
  // With FROM_ADDRESS the name parameter carries an address, hence the cast. UNCHANGED_REFCOUNT
  // takes no reference, so there is nothing to free, and the module must stay loaded by other
  // means.
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<const wchar_t*>(address_in_module), &module)) {
    return native::last_error();
  }
  return module;
}

}  // namespace

// A name that does not fit is cut short, and the result then equals the buffer's size, so a caller
// has to take that value as truncation and not as a length.
Win32Result<DWORD> GetModuleFileNameW(const void* address_in_module, std::span<char16_t> buffer) {
  QM_WIN32_FAULT("GetModuleFileNameW");
  QM_ASSIGN_OR_RETURN(HMODULE module, module_of(address_in_module));
  ::DWORD length = ::GetModuleFileNameW(module, native::as_wide(buffer.data()),
                                        static_cast<::DWORD>(buffer.size()));
  if (length == 0) return native::last_error();
  return static_cast<DWORD>(length);
}

Win32Result<std::u16string> module_file_name(const void* address_in_module) {
  QM_WIN32_FAULT("GetModuleFileNameW");
  QM_ASSIGN_OR_RETURN(HMODULE module, module_of(address_in_module));
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  // GetModuleFileNameW does not say how much room it needs, so the buffer doubles instead. It
  // starts at 261 units, and the eighth attempt has 261 * 128 = 33408, more than the longest path
  // Windows allows.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ::DWORD length =
        ::GetModuleFileNameW(module, buffer.data(), static_cast<::DWORD>(buffer.size()));
    if (length == 0) return native::last_error();
    // A truncated name fills the buffer whole.
    if (length < buffer.size()) return native::from_wide(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
  return native::failure(ERROR_INSUFFICIENT_BUFFER);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::GetCurrentProcessId()); }

Win32Result<const char16_t*> GetEnvironmentStringsW() {
  QM_WIN32_FAULT("GetEnvironmentStringsW");
  // When there is a snapshot, the caller gets a block built by the layer and the system is not
  // asked. FreeEnvironmentStringsW has to tell the two sorts of block apart.
  if (auto snapshot = detail::environment_snapshot()) {
    return detail::make_environment_block(*snapshot);
  }
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return native::last_error();
  return reinterpret_cast<const char16_t*>(block);
}

Win32Result<void> FreeEnvironmentStringsW(const char16_t* block) {
  QM_WIN32_FAULT("FreeEnvironmentStringsW");
  // The layer's own blocks are tried first, since the system must not be given memory it did not
  // allocate. A block not claimed here goes on to the system's call, unless it is null.
  if (detail::free_environment_block(block)) return {};
  if (!block) return native::failure(ERROR_INVALID_PARAMETER);
  return native::bool_result(
      ::FreeEnvironmentStringsW(const_cast<wchar_t*>(native::as_wide(block))));
}

}  // namespace quillmere::win32
