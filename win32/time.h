// The system clock as Windows gives it (FILETIME: 100-nanosecond intervals
// since 1601-01-01 UTC), with a test clock that every process of a machine
// root sees: when "<machine root>/clock" holds a FILETIME in decimal, the
// clock reads that value.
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

namespace testing {
// Fixes the clock of this machine root (and of its child processes) at
// `time`; nullopt restores the real clock.
void set_test_clock(std::optional<FileTime> time);
}  // namespace testing

}  // namespace quillmere::win32
