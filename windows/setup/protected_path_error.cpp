/*
 * Words three failures of checking an installed resource, each giving the quoted path and then the
 * cause: the nested error's message, a decimal error code, or the descriptor actually found.
 */
#include "windows/setup/protected_path_error.h"

#include "base/quote.h"
#include "windows/setup/error_format.h"

namespace quillmere::windows {

std::string InstalledResourceErrorVariants::UnsafePath::message() const {
  return fill("installed Windows resource path is unsafe at {}: {}",
              {quoted(path), source.message()});
}

std::string InstalledResourceErrorVariants::DescriptorRead::message() const {
  return fill("failed to read Windows security descriptor for {}: error {}",
              {quoted(path), error_format::decimal(code)});
}

std::string InstalledResourceErrorVariants::DescriptorMismatch::message() const {
  return fill("protected Windows security descriptor mismatch for {}: {}", {quoted(path), actual});
}

}  // namespace quillmere::windows
