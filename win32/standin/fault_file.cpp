#include "win32/fault_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "win32/standin/machine_root.h"
#include "win32/standin/process_registry.h"

namespace quillmere::win32::detail {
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

void store_fault_file(std::string_view content) {
  (void)standin::machine_state_path("faults");
  (void)standin::write_machine_file(fault_file_path(), std::string(content));
}

// A missing file is no error here, because the result of unlink is ignored.
void remove_fault_file() { ::unlink(fault_file_path().c_str()); }

// Through the layer's own end, so the code is recorded like any other.
void exit_for_fault(DWORD code) { standin::exit_process(code); }

}  // namespace quillmere::win32::detail
