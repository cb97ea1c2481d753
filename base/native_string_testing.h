// For tests only: N("text"), a native string from UTF-8 text, short enough
// for the tables of paths and names the tests hold.
#pragma once

#include <string_view>

#include "base/native_string.h"

namespace quillmere::testing {

inline NativeString N(std::string_view utf8) { return NativeString(utf8); }

}  // namespace quillmere::testing
