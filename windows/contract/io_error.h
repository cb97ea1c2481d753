// The I/O error of the Windows code: a failed Windows call, shown as the
// system's message and " (os error N)", or a failure of another kind (a
// record Windows returned that cannot be used), shown as its own text.
#pragma once

#include <optional>
#include <string>

#include "win32/error.h"

namespace quillmere::windows {

struct IoError {
  // The Windows code of a failed call; absent for a failure of another kind.
  std::optional<win32::DWORD> code;
  // The text of a failure of another kind.
  std::string text;

  static IoError windows(win32::DWORD code) { return IoError{code, {}}; }
  static IoError invalid_data(std::string text) { return IoError{std::nullopt, std::move(text)}; }

  // "Access is denied. (os error 5)", or the text.
  std::string message() const;
  // `Os { code: 5, message: "Access is denied." }` or `InvalidData { message: "..." }`.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace quillmere::windows
