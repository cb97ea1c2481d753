/*
 * Checks the splitter against a table of lines with their expected arguments, then checks that
 * lines written by either joiner split back to the arguments they came from. The second test
 * relies on the splitter as its judge, so the fixed expectations of the first are what tie both
 * directions to the Windows rules.
 */
#include "win32/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::win32 {
namespace {

using Arguments = std::vector<std::u16string>;

// The table covers both parity cases: in a\\"b c" the two backslashes become one and the quote
// opens a part, while three backslashes before a quote leave a literal quote.
TEST(CommandLine, SplitsByTheWindowsRules) {
  struct Case {
    std::u16string line;
    Arguments arguments;
  };
  const Case cases[] = {
      {u"", {}},
      {u"p", {u"p"}},
      {u"p a  b\tc", {u"p", u"a", u"b", u"c"}},
      {uR"("C:\a b\p.exe" x)", {uR"(C:\a b\p.exe)", u"x"}},
      // Backslashes are plain in the program name, even before its closing quote.
      {uR"("C:\dir\" x)", {uR"(C:\dir\)", u"x"}},
      {uR"(C:\p\ x)", {uR"(C:\p\)", u"x"}},
      {uR"(C:\a" b"\p" x")", {uR"(C:\a b\p x)"}},
      {uR"("a"b c)", {u"ab", u"c"}},
      {uR"(p "a b" "" c)", {u"p", u"a b", u"", u"c"}},
      {uR"(p a\\\"b)", {u"p", uR"(a\"b)"}},
      {uR"(p a\\"b c" d)", {u"p", uR"(a\b c)", u"d"}},
      {uR"(p a\b\\ c)", {u"p", uR"(a\b\\)", u"c"}},
      {uR"(p "a\\" b)", {u"p", uR"(a\)", u"b"}},
      {uR"(p "a""b" c)", {u"p", uR"(a"b)", u"c"}},
      {uR"(p "unterminated b)", {u"p", u"unterminated b"}},
      {u"p trailing   ", {u"p", u"trailing"}},
  };
  for (const Case& c : cases) {
    // The failure message narrows the characters one by one, which is lossless for the ASCII lines
    // used here.
    EXPECT_EQ(split_command_line(c.line), c.arguments) << std::string(c.line.begin(), c.line.end());
  }
}

TEST(CommandLine, JoinedArgumentsSplitBackUnchanged) {
  const Arguments cases[] = {
      {u"p"},
      {uR"(C:\Program Files\q\runner.exe)", u"--quillmere-bootstrap", u"x"},
      {u"p", u""},
      {u"p", u"a b", u"\t"},
      {u"p", uR"(a"b)", uR"(\")", uR"(\\")"},
      {u"p", uR"(trailing\)", uR"(two\\)", uR"(C:\dir with space\)"},
      {u"p", uR"(\\server\share)", u"\"\"", u"mixed \\\" and \\\\ \""},
  };
  for (const Arguments& arguments : cases) {
    // The two joiners write different text, but both must lead to the same arguments.
    for (const std::u16string& line :
         {join_command_line(arguments), join_command_line_quoted(arguments)}) {
      EXPECT_EQ(split_command_line(line), arguments) << std::string(line.begin(), line.end());
    }
  }
  // Plain arguments are written as they are, or quoted all the same.
  Arguments plain{u"p", u"a", uR"(b\c)"};
  EXPECT_EQ(join_command_line(plain), uR"(p a b\c)");
  EXPECT_EQ(join_command_line_quoted(plain), uR"("p" "a" "b\c")");
}

}  // namespace
}  // namespace quillmere::win32
