/*
 * Renders an IoError in two forms, both choosing by whether a code is present, so the text is
 * ignored whenever one is set.
 */
#include "windows/contract/io_error.h"

#include "base/quote.h"

namespace quillmere::windows {

std::string IoError::message() const { return code ? win32::os_error_text(*code) : text; }

std::string IoError::debug() const {
  if (code) {
    return "Os { code: " + std::to_string(*code) +
           ", message: " + quoted(win32::system_message(*code)) + " }";
  }
  return "InvalidData { message: " + quoted(text) + " }";
}

}  // namespace quillmere::windows
