// Windows path comparison under native semantics: forward slashes, letter
// case, doubled or trailing separators, `.` components and `\\?\` prefixes do
// not change which object a path names. Pure functions; they never fail.
//
//   native_paths_equal(NativeString("C:\\Users\\Foo"), NativeString("c:/users/FOO/"))  // true
//   native_path_starts_with(NativeString("C:\\w\\src"), NativeString("C:\\W"))          // true
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/native_string.h"

namespace quillmere::policy {

// The case-independent form of one component text.
struct NativeName {
  enum class Form : uint8_t { Folded, Raw };
  // Folded: UTF-16 of the Unicode lower case; Raw: the units unchanged (the
  // text holds an unpaired surrogate). A Folded name never equals a Raw one.
  Form form = Form::Folded;
  std::u16string units;
  // In an object key only (object_path_key): the name as NTFS compares it
  // (unicode::upcase_units); empty in a native key.
  std::u16string upcased;

  friend bool operator==(const NativeName&, const NativeName&) = default;
  friend std::strong_ordering operator<=>(const NativeName&, const NativeName&) = default;
};

enum class NativeComponentKind : uint8_t { Prefix, RootDir, CurDir, ParentDir, Normal };

struct NativeComponent {
  NativeComponentKind kind = NativeComponentKind::Normal;
  NativeName name;  // only for Prefix and Normal

  friend bool operator==(const NativeComponent&, const NativeComponent&) = default;
  friend std::strong_ordering operator<=>(const NativeComponent&, const NativeComponent&) = default;
};

// The comparison key of a path: its components, `.` dropped, names folded.
// Totally ordered component by component (kind, then name form, then units);
// on a common prefix the shorter key sorts first.
struct NativePathKey {
  std::vector<NativeComponent> components;

  bool empty() const { return components.empty(); }
  std::size_t size() const { return components.size(); }
  bool has_parent_dir() const;

  friend bool operator==(const NativePathKey&, const NativePathKey&) = default;
  friend std::strong_ordering operator<=>(const NativePathKey&, const NativePathKey&) = default;
};

struct NativePathKeyHash {
  std::size_t operator()(const NativePathKey& key) const noexcept;
};

enum class PathPrefixKind : uint8_t {
  None,
  VerbatimUnc,
  VerbatimDisk,
  Verbatim,
  Device,
  Unc,
  Disk
};

// A path parsed once: its UTF-16 units, the kind of its prefix and its
// components as written (`.` included). The checks, the comparison key, the
// display form and joining all read this one form, so a path that goes
// through several of them is converted and split once.
//
//   ParsedPath directory(NativeString("C:\\w"));
//   if (directory.is_absolute() && !directory.has_parent_traversal()) key = directory.key();
class ParsedPath {
 public:
  struct Component {
    NativeComponentKind kind;
    // The text as written (Prefix and Normal; `.` and `..` too): a range of units().
    std::uint32_t begin;
    std::uint32_t size;
  };

  ParsedPath() = default;
  explicit ParsedPath(const NativeString& path);
  explicit ParsedPath(std::u16string units);

  const std::u16string& units() const { return units_; }
  NativeString text() const { return NativeString::from_utf16(units_); }
  PathPrefixKind prefix_kind() const { return prefix_; }
  const std::vector<Component>& components() const { return components_; }
  std::u16string_view text_of(const Component& component) const {
    return std::u16string_view(units_).substr(component.begin, component.size);
  }

  // A disk prefix followed by a separator, or a UNC, device or verbatim prefix.
  bool is_absolute() const;
  // A `..` component as written or in the display form (a verbatim name
  // holding `/..` counts too, so no spelling hides one).
  bool has_parent_traversal() const;
  NativePathKey key() const;
  NativePathKey object_key() const;
  // The plain spelling: namespace prefixes of drives and shares dropped,
  // separators made single backslashes, `.` dropped (and, in a verbatim
  // path, `..` applied).
  NativeString display() const;

 private:
  friend bool native_path_starts_with(const ParsedPath& path, const ParsedPath& base);

  std::u16string units_;
  PathPrefixKind prefix_ = PathPrefixKind::None;
  // A `..` as written, verbatim names split at both separators.
  bool written_traversal_ = false;
  std::vector<Component> components_;
};

bool native_path_starts_with(const ParsedPath& path, const ParsedPath& base);

NativeString native_path_display(const NativeString& path);
NativePathKey native_path_key(const NativeString& path);
bool native_paths_equal(const NativeString& a, const NativeString& b);
// The key that decides whether two paths name one filesystem object, where
// the policy's matching (the native key) would join names NTFS keeps apart
// (U+0130 and i U+0307, the Kelvin sign and k): equal only when the native
// keys are equal and each pair of names is equal as NTFS compares them.
// Ordered as the native keys first, so a map keyed by it keeps their order.
NativePathKey object_path_key(const NativeString& path);
bool same_object_path(const NativeString& a, const NativeString& b);
// Whether `path` lies at or below `base`, component by component (two keys
// of one kind, native or object); never for a key holding `..`.
bool key_at_or_below(const NativePathKey& path, const NativePathKey& base);
bool native_path_keys_equal(const NativePathKey& a, const NativePathKey& b);
// Whether path lies at or below base; false when either has a `..` component.
bool native_path_starts_with(const NativeString& path, const NativeString& base);
// Whether the needle's components occur as a contiguous run in the path's.
bool native_path_find_sequence(const NativeString& path, const NativeString& needle);
// The same on keys already built.
bool native_path_keys_find_sequence(const NativePathKey& path, const NativePathKey& needle);
bool path_has_parent_traversal(const NativeString& path);
// Whether the path is absolute: a disk prefix followed by a separator, or a
// UNC, device or verbatim prefix.
bool native_path_is_absolute(const NativeString& path);

// The path made of the first `count` components (a `.` among them writes
// nothing): the prefix as written, a backslash for the root, the names
// joined by single backslashes.
NativeString rebuild(const ParsedPath& path, std::size_t count);
// The parent directory: the path without its last name, or nothing for a
// path that is only a prefix and root (or empty).
std::optional<NativeString> parent_of(const ParsedPath& path);
// The prefix and root of the path: what is left once every name is stripped.
NativeString topmost_ancestor(const ParsedPath& path);

// The Unicode lower case of a whole text (full default mapping).
NativeString fold_case(const NativeString& text);
bool native_names_equal_ignore_case(const NativeString& a, const NativeString& b);

// The splitting of a path into components, with owned texts, for callers
// that walk them.
struct PathPiece {
  NativeComponentKind kind;
  std::u16string text;  // as written, for Prefix and Normal
};
struct SplitPath {
  PathPrefixKind prefix = PathPrefixKind::None;
  std::vector<PathPiece> pieces;  // CurDir pieces included
};
SplitPath split_native_path(std::u16string_view path);

}  // namespace quillmere::policy
