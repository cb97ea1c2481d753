#include "policy/path_join.h"

#include <string>

#include "policy/path.h"

namespace quillmere::policy {
namespace {

bool is_separator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

}  // namespace

NativeString join_native_path(const NativeString& directory, const NativeString& path) {
  const std::u16string units = path.to_utf16();
  const SplitPath split = split_native_path(units);
  if (split.prefix != PathPrefixKind::None) return path;

  std::u16string joined = directory.to_utf16();
  if (!split.pieces.empty() && split.pieces.front().kind == NativeComponentKind::RootDir) {
    // Rooted without a prefix: only the directory's prefix stays.
    const SplitPath directory_split = split_native_path(joined);
    std::u16string prefix;
    if (directory_split.prefix != PathPrefixKind::None && !directory_split.pieces.empty() &&
        directory_split.pieces.front().kind == NativeComponentKind::Prefix)
      prefix = directory_split.pieces.front().text;
    return NativeString::from_utf16(prefix + units);
  }
  if (!joined.empty() && !is_separator(joined.back())) joined.push_back(u'\\');
  joined += units;
  return NativeString::from_utf16(joined);
}

}  // namespace quillmere::policy
