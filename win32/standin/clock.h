// The layer's clock as the stand-in's own calls see it.
#pragma once

namespace quillmere::win32::standin {

// Whether the machine root fixes the clock for a test (win32/time.h), which
// then moves only by the layer's sleeps.
bool test_clock_fixed();

}  // namespace quillmere::win32::standin
