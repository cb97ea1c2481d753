// The runner's quoting of Windows command-line arguments: the C-runtime rule
// that the standard splitter undoes, and nothing more. No command
// interpreter is treated specially here.
//
//   quote_windows_argument(u"a b\\")  // u"\"a b\\\\\""
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillmere::windows::runner_program {

// Unchanged when not empty and free of space, tab and double quote;
// otherwise in double quotes, with 2n+1 backslashes before an inner quote
// and 2n before the closing one for a run of n.
std::u16string quote_windows_argument(std::u16string_view argument);

// Each element quoted, joined by single spaces.
std::u16string quote_command_line_arguments(std::span<const std::u16string> arguments);

}  // namespace quillmere::windows::runner_program
