// The failures of the protected open of an installation file
// (ProtectedPathError) and of the descriptor check of an installed program or
// manifest (InstalledResourceError). The setup client reports both through
// SetupVerificationError (errors.h), the installed-resource kinds one for one.
//
//   ProtectedPathError{ProtectedPathError::Kind::ReparsePoint, NativeString("C:\\s")}.message();
//   // "protected Windows setup path is a reparse point: \"C:\\\\s\""
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/native_string.h"
#include "windows/contract/path_error.h"
#include "windows/contract/variant_error.h"

namespace quillmere::windows {

// The failures of the protected open, one row per kind: name, message
// template, shape.
#define QM_PROTECTED_PATH_ERROR_KINDS(X)                                                          \
  X(Relative, "protected Windows setup requires an absolute file path: {}", Path)                 \
  X(ParentTraversal, "protected Windows setup rejects parent traversal in file path {}", Path)    \
  X(Nul, "protected Windows setup file path contains NUL: {}", Path)                              \
  X(Open, "failed to open protected Windows setup file {}: Windows error {}", PathCode)           \
  X(AttributeRead,                                                                                \
    "failed to inspect protected Windows setup file attributes {}: Windows error {}", PathCode)   \
  X(ReparsePoint, "protected Windows setup path is a reparse point: {}", Path)                    \
  X(NotDirectory, "protected Windows setup directory path is not a directory: {}", Path)          \
  X(FinalPathRead, "failed to resolve protected Windows setup file handle {}: Windows error {}",  \
    PathCode)                                                                                     \
  X(FinalPathLength, "Windows returned an invalid final protected setup file path length for {}", \
    Path)                                                                                         \
  X(LongPathRead, "failed to expand a protected Windows setup file path {}: Windows error {}",    \
    PathCode)                                                                                     \
  X(LongPathLength, "Windows returned an invalid expanded protected setup path length for {}",    \
    Path)                                                                                         \
  X(FinalPathMismatch,                                                                            \
    "protected Windows setup file handle resolves outside its requested path: requested {}, "     \
    "final {}",                                                                                   \
    Mismatch)

// Ties the list of kinds to PathError. Both members expand from that list, so an enumerator's
// value is also the index of its row: Relative is 0, ReparsePoint 5 and FinalPathMismatch 11. Code
// that turns a row index into a Kind depends on this, so a new kind belongs in the list and not in
// one member alone.
struct ProtectedPathVocabulary {
  enum class Kind : std::uint8_t { QM_PROTECTED_PATH_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  static constexpr PathErrorRow kRows[] = {QM_PROTECTED_PATH_ERROR_KINDS(QM_PATH_ERROR_ROW)};
};
using ProtectedPathError = PathError<ProtectedPathVocabulary>;

// The alternatives share one form: a name, the named fields, a text with {} places and the values
// that fill them. The values must match the places in number and order.
// verify_installed_resource_security produces only the two descriptor alternatives.
struct InstalledResourceErrorVariants {
  struct UnsafePath {
    static constexpr std::string_view kName = "UnsafePath";
    NativeString path;
    ProtectedPathError source;
    void fields(Fields& v) const { v("path", path)("source", source); }
    static constexpr std::string_view kText = "installed Windows resource path is unsafe at {}: {}";
    // The source's message names its own path as well, so a reparse point at C:\s reads: installed
    // Windows resource path is unsafe at "C:\\s": protected Windows setup path is a reparse point:
    // "C:\\s".
    auto values() const { return message_values(::quillmere::quoted(path), source.message()); }
  };
  struct DescriptorRead {
    static constexpr std::string_view kName = "DescriptorRead";
    NativeString path;
    // Copied from DescriptorCheckFailure::code, so it may be the result of GetSecurityInfo, a last
    // error from the SDDL conversion, or ERROR_INVALID_DATA for unusable text.
    std::uint32_t code = 0;
    void fields(Fields& v) const { v("path", path)("code", code); }
    static constexpr std::string_view kText =
        "failed to read Windows security descriptor for {}: error {}";
    // The code is printed in decimal: 5 for C:\s ends the message with "C:\\s": error 5.
    auto values() const { return message_values(::quillmere::quoted(path), std::to_string(code)); }
  };
  // `actual` is the SDDL text (owner and DACL) of the descriptor found.
  struct DescriptorMismatch {
    static constexpr std::string_view kName = "DescriptorMismatch";
    NativeString path;
    // Owned text, moved out of the check's failure, so the error stays valid after the descriptor
    // and its handle are gone.
    std::string actual;
    void fields(Fields& v) const { v("path", path)("actual", actual); }
    static constexpr std::string_view kText =
        "protected Windows security descriptor mismatch for {}: {}";
    // The path is quoted, with its backslashes doubled, while the SDDL goes in as it stands and
    // ends the message, where it can be copied unchanged.
    auto values() const { return message_values(::quillmere::quoted(path), actual); }
  };

  using Variant = std::variant<UnsafePath, DescriptorRead, DescriptorMismatch>;
};
using InstalledResourceError = VariantError<InstalledResourceErrorVariants>;

}  // namespace quillmere::windows
