// For the setup tests' tables of paths: P("C:\\x"), a native path from its
// UTF-8 text.
#pragma once

#include <string_view>

#include "base/native_string.h"

namespace quillmere::windows::testing {

inline NativeString P(std::string_view utf8) { return NativeString(utf8); }

}  // namespace quillmere::windows::testing
