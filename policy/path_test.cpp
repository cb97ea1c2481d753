/*
 * Pins down path comparison with tables of spellings: what a path displays as, which paths share a
 * key, which lie below which, and where a path is cut for its parent and topmost ancestor. Most
 * tables go through the functions that take unparsed text; the last tests read the same answers
 * from a ParsedPath. A random test ties the parts together by requiring that a path and its
 * display text have one key. Wherever containment is asked of a path with `..`, the expected
 * answer is no, whichever spelling carries it.
 */
#include "policy/path.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "base/native_string_testing.h"

namespace quillmere::policy {
namespace {

using quillmere::testing::N;
// Builds a path from bare UTF-16 units, since an unpaired surrogate such as 0xD800 has no
// well-formed UTF-8 to put in a string literal.
NativeString lone(std::u16string units) { return NativeString::from_utf16(units); }

// A `..` that stands as a component of a verbatim path is applied, so `\\?\Volume{x}\a\..\b` loses
// `a`, while the plain `./a/../b` keeps it as `a\..\b`. `\\?\C:` keeps its prefix because a bare
// `C:` means the current directory of that drive, which is another place.
TEST(NativePathDisplay, PlainSpellings) {
  struct Case {
    std::string_view path, display;
  } cases[] = {
      {"C:/Users//a/./b/", "C:\\Users\\a\\b"},
      {"\\\\?\\C:\\Users\\A", "C:\\Users\\A"},
      {"//?/c:/x", "c:\\x"},
      {"\\\\.\\C:\\x", "C:\\x"},
      {"\\\\?\\UNC\\srv\\share\\dir", "\\\\srv\\share\\dir"},
      {"\\\\.\\unc\\srv\\share", "\\\\srv\\share\\"},
      {"\\\\srv\\share", "\\\\srv\\share\\"},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
      {"\\\\?\\C:", "\\\\?\\C:"},
      {"C:a\\b", "C:a\\b"},
      {"\\a", "\\a"},
      {"./a/../b", "a\\..\\b"},
      {".", ""},
      {"", ""},
      {"\\\\?\\Volume{x}\\a\\..\\b", "\\\\?\\Volume{x}\\b"},
      {"\\\\?\\Volume{x}\\a/./b", "\\\\?\\Volume{x}\\a\\b"},
      {"C:\\data\\f:zone", "C:\\data\\f:zone"},
      // A server without a share stays verbatim: it is not the rooted path \srv.
      {"\\\\?\\UNC\\srv", "\\\\?\\UNC\\srv"},
      {"\\\\?\\UNC\\srv\\", "\\\\?\\UNC\\srv\\"},
      // A first name that reads back as a drive keeps its text as written.
      {".\\C:\\x", "C:\\x"},
      {"./N:.\\", "N:."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(native_path_display(N(c.path)).display(), c.display) << c.path;
}

TEST(NativePathKey, EqualSpellings) {
  const char* same[] = {"C:\\Users\\Foo", "c:/users/FOO/", "\\\\?\\C:\\USERS\\foo",
                        "\\\\.\\c:\\users\\foo\\."};
  for (const char* path : same) EXPECT_TRUE(native_paths_equal(N(same[0]), N(path))) << path;

  NativePathKey key = native_path_key(N("C:\\Users\\Foo"));
  // Prefix, root, `users` and `foo` make four. The root is a component of its own, which is what
  // keeps `C:\a` apart from `C:a` in the pairs below.
  ASSERT_EQ(key.size(), 4u);
  EXPECT_EQ(key.components[0].kind, NativeComponentKind::Prefix);
  EXPECT_EQ(key.components[0].name.units, u"c:");
  EXPECT_EQ(key.components[1].kind, NativeComponentKind::RootDir);
  EXPECT_EQ(key.components[3].name.units, u"foo");

  // In a plain path `..` is compared and not resolved: `C:\a\..\b` differs from `C:\b` but equals
  // `c:\A\..\B`.
  struct Pair {
    std::string_view a, b;
    bool equal;
  } pairs[] = {
      {"C:\\a", "C:a", false},
      {"\\\\?\\C:", "C:", false},
      {"\\\\srv\\share\\x", "\\\\?\\UNC\\SRV\\Share\\X", true},
      {"\\\\srv\\share\\x", "//srv/share/x", false},
      {"C:\\a\\..\\b", "C:\\b", false},
      {"C:\\a\\..\\b", "c:\\A\\..\\B", true},
      {"\\\\?\\UNC\\srv", "\\srv", false},
      // The key is that of the display text: `.\C:\x` displays as C:\x.
      {".\\C:\\x", "C:\\x", true},
      {"./c:foo\\.", "C:FOO", true},
      // Capital alpha and sigma fold to a word ending in final sigma.
      {"C:\\\xCE\x91\xCE\xA3", "C:\\\xCE\xB1\xCF\x82", true},
      {"C:\\\xCE\x91\xCE\xA3", "C:\\\xCE\xB1\xCF\x83", false},
  };
  for (const auto& p : pairs)
    EXPECT_EQ(native_paths_equal(N(p.a), N(p.b)), p.equal) << p.a << " vs " << p.b;
}

// One unpaired surrogate makes the whole name Raw, so the `A` beside it is not folded either and
// the two spellings stay apart.
TEST(NativePathKey, UnpairedSurrogatesCompareByUnits) {
  NativeString upper = lone({u'C', u':', u'\\', u'A', char16_t(0xD800)});
  NativeString lower = lone({u'C', u':', u'\\', u'a', char16_t(0xD800)});
  EXPECT_TRUE(native_paths_equal(upper, upper));
  EXPECT_FALSE(native_paths_equal(upper, lower));
  EXPECT_EQ(native_path_key(upper).components.back().name.form, NativeName::Form::Raw);
}

// The order comes from the defaulted `<=>` of the key types, so it follows the declaration order
// of their members and enumerators. Moving RootDir below Normal, or `units` above `form`, would
// change how keys sort.
TEST(NativePathKey, OrderFoldedBeforeRawAndShorterFirst) {
  NativePathKey folded = native_path_key(N("a"));
  NativePathKey raw = native_path_key(lone({char16_t(0xD800)}));
  EXPECT_LT(folded, raw);
  EXPECT_LT(native_path_key(N("C:\\a")), native_path_key(N("C:\\a\\b")));
  // Names are compared unit by unit and length counts only on a common start: `ab` comes before
  // `b`, yet after `a`.
  EXPECT_LT(native_path_key(N("C:\\ab")), native_path_key(N("C:\\b")));
  EXPECT_LT(native_path_key(N("C:\\a")), native_path_key(N("C:\\ab")));
  // Kinds order prefix, root, parent, normal.
  EXPECT_LT(native_path_key(N("\\a")), native_path_key(N("a")));
  EXPECT_LT(native_path_key(N("..\\a")), native_path_key(N("a")));
}

// The object key joins only what NTFS joins: letter case and the native
// spellings, never two names whose lower case is one but whose upper case
// per UTF-16 unit is not; and it orders as the native key does.
TEST(ObjectPathKey, NamesAsNtfsComparesThem) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // U+212A has the lower case `k`, so the native keys agree, but its upper case is itself while
  // that of `k` is `K`. U+0130 lowers to the two units i U+0307, and in upper case one unit still
  // faces two.
  const Case cases[] = {
      {"C:\\Work\\Caf\u00e9", "\\\\?\\c:\\work\\.\\CAF\u00c9", true},
      {"C:\\w\\\u0130", "C:\\w\\i\u0307", false},
      {"C:\\w\\\u212a", "C:\\w\\k", false},
      {"C:\\w\\\u212a", "C:\\w\\K", false},
  };
  for (const Case& c : cases) {
    // Every pair must be equal under the native key, also those the object key splits; otherwise a
    // `false` row could pass with names that simply differ.
    EXPECT_TRUE(native_paths_equal(N(c.a), N(c.b))) << c.a;
    EXPECT_EQ(same_object_path(N(c.a), N(c.b)), c.same) << c.a << " " << c.b;
  }
  // An unpaired surrogate stays as it is; the letter beside it still folds.
  EXPECT_TRUE(same_object_path(lone({u'C', u':', u'\\', u'x', char16_t(0xDC00)}),
                               lone({u'C', u':', u'\\', u'x', char16_t(0xDC00)})));
  // `_` is 0x5F, between `B` (0x42) and `b` (0x62). Sorted by upper case `_a` would come after
  // `b`, so this holds only while the native units are compared before the upcased ones.
  EXPECT_LT(object_path_key(N("C:\\_a")), object_path_key(N("C:\\b")));
  EXPECT_TRUE(key_at_or_below(object_path_key(N("C:\\W\\k\\f")), object_path_key(N("c:\\w\\K"))));
  EXPECT_FALSE(
      key_at_or_below(object_path_key(N("C:\\w\\k\\f")), object_path_key(N("C:\\w\\\u212a"))));
}

// Whole components are compared, so `C:\wx` is not below `C:\w`. An empty base takes in relative
// paths such as `a\b` but nothing that starts with a prefix or a root, and the base `C:` takes in
// both `C:\x` and `C:x`.
TEST(NativePathStartsWith, Table) {
  struct Case {
    std::string_view path, base;
    bool expected;
  } cases[] = {
      {"C:\\w\\src\\x", "c:\\W", true},
      {"C:\\w", "C:\\w", true},
      {"C:\\w", "C:\\w\\src", false},
      {"C:\\wx", "C:\\w", false},
      {"C:\\w\\..\\v", "C:\\", false},
      {"C:\\w", "C:\\w\\..\\w", false},
      {"a\\b", "", true},
      {"C:\\a", "", false},
      {"", "", true},
      {"C:\\x", "C:", true},
      {"C:x", "C:", true},
      {"\\x", "", false},
      // A forward slash in a verbatim path still separates in its display
      // form: the `..` must not let the path pass as inside the base.
      {"\\\\?\\C:\\w/../secret", "C:\\w", false},
      {"\\\\?\\UNC\\srv\\share\\a/../b", "\\\\srv\\share\\a", false},
      {"\\\\?\\Volume{x}\\w/../secret", "\\\\?\\Volume{x}", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(native_path_starts_with(N(c.path), N(c.base)), c.expected)
        << c.path << " in " << c.base;
}

// Names must match whole, so `x.git` does not hold `.git`. An empty needle is found nowhere,
// unlike an empty base, which holds relative paths.
TEST(NativePathFindSequence, Table) {
  struct Case {
    std::string_view path, needle;
    bool expected;
  } cases[] = {
      {"C:\\w\\.GIT\\hooks", ".git", true}, {"C:\\w\\x.git", ".git", false},
      {"C:\\w\\a\\b", "a\\b", true},        {"C:\\w", "", false},
      {".git", "C:\\w\\.git", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(native_path_find_sequence(N(c.path), N(c.needle)), c.expected)
        << c.path << " / " << c.needle;
}

// Only a component that is exactly `..` counts; `...` and `a..b` are ordinary names. In a verbatim
// path the forward slashes are looked through as well.
TEST(PathHasParentTraversal, Table) {
  struct Case {
    std::string_view path;
    bool expected;
  } cases[] = {
      {"a\\..\\b", true},
      {"\\\\?\\C:\\a\\..", true},
      {"a\\...\\b", false},
      {"a..b", false},
      {"\\\\?\\C:\\w/../secret", true},
      {"\\\\?\\UNC\\srv\\share\\a/../b", true},
      {"C:/a/../b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_has_parent_traversal(N(c.path)), c.expected) << c.path;
}

TEST(FoldCase, FullMappingAndComparison) {
  // Folding can lengthen a text: U+0130 is one code point and becomes `i` followed by U+0307, the
  // bytes CC 87.
  EXPECT_EQ(fold_case(N("\xC4\xB0")).display(), "i\xCC\x87");  // capital I with dot above
  EXPECT_TRUE(native_names_equal_ignore_case(N("README.md"), N("readme.MD")));
  EXPECT_FALSE(native_names_equal_ignore_case(N("a"), N("b")));
}

// Random WTF-8 path texts: nothing crashes, equal keys hash equally, and a
// path's display text has the same key as the path.
TEST(NativePathProperty, RandomTexts) {
  // Few and telling units, so that short texts often form prefixes, `.` and `..`. The two
  // surrogates land alone or meet as a valid pair, and the last letters fold by context (sigma) or
  // to more units (U+0130).
  const char16_t alphabet[] = {u'a',
                               u'B',
                               u'\\',
                               u'/',
                               u'.',
                               u':',
                               u'?',
                               u'C',
                               u'U',
                               u'N',
                               u'c',
                               char16_t(0xD800),
                               char16_t(0xDC00),
                               u'\u03a3',
                               u'\u0130',
                               u' '};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::unordered_set<NativePathKey, NativePathKeyHash> keys;
  for (int i = 0; i < 5000; ++i) {
    std::u16string units;
    int length = random() % 14;
    for (int k = 0; k < length; ++k) units.push_back(alphabet[random() % std::size(alphabet)]);
    NativeString path = NativeString::from_utf16(units);
    NativePathKey key = native_path_key(path);
    NativeString display = native_path_display(path);
    // A path with `..` is not even below itself, so self-containment can be asked only of the
    // others.
    if (!path_has_parent_traversal(path)) {
      EXPECT_EQ(native_path_key(display), key) << display.display();
      EXPECT_TRUE(native_path_starts_with(path, path) || key.has_parent_dir());
    }
    NativePathKey copy = key;
    EXPECT_EQ(NativePathKeyHash{}(copy), NativePathKeyHash{}(key));
    keys.insert(key);
    // The key is built anew from the text; it is found only if hash and equality both agree with
    // the stored one.
    EXPECT_TRUE(keys.contains(native_path_key(path)));
  }
}

// The parent drops the last name without resolving anything: `C:\a\..` gives `C:\a`, as `..`
// counts as a name here. A trailing `.` does not count, so `C:/a//b/./` loses `b`.
TEST(ParsedPath, ParentAndTopmostAncestor) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> parent;
    std::string_view topmost;
  } cases[] = {
      {"C:\\Windows", "C:\\", "C:\\"},
      {"C:/a//b/./", "C:\\a", "C:\\"},
      {"C:\\a\\..", "C:\\a", "C:\\"},
      {"C:a\\b", "C:a", "C:"},
      {"\\\\srv\\share\\x", "\\\\srv\\share\\", "\\\\srv\\share\\"},
      {"\\\\?\\C:\\w", "\\\\?\\C:\\", "\\\\?\\C:\\"},
      {"a\\b", "a", ""},
      // Only a prefix and root, or nothing: no parent.
      {"C:\\", std::nullopt, "C:\\"},
      {"C:\\.", std::nullopt, "C:\\"},
      {"\\\\srv\\share", std::nullopt, "\\\\srv\\share\\"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const ParsedPath parsed(N(c.path));
    auto parent = parent_of(parsed);
    ASSERT_EQ(parent.has_value(), c.parent.has_value()) << c.path;
    // The ASSERT has already left the test if only one side had a value, so c.parent can be read
    // here.
    if (parent) {
      EXPECT_EQ(parent->display(), *c.parent) << c.path;
    }
    EXPECT_EQ(topmost_ancestor(parsed).display(), c.topmost) << c.path;
  }
}

TEST(ParsedPath, OneParseServesEveryCheck) {
  const ParsedPath parsed(N("\\\\?\\C:\\Users\\a/../b"));
  EXPECT_EQ(parsed.prefix_kind(), PathPrefixKind::VerbatimDisk);
  EXPECT_EQ(parsed.text(), N("\\\\?\\C:\\Users\\a/../b"));
  EXPECT_TRUE(parsed.is_absolute());
  // The verbatim name a/../b hides a `..` the plain spelling shows.
  EXPECT_TRUE(parsed.has_parent_traversal());
  EXPECT_EQ(parsed.display(), N("C:\\Users\\a\\..\\b"));
  EXPECT_EQ(parsed.key(), native_path_key(N("c:\\users\\A\\..\\B")));
  // As written, a verbatim path splits at backslashes only: prefix, root, `Users` and `a/../b`.
  // The key follows the display form, where the last name falls into three, and so has six
  // components.
  ASSERT_EQ(parsed.components().size(), 4u);
  EXPECT_EQ(parsed.text_of(parsed.components()[3]), u"a/../b");
}

}  // namespace
}  // namespace quillmere::policy
