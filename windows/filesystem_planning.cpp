#include "windows/filesystem_planning.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "policy/backend_preparation.h"
#include "policy/path.h"
#include "policy/path_join.h"
#include "win32/constants.h"
#include "win32/environment.h"
#include "win32/file.h"
#include "windows/filesystem/listing.h"

namespace quillmere::windows {
namespace {

using filesystem::FilesystemPlanBuilder;
using filesystem::FilesystemPlanError;
using filesystem::MissingTargetKind;
using filesystem::PlanResult;
using Kind = FilesystemPlanError::Kind;
using policy::FilesystemAccess;
using policy::PathSelectorKind;

// One prefix followed by the root directory and nothing else: D:\, \\server\share\.
bool is_volume_root(const NativeString& path) {
  const policy::ParsedPath parsed(path);
  const auto& components = parsed.components();
  return components.size() == 2 && components[0].kind == policy::NativeComponentKind::Prefix &&
         components[1].kind == policy::NativeComponentKind::RootDir;
}

bool has_recursive_segment(const NativeString& pattern) {
  const std::u16string units = pattern.to_utf16();
  std::size_t start = 0;
  while (true) {
    const std::size_t end = units.find_first_of(u"\\/", start);
    const std::u16string_view segment =
        std::u16string_view(units).substr(start, end == std::u16string::npos ? end : end - start);
    if (segment == u"**") return true;
    if (end == std::u16string::npos) return false;
    start = end + 1;
  }
}

// The object's own attributes (a link is not followed); none when it is gone.
PlanResult<std::optional<win32::DWORD>> attributes_of(const NativeString& path) {
  auto attributes = win32::GetFileAttributesW(path.to_utf16());
  if (attributes) return std::optional<win32::DWORD>(*attributes);
  if (filesystem::is_not_found(attributes.error())) return std::optional<win32::DWORD>();
  return Err(FilesystemPlanError::metadata(path, IoError::windows(attributes.error())));
}

// Read, Write or Deny; none for an externally enforced path.
PlanResult<std::optional<FilesystemAccess>> evaluate(const FilesystemPlanBuilder& builder,
                                                     const NativeString& path) {
  return filesystem::evaluate_policy_access(builder, path);
}

std::optional<NativeString> system32_path() {
  auto root = win32::get_environment_variable(u"SystemRoot");
  if (!root) return std::nullopt;
  return policy::join_native_path(NativeString::from_utf16(*root), NativeString("System32"));
}

PlanResult<void> plan_path_rule(FilesystemPlanBuilder& builder, const policy::FilesystemRule& rule,
                                const policy::PathSelector& selector,
                                const std::optional<NativeString>& system32) {
  if (selector.kind == PathSelectorKind::SlashTmp) {
    return Err(FilesystemPlanError::at(Kind::SlashTmpScope, {}));
  }
  for (const NativeString& path : policy::resolve_in_context(builder.context, selector)) {
    QM_ASSIGN_OR_RETURN(std::optional<FilesystemAccess> access, evaluate(builder, path));
    const bool grants = access == FilesystemAccess::Read || access == FilesystemAccess::Write;
    if (grants && (selector.kind == PathSelectorKind::Root ||
                   selector.kind == PathSelectorKind::Minimal || is_volume_root(path))) {
      builder.readable_base_present = true;
    }
    const bool is_system32 = selector.kind == PathSelectorKind::Minimal && system32 &&
                             policy::native_paths_equal(path, *system32);
    QM_ASSIGN_OR_RETURN(std::optional<win32::DWORD> attributes, attributes_of(path));
    if (!attributes) {
      if (rule.missing_path == policy::MissingPathBehavior::Error) {
        return Err(FilesystemPlanError::at(Kind::RequiredPathMissing, path));
      }
      QM_RETURN_IF_ERROR(
          add_missing_target(builder, path, MissingTargetKind::MissingRoot, std::nullopt));
      continue;
    }
    QM_RETURN_IF_ERROR(
        add_policy_target(builder, path, path, {.rule_root = true, .platform_base = is_system32}));
    // The composed access decides: a subpath of a rule the ceiling narrowed
    // to reading is read-only already.
    if (access != FilesystemAccess::Write) continue;
    for (const policy::PathSelector& subpath : rule.read_only_subpaths) {
      for (const NativeString& sub : policy::resolve_in_context(builder.context, subpath)) {
        if (!policy::native_path_starts_with(sub, path)) {
          return Err(FilesystemPlanError::read_only_outside(sub, path));
        }
        QM_ASSIGN_OR_RETURN(std::optional<win32::DWORD> sub_attributes, attributes_of(sub));
        if (sub_attributes) {
          QM_RETURN_IF_ERROR(add_policy_target(builder, sub, sub, {.read_only_subpath = true}));
        } else {
          QM_RETURN_IF_ERROR(
              add_missing_target(builder, sub, MissingTargetKind::ReadOnlySubpath, path));
        }
      }
    }
  }
  return {};
}

struct ScanEntry {
  NativeString path;
  win32::DWORD attributes = 0;
  std::size_t depth = 0;
};

PlanResult<void> plan_deny_glob(FilesystemPlanBuilder& builder,
                                const policy::FilesystemGlobRule& glob, std::size_t scan_depth) {
  for (const NativeString& root : policy::scan_roots(builder.context, glob)) {
    if (scan_depth == 0 && is_volume_root(root) && has_recursive_segment(glob.pattern)) {
      return Err(FilesystemPlanError::at(Kind::UnboundedRootGlob, {}));
    }
    QM_ASSIGN_OR_RETURN(std::optional<win32::DWORD> root_attributes, attributes_of(root));
    if (!root_attributes) continue;
    std::map<policy::NativePathKey, NativeString> matches;
    std::vector<ScanEntry> stack = {{root, *root_attributes, 0}};
    while (!stack.empty()) {
      ScanEntry entry = std::move(stack.back());
      stack.pop_back();
      if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Err(FilesystemPlanError::at(Kind::GlobReparsePoint, entry.path));
      }
      if (policy::matches_in_context(builder.context, glob, entry.path)) {
        matches.try_emplace(policy::object_path_key(entry.path), entry.path);
      }
      if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
      if (scan_depth != 0 && entry.depth >= scan_depth) continue;
      std::map<policy::NativePathKey, ScanEntry> children;
      win32::Win32FindData data;
      auto find = filesystem::find_first_entry(entry.path, data);
      if (!find) {
        // Not found: a directory that holds nothing.
        if (filesystem::is_not_found(find.error())) continue;
        return Err(FilesystemPlanError::glob_scan(entry.path, IoError::windows(find.error())));
      }
      while (true) {
        const std::u16string& name = data.file_name;
        if (name != u"." && name != u"..") {
          NativeString child = policy::join_native_path(entry.path, NativeString::from_utf16(name));
          // Two names NTFS keeps apart are two entries, however they fold.
          policy::NativePathKey key = policy::object_path_key(child);
          children.try_emplace(std::move(key),
                               ScanEntry{std::move(child), data.file_attributes, entry.depth + 1});
        }
        auto next = win32::FindNextFileW(*find, data);
        if (next) continue;
        if (next.error() == ERROR_NO_MORE_FILES) break;
        return Err(FilesystemPlanError::glob_scan(entry.path, IoError::windows(next.error())));
      }
      // Largest key pushed first, so the smallest is visited next.
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        stack.push_back(std::move(it->second));
      }
    }
    for (const auto& [key, match] : matches) {
      QM_ASSIGN_OR_RETURN(std::optional<FilesystemAccess> access, evaluate(builder, match));
      if (access != FilesystemAccess::Deny) {
        return Err(FilesystemPlanError::at(Kind::GlobPolicyMismatch, match));
      }
      QM_RETURN_IF_ERROR(add_policy_target(builder, match, match, {.deny_glob_match = true}));
    }
  }
  return {};
}

}  // namespace

