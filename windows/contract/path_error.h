// The common form of the errors of an open by handle (the pinned open of
// filesystem enforcement, the protected open of the setup client): a kind,
// the requested path, the Windows code of a failed call and, for a handle
// that names another object, the final path Windows gave. Each vocabulary
// lists its kinds once, as rows of a name, a message template and the fields
// it shows; paths appear in their quoted form, codes in decimal.
//
//   #define QM_THING_PATH_ERROR_KINDS(X) X(Open, "failed to open {}: Windows error {}", PathCode)
//   struct ThingVocabulary {
//     enum class Kind { QM_THING_PATH_ERROR_KINDS(QM_KIND_ENUMERATOR) };
//     static constexpr PathErrorRow kRows[] = {QM_THING_PATH_ERROR_KINDS(QM_PATH_ERROR_ROW)};
//   };
//   using ThingError = PathError<ThingVocabulary>;
//   ThingError{ThingError::Kind::Open, NativeString("C:\\a"), 5}.message();
//   // "failed to open \"C:\\\\a\": Windows error 5"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error_list.h"
#include "base/native_string.h"
#include "base/quote.h"

namespace quillmere::windows {

// Which fields a kind carries and shows, in this order.
enum class PathErrorShape : std::uint8_t {
  Path,      // path
  PathCode,  // path, code
  Mismatch,  // requested (held in `path`), final_path
};

struct PathErrorRow {
  std::string_view name;
  std::string_view message;
  PathErrorShape shape;
};

// A row of a vocabulary's list: X(Name, template, shape).
#define QM_PATH_ERROR_ROW(Name, text, shape) \
  {#Name, text, ::quillmere::windows::PathErrorShape::shape},

// True when each row's template takes as many values as its shape shows.
template <std::size_t N>
constexpr bool rows_fit_shapes(const PathErrorRow (&rows)[N]) {
  for (const PathErrorRow& row : rows) {
    std::size_t values = row.shape == PathErrorShape::Path ? 1 : 2;
    if (placeholder_count(row.message) != values) return false;
  }
  return true;
}

template <class Vocabulary>
struct PathError {
  using Kind = typename Vocabulary::Kind;
  static_assert(rows_fit_shapes(Vocabulary::kRows));

  PathError() = default;
  PathError(Kind kind, NativeString path, std::uint32_t code = 0)
      : kind(kind), path(std::move(path)), code(code) {}
  static PathError mismatch(Kind kind, NativeString requested, NativeString final_path) {
    PathError error(kind, std::move(requested));
    error.final_path = std::move(final_path);
    return error;
  }

  Kind kind{};
  // The path exactly as the caller gave it (`requested` of a mismatch).
  NativeString path;
  std::uint32_t code = 0;
  NativeString final_path;

  const PathErrorRow& row() const { return Vocabulary::kRows[static_cast<std::size_t>(kind)]; }
  std::string_view variant_name() const { return row().name; }

  std::string message() const {
    switch (row().shape) {
      case PathErrorShape::Path:
        return fill(row().message, {quoted(path)});
      case PathErrorShape::PathCode:
        return fill(row().message, {quoted(path), std::to_string(code)});
      case PathErrorShape::Mismatch:
        return fill(row().message, {quoted(path), quoted(final_path)});
    }
    return std::string(row().message);
  }
  std::string display() const { return message(); }
  // `Name { path: "C:\\a", code: 5 }`.
  std::string debug() const {
    std::string text(row().name);
    switch (row().shape) {
      case PathErrorShape::Path:
        return text + " { path: " + quoted(path) + " }";
      case PathErrorShape::PathCode:
        return text + " { path: " + quoted(path) + ", code: " + std::to_string(code) + " }";
      case PathErrorShape::Mismatch:
        return text + " { requested: " + quoted(path) + ", final_path: " + quoted(final_path) +
               " }";
    }
    return text;
  }

  friend bool operator==(const PathError&, const PathError&) = default;
};

}  // namespace quillmere::windows
