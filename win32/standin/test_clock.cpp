// The stand-in's test clock: when "<machine root>/clock" holds a FILETIME in
// decimal, the clocks read that value and Sleep moves it on instead of
// waiting. A test seam: the shipped programs' clocks are the host's.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "win32/standin/clock.h"
#include "win32/standin/machine_root.h"
#include "win32/time.h"

namespace quillmere::win32 {
#if QUILLMERE_TEST_SEAMS
namespace {

std::string clock_path(const std::string& root) { return root + "/clock"; }

// Moved on whenever this process sets or clears a clock, which every
// thread's memory of a root without one must then give up.
std::atomic<std::uint64_t> g_clock_sets{0};

// The root this thread last found without a clock, and the count of sets it
// was found under. A clock is made only by set_test_clock, before the other
// processes that must see it start, so a root found without one stays so
// for this process unless this process sets it. A clock that is there is
// read at every call: sleeps and a removal by any process are seen at once.
struct NoClock {
  standin::RememberedPath root;
  std::uint64_t sets = 0;
};
thread_local NoClock t_no_clock;

}  // namespace

std::optional<FileTime> standin::test_clock() {
  std::string root = standin::machine_root();
  std::uint64_t sets = g_clock_sets.load(std::memory_order_acquire);
  NoClock& known = t_no_clock;
  if (known.sets == sets && known.root.is(root)) return std::nullopt;
  int fd = ::open(clock_path(root).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      known.root.remember(root);
      known.sets = sets;
    }
    return std::nullopt;
  }
  char buffer[32];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::size_t length = std::size_t(n);
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == ' ')) --length;
  FileTime value = 0;
  auto [end, error] = std::from_chars(buffer, buffer + length, value);
  if (error != std::errc() || end != buffer + length) return std::nullopt;
  return value;
}

bool standin::test_clock_sleep(DWORD milliseconds) {
  if (!test_clock()) return false;
  // Read and moved on under the clock's lock, so that sleeps in two
  // processes both count. The clock need not outlive the machine: no flush.
  auto lock_path = standin::machine_state_path("clock.lock");
  int lock = lock_path ? ::open(lock_path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
  while (lock >= 0 && ::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (auto now = test_clock()) {
    FileTime later = *now + static_cast<FileTime>(milliseconds) * 10000;
    (void)standin::write_machine_file(clock_path(standin::machine_root()),
                                      std::to_string(later) + "\n", false);
  }
  if (lock >= 0) {
    ::flock(lock, LOCK_UN);  // before the close: a fork's copy of the descriptor would keep the
                             // lock for the child's life
    ::close(lock);
  }
  return true;
}

namespace testing {

void set_test_clock(std::optional<FileTime> time) {
  auto path = standin::machine_state_path("clock");
  if (!path) return;
  if (!time) {
    ::unlink(path->c_str());
  } else {
    (void)standin::write_machine_file(*path, std::to_string(*time) + "\n");
  }
  // After the file is there, so that no thread notes its absence anew.
  g_clock_sets.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace testing
#else
std::optional<FileTime> standin::test_clock() { return std::nullopt; }
bool standin::test_clock_sleep(DWORD) { return false; }
#endif
}  // namespace quillmere::win32
