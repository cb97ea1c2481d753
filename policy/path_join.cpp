/*
 * Joins by choosing how much of the directory goes in front of the path's units: nothing, its
 * prefix alone, or all of it. Both overloads leave that choice to one helper, which glues units
 * without normalizing them.
 */
#include "policy/path_join.h"

#include <string>

namespace quillmere::policy {
namespace {

bool is_separator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

std::u16string joined_units(const ParsedPath& directory, const ParsedPath& path) {
  if (path.prefix_kind() != PathPrefixKind::None) return path.units();
  if (!path.components().empty() &&
      path.components().front().kind == NativeComponentKind::RootDir) {
    // Rooted without a prefix: only the directory's prefix stays.
    std::u16string joined;
    // A prefix is the first component when there is one, so front() is read only once the kind
    // says so.
    if (directory.prefix_kind() != PathPrefixKind::None)
      joined = directory.text_of(directory.components().front());
    return joined + path.units();
  }
  std::u16string joined = directory.units();
  // An empty directory gets no separator, which would turn the relative `a` into the rooted `\a`.
  if (!joined.empty() && !is_separator(joined.back())) joined.push_back(u'\\');
  return joined + path.units();
}

}  // namespace

NativeString join_native_path(const NativeString& directory, const NativeString& path) {
  const ParsedPath parsed(path);
  if (parsed.prefix_kind() != PathPrefixKind::None) return path;
  return NativeString::from_utf16(joined_units(ParsedPath(directory), parsed));
}

ParsedPath join_native_path(const ParsedPath& directory, const ParsedPath& path) {
  return ParsedPath(joined_units(directory, path));
}

}  // namespace quillmere::policy
