#include "policy/path.h"

#include <algorithm>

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
      std::size_t share_end =
          server_end < p.size() ? component_end(p, server_end + 1, true) : server_end;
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
    if (piece == u".")
      visit(Kind::CurDir, piece);
    else if (piece == u"..")
      visit(Kind::ParentDir, piece);
    else
      visit(Kind::Normal, piece);
    i = end;
  }
  return prefix.kind;
}

// A `\\?\` or `\\.\` drive or UNC form reduced to its plain spelling, or
// nothing when the path has none; the UNC form only when a share follows the
// server, since `\\?\UNC\srv` alone would otherwise turn into the rooted path
// `\srv`.
std::optional<std::u16string> plain_spelling(std::u16string_view p) {
  if (p.size() < 7 || !is_sep(p[0]) || !is_sep(p[1]) || (p[2] != u'?' && p[2] != u'.') ||
      !is_sep(p[3]))
    return std::nullopt;
  if (p.size() > 7 && ascii_lower(p[4]) == u'u' && ascii_lower(p[5]) == u'n' &&
      ascii_lower(p[6]) == u'c' && is_sep(p[7])) {
    std::u16string unc = u"\\\\";
    unc.append(p.substr(8));
    if (parse_prefix(unc).kind == PathPrefixKind::Unc) return unc;
    return std::nullopt;
  }
  if (is_ascii_letter(p[4]) && p[5] == u':' && is_sep(p[6])) return std::u16string(p.substr(4));
  return std::nullopt;
}

// Calls visit(piece) for each piece of a name split at both separators.
template <class Visit>
void for_each_subname(std::u16string_view name, Visit&& visit) {
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t end = i;
    while (end < name.size() && !is_sep(name[end])) ++end;
    visit(name.substr(i, end - i));
    i = end + 1;
  }
}

NativeName fold_name(std::u16string_view text) {
  if (!is_valid_utf16(text)) return {NativeName::Form::Raw, std::u16string(text), {}};
  return {NativeName::Form::Folded, unicode::to_lower(text), {}};
}

struct DisplayPiece {
  Kind kind;
  std::u16string_view text;  // Prefix and Normal
};

// The display form of a parsed path, as the components a parse of its text
// gives (never `.`), made from the one parse: that of the path itself, or of
// its plain spelling when it has a namespace prefix. Holds what its views
// point into, so it stays where it is made.
class DisplayForm {
 public:
  explicit DisplayForm(const ParsedPath& path) {
    const ParsedPath* source = &path;
    if (auto plain = plain_spelling(path.units())) source = &plain_.emplace(std::move(*plain));
    bare_disk_ = source->prefix_kind() == PathPrefixKind::Disk;
    if (is_verbatim(source->prefix_kind())) {
      resolve_verbatim(*source);
      return;
    }
    pieces_.reserve(source->components().size());
    for (const auto& component : source->components())
      if (component.kind != Kind::CurDir)
        pieces_.push_back({component.kind, source->text_of(component)});
    // A first name such as `C:` (after `.\`) reads back as a drive prefix:
    // the form is what its text parses to, so parse that text.
    if (source->prefix_kind() == PathPrefixKind::None && !pieces_.empty() &&
        pieces_.front().kind == Kind::Normal && pieces_.front().text.size() >= 2 &&
        is_ascii_letter(pieces_.front().text[0]) && pieces_.front().text[1] == u':') {
      const ParsedPath& reparsed = reparsed_.emplace(text());
      bare_disk_ = true;
      pieces_.clear();
      for (const auto& component : reparsed.components())
        if (component.kind != Kind::CurDir)
          pieces_.push_back({component.kind, reparsed.text_of(component)});
    }
  }
  DisplayForm(const DisplayForm&) = delete;
  DisplayForm& operator=(const DisplayForm&) = delete;

  const std::vector<DisplayPiece>& pieces() const { return pieces_; }

