/*
 * Exercises the two texts a launch hands the command runner: the environment block and the command
 * line. The collection tests install a host snapshot and read it back through base_environment;
 * the others build a map by hand and pass it to check_environment_entries, after
 * apply_proxy_environment where proxies matter. The snapshot is shared by the whole process, so
 * tests that touch it run under the HostEnvironment fixture.
 */
#include "windows/command_environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "win32/environment.h"

namespace quillmere::windows {
namespace {

using policy::EnvironmentBase;

// The text must be valid UTF-8; names with unpaired surrogates are made with from_utf16 instead.
// The view carries its length, so a NUL inside a std::string argument survives.
NativeString n(std::string_view utf8) { return NativeString::from_valid_utf8(std::string(utf8)); }

// The names and values of a collected environment, in map order.
std::vector<std::pair<std::string, std::string>> pairs(const EnvironmentMap& map) {
  std::vector<std::pair<std::string, std::string>> out;
  // Callers compare the result position by position, so expected lists are written in the map's
  // order, not the snapshot's.
  for (const auto& [name, value] : map) out.emplace_back(name.wtf8(), value.wtf8());
  return out;
}

// Each test sets the host snapshot it needs; the process's own is back after.
class HostEnvironment : public ::testing::Test {
 protected:
  // GoogleTest runs this even after a failed ASSERT has left the test body, so one test's snapshot
  // cannot leak into the next.
  void TearDown() override { win32::testing::set_environment_strings(std::nullopt); }
  static void host(std::vector<std::u16string> entries) {
    win32::testing::set_environment_strings(std::move(entries));
  }
};

TEST_F(HostEnvironment, BaseAllSkipsThePerDriveEntries) {
  // These entries hold an "=" in their names, which the name check refuses;
  // collecting them would fail every launch of base All.
  host({u"=C:=C:\\work", u"=D:=D:\\", u"=ExitCode=00000000", u"Path=C:\\bin", u"LANG=C"});
  Result<policy::Environment, WindowsBackendError> all = base_environment(EnvironmentBase::All);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->base, EnvironmentBase::All);
  // Path stands before LANG in the snapshot and after it here, because the map orders the names.
  EXPECT_EQ(pairs(all->variables),
            (std::vector<std::pair<std::string, std::string>>{{"LANG", "C"}, {"Path", "C:\\bin"}}));
}

TEST_F(HostEnvironment, BaseAllTakesTheLayersOwnSnapshot) {
  // The platform layer's snapshot starts with the per-drive entry of the
  // current directory.
  Result<policy::Environment, WindowsBackendError> all = base_environment(EnvironmentBase::All);
  ASSERT_TRUE(all) << all.error().display();
  // The test sets no snapshot, so it cannot name the variables it expects; it checks only that no
  // "=" name came through.
  for (const auto& [name, value] : all->variables) EXPECT_NE(name.wtf8().front(), '=');
}

TEST_F(HostEnvironment, TheLastNameOfOneKeyWinsWithItsSpelling) {
  struct Case {
    std::vector<std::u16string> host;
    EnvironmentBase base;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // Path and PATH share one key, so storing the later name must also remove the earlier one:
  // Path=A then PATH=B leaves PATH=B alone, and the reverse order leaves Path=A.
  const std::vector<Case> cases = {
      {{u"Path=A", u"PATH=B"}, EnvironmentBase::All, {{"PATH", "B"}}},
      {{u"PATH=B", u"Path=A"}, EnvironmentBase::All, {{"Path", "A"}}},
      {{u"Path=A", u"PATH=B"}, EnvironmentBase::Core, {{"PATH", "B"}}},
      // Core keeps names whose keys equal core names and drops the rest
      // before checking them.
      {{u"Path=p", u"windir=w", u"ProgramFiles(x86)=x", u"PYTHONPATH=y", u"TEMPDIR=t", u"=C:=C:\\"},
       EnvironmentBase::Core,
       {{"Path", "p"}, {"ProgramFiles(x86)", "x"}, {"windir", "w"}}},
      {{u"Path=p"}, EnvironmentBase::None, {}},
      // No "=" after the first character: no variable.
      {{u"NOEQUALS", u"=", u"A="}, EnvironmentBase::All, {{"A", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(policy::name_of(c.base)) + " " + std::to_string(c.host.size()));
    host(c.host);
    Result<policy::Environment, WindowsBackendError> got = base_environment(c.base);
    // A failed ASSERT ends the whole test, so later cases do not run; the trace above tells which
    // case it was.
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->base, c.base);
    EXPECT_EQ(pairs(got->variables), c.expected);
  }
}

TEST(EnvironmentBlock, EntriesInKeyOrderEachClosedByNul) {
  // The hex escape ends at "z", which is no hex digit, so the name is two units: an unpaired high
  // surrogate and a letter.
  const std::u16string lone = u"\xD800z";
  EnvironmentMap map = {{n("b"), n("2")},
                        {n("A"), n("1")},
                        {NativeString::from_utf16(lone), n("s")},
                        {n("c"), n("")},
                        {n("zz"), n("3")}};
  Result<std::u16string, WindowsBackendError> block = check_environment_entries(std::move(map));
  ASSERT_TRUE(block);
  // A name that is not valid Unicode sorts after every one that is; an empty
  // value leaves nothing between "=" and NUL.
  std::u16string expected = u"A=1";
  // Each NUL is appended as a single character, since a NUL inside a literal would end the string
  // when it is converted.
  expected += u'\0';
  expected += u"b=2";
  expected += u'\0';
  expected += u"c=";
  expected += u'\0';
  expected += u"zz=3";
  expected += u'\0';
  expected += lone + u"=s";
  expected += u'\0';
  // The previous NUL closes the last entry; this one closes the block.
  expected += u'\0';
  EXPECT_EQ(*block, expected);

  Result<std::u16string, WindowsBackendError> empty = check_environment_entries({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::u16string(2, u'\0'));
}

TEST(EnvironmentBlock, AnEmbeddedNulNamesItsField) {
  // The explicit length keeps all three characters; built from the literal alone, the string would
  // stop at "a".
  const std::string with_nul("a\0b", 3);
  struct Case {
    EnvironmentMap map;
    std::string display;
  };
  const std::vector<Case> cases = {
      {{{n("A"), n(with_nul)}},
       "Windows runner request field environment variable value contains an embedded NUL"},
      {{{n(with_nul), n("v")}},
       "Windows runner request field environment variable name contains an embedded NUL"},
  };
  for (const Case& c : cases) {
    Result<std::u16string, WindowsBackendError> block = check_environment_entries(c.map);
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().kind, WindowsBackendError::Kind::RequestEncoding);
    EXPECT_EQ(block.error().display(), c.display);
  }
}

// The map holds http_proxy and Http_Proxy side by side, two spellings of one key, so the removal
// has to go through all entries and not stop at the first match.
TEST(ProxyEnvironment, EveryProxySpellingGivesWayToTheGatewaysFour) {
  EnvironmentMap map = {{n("http_proxy"), n("http://old")},
                        {n("No_Proxy"), n("*")},
                        {n("Http_Proxy"), n("x")},
                        {n("all_PROXY"), n("y")},
                        {n("KEEP"), n("k")}};
  // The first endpoint serves both HTTP_PROXY and HTTPS_PROXY, the second only ALL_PROXY;
  // different addresses and ports show up a mix-up.
  apply_proxy_environment(map, {{{127, 0, 0, 1}, 50123}, {{10, 1, 2, 3}, 1080}});
  Result<std::u16string, WindowsBackendError> block = check_environment_entries(map);
  ASSERT_TRUE(block);
  std::u16string expected;
  // HTTP_PROXY before HTTPS_PROXY fits keys compared in lower case, where "_" (0x5F) precedes "s"
  // (0x73); in upper case "S" (0x53) would come first.
  for (std::u16string_view entry :
       {u"ALL_PROXY=socks5h://10.1.2.3:1080", u"HTTP_PROXY=http://127.0.0.1:50123",
        u"HTTPS_PROXY=http://127.0.0.1:50123", u"KEEP=k", u"NO_PROXY="}) {
    expected += entry;
    expected += u'\0';
  }
  expected += u'\0';
  EXPECT_EQ(*block, expected);
}

TEST(CommandLine, ProgramThenArgumentsAndNoPartialLineOnNul) {
  const std::vector<NativeString> arguments = {n("-c"), n("print('hi')"),
                                               NativeString::from_utf16(u"\xDC00")};
  Result<std::vector<std::u16string>, WindowsBackendError> line =
      build_command_line(n("python.exe"), arguments);
  ASSERT_TRUE(line);
  // Each argument stays a string of its own, with no quoting or joining, and the unpaired
  // surrogate passes through unchanged.
  EXPECT_EQ(*line, (std::vector<std::u16string>{u"python.exe", u"-c", u"print('hi')", u"\xDC00"}));

  const NativeString bad = n(std::string("x\0y", 3));
  // The NUL sits once in the last argument, after two good ones, and once in the program; both
  // report the same field, "command argument".
  for (const auto& [program, args] :
       std::vector<std::pair<NativeString, std::vector<NativeString>>>{
           {n("p.exe"), {n("a"), n("b"), bad}}, {bad, {n("a")}}}) {
    Result<std::vector<std::u16string>, WindowsBackendError> failed =
        build_command_line(program, args);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "Windows runner request field command argument contains an embedded NUL");
  }
}

}  // namespace
}  // namespace quillmere::windows
