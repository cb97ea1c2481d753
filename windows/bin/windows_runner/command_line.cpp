/*
 * Quotes each argument in one pass that holds back a run of backslashes until the next unit
 * decides how many to write, then joins the results with spaces.
 */
#include "windows/bin/windows_runner/command_line.h"

namespace quillmere::windows::runner_program {

std::u16string quote_windows_argument(std::u16string_view argument) {
  // An empty argument must be quoted, or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string_view::npos) {
    return std::u16string(argument);
  }
  std::u16string quoted = u"\"";
  std::size_t backslashes = 0;
  for (char16_t unit : argument) {
    if (unit == u'\\') {
      ++backslashes;
      continue;
    }
    if (unit == u'"') {
      quoted.append(2 * backslashes + 1, u'\\');
    } else {
      quoted.append(backslashes, u'\\');
    }
    backslashes = 0;
    quoted.push_back(unit);
  }
  // Undoubled, a trailing backslash would escape the closing quote.
  quoted.append(2 * backslashes, u'\\');
  quoted.push_back(u'"');
  return quoted;
}

std::u16string quote_command_line_arguments(std::span<const std::u16string> arguments) {
  std::u16string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0) line.push_back(u' ');
    line += quote_windows_argument(arguments[i]);
  }
  return line;
}

}  // namespace quillmere::windows::runner_program
