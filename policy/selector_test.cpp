#include "policy/selector.h"

#include <gtest/gtest.h>

#include "base/native_string_testing.h"

namespace quillmere::policy {
namespace {

using quillmere::testing::N;

TEST(ValidateAbsolutePath, Table) {
  using K = PolicyError::Kind;
  struct Case {
    std::string_view path;
    std::optional<K> error;
  } cases[] = {
      {"", K::EmptyPath},
      {"C:\\a\\..\\b", K::ParentTraversal},
      {"C:", K::ExpectedAbsolute},
      {"C:x", K::ExpectedAbsolute},
      {"\\x", K::ExpectedAbsolute},
      {std::string_view("x\0y", 3), K::PathContainsNul},
      {"C:\\a\\.\\B", std::nullopt},
      {"\\\\srv\\share", std::nullopt},
      {"\\\\.\\pipe", std::nullopt},
      {"\\\\?\\C:", std::nullopt},
      {"\\\\?\\C:\\w/../secret", K::ParentTraversal},
  };
  for (const auto& c : cases) {
    auto result = validate_absolute_path(N(c.path));
    if (c.error) {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().kind, *c.error) << c.path;
      if (*c.error != K::EmptyPath) {
        EXPECT_EQ(result.error().path, N(c.path));
      }
    } else {
      ASSERT_TRUE(result) << c.path;
      EXPECT_EQ(*result, N(c.path));  // returned as written
    }
  }
  EXPECT_EQ(validate_absolute_path(N("C:\\a\\..\\b")).error().display(),
            "workspace-relative path cannot contain parent traversal: C:\\a\\..\\b");
  EXPECT_EQ(validate_absolute_path(N("")).error().display(), "path cannot be empty");
  EXPECT_EQ(validate_absolute_path(N("C:")).error().display(), "path must be absolute: C:");
}

TEST(ValidateRelativePath, Table) {
  using K = PolicyError::Kind;
  struct Case {
    std::string_view path;
    std::string_view normalised;  // empty: an error of `error`
    K error = K::EmptyPath;
  } cases[] = {
      {"C:\\x", "", K::ExpectedRelative},
      {"C:x", "", K::ExpectedRelative},
      {"\\x", "", K::ExpectedRelative},
      {"a/../b", "", K::ParentTraversal},
      {"", "", K::EmptyPath},
      {"./", "."},
      {".", "."},
      {".\\.", "."},
      {"a//b/.", "a\\b"},
      {"a/./b/", "a\\b"},
  };
  for (const auto& c : cases) {
    auto result = validate_relative_path(N(c.path));
    if (c.normalised.empty()) {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().kind, c.error) << c.path;
    } else {
      ASSERT_TRUE(result) << c.path;
      EXPECT_EQ(result->display(), c.normalised);
    }
  }
  EXPECT_EQ(validate_relative_path(N("C:\\x")).error().display(),
            "path must be workspace-relative: C:\\x");
}

TEST(EffectivePathContext, KeepsFirstSpellingAndRefusesTraversal) {
  auto context =
      EffectivePathContext::add_workspace_root(EffectivePathContext::make(), N("C:\\Work"));
  ASSERT_TRUE(context);
  context = EffectivePathContext::add_workspace_root(std::move(*context), N("c:/work/"));
  ASSERT_TRUE(context);
  ASSERT_EQ(context->workspace_roots.size(), 1u);
  EXPECT_EQ(context->workspace_roots[0], N("C:\\Work"));
  auto failed = EffectivePathContext::add_workspace_root(std::move(*context), N("C:\\w\\..\\x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PolicyError::Kind::ParentTraversal);
}

TEST(PathSelector, ResolvesAgainstContext) {
  EffectivePathContext context;
  context = *EffectivePathContext::add_workspace_root(std::move(context), N("C:\\a"));
  context = *EffectivePathContext::add_workspace_root(std::move(context), N("D:\\"));
  auto src = *workspace_relative_path(N("src"));
  auto resolved = src.resolve(context);
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0], N("C:\\a\\src"));
  EXPECT_EQ(resolved[1], N("D:\\src"));
  EXPECT_EQ(current_relative_path().resolve(context)[0], N("C:\\a\\."));
  EXPECT_TRUE(PathSelector::of(PathSelectorKind::Tmpdir).resolve(context).empty());
  EXPECT_TRUE(src.resolve(EffectivePathContext::make()).empty());
}

TEST(PathSelector, EqualityAndHash) {
  auto ab = *workspace_relative_path(N("a\\b"));
  auto AB = *workspace_relative_path(N("A\\B"));
  EXPECT_EQ(ab, AB);
  EXPECT_EQ(PathSelectorHash{}(ab), PathSelectorHash{}(AB));
  EXPECT_NE(PathSelector::absolute(N("C:\\x")),
            (PathSelector{PathSelectorKind::WorkspaceRoot, N("C:\\x")}));
  EXPECT_EQ(PathSelector::of(PathSelectorKind::Root), PathSelector::of(PathSelectorKind::Root));
  EXPECT_EQ(PathSelector::absolute(N("C:\\x")).debug(),
            "PathSelector { kind: Absolute(\"C:\\\\x\") }");
  EXPECT_EQ(PathSelector::of(PathSelectorKind::Root).debug(), "PathSelector { kind: Root }");
}

TEST(PolicyError, DisplayTexts) {
  struct Case {
    PolicyError error;
    std::string_view text;
  } cases[] = {
      {PolicyError::unsupported_glob_access(FilesystemAccess::Write),
       "filesystem glob rules support only deny access; requested Write"},
      {PolicyError::invalid_glob_pattern("C:\\x[", "unclosed"),
       "invalid glob pattern \"C:\\\\x[\": unclosed"},
      {PolicyError::invalid_protected_path(N("a\\..\\b"), "bad"),
       "invalid protected relative path \"a\\\\..\\\\b\": bad"},
      {PolicyError::resolved_address_mismatch("10.0.0.1", IpAddress::v4(10, 0, 0, 2)),
       "resolved address 10.0.0.2 does not match IP literal 10.0.0.1"},
      {PolicyError::invalid_rule("rule text"), "rule text"},
      {PolicyError::path_contains_nul(
           NativeString::from_utf16(std::u16string{u'a', char16_t(0xD800)})),
       "path must not contain a NUL character: a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  EXPECT_EQ(PolicyError::expected_absolute(N("C:")).debug(), "ExpectedAbsolute { path: \"C:\" }");
}

}  // namespace
}  // namespace quillmere::policy
