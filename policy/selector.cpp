#include "policy/selector.h"

#include "base/held.h"
#include "base/quote.h"

namespace quillmere::policy {
namespace {

using Kind = NativeComponentKind;

// The checks of validate_absolute_path on a path and its parse.
Result<void, PolicyError> check_absolute(const NativeString& path, const ParsedPath& parsed) {
  if (path.empty()) return Err(PolicyError::empty_path());
  if (text_contains_nul(path)) return Err(PolicyError::path_contains_nul(path));
  if (!parsed.is_absolute()) return Err(PolicyError::expected_absolute(path));
  if (parsed.has_parent_traversal()) return Err(PolicyError::parent_traversal(path));
  return {};
}

Result<EffectivePathContext, PolicyError> add_unique(
    EffectivePathContext context, NativeString path,
    std::vector<NativeString> EffectivePathContext::* list,
    std::unordered_set<NativePathKey, NativePathKeyHash> EffectivePathContext::* keys) {
  const ParsedPath parsed(path);
  QM_RETURN_IF_ERROR(check_absolute(path, parsed));
  if ((context.*keys).insert(parsed.key()).second) (context.*list).push_back(std::move(path));
  return context;
}

}  // namespace

bool text_contains_nul(const NativeString& path) {
  return path.wtf8().find('\0') != std::string::npos;
}

Result<NativeString, PolicyError> validate_absolute_path(NativeString path) {
  QM_RETURN_IF_ERROR(check_absolute(path, ParsedPath(path)));
  return path;
}

Result<NativeString, PolicyError> validate_absolute_path(const ParsedPath& path) {
  NativeString text = path.text();
  QM_RETURN_IF_ERROR(check_absolute(text, path));
  return text;
}

Result<NativeString, PolicyError> validate_relative_path(NativeString path) {
  if (path.empty()) return Err(PolicyError::empty_path());
  if (text_contains_nul(path)) return Err(PolicyError::path_contains_nul(std::move(path)));
  const ParsedPath parsed(path);
  if (parsed.is_absolute()) return Err(PolicyError::expected_relative(std::move(path)));
  std::u16string normalised;
  for (const ParsedPath::Component& piece : parsed.components()) {
    switch (piece.kind) {
      case Kind::Prefix:
      case Kind::RootDir:
        return Err(PolicyError::expected_relative(std::move(path)));
      case Kind::ParentDir:
        return Err(PolicyError::parent_traversal(std::move(path)));
      case Kind::CurDir:
        break;
      case Kind::Normal:
        if (!normalised.empty()) normalised.push_back(u'\\');
        normalised += parsed.text_of(piece);
        break;
    }
  }
  if (normalised.empty()) return NativeString(".");
  return NativeString::from_utf16(normalised);
}

Result<PathSelector, PolicyError> workspace_relative_path(const NativeString& path) {
  QM_ASSIGN_OR_RETURN(NativeString normalised, validate_relative_path(path));
  return PathSelector{PathSelectorKind::WorkspaceRoot, std::move(normalised)};
}

PathSelector current_relative_path() {
  return {PathSelectorKind::WorkspaceRoot, NativeString(".")};
}

std::vector<NativeString> PathSelector::resolve(const EffectivePathContext& context) const {
  switch (kind) {
    case PathSelectorKind::Absolute:
      return {path};
    case PathSelectorKind::WorkspaceRoot: {
      std::vector<NativeString> paths;
      paths.reserve(context.workspace_roots.size());
      for (const NativeString& root : context.workspace_roots) {
        std::string joined = root.wtf8();
        if (joined.empty() || (joined.back() != '\\' && joined.back() != '/'))
          joined.push_back('\\');
        joined += path.wtf8();
        paths.push_back(held(NativeString::from_wtf8(joined)));  // joined from valid parts
      }
      return paths;
    }
    case PathSelectorKind::Root:
      return context.roots;
    case PathSelectorKind::Minimal:
      return context.minimal_paths;
    case PathSelectorKind::Tmpdir:
      return context.tmpdir ? std::vector<NativeString>{*context.tmpdir}
                            : std::vector<NativeString>{};
    case PathSelectorKind::SlashTmp:
      return context.slash_tmp ? std::vector<NativeString>{*context.slash_tmp}
                               : std::vector<NativeString>{};
  }
  return {};
}

std::string PathSelector::debug() const {
  static constexpr std::string_view kNames[] = {"Absolute", "WorkspaceRoot", "Root",
                                                "Minimal",  "Tmpdir",        "SlashTmp"};
  std::string kind_text(kNames[static_cast<int>(kind)]);
  if (has_path()) kind_text += "(" + quoted(path) + ")";
  return "PathSelector { kind: " + kind_text + " }";
}

bool operator==(const PathSelector& a, const PathSelector& b) {
  if (a.kind != b.kind) return false;
  return !a.has_path() || native_paths_equal(a.path, b.path);
}

std::size_t PathSelectorHash::operator()(const PathSelector& selector) const noexcept {
  std::size_t hash = static_cast<std::size_t>(selector.kind) * 0x9e3779b97f4a7c15ull;
  if (selector.has_path())
    hash ^= NativePathKeyHash{}(native_path_key(selector.path)) + (hash << 6);
  return hash;
}

Result<EffectivePathContext, PolicyError> EffectivePathContext::add_root(
    EffectivePathContext context, NativeString path) {
  return add_unique(std::move(context), std::move(path), &EffectivePathContext::roots,
                    &EffectivePathContext::root_keys);
}

Result<EffectivePathContext, PolicyError> EffectivePathContext::add_workspace_root(
    EffectivePathContext context, NativeString path) {
  return add_unique(std::move(context), std::move(path), &EffectivePathContext::workspace_roots,
                    &EffectivePathContext::workspace_root_keys);
}

Result<EffectivePathContext, PolicyError> EffectivePathContext::add_minimal_path(
    EffectivePathContext context, NativeString path) {
  return add_unique(std::move(context), std::move(path), &EffectivePathContext::minimal_paths,
                    &EffectivePathContext::minimal_path_keys);
}

}  // namespace quillmere::policy
