#include "policy/command_error.h"

#include <array>
#include <string_view>

#include "base/quote.h"

namespace quillmere::policy {
namespace {

struct Entry {
  std::string_view name;
  std::string_view text;
};

// In the order of CommandSpecError::Kind.
constexpr std::array<Entry, 14> kEntries = {{
    {"EmptyProgram", "command program must not be empty"},
    {"ProgramContainsNul", "command program must not contain a NUL character"},
    {"ArgumentContainsNul", "command argument must not contain a NUL character"},
    {"EmptyWorkingDirectory", "working directory must not be empty"},
    {"WorkingDirectoryContainsNul", "working directory must not contain a NUL character"},
    {"WorkingDirectoryParentTraversal", "working directory must not contain parent traversal: {}"},
    {"EmptyEnvironmentName", "environment variable name must not be empty"},
    {"EnvironmentNameContainsEquals", "environment variable name must not contain '='"},
    {"EnvironmentNameContainsNul", "environment variable name must not contain a NUL character"},
    {"EnvironmentValueContainsNul", "environment variable value must not contain a NUL character"},
    {"EmptyEnvironmentPattern", "environment variable pattern must not be empty"},
    {"EnvironmentPatternContainsNul",
     "environment variable pattern must not contain a NUL character"},
    {"EnvironmentPatternContainsEquals", "environment variable pattern must not contain '='"},
    {"EnvironmentBaseTooPermissive", "environment input base {} is broader than required base {}"},
}};

const Entry& entry_of(CommandSpecError::Kind kind) {
  return kEntries[static_cast<std::size_t>(kind)];
}

// Fills the "{}" placeholders of a text in order.
std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string_view name_of(CommandSpecError::Kind kind) { return entry_of(kind).name; }

std::string CommandSpecError::display() const {
  std::string_view text = entry_of(kind).text;
  switch (kind) {
    case Kind::WorkingDirectoryParentTraversal:
      return fill(text, {path.display()});
    case Kind::EnvironmentBaseTooPermissive:
      return fill(text, {name_of(supplied), name_of(required)});
    default:
      return std::string(text);
  }
}

std::string CommandSpecError::debug() const {
  std::string out(name_of(kind));
  switch (kind) {
    case Kind::WorkingDirectoryParentTraversal:
      out += " { path: " + quoted(path) + " }";
      break;
    case Kind::EnvironmentBaseTooPermissive:
      out += " { required: ";
      out += name_of(required);
      out += ", supplied: ";
      out += name_of(supplied);
      out += " }";
      break;
    default:
      break;
  }
  return out;
}

}  // namespace quillmere::policy
