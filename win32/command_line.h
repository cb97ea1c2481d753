// Windows command lines: one text that the program splits into its
// arguments itself. These are the rules the C runtime and CommandLineToArgvW
// apply, as ordinary code: the stand-in passes a child its arguments as the
// child would split the command line, and gives the child the line itself.
//
//   split_command_line(uR"("C:\a b\p.exe" x "y z" a\\\"b)")
//     == {uR"(C:\a b\p.exe)", u"x", u"y z", uR"(a\"b)"}
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::win32 {

// The program name runs to the next space or tab outside double quotes; its
// quotes only open and close quoted parts and backslashes are plain. The
// other arguments are separated by spaces and tabs; inside one, 2n
// backslashes before a double quote give n backslashes and open or close a
// quoted part, 2n+1 give n backslashes and a literal quote, backslashes
// before anything else stay as they are, and "" inside a quoted part is one
// literal quote. An empty line has no arguments.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// The command line whose split gives `arguments` back: an argument that is
// not empty and holds no space, tab or double quote is written as it is,
// any other in double quotes with its backslashes doubled before a quote and
// at the end. The program name (the first) is only enclosed, as it holds no
// double quote.
std::u16string join_command_line(std::span<const std::u16string> arguments);

// The same with every argument in double quotes, also an empty one and one
// that needs none (the program's too), as the system's own launches write
// their command lines.
std::u16string join_command_line_quoted(std::span<const std::u16string> arguments);

}  // namespace quillmere::win32
