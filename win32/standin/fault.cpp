// The stand-in's faults file: "<machine root>/faults".
// A test seam: nothing of it in the shipped programs.
#if QUILLMERE_TEST_SEAMS
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "win32/fault.h"
#include "win32/fault_source.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/process_registry.h"

namespace quillmere::win32 {
namespace detail {
namespace {

std::string fault_file_path() { return standin::machine_root() + "/faults"; }

}  // namespace

std::string read_fault_file() {
  std::string content;
  int fd = ::open(fault_file_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, std::size_t(n));
    ::close(fd);
  }
  return content;
}

// Through the layer's own end, so the code is recorded like any other.
void exit_for_fault(DWORD code) { standin::exit_process(code); }

}  // namespace detail

namespace testing {

void write_fault_file(std::string_view lines) {
  // This process has read its own faults before the file changes, so the
  // faults meant for children never arm it.
  detail::ensure_faults_loaded();
  std::string root = standin::machine_root();
  (void)standin::machine_state_path("faults");
  std::string path = detail::fault_file_path();
  if (lines.empty()) {
    ::unlink(path.c_str());
    return;
  }
  std::string content(lines);
  if (content.back() != '\n') content.push_back('\n');
  (void)standin::write_machine_file(path, content);
}

}  // namespace testing
}  // namespace quillmere::win32
#endif
