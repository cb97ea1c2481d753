#include "bindings/python/runtime/runtime_error.h"

#include <gtest/gtest.h>

namespace quillmere::runtime {
namespace {

TEST(RuntimeError, EveryKindRendersItsText) {
  using Kind = RuntimeError::Kind;
  struct Case {
    RuntimeError error;
    std::string_view name, display;
  } cases[] = {
      {RuntimeError::path_not_absolute("minimal_path", NativeString("C:x")), "PathNotAbsolute",
       "minimal_path must be absolute: C:x"},
      {RuntimeError::current_directory_unknown(), "CurrentDirectoryUnknown",
       "cannot determine current directory"},
      {RuntimeError::workspace_root_parent_traversal(NativeString("..\\x")),
       "WorkspaceRootParentTraversal", "workspace root contains parent traversal: ..\\x"},
      // The cause is the text as it stands, braces and all.
      {RuntimeError::invalid_profile("unknown profile: {}"), "InvalidProfile",
       "unknown profile: {}"},
  };
  static_assert(std::size(cases) == kRuntimeErrorKindCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].error.kind, static_cast<Kind>(i));
    EXPECT_EQ(name_of(cases[i].error.kind), cases[i].name);
    EXPECT_EQ(cases[i].error.display(), cases[i].display);
  }
}

}  // namespace
}  // namespace quillmere::runtime
