// An operating-system failure as an error value carries it: the Windows code
// together with the text shown for it, so that callers and tests can test the
// code while the message stays the one the host sees.
//
//   auto file = CreateFileW(path, ...);
//   if (!file) return Err(StoreError::read(OsError::of(file.error())));
//   ...
//   if (error.os_error && error.os_error->code == ERROR_SHARING_VIOLATION) ...
#pragma once

#include <string>

#include "win32/error.h"

namespace quillmere::win32 {

struct OsError {
  DWORD code = ERROR_SUCCESS;
  // The system message followed by " (os error {code})" (os_error_text).
  std::string text;

  static OsError of(DWORD code) { return OsError{code, os_error_text(code)}; }

  friend bool operator==(const OsError&, const OsError&) = default;
};

}  // namespace quillmere::win32
