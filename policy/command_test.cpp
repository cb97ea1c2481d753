/*
 * Checks the texts of command errors, the validation of programs, arguments and working
 * directories, and the defaults of a new CommandSpec. Inputs that are hard to write as plain
 * literals, such as embedded NULs and unpaired surrogates, are built from sized string views or
 * from UTF-16 units.
 */
#include "policy/command.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/native_string_testing.h"

namespace quillmere::policy {
namespace {

using namespace std::literals;
using Kind = CommandSpecError::Kind;

using quillmere::testing::N;

TEST(CommandSpecError, DisplaysEveryVariant) {
  // One of the parent traversal rows ends in the lone low surrogate 0xDC00, which cannot be
  // encoded as a character, so its message must show U+FFFD instead.
  struct Case {
    CommandSpecError error;
    std::string_view text;
  } cases[] = {
      {CommandSpecError::of(Kind::EmptyProgram), "command program must not be empty"},
      {CommandSpecError::of(Kind::ProgramContainsNul),
       "command program must not contain a NUL character"},
      {CommandSpecError::of(Kind::ArgumentContainsNul),
       "command argument must not contain a NUL character"},
      {CommandSpecError::of(Kind::EmptyWorkingDirectory), "working directory must not be empty"},
      {CommandSpecError::of(Kind::WorkingDirectoryContainsNul),
       "working directory must not contain a NUL character"},
      {CommandSpecError::parent_traversal(N("C:\\a\\..\\b")),
       "working directory must not contain parent traversal: C:\\a\\..\\b"},
      {CommandSpecError::parent_traversal(
           NativeString::from_utf16(std::u16string{u'.', u'.', u'\\', char16_t(0xDC00)})),
       "working directory must not contain parent traversal: ..\\\uFFFD"},
      {CommandSpecError::of(Kind::EmptyEnvironmentName),
       "environment variable name must not be empty"},
      {CommandSpecError::of(Kind::EnvironmentNameContainsEquals),
       "environment variable name must not contain '='"},
      {CommandSpecError::of(Kind::EnvironmentNameContainsNul),
       "environment variable name must not contain a NUL character"},
      {CommandSpecError::of(Kind::EnvironmentValueContainsNul),
       "environment variable value must not contain a NUL character"},
      {CommandSpecError::of(Kind::EmptyEnvironmentPattern),
       "environment variable pattern must not be empty"},
      {CommandSpecError::of(Kind::EnvironmentPatternContainsNul),
       "environment variable pattern must not contain a NUL character"},
      {CommandSpecError::of(Kind::EnvironmentPatternContainsEquals),
       "environment variable pattern must not contain '='"},
      {CommandSpecError::base_too_permissive(EnvironmentBase::Core, EnvironmentBase::All),
       "environment input base All is broader than required base Core"},
      {CommandSpecError::base_too_permissive(EnvironmentBase::None, EnvironmentBase::Core),
       "environment input base Core is broader than required base None"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << name_of(c.error.kind);

  EXPECT_EQ(
      CommandSpecError::base_too_permissive(EnvironmentBase::Core, EnvironmentBase::All).debug(),
      "EnvironmentBaseTooPermissive { required: Core, supplied: All }");
  // The debug form quotes the path and doubles its backslash, so ..\x is printed with two; the C++
  // literal doubles each of them again.
  EXPECT_EQ(CommandSpecError::parent_traversal(N("..\\x")).debug(),
            "WorkingDirectoryParentTraversal { path: \"..\\\\x\" }");
  EXPECT_EQ(CommandSpecError::of(Kind::EmptyProgram).debug(), "EmptyProgram");
}

TEST(CommandSpec, ProgramAndArgumentChecks) {
  EXPECT_EQ(CommandSpec::new_program(N("")).error().kind, Kind::EmptyProgram);
  // The sv suffix keeps the full length of three, so the NUL and the letter after it both reach
  // the check.
  EXPECT_EQ(CommandSpec::new_program(N("a\0b"sv)).error().kind, Kind::ProgramContainsNul);
  EXPECT_EQ(CommandSpec::new_program(N(" ")).value().program, N(" "));

  auto argv = CommandSpec::new_program(N("tool.exe")).value();
  // The empty argument in the middle must be kept in its place, neither refused nor dropped.
  std::vector<NativeString> good = {N("x"), N(""), N("y")};
  auto extended = CommandSpec::add_args(argv, good).value();
  EXPECT_EQ(extended.args, good);
  // A second call appends to the earlier arguments instead of replacing them, giving 3 + 1 = 4.
  extended = CommandSpec::add_args(std::move(extended), std::vector{N("z")}).value();
  EXPECT_EQ(extended.args.size(), 4u);

  // The first argument is valid, so the failure shows that the check goes on past it.
  std::vector<NativeString> bad = {N("x"), N("y\0"sv)};
  auto error = CommandSpec::add_args(argv, bad).error();
  EXPECT_EQ(error.kind, Kind::ArgumentContainsNul);
  EXPECT_EQ(error.display(), "command argument must not contain a NUL character");
  // An unpaired surrogate is accepted as an argument: only a NUL is refused.
  EXPECT_TRUE(check_argument(NativeString::from_utf16(std::u16string{char16_t(0xD800)})));
}

TEST(CommandSpec, ContainsNulWide) {
  // The last two rows guard against mistaking part of a longer encoding for a NUL. U+10000 is the
  // pair D800 DC00 in UTF-16, whose units have zero low bytes, but F0 90 80 80 in WTF-8, with no
  // zero byte. The lone D800 becomes ED A0 80.
  struct Case {
    NativeString text;
    bool nul;
  } cases[] = {
      {N(""), false},
      {N("abc"), false},
      {N("a\0"sv), true},
      {N("\0"sv), true},
      {NativeString::from_utf16(std::u16string{u'a', char16_t(0xD800), u'b'}), false},
      {N("\U0001F600\U00010000"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_nul_wide(c.text), c.nul) << c.text.display();
}

TEST(CommandSpec, Defaults) {
  CommandSpec spec(CommandSpec::new_program(N("a.exe")).value());
  EXPECT_EQ(spec.program(), N("a.exe"));
  EXPECT_TRUE(spec.args().empty());
  EXPECT_EQ(spec.working_directory(), std::nullopt);
  EXPECT_EQ(spec.environment().base(), EnvironmentBase::Core);
  EXPECT_TRUE(spec.environment().filters().empty());
  EXPECT_TRUE(spec.environment().overrides().empty());
  EXPECT_EQ(spec.stdin_mode, StdioMode::Null);
  EXPECT_EQ(spec.stdout_mode, StdioMode::Pipe);
  EXPECT_EQ(spec.stderr_mode, StdioMode::Pipe);
  EXPECT_EQ(spec.timeout, TimeoutPolicy::backend_default());

  // Differs from the default in both its base and its override, so the equality below shows that
  // the whole specification was replaced, not merged with Core.
  auto environment = EnvironmentSpec::set(EnvironmentSpec::none(), N("A"), N("1")).value();
  spec = CommandSpec::set_environment(std::move(spec), environment);
  EXPECT_EQ(spec.environment(), environment);
  // 1500 / 1000 gives 1 second, and the remaining 500 ms times 1,000,000 gives 500,000,000
  // nanoseconds.
  EXPECT_EQ(TimeoutPolicy::limit(TimeoutDuration::from_millis(1500)).duration(),
            (TimeoutDuration{1, 500'000'000}));
}

TEST(CommandSpec, WorkingDirectoryChecks) {
  // Traversal means a whole component of two dots, with either slash as separator. So a/../b is
  // refused, while a..b and the three-dot component pass, as does a leading single dot.
  struct Case {
    NativeString path;
    // The expected refusal, or nullopt when the path must be accepted.
    std::optional<Kind> error;
  } cases[] = {
      {N(""), Kind::EmptyWorkingDirectory},
      {N("a\0"sv), Kind::WorkingDirectoryContainsNul},
      {N("..\\\0"sv), Kind::WorkingDirectoryContainsNul},  // NUL is checked before traversal
      {N("C:\\a\\..\\b"), Kind::WorkingDirectoryParentTraversal},
      {N(".."), Kind::WorkingDirectoryParentTraversal},
      {N("a/../b"), Kind::WorkingDirectoryParentTraversal},
      {N("build\\out"), std::nullopt},
      {N(".\\x/Y"), std::nullopt},
      {N("a..b\\...\\c"), std::nullopt},
  };
  // Passed by copy below, so each row starts from a spec without a working directory and no row
  // affects the next.
  CommandSpec base(CommandSpec::new_program(N("a.exe")).value());
  for (const auto& c : cases) {
    auto result = CommandSpec::set_working_directory(base, c.path);
    if (c.error) {
      // Has to stop the test here, because the next line reads an error that exists only on
      // failure.
      ASSERT_FALSE(result) << c.path.display();
      EXPECT_EQ(result.error().kind, *c.error) << c.path.display();
    } else {
      ASSERT_TRUE(result) << c.path.display();
      EXPECT_EQ(result->working_directory(), c.path);  // kept as written
    }
  }
  auto error = CommandSpec::set_working_directory(base, N("C:\\a\\..\\b")).error();
  // The error holds the entire refused path, not just the offending component.
  EXPECT_EQ(error.path, N("C:\\a\\..\\b"));
  EXPECT_EQ(error.display(), "working directory must not contain parent traversal: C:\\a\\..\\b");

  // A later relative path replaces the earlier one and is not joined to it: the result is second,
  // not first\second.
  auto spec = CommandSpec::set_working_directory(base, N("first")).value();
  spec = CommandSpec::set_working_directory(std::move(spec), N("second")).value();
  EXPECT_EQ(spec.working_directory(), N("second"));
}

}  // namespace
}  // namespace quillmere::policy
