#include "policy/path.h"

#include "base/unicode.h"

namespace quillmere::policy {
namespace {

using Kind = NativeComponentKind;

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }
bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
char16_t ascii_lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + 32 : c; }

bool starts_verbatim(std::u16string_view p) { return p.substr(0, 4) == u"\\\\?\\"; }

// The end of the component that starts at `from`: the next separator.
std::size_t component_end(std::u16string_view p, std::size_t from, bool verbatim) {
  std::size_t i = from;
  while (i < p.size() && !(verbatim ? p[i] == u'\\' : is_sep(p[i]))) ++i;
  return i;
}

struct Prefix {
  PathPrefixKind kind = PathPrefixKind::None;
  std::size_t length = 0;
};

Prefix parse_prefix(std::u16string_view p) {
  if (starts_verbatim(p)) {
    std::u16string_view rest = p.substr(4);
    if (rest.substr(0, 4) == u"UNC\\") {
      std::size_t server_end = component_end(p, 8, true);
      std::size_t share_end = server_end < p.size() ? component_end(p, server_end + 1, true) : server_end;
      return {PathPrefixKind::VerbatimUnc, share_end};
    }
    if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == u':' &&
        (rest.size() == 2 || rest[2] == u'\\'))
      return {PathPrefixKind::VerbatimDisk, 6};
    return {PathPrefixKind::Verbatim, component_end(p, 4, true)};
  }
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    if (p.size() >= 4 && p[2] == u'.' && is_sep(p[3]))
      return {PathPrefixKind::Device, component_end(p, 4, false)};
    std::size_t server_end = component_end(p, 2, false);
    if (server_end > 2 && server_end < p.size()) {
      std::size_t share_end = component_end(p, server_end + 1, false);
      if (share_end > server_end + 1) return {PathPrefixKind::Unc, share_end};
    }
    return {};
  }
  if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == u':') return {PathPrefixKind::Disk, 2};
  return {};
}

bool prefix_implies_root(PathPrefixKind kind) {
  return kind == PathPrefixKind::Unc || kind == PathPrefixKind::Device;
}

bool is_verbatim(PathPrefixKind kind) {
  return kind == PathPrefixKind::VerbatimUnc || kind == PathPrefixKind::VerbatimDisk ||
         kind == PathPrefixKind::Verbatim;
}

// Calls visit(kind, text) for each component, `.` included as CurDir.
template <class Visit>
PathPrefixKind for_each_component(std::u16string_view p, Visit&& visit) {
  Prefix prefix = parse_prefix(p);
  bool verbatim = is_verbatim(prefix.kind);
  std::size_t i = prefix.length;
  if (prefix.kind != PathPrefixKind::None) visit(Kind::Prefix, p.substr(0, prefix.length));
  bool separated = i < p.size() && (verbatim ? p[i] == u'\\' : is_sep(p[i]));
  if (separated || prefix_implies_root(prefix.kind)) visit(Kind::RootDir, std::u16string_view());
  while (i < p.size()) {
    if (verbatim ? p[i] == u'\\' : is_sep(p[i])) {
      ++i;
      continue;
    }
    std::size_t end = component_end(p, i, verbatim);
    std::u16string_view piece = p.substr(i, end - i);
    if (piece == u".") visit(Kind::CurDir, piece);
    else if (piece == u"..") visit(Kind::ParentDir, piece);
    else visit(Kind::Normal, piece);
    i = end;
  }
  return prefix.kind;
}

// A `\\?\` or `\\.\` drive or UNC form is reduced to its plain spelling; the
// UNC form only when a share follows the server, since `\\?\UNC\srv` alone
// would otherwise turn into the rooted path `\srv`.
std::u16string strip_namespace_prefix(std::u16string_view p) {
  if (p.size() < 7 || !is_sep(p[0]) || !is_sep(p[1]) || (p[2] != u'?' && p[2] != u'.') ||
      !is_sep(p[3]))
    return std::u16string(p);
  if (p.size() > 7 && ascii_lower(p[4]) == u'u' && ascii_lower(p[5]) == u'n' &&
      ascii_lower(p[6]) == u'c' && is_sep(p[7])) {
    std::u16string unc = u"\\\\";
    unc.append(p.substr(8));
    if (parse_prefix(unc).kind == PathPrefixKind::Unc) return unc;
    return std::u16string(p);
  }
  if (is_ascii_letter(p[4]) && p[5] == u':' && is_sep(p[6])) return std::u16string(p.substr(4));
  return std::u16string(p);
}

