// Compiled by the test "result_dropped_fails_build" only: dropping a Result
// must be an error of the build.
#include "base/result.h"

quillmere::Result<int, int> fallible();

void drops_it() { fallible(); }
