// Faults of a child program on Windows: the file "faults" of the test
// machine's directory (QUILLMERE_TEST_MACHINE), one fault a line as the
// stand-in's "<machine root>/faults".
// A test seam: nothing of it in the shipped programs.
#if QUILLMERE_TEST_SEAMS
#include <string>

#include "win32/fault.h"
#include "win32/fault_source.h"
#include "win32/process.h"
#include "win32/system/native.h"

namespace quillmere::win32 {
namespace detail {

std::string read_fault_file() {
  auto path = native::test_machine_file(L"faults");
  return path ? native::read_small_file(*path) : std::string();
}

void exit_for_fault(DWORD code) { ::ExitProcess(code); }

}  // namespace detail

namespace testing {

void write_fault_file(std::string_view lines) {
  // This process has read its own faults before the file changes, so the
  // faults meant for children never arm it.
  detail::ensure_faults_loaded();
  auto path = native::test_machine_file(L"faults");
  if (!path) return;
  if (lines.empty()) {
    ::DeleteFileW(path->c_str());
    return;
  }
  std::string content(lines);
  if (content.back() != '\n') content.push_back('\n');
  (void)native::write_small_file(*path, content);
}

}  // namespace testing
}  // namespace quillmere::win32
#endif