std::u16string display_units(std::u16string_view path) {
  std::u16string working = strip_namespace_prefix(path);
  std::u16string out;
  out.reserve(working.size());
  bool bare_disk = false;
  bool verbatim = false;
  // For verbatim paths: where each kept name starts, so `..` can remove one.
  std::vector<std::size_t> name_starts;
  std::size_t after_root = 0;
  auto append_name = [&](std::u16string_view name) {
    if (!out.empty() && !is_sep(out.back()) && !bare_disk) out.push_back(u'\\');
    bare_disk = false;
    out.append(name);
  };
  for_each_component(working, [&](Kind kind, std::u16string_view text) {
    switch (kind) {
      case Kind::Prefix: {
        out.append(text);
        PathPrefixKind prefix = parse_prefix(working).kind;
        bare_disk = prefix == PathPrefixKind::Disk;
        verbatim = is_verbatim(prefix);
        after_root = out.size();
        return;
      }
      case Kind::RootDir:
        out.push_back(u'\\');
        bare_disk = false;
        after_root = out.size();
        return;
      case Kind::CurDir:
        return;
      case Kind::ParentDir:
      case Kind::Normal:
        break;
    }
    if (!verbatim) {
      append_name(text);
      return;
    }
    // Verbatim rule: a name is split again at both separators; `.` pieces
    // vanish and `..` removes the name before it.
    std::size_t i = 0;
    while (i <= text.size()) {
      std::size_t end = i;
      while (end < text.size() && !is_sep(text[end])) ++end;
      std::u16string_view piece = text.substr(i, end - i);
      if (piece == u"..") {
        if (!name_starts.empty()) {
          std::size_t start = name_starts.back();
          name_starts.pop_back();
          // Drop the name and the separator written before it.
          if (start > after_root && out[start - 1] == u'\\') --start;
          out.resize(start);
        }
      } else if (!piece.empty() && piece != u".") {
        if (!out.empty() && !is_sep(out.back())) out.push_back(u'\\');
        name_starts.push_back(out.size());
        out.append(piece);
      }
      i = end + 1;
    }
  });
  return out;
}

NativeName fold_name(std::u16string_view text) {
  if (!is_valid_utf16(text)) return {NativeName::Form::Raw, std::u16string(text)};
  return {NativeName::Form::Folded, unicode::to_lower(text)};
}

NativePathKey key_of_display(std::u16string_view display) {
  NativePathKey key;
  for_each_component(display, [&](Kind kind, std::u16string_view text) {
    switch (kind) {
      case Kind::CurDir: return;
      case Kind::Prefix:
      case Kind::Normal: key.components.push_back({kind, fold_name(text)}); return;
      default: key.components.push_back({kind, {}}); return;
    }
  });
  return key;
}

bool units_have_parent_dir(std::u16string_view path) {
  bool found = false;
  PathPrefixKind prefix = for_each_component(path, [&](Kind kind, std::u16string_view text) {
    if (kind == Kind::ParentDir) found = true;
    // A verbatim name holding `/..` is resolved by the display form; count it
    // as traversal too, so no spelling hides one.
    if (kind == Kind::Normal) {
      std::size_t i = 0;
      while (i <= text.size()) {
        std::size_t end = i;
        while (end < text.size() && !is_sep(text[end])) ++end;
        if (text.substr(i, end - i) == u"..") found = true;
        i = end + 1;
      }
    }
  });
  (void)prefix;
  return found;
}

// A path's key and whether it has a `..` component, from one display pass.
struct KeyAndTraversal {
  NativePathKey key;
  bool traversal;
};

