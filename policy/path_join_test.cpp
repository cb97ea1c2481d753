/*
 * Runs one table of directory, path and expected text through both overloads of the join, the one
 * on texts and the one on parsed paths, so that the two cannot drift apart. The expected texts are
 * exact, separators included.
 */
#include "policy/path_join.h"

#include <gtest/gtest.h>

namespace quillmere::policy {
namespace {

TEST(JoinNativePath, PrefixRootAndRelativeForms) {
  struct Case {
    const char* directory;
    const char* path;
    const char* joined;
  } cases[] = {
      {"C:\\w", "src\\a", "C:\\w\\src\\a"},
      {"C:\\w\\", "src", "C:\\w\\src"},
      {"C:\\w/", "src", "C:\\w/src"},
      {"C:\\", "src", "C:\\src"},
      {"C:\\w", "", "C:\\w\\"},
      // A path with a prefix stands alone.
      {"C:\\w", "D:\\y", "D:\\y"},
      {"C:\\w", "D:y", "D:y"},
      {"C:\\w", "\\\\server\\share\\x", "\\\\server\\share\\x"},
      {"C:\\w", "\\\\?\\E:\\v", "\\\\?\\E:\\v"},
      // Rooted without a prefix: onto the directory's prefix only.
      {"C:\\w\\deep", "\\x", "C:\\x"},
      {"C:\\w", "/x", "C:/x"},
      {"\\\\server\\share\\w", "\\x", "\\\\server\\share\\x"},
      {"\\\\?\\C:\\w", "\\x", "\\\\?\\C:\\x"},
      {"\\\\?\\UNC\\srv\\sh\\w", "\\x", "\\\\?\\UNC\\srv\\sh\\x"},
      {"\\w", "\\x", "\\x"},
      {"\\\\server\\share\\w", "y", "\\\\server\\share\\w\\y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_native_path(NativeString(c.directory), NativeString(c.path)).display(), c.joined)
        << c.directory << " + " << c.path;
    const ParsedPath joined =
        join_native_path(ParsedPath(NativeString(c.directory)), ParsedPath(NativeString(c.path)));
    // Compares text() and not ParsedPath::display(), which would make the slash of `C:\w/src` a
    // backslash and drop the `\\?\` of `\\?\C:\x`, hiding what the join wrote.
    EXPECT_EQ(joined.text().display(), c.joined) << c.directory << " + " << c.path;
  }
}

}  // namespace
}  // namespace quillmere::policy
