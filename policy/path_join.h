// The joining of a Windows path onto a base directory, as the platform's
// path joining does it: a path with a prefix stands alone, a path with a
// root but no prefix goes onto the directory's prefix, anything else below
// the directory.
//
//   join_native_path(NativeString("C:\\w"), NativeString("src\\a"));  // C:\w\src\a
//   join_native_path(NativeString("C:\\w"), NativeString("\\x"));     // C:\x
//   join_native_path(NativeString("C:\\w"), NativeString("D:\\y"));   // D:\y
#pragma once

#include "base/native_string.h"
#include "policy/path.h"

namespace quillmere::policy {

NativeString join_native_path(const NativeString& directory, const NativeString& path);
// The same on paths already parsed; the joined path comes back parsed.
ParsedPath join_native_path(const ParsedPath& directory, const ParsedPath& path);

}  // namespace quillmere::policy