PlanResult<filesystem::FilesystemEnforcementPlan> plan_filesystem_enforcement(
    const WindowsBackend& backend, const PreparedBackendRequest& request) {
  auto verify = [&]() { return check_prepared_request(request, backend); };
  if (auto verified = verify(); !verified) {
    return Err(FilesystemPlanError::backend_contract(std::move(verified).error()));
  }
  const policy::ComposedSandbox& sandbox = *request.sandbox;
  const auto& policies = sandbox.filesystem();
  if (policies.requested.mode == policy::FilesystemMode::External ||
      policies.ceiling.mode == policy::FilesystemMode::External) {
    return Err(FilesystemPlanError::at(Kind::ExternalOwnership, {}));
  }
  const std::size_t scan_depth = sandbox.glob_scan_depth().max_depth.value_or(0);
  FilesystemPlanBuilder builder(sandbox, request.path_context, verify);
  const std::optional<NativeString> system32 = system32_path();
  for (const policy::CompiledFilesystemPolicy* policy : {&policies.requested, &policies.ceiling}) {
    for (const NativeString& name : policy->protected_paths) {
      builder.protected_names.try_emplace(policy::native_path_key(name), name);
    }
    for (const policy::FilesystemRule& rule : policy->rules) {
      if (const policy::PathSelector* selector = rule.target.selector()) {
        QM_RETURN_IF_ERROR(plan_path_rule(builder, rule, *selector, system32));
      } else if (const policy::FilesystemGlobRule* glob = rule.target.glob()) {
        QM_RETURN_IF_ERROR(plan_deny_glob(builder, *glob, scan_depth));
      }
    }
  }
  return filesystem::collect_enforcement_targets(std::move(builder));
}

WindowsBackendError from_filesystem_planning(FilesystemPlanError error) {
  switch (error.kind) {
    case Kind::BackendContract:
      return WindowsBackendError::backend_contract(std::move(*error.contract));
    case Kind::ExternalOwnership:
      return WindowsBackendError::filesystem_shape_error(FilesystemShapeReason::ExternalOwnership);
    case Kind::MissingReadablePlatformBase:
      return WindowsBackendError::filesystem_shape_error(
          FilesystemShapeReason::MissingReadablePlatformBase);
    case Kind::SlashTmpScope:
      return WindowsBackendError::filesystem_shape_error(FilesystemShapeReason::SlashTmpScope);
    case Kind::UnboundedRootGlob:
      return WindowsBackendError::filesystem_shape_error(FilesystemShapeReason::UnboundedRootGlob);
    default:
      return WindowsBackendError::carrying(WindowsBackendError::Kind::FilesystemPlanning,
                                           std::move(error));
  }
}

}  // namespace quillmere::windows
