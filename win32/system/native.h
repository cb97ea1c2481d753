// The implementation's side of the layer's types: what a Handle holds over
// the system's API, and the conversions between the layer's values and the
// SDK's. Included after the layer's headers and before windows_api.h's users
// need it; it includes windows_api.h itself.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/error.h"
#include "win32/file.h"
#include "win32/security.h"
#include "win32/system/windows_api.h"

namespace quillmere::win32 {

// file.h names the implementation's object by the stand-in's namespace; over
// the system it is the native handle and the call that closes it.
namespace standin {
class KernelObject {
 public:
  enum class Kind {
    kernel,          // CloseHandle: files, pipes, processes, threads, jobs, mutexes, tokens
    find,            // FindClose
    registry_key,    // RegCloseKey
    desktop,         // CloseDesktop
    window_station,  // CloseWindowStation
    lsa_policy,      // LsaClose
    filter_engine,   // FwpmEngineClose0
    borrowed,        // not ours to close: standard handles, predefined keys, pseudo handles
  };
  // A kernel handle is noted as owned, so that no second Handle takes it
  // (take_handle_value) and closes it twice.
  KernelObject(Kind kind, void* native);
  ~KernelObject();
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  Kind kind() const { return kind_; }
  void* native() const { return native_; }
  // Closes the native handle now (its own call by kind); the code of a
  // failed close. Once closed, the object closes nothing more.
  DWORD close();
  // Gives the native handle up without closing it, for a caller that
  // closes it with a call of its own (LsaClose with its status).
  void* release();

 private:
  Kind kind_;
  void* native_;
};
}  // namespace standin

namespace native {

using Kind = standin::KernelObject::Kind;

// Whether a Handle of this process owns the native kernel handle.
bool is_owned(void* handle);

// A Handle owning `handle`, closed by the call of `kind`.
Handle adopt(Kind kind, void* handle);

// The native handle of a layer handle (null for an invalid one).
inline HANDLE handle_of(const Handle& handle) {
  return handle.object() ? static_cast<HANDLE>(handle.object()->native()) : nullptr;
}
inline Kind kind_of(const Handle& handle) {
  return handle.object() ? handle.object()->kind() : Kind::borrowed;
}

// The thread's last error as the layer's failed result, and set in the
// layer's own last error (they are the same on Windows).
inline auto last_error() { return Err(static_cast<DWORD>(::GetLastError())); }
// The code as the thread's last error and as the failed result.
inline auto failure(DWORD code) {
  ::SetLastError(code);
  return Err(code);
}
// Closes a handle of `kind` with that kind's call, giving its code;
// ERROR_INVALID_HANDLE for an invalid handle or one of another kind. The
// Handle lets go of its native handle either way (a protected one fails
// its close and stays in the process's table).
DWORD close_as(Handle& handle, Kind kind);

// A status code (the registry's, NetAPI's) as a result.
inline Win32Result<void> status_result(LONG status) {
  if (status == 0) return {};
  return Err(static_cast<DWORD>(status));
}
inline Win32Result<void> bool_result(BOOL ok) {
  if (!ok) return last_error();
  return {};
}

// UTF-16 text as the SDK takes it: NUL-terminated wide characters (both are
// 16-bit units on Windows).
class Wide {
 public:
  explicit Wide(std::u16string_view text) : text_(text.begin(), text.end()) {}
  const wchar_t* get() const { return text_.c_str(); }
  operator const wchar_t*() const { return text_.c_str(); }
  wchar_t* mutable_data() { return text_.data(); }