  std::u16string text() const {
    // The text a form read back from its text stays the text it was read from.
    if (reparsed_) return reparsed_->units();
    std::u16string out;
    bool after_bare_disk = false;
    for (const DisplayPiece& piece : pieces_) {
      switch (piece.kind) {
        case Kind::Prefix:
          out.append(piece.text);
          after_bare_disk = bare_disk_;
          continue;
        case Kind::RootDir:
          out.push_back(u'\\');
          after_bare_disk = false;
          continue;
        case Kind::CurDir:
          continue;
        case Kind::ParentDir:
        case Kind::Normal:
          if (!out.empty() && !is_sep(out.back()) && !after_bare_disk) out.push_back(u'\\');
          after_bare_disk = false;
          out.append(piece.kind == Kind::ParentDir ? std::u16string_view(u"..") : piece.text);
          continue;
      }
    }
    return out;
  }

 private:
  // Verbatim rule: a name is split again at both separators; `.` pieces
  // vanish and `..` removes the name before it.
  void resolve_verbatim(const ParsedPath& source) {
    bare_disk_ = false;
    std::size_t first_name = 0;
    for (const auto& component : source.components()) {
      switch (component.kind) {
        case Kind::Prefix:
        case Kind::RootDir:
          pieces_.push_back({component.kind, source.text_of(component)});
          first_name = pieces_.size();
          continue;
        case Kind::CurDir:
          continue;
        case Kind::ParentDir:
        case Kind::Normal:
          break;
      }
      for_each_subname(source.text_of(component), [&](std::u16string_view piece) {
        if (piece == u"..") {
          if (pieces_.size() > first_name) pieces_.pop_back();
        } else if (!piece.empty() && piece != u".") {
          pieces_.push_back({Kind::Normal, piece});
        }
      });
    }
  }

  std::optional<ParsedPath> plain_;
  std::optional<ParsedPath> reparsed_;
  std::vector<DisplayPiece> pieces_;
  bool bare_disk_ = false;
};

NativePathKey key_of(const DisplayForm& form) {
  NativePathKey key;
  key.components.reserve(form.pieces().size());
  for (const DisplayPiece& piece : form.pieces()) {
    if (piece.kind == Kind::Prefix || piece.kind == Kind::Normal)
      key.components.push_back({piece.kind, fold_name(piece.text)});
    else
      key.components.push_back({piece.kind, {}});
  }
  return key;
}

bool has_parent_dir(const DisplayForm& form) {
  for (const DisplayPiece& piece : form.pieces())
    if (piece.kind == Kind::ParentDir) return true;
  return false;
}

}  // namespace

ParsedPath::ParsedPath(const NativeString& path) : ParsedPath(path.to_utf16()) {}

ParsedPath::ParsedPath(std::u16string units) : units_(std::move(units)) {
  const std::u16string_view view(units_);
  prefix_ = for_each_component(view, [&](Kind kind, std::u16string_view text) {
    auto begin = static_cast<std::uint32_t>(text.empty() ? 0 : text.data() - view.data());
    components_.push_back({kind, begin, static_cast<std::uint32_t>(text.size())});
    if (kind == Kind::ParentDir) written_traversal_ = true;
    if (kind == Kind::Normal) {
      for_each_subname(text, [&](std::u16string_view piece) {
        if (piece == u"..") written_traversal_ = true;
      });
    }
  });
}

bool ParsedPath::is_absolute() const {
  switch (prefix_) {
    case PathPrefixKind::None:
      return false;
    case PathPrefixKind::Disk:
      return units_.size() > 2 && is_sep(units_[2]);
    default:
      return true;
  }
}

bool ParsedPath::has_parent_traversal() const {
  if (written_traversal_) return true;
  // The display form splits at `/` where a verbatim path does not: test both.
  return has_parent_dir(DisplayForm(*this));
}

NativePathKey ParsedPath::key() const { return key_of(DisplayForm(*this)); }

NativePathKey ParsedPath::object_key() const {
  const DisplayForm form(*this);
  NativePathKey key = key_of(form);
  for (std::size_t i = 0; i < key.components.size(); ++i) {
    const DisplayPiece& piece = form.pieces()[i];
    if (piece.kind == Kind::Prefix || piece.kind == Kind::Normal) {
      key.components[i].name.upcased = unicode::upcase_units(piece.text);
    }
  }
  return key;
}

NativeString ParsedPath::display() const {
  return NativeString::from_utf16(DisplayForm(*this).text());
}