KeyAndTraversal key_and_traversal(const NativeString& path) {
  std::u16string units = path.to_utf16();
  std::u16string display = display_units(units);
  // The display form splits at `/` where a verbatim path does not: test both.
  bool traversal = units_have_parent_dir(units) || units_have_parent_dir(display);
  return {key_of_display(display), traversal};
}

}  // namespace

SplitPath split_native_path(std::u16string_view path) {
  SplitPath split;
  split.prefix = for_each_component(path, [&](Kind kind, std::u16string_view text) {
    split.pieces.push_back({kind, std::u16string(text)});
  });
  return split;
}

bool NativePathKey::has_parent_dir() const {
  for (const auto& component : components)
    if (component.kind == Kind::ParentDir) return true;
  return false;
}

std::size_t NativePathKeyHash::operator()(const NativePathKey& key) const noexcept {
  // FNV-1a over the count, then each component's kind, form, length and units.
  uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&](uint64_t value) {
    hash ^= value;
    hash *= 0x100000001b3ull;
  };
  mix(key.components.size());
  for (const auto& component : key.components) {
    mix(static_cast<uint64_t>(component.kind));
    if (component.kind == Kind::Prefix || component.kind == Kind::Normal) {
      mix(static_cast<uint64_t>(component.name.form));
      mix(component.name.units.size());
      for (char16_t unit : component.name.units) mix(unit);
    }
  }
  return static_cast<std::size_t>(hash);
}

NativeString native_path_display(const NativeString& path) {
  return NativeString::from_utf16(display_units(path.to_utf16()));
}

NativePathKey native_path_key(const NativeString& path) {
  return key_of_display(display_units(path.to_utf16()));
}

bool native_paths_equal(const NativeString& a, const NativeString& b) {
  return native_path_key(a) == native_path_key(b);
}

bool native_path_keys_equal(const NativePathKey& a, const NativePathKey& b) { return a == b; }

bool native_path_starts_with(const NativeString& path, const NativeString& base) {
  auto [path_key, path_traversal] = key_and_traversal(path);
  if (path_traversal || path_key.has_parent_dir()) return false;
  auto [base_key, base_traversal] = key_and_traversal(base);
  if (base_traversal || base_key.has_parent_dir()) return false;
  if (base_key.empty())
    return path_key.empty() || path_key.components.front().kind == Kind::Normal;
  if (base_key.size() > path_key.size()) return false;
  for (std::size_t i = 0; i < base_key.size(); ++i)
    if (base_key.components[i] != path_key.components[i]) return false;
  return true;
}

bool native_path_find_sequence(const NativeString& path, const NativeString& needle) {
  return native_path_keys_find_sequence(native_path_key(path), native_path_key(needle));
}

bool native_path_keys_find_sequence(const NativePathKey& path_key, const NativePathKey& needle_key) {
  if (needle_key.empty() || needle_key.size() > path_key.size()) return false;
  for (std::size_t start = 0; start + needle_key.size() <= path_key.size(); ++start) {
    bool match = true;
    for (std::size_t i = 0; match && i < needle_key.size(); ++i)
      match = path_key.components[start + i] == needle_key.components[i];
    if (match) return true;
  }
  return false;
}

bool path_has_parent_traversal(const NativeString& path) {
  std::u16string units = path.to_utf16();
  return units_have_parent_dir(units) || units_have_parent_dir(display_units(units));
}

bool native_path_is_absolute(const NativeString& path) {
  std::u16string units = path.to_utf16();
  Prefix prefix = parse_prefix(units);
  switch (prefix.kind) {
    case PathPrefixKind::None: return false;
    case PathPrefixKind::Disk: return units.size() > 2 && is_sep(units[2]);
    default: return true;
  }
}

NativeString fold_case(const NativeString& text) {
  return NativeString::from_utf16(unicode::to_lower(text.to_utf16()));
}

bool native_names_equal_ignore_case(const NativeString& a, const NativeString& b) {
  return unicode::to_lower(a.to_utf16()) == unicode::to_lower(b.to_utf16());
}

}  // namespace quillmere::policy
