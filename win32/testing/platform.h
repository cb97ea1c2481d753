// What the tests know of the platform they run on, asked here so that no
// test asks the compiler itself.
#pragma once

#include <chrono>

namespace quillmere::win32::testing {

// Whether the tests run over the stand-in, which can give a test what a
// Windows machine cannot (an unelevated child, a simulated prompt).
#ifdef _WIN32
inline constexpr bool kOnStandIn = false;
#else
inline constexpr bool kOnStandIn = true;
#endif

// How long a due timer's event may take to arrive in an I/O runtime.
// Windows's runtime hears of its timers from a waitable timer on a thread
// of its own, at the system timer's resolution (15.6 ms unless raised).
inline constexpr std::chrono::milliseconds kTimerEventWait{kOnStandIn ? 2 : 50};

}  // namespace quillmere::win32::testing