SplitPath split_native_path(std::u16string_view path) {
  ParsedPath parsed{std::u16string(path)};
  SplitPath split;
  split.prefix = parsed.prefix_kind();
  split.pieces.reserve(parsed.components().size());
  for (const auto& component : parsed.components())
    split.pieces.push_back({component.kind, std::u16string(parsed.text_of(component))});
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

NativeString native_path_display(const NativeString& path) { return ParsedPath(path).display(); }

NativePathKey native_path_key(const NativeString& path) { return ParsedPath(path).key(); }

bool native_paths_equal(const NativeString& a, const NativeString& b) {
  return native_path_key(a) == native_path_key(b);
}

NativePathKey object_path_key(const NativeString& path) { return ParsedPath(path).object_key(); }

bool same_object_path(const NativeString& a, const NativeString& b) {
  return object_path_key(a) == object_path_key(b);
}

bool native_path_keys_equal(const NativePathKey& a, const NativePathKey& b) { return a == b; }

bool key_at_or_below(const NativePathKey& path, const NativePathKey& base) {
  if (base.size() > path.size() || path.has_parent_dir() || base.has_parent_dir()) return false;
  return std::equal(base.components.begin(), base.components.end(), path.components.begin());
}

bool native_path_starts_with(const ParsedPath& path, const ParsedPath& base) {
  // One display form each gives both the key and the traversal check.
  const DisplayForm path_form(path);
  if (path.written_traversal_ || has_parent_dir(path_form)) return false;
  const DisplayForm base_form(base);
  if (base.written_traversal_ || has_parent_dir(base_form)) return false;
  const NativePathKey path_key = key_of(path_form);
  const NativePathKey base_key = key_of(base_form);
  if (base_key.empty()) return path_key.empty() || path_key.components.front().kind == Kind::Normal;
  if (base_key.size() > path_key.size()) return false;
  for (std::size_t i = 0; i < base_key.size(); ++i)
    if (base_key.components[i] != path_key.components[i]) return false;
  return true;
}

bool native_path_starts_with(const NativeString& path, const NativeString& base) {
  return native_path_starts_with(ParsedPath(path), ParsedPath(base));
}

bool native_path_find_sequence(const NativeString& path, const NativeString& needle) {
  return native_path_keys_find_sequence(native_path_key(path), native_path_key(needle));
}

bool native_path_keys_find_sequence(const NativePathKey& path_key,
                                    const NativePathKey& needle_key) {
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
  return ParsedPath(path).has_parent_traversal();
}

bool native_path_is_absolute(const NativeString& path) { return ParsedPath(path).is_absolute(); }

NativeString rebuild(const ParsedPath& path, std::size_t count) {
  std::u16string out;
  bool after_name = false;
  for (std::size_t i = 0; i < count && i < path.components().size(); ++i) {
    const ParsedPath::Component& component = path.components()[i];
    switch (component.kind) {
      case Kind::Prefix:
        out += path.text_of(component);
        break;
      case Kind::RootDir:
        out += u'\\';
        after_name = false;
        continue;
      case Kind::CurDir:
        continue;
      case Kind::ParentDir:
      case Kind::Normal:
        if (after_name) out += u'\\';
        out += component.kind == Kind::ParentDir ? std::u16string_view(u"..")
                                                 : path.text_of(component);
        break;
    }
    after_name = component.kind != Kind::Prefix;
  }
  return NativeString::from_utf16(out);
}

std::optional<NativeString> parent_of(const ParsedPath& path) {
  std::size_t last = path.components().size();
  while (last > 0) {
    Kind kind = path.components()[last - 1].kind;
    if (kind == Kind::Normal || kind == Kind::ParentDir) break;
    if (kind != Kind::CurDir) return std::nullopt;
    --last;
  }
  if (last == 0) return std::nullopt;
  return rebuild(path, last - 1);
}

NativeString topmost_ancestor(const ParsedPath& path) {
  std::size_t count = 0;
  while (count < path.components().size() && (path.components()[count].kind == Kind::Prefix ||
                                              path.components()[count].kind == Kind::RootDir)) {
    ++count;
  }
  return rebuild(path, count);
}

NativeString fold_case(const NativeString& text) {
  return NativeString::from_utf16(unicode::to_lower(text.to_utf16()));
}

bool native_names_equal_ignore_case(const NativeString& a, const NativeString& b) {
  return unicode::to_lower(a.to_utf16()) == unicode::to_lower(b.to_utf16());
}

}  // namespace quillmere::policy
