// The test machine's directory: the few small files through which a test
// reaches the processes it starts. A test seam: the shipped programs know no
// such directory.
#include <algorithm>
#include <string>

#include "win32/system/native.h"

namespace quillmere::win32::native {
#if QUILLMERE_TEST_SEAMS
namespace {
constexpr wchar_t kTestMachineVariable[] = L"QUILLMERE_TEST_MACHINE";
}  // namespace

std::wstring with_test_machine(std::wstring block) {
  wchar_t value[MAX_PATH + 1];
  ::DWORD length = ::GetEnvironmentVariableW(kTestMachineVariable, value, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return block;
  std::wstring prefix = std::wstring(kTestMachineVariable) + L"=";
  for (std::size_t at = 0; at < block.size() && block[at] != L'\0';) {
    std::size_t end = block.find(L'\0', at);
    if (end == std::wstring::npos) end = block.size();
    if (::CompareStringOrdinal(block.data() + at,
                               static_cast<int>(std::min(end - at, prefix.size())), prefix.data(),
                               static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL) {
      return block;
    }
    at = end + 1;
  }
  // Before the block's terminating NUL (an empty block is a lone NUL pair).
  while (!block.empty() && block.back() == L'\0') block.pop_back();
  if (!block.empty()) block.push_back(L'\0');
  block += prefix + std::wstring(value, length);
  block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

std::optional<std::wstring> test_machine_file(std::wstring_view name) {
  wchar_t buffer[MAX_PATH + 1];
  ::DWORD length = ::GetEnvironmentVariableW(kTestMachineVariable, buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return std::nullopt;
  std::wstring path(buffer, length);
  if (path.back() != L'\\') path.push_back(L'\\');
  path.append(name);
  return path;
}

std::string read_small_file(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string content;
  char buffer[4096];
  ::DWORD read = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    content.append(buffer, read);
  }
  ::CloseHandle(file);
  return content;
}

Win32Result<void> write_small_file(const std::wstring& path, std::string_view content) {
  std::wstring temporary = path + L".new";
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  ::DWORD written = 0;
  BOOL ok =
      ::WriteFile(file, content.data(), static_cast<::DWORD>(content.size()), &written, nullptr) &&
      written == content.size();
  ::DWORD code = ok ? 0 : ::GetLastError();
  ::CloseHandle(file);
  if (!ok) {
    ::DeleteFileW(temporary.c_str());
    return Err(static_cast<DWORD>(code ? code : ERROR_WRITE_FAULT));
  }
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    code = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    return Err(static_cast<DWORD>(code));
  }
  return {};
}

#else
std::wstring with_test_machine(std::wstring block) { return block; }
#endif
}  // namespace quillmere::win32::native
