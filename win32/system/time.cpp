// The system's clocks and Sleep, unless a test has fixed the clock
// (win32/system/test_clock.cpp).
#include "win32/time.h"

#include "win32/system/native.h"

namespace quillmere::win32 {

FileTime GetSystemTimePreciseAsFileTime() {
  if (auto fixed = native::test_clock()) return *fixed;
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return native::file_time(now);
}

FileTime GetSystemTimeAsFileTime() {
  if (auto fixed = native::test_clock()) return *fixed;
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return native::file_time(now);
}

std::uint64_t GetTickCount64() {
  if (auto fixed = native::test_clock()) return *fixed / 10000;
  return ::GetTickCount64();
}

void Sleep(DWORD milliseconds) {
  if (!native::test_clock_sleep(milliseconds)) ::Sleep(milliseconds);
}

}  // namespace quillmere::win32
