// The system clock as Windows gives it (FILETIME: 100-nanosecond intervals
// since 1601-01-01 UTC), the monotonic clock and Sleep, with a test clock in
// the test programs (a test seam: cmake/quillmere.cmake) that every process
// of a machine root sees: when "<machine root>/clock"
// holds a FILETIME in decimal, the clocks read that value and Sleep advances
// it instead of waiting, so deadlines and retries run in test time. A process
// sees a clock set before it first read the time of that machine root, or
// set by itself; one set later by another process is not seen.
#pragma once

#include <cstdint>
#include <optional>

#include "win32/error.h"

namespace quillmere::win32 {

using FileTime = std::uint64_t;

// FILETIME of the Unix epoch.
inline constexpr FileTime kUnixEpochFileTime = 116444736000000000ull;

FileTime GetSystemTimePreciseAsFileTime();
FileTime GetSystemTimeAsFileTime();

// Milliseconds of a clock that never goes back (since the host started; on
// the test clock, its value in milliseconds).
std::uint64_t GetTickCount64();
// Waits `milliseconds`; on the test clock, moves it on by as much at once.
void Sleep(DWORD milliseconds);

namespace testing {
// Fixes the clock of this machine root (and of the processes started on it
// afterwards) at `time`; nullopt restores the real clock.
void set_test_clock(std::optional<FileTime> time);
}  // namespace testing

}  // namespace quillmere::win32
