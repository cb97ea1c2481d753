#include "bindings/python/runtime/runtime_error.h"

#include <array>

#include "base/quote.h"

namespace quillmere::runtime {
namespace {

struct Entry {
  std::string_view name;
  std::string_view text;
};

constexpr Entry kEntries[] = {QM_RUNTIME_ERROR_KINDS(QM_KIND_ENTRY)};

const Entry& entry_of(RuntimeError::Kind kind) { return kEntries[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view name_of(RuntimeError::Kind kind) { return entry_of(kind).name; }

std::string RuntimeError::display() const {
  std::string_view text = entry_of(kind).text;
  switch (kind) {
    case Kind::PathNotAbsolute:
      return fill(text, {label, path.display()});
    case Kind::WorkspaceRootParentTraversal:
      return fill(text, {path.display()});
    case Kind::InvalidProfile:
      return cause;
    case Kind::CurrentDirectoryUnknown:
      break;
  }
  return std::string(text);
}

}  // namespace quillmere::runtime
