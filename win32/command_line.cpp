/*
 * Turns a command line into a list of arguments and back. The splitter moves one index through the
 * line, first over the program name under its own quoting rules, then over the other arguments.
 * Both joiners share one quoting helper, which writes what the splitter's backslash and quote
 * rules undo, so a change on one side needs a matching change on the other.
 */
#include "win32/command_line.h"

namespace quillmere::win32 {
namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// An empty argument is not plain: written bare it would vanish among the blanks, so it becomes a
// pair of quotes.
void quote_into(std::u16string& out, std::u16string_view argument, bool always = false) {
  bool plain = !argument.empty() && argument.find_first_of(u" \t\"") == std::u16string_view::npos;
  if (plain && !always) {
    out += argument;
    return;
  }
  out += u'"';
  // Backslashes are held back until the next character tells how many to write: for a\"b one is
  // pending at the quote, so 2 * 1 + 1 = 3 go out before it.
  std::size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote they are doubled too.
  out.append(2 * backslashes, u'\\');
  out += u'"';
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> arguments;
  if (line.empty()) return arguments;
  std::size_t i = 0;
  // The program name: quotes open and close quoted parts and are dropped;
  // backslashes are plain.
  std::u16string program;
  bool quoted = false;
  for (; i < line.size() && (quoted || !is_blank(line[i])); ++i) {
    if (line[i] == u'"') {
      quoted = !quoted;
    } else {
      program += line[i];
    }
  }
  arguments.push_back(std::move(program));
  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::u16string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || !is_blank(line[i]))) {
      if (line[i] == u'\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == u'\\') ++run, ++i;
        // Three backslashes here give one and a literal quote. Two give one and leave the quote
        // unread, so that the next pass toggles `quoted`.
        if (i < line.size() && line[i] == u'"') {
          argument.append(run / 2, u'\\');
          if (run % 2 == 1) {
            argument += u'"';
            ++i;
          }
        } else {
          argument.append(run, u'\\');
        }
        continue;
      }
      if (line[i] == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          argument += u'"';  // "" inside a quoted part
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      argument += line[i++];
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::u16string join_command_line(std::span<const std::u16string> arguments) {
  std::u16string line;
  for (std::size_t n = 0; n < arguments.size(); ++n) {
    if (n > 0) line += u' ';
    const std::u16string& argument = arguments[n];
    // Backslashes are not doubled even before the closing quote, because the splitter takes them
    // as plain in the program name.
    if (n == 0 && argument.find(u'"') == std::u16string::npos) {
      bool plain = !argument.empty() && argument.find_first_of(u" \t") == std::u16string::npos;
      line += plain ? argument : u"\"" + argument + u"\"";
      continue;
    }
    quote_into(line, argument);
  }
  return line;
}

std::u16string join_command_line_quoted(std::span<const std::u16string> arguments) {
  std::u16string line;
  for (const std::u16string& argument : arguments) {
    // After the first argument the line holds at least its two quotes, so this test finds the
    // first position even when that argument is empty.
    if (!line.empty()) line += u' ';
    quote_into(line, argument, true);
  }
  return line;
}

}  // namespace quillmere::win32
