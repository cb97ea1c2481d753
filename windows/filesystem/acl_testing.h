// The path the tests of the DACL operations and their errors hand the code
// under test, which names it in every error.
#pragma once

#include "base/native_string.h"

namespace quillmere::windows::filesystem::testing {

inline const NativeString kPath("C:\\w");

}  // namespace quillmere::windows::filesystem::testing
