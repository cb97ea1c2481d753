#include "windows/bin/windows_runner/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/command_line.h"

namespace quillmere::windows::runner_program {
namespace {

TEST(QuoteWindowsArgument, QuotesOnlyWhatTheSplitterWouldBreakAndRoundTrips) {
  struct Case {
    std::u16string argument;
    std::u16string quoted;
  };
  const Case cases[] = {
      {u"plain", u"plain"},
      {u"a b", u"\"a b\""},
      {u"tab\there", u"\"tab\there\""},
      {u"", u"\"\""},
      // One backslash before a quote: three, then the quote.
      {u"say \\\"hi", u"\"say \\\\\\\"hi\""},
      // A trailing backslash of a quoted argument is doubled before the close.
      {u"C:\\a b\\", u"\"C:\\a b\\\\\""},
      // Backslashes without anything that needs quoting stay as they are.
      {u"C:\\dir\\\\x\\", u"C:\\dir\\\\x\\"},
      {u"\"", u"\"\\\"\""},
      // Nothing else is escaped: no interpreter is in view here.
      {u"a&b|c^%d%\n", u"a&b|c^%d%\n"},
  };
  for (const Case& c : cases) {
    std::u16string quoted = quote_windows_argument(c.argument);
    EXPECT_EQ(quoted, c.quoted) << ::testing::PrintToString(std::u16string(c.argument));
    // Behind a program name the splitter gives the argument back.
    std::vector<std::u16string> split = win32::split_command_line(u"p " + quoted);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[1], c.argument);
  }
}

TEST(QuoteWindowsArgument, ALineJoinsTheQuotedElementsBySingleSpaces) {
  const std::vector<std::u16string> elements = {u"C:\\Program Files\\r.exe",
                                                u"\\\\.\\pipe\\Quillmere-runner-a", u""};
  std::u16string line = quote_command_line_arguments(elements);
  EXPECT_EQ(line, u"\"C:\\Program Files\\r.exe\" \\\\.\\pipe\\Quillmere-runner-a \"\"");
  EXPECT_EQ(win32::split_command_line(line), elements);
}

}  // namespace
}  // namespace quillmere::windows::runner_program
