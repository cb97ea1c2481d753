// The access a filesystem rule grants, from weakest to strictest in
// combination: Read, Write, Deny (a deny always wins).
#pragma once

#include <string_view>

#include "base/enum_names.h"

namespace quillmere::policy {

enum class FilesystemAccess { Read, Write, Deny };
// The texts of requests and grant stores.
QM_ENUM_NAMES(FilesystemAccess, "read", "write", "deny")

constexpr std::string_view name_of(FilesystemAccess access) {
  switch (access) {
    case FilesystemAccess::Read:
      return "Read";
    case FilesystemAccess::Write:
      return "Write";
    case FilesystemAccess::Deny:
      return "Deny";
  }
  return "Deny";
}

}  // namespace quillmere::policy
