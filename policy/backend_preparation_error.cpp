/*
 * Makes preflight errors and renders them as a user message or a debug text. The kind decides
 * everything: it selects the table row with the name and message, and which one of capability,
 * source or path fills the placeholder.
 */
#include "policy/backend_preparation_error.h"

#include <array>

#include "base/quote.h"

namespace quillmere::policy {
namespace {

using Kind = BackendPreflightError::Kind;

struct Entry {
  std::string_view name;
  std::string_view text;
};

// Expanded from the same list as the enumerators, so the rows stand in the order of the kinds and
// entry_of can use the kind as an index.
constexpr Entry kEntries[] = {QM_BACKEND_PREFLIGHT_ERROR_KINDS(QM_KIND_ENTRY)};

const Entry& entry_of(Kind kind) { return kEntries[static_cast<std::size_t>(kind)]; }

bool has_path(Kind kind) {
  return kind == Kind::WorkingDirectoryDenied || kind == Kind::WorkingDirectoryResolution;
}

}  // namespace

std::string_view name_of(BackendPreflightError::Kind kind) { return entry_of(kind).name; }

BackendPreflightError BackendPreflightError::unsupported_capability(BackendCapability capability) {
  BackendPreflightError error;
  error.kind = Kind::UnsupportedCapability;
  error.capability = capability;
  return error;
}

// The other fields keep their defaults; with_source and with_path build on this and set theirs
// afterwards.
BackendPreflightError BackendPreflightError::of(Kind kind) {
  BackendPreflightError error;
  error.kind = kind;
  return error;
}

BackendPreflightError BackendPreflightError::with_source(Kind kind, CompositionError source) {
  BackendPreflightError error = of(kind);
  error.source = std::move(source);
  return error;
}

BackendPreflightError BackendPreflightError::with_path(Kind kind, NativeString path) {
  BackendPreflightError error = of(kind);
  error.path = std::move(path);
  return error;
}

// Both display and debug rely on this. A new kind whose message takes a source must be added here,
// or its "{}" would be shown unfilled; has_path has the same role for paths.
bool BackendPreflightError::has_source() const {
  return kind == Kind::InvalidRuntimeContext || kind == Kind::EnvironmentPreparation ||
         kind == Kind::FilesystemEvaluation || kind == Kind::NetworkEvaluation;
}

std::string BackendPreflightError::display() const {
  std::string_view text = entry_of(kind).text;
  if (kind == Kind::UnsupportedCapability) return fill(text, {display_text(capability)});
  if (has_source()) return fill(text, {source.display()});
  if (has_path(kind)) return fill(text, {quoted(path)});
  return std::string(text);
}

std::string BackendPreflightError::debug() const {
  std::string out(entry_of(kind).name);
  if (kind == Kind::UnsupportedCapability)
    return out + " { capability: " + std::string(name_of(capability)) + " }";
  if (has_source()) return out + " { source: " + source.debug() + " }";
  if (has_path(kind)) return out + " { path: " + quoted(path) + " }";
  return out;
}

}  // namespace quillmere::policy