 private:
  std::wstring text_;
};
inline std::optional<Wide> wide(std::optional<std::u16string_view> text) {
  if (!text) return std::nullopt;
  return Wide(*text);
}
inline const wchar_t* get_or_null(const std::optional<Wide>& text) {
  return text ? text->get() : nullptr;
}
inline const wchar_t* as_wide(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}
inline wchar_t* as_wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
inline std::u16string from_wide(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}
inline std::u16string from_wide(const wchar_t* text) {
  return text ? from_wide(text, std::wcslen(text)) : std::u16string();
}

inline FileTime file_time(const FILETIME& time) {
  return (static_cast<FileTime>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The descriptor a test's read-back hook (win32/security_test_hooks.h)
// bends on its way to a file (`file`) or another kernel object, when one is
// armed; else nothing and the caller's bytes go as they are.
Win32Result<std::optional<std::vector<std::uint8_t>>> hooked_descriptor(
    bool file, std::span<const std::uint8_t> descriptor);

// A SECURITY_ATTRIBUTES for the layer's record: the descriptor bytes are
// the caller's and live as long as `security`.
// For a file's or a kernel object's creation (`file` says which), the
// descriptor passes the tests' read-back hook.
class SecurityAttributesIn {
 public:
  explicit SecurityAttributesIn(const SecurityAttributes* security, bool file = false) {
    if (!security) return;
    attributes_.nLength = sizeof attributes_;
    attributes_.bInheritHandle = security->inherit_handle;
    if (security->security_descriptor) {
      // The system reads a descriptor by what it says of itself: one that
      // is no valid self-relative descriptor of its bytes never reaches it.
      if (!IsValidSecurityDescriptor(*security->security_descriptor)) {
        refusal_ = ERROR_INVALID_SECURITY_DESCR;
        return;
      }
      auto hooked = hooked_descriptor(file, *security->security_descriptor);
      if (hooked && *hooked) bent_ = std::move(**hooked);
      attributes_.lpSecurityDescriptor =
          bent_ ? bent_->data() : const_cast<std::uint8_t*>(security->security_descriptor->data());
    }
    present_ = true;
  }
  SECURITY_ATTRIBUTES* get() { return present_ ? &attributes_ : nullptr; }
  // ERROR_INVALID_SECURITY_DESCR for a descriptor the call must refuse, else 0.
  DWORD refusal() const { return refusal_; }

 private:
  SECURITY_ATTRIBUTES attributes_{};
  DWORD refusal_ = 0;
  std::optional<std::vector<std::uint8_t>> bent_;
  bool present_ = false;
};

// The whole text of a call of the size protocol (the length without the
// NUL when it fit, else the size needed), asked again with the size it
// names until the text fits; 0 with no last error is the empty text.
template <class Call>
Win32Result<std::u16string> whole_text(Call call) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ::SetLastError(ERROR_SUCCESS);
    ::DWORD length = call(buffer.data(), static_cast<::DWORD>(buffer.size()));
    if (length == 0 && ::GetLastError() != ERROR_SUCCESS) return last_error();
    if (length < buffer.size()) return from_wide(buffer.data(), length);
    buffer.resize(length);
  }
  return failure(ERROR_INSUFFICIENT_BUFFER);
}

// A function of a system library that the import libraries do not list, or
// that older systems lack: found by name, null when absent.
template <class Function>
Function system_function(const wchar_t* module_name, const char* name) {
  HMODULE module = ::GetModuleHandleW(module_name);
  if (!module) module = ::LoadLibraryExW(module_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module
             ? reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)))
             : nullptr;
}

// The test seams' side of the layer (win32/system/test_machine.cpp,
// test_clock.cpp), compiled live into the test programs only: in the shipped
// programs a child's block stays as it is and the clock is never fixed.
//
// The block a child gets, with the test machine's variable added when this
// process has it and the block lacks it, so that the child reads the same
// faults and clock.
std::wstring with_test_machine(std::wstring block);
// The fixed test clock (win32/time.h), if a test has set one.
std::optional<FileTime> test_clock();
// Moves a fixed test clock on by a sleep; false when the clock is the real
// one, which the caller sleeps on.
bool test_clock_sleep(DWORD milliseconds);
#if QUILLMERE_TEST_SEAMS
// The directory of the test machine, named by QUILLMERE_TEST_MACHINE: where
// tests leave what the processes they start read at their start (the faults
// file "faults", the test clock "clock"). Nothing when unset.
std::optional<std::wstring> test_machine_file(std::wstring_view name);
// The file's bytes ("" when it cannot be read).
std::string read_small_file(const std::wstring& path);
// Writes the file whole, through a temporary name renamed over it.
Win32Result<void> write_small_file(const std::wstring& path, std::string_view content);
#endif

}  // namespace native
}  // namespace quillmere::win32
