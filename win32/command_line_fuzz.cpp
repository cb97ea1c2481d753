// Arbitrary text through the command-line splitter and joiner: the
// arguments of any line, joined again, split back to themselves.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "win32/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each byte a character from a small alphabet, so that quotes, backslashes
  // and blanks meet often.
  static const char16_t kAlphabet[] = {u'a', u'"', u'\\', u' ', u'\t', u'b', u'\x00e9', u'"'};
  std::u16string line;
  for (size_t i = 0; i < size; ++i) line.push_back(kAlphabet[data[i] % 8]);
  std::vector<std::u16string> arguments = quillmere::win32::split_command_line(line);
  // A program name never holds a quote (it ends at one), so the joiner's
  // program rule applies to every split.
  if (!arguments.empty() && arguments[0].find(u'"') != std::u16string::npos) std::abort();
  std::u16string joined = quillmere::win32::join_command_line(arguments);
  if (quillmere::win32::split_command_line(joined) != arguments) std::abort();
  return 0;
}
