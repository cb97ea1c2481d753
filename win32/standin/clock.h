// The layer's clock as the stand-in's own calls see it.
#pragma once

#include <optional>

#include "win32/time.h"

namespace quillmere::win32::standin {

// The clock the machine root fixes for a test (win32/time.h), which then
// moves only by the layer's sleeps; nothing in the shipped programs, whose
// clock is the host's (win32/standin/test_clock.cpp).
std::optional<FileTime> test_clock();
// Moves a fixed test clock on by a sleep; false when the clock is the real
// one, which the caller sleeps on.
bool test_clock_sleep(DWORD milliseconds);
inline bool test_clock_fixed() { return test_clock().has_value(); }

}  // namespace quillmere::win32::standin
