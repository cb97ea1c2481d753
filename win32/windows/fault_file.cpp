#include "win32/fault_file.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace quillmere::win32::detail {
namespace {

// The file the tests name for their child processes; with no machine root on
// Windows, an environment variable says where it is.
const wchar_t* fault_file_path() { return ::_wgetenv(L"QUILLMERE_FAULTS_FILE"); }

}  // namespace

std::string read_fault_file() {
  std::string content;
  const wchar_t* path = fault_file_path();
  if (path == nullptr || *path == 0) return content;
  if (std::FILE* file = ::_wfopen(path, L"rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
    std::fclose(file);
  }
  return content;
}

void store_fault_file(std::string_view content) {
  const wchar_t* path = fault_file_path();
  if (path == nullptr || *path == 0) return;
  if (std::FILE* file = ::_wfopen(path, L"wb")) {
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
}

void remove_fault_file() {
  if (const wchar_t* path = fault_file_path(); path != nullptr && *path != 0) ::_wremove(path);
}

void exit_for_fault(DWORD code) { ::ExitProcess(code); }

}  // namespace quillmere::win32::detail
