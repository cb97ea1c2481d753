// The host's clocks and sleep, unless a test has fixed the clock
// (win32/standin/test_clock.cpp).
#include "win32/time.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "win32/standin/clock.h"

namespace quillmere::win32 {
namespace {

FileTime host_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  return kUnixEpochFileTime + static_cast<FileTime>(ticks < 0 ? 0 : ticks);
}

}  // namespace

FileTime GetSystemTimePreciseAsFileTime() {
  if (auto fixed = standin::test_clock()) return *fixed;
  return host_now();
}

FileTime GetSystemTimeAsFileTime() { return GetSystemTimePreciseAsFileTime(); }

std::uint64_t GetTickCount64() {
  if (auto fixed = standin::test_clock()) return *fixed / 10000;
  struct timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

void Sleep(DWORD milliseconds) {
  if (standin::test_clock_sleep(milliseconds)) return;
  struct timespec wait{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000};
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

}  // namespace quillmere::win32
