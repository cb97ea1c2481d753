/*
 * Turns a CommandSpecError into text, either a message for people or a form showing the kind and
 * its fields. Both start from a table looked up by kind, and only the two kinds that carry data
 * add to it.
 */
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

// Generated from the same row list as the Kind enumerators, so a kind's numeric value is its index
// here.
constexpr Entry kEntries[] = {QM_COMMAND_SPEC_ERROR_KINDS(QM_KIND_ENTRY)};

const Entry& entry_of(CommandSpecError::Kind kind) {
  return kEntries[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string_view name_of(CommandSpecError::Kind kind) { return entry_of(kind).name; }

std::string CommandSpecError::display() const {
  std::string_view text = entry_of(kind).text;
  switch (kind) {
    case Kind::WorkingDirectoryParentTraversal:
      return fill(text, {path.display()});
    case Kind::EnvironmentBaseTooPermissive:
      // Supplied comes first to suit the placeholders, the reverse of debug().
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
