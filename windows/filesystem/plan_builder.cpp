/*
 * Gathers the objects a sandbox policy speaks of and turns them into a filesystem enforcement
 * plan. add_policy_target asks the policy for a path's access and pins the object, while
 * add_missing_target pins the nearest existing ancestor of a path that is absent. Both fill maps
 * in the builder, keyed by object path so that repeated additions meet in one entry.
 * collect_enforcement_targets comes last: it adds the protected names under each writable target,
 * classifies the targets and digests the result. The first failure ends the work and comes back as
 * a FilesystemPlanError.
 */
#include "windows/filesystem/plan_builder.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "policy/path_join.h"
#include "win32/constants.h"
#include "win32/file.h"
#include "windows/filesystem/listing.h"
#include "windows/filesystem/profile_digest.h"

namespace quillmere::windows::filesystem {
namespace {

using policy::FilesystemAccess;
using Kind = FilesystemPlanError::Kind;

constexpr std::uint32_t kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Enough to read and replace an object's access list, without asking for its data.
constexpr std::uint32_t kManagedAccess = WRITE_DAC | READ_CONTROL;

// Write is weaker than Read, Read weaker than Deny.
int strictness(FilesystemAccess access) {
  switch (access) {
    case FilesystemAccess::Write:
      return 0;
    case FilesystemAccess::Read:
      return 1;
    case FilesystemAccess::Deny:
      return 2;
  }
  // Reached only by a value outside the enumeration, which then counts as the strictest.
  return 2;
}

// Flags only accumulate: an object added once as a rule root and once as a protected name carries
// both, so check_policy_targets sees the restriction whichever came first.
TargetFlags merged(TargetFlags a, TargetFlags b) {
  return {.rule_root = a.rule_root || b.rule_root,
          .platform_base = a.platform_base || b.platform_base,
          .read_only_subpath = a.read_only_subpath || b.read_only_subpath,
          .deny_glob_match = a.deny_glob_match || b.deny_glob_match,
          .protected_name = a.protected_name || b.protected_name};
}

// Verifies the builder before each question to the policy, and reports a failure of either as
// BackendContract. An empty optional is a success, not an error: the policy answered External,
// which has no access value. The callers that need an access turn it into ExternalPath.
PlanResult<std::optional<FilesystemAccess>> evaluate(const FilesystemPlanBuilder& builder,
                                                     const NativeString& path) {
  if (auto verified = builder.verify(); !verified) {
    return Err(FilesystemPlanError::backend_contract(std::move(verified).error()));
  }
  auto decision = builder.sandbox.evaluate_path(path, builder.context);
  if (!decision) {
    return Err(FilesystemPlanError::backend_contract(policy::BackendPreflightError::with_source(
        policy::BackendPreflightError::Kind::FilesystemEvaluation, std::move(decision).error())));
  }
  switch (*decision) {
    case policy::FilesystemDecision::Read:
      return std::optional(FilesystemAccess::Read);
    case policy::FilesystemDecision::Write:
      return std::optional(FilesystemAccess::Write);
    case policy::FilesystemDecision::Deny:
      return std::optional(FilesystemAccess::Deny);
    case policy::FilesystemDecision::External:
      break;
  }
  return std::optional<FilesystemAccess>();
}

// A protected path must be read-only or denied under the policy.
PlanResult<void> check_protected_access(const FilesystemPlanBuilder& builder,
                                        const NativeString& evaluated) {
  QM_ASSIGN_OR_RETURN(std::optional<FilesystemAccess> access, evaluate(builder, evaluated));
  if (!access) return Err(FilesystemPlanError::at(Kind::ExternalPath, evaluated));
  if (*access == FilesystemAccess::Write) {
    return Err(FilesystemPlanError::at(Kind::ProtectedPathWritable, evaluated));
  }
  return {};
}

PlanResult<PinnedPath> pin(const NativeString& path, std::uint32_t access) {
  auto pinned = open_pinned_path(path, access, kShare);
  if (!pinned) return Err(FilesystemPlanError::from(std::move(pinned).error()));
  return std::move(pinned).value();
}

// Whether the object exists, read from its own metadata (a link is not
// followed); a failure other than not-found is Metadata.
PlanResult<bool> object_exists(const NativeString& path) {
  auto attributes = win32::GetFileAttributesW(path.to_utf16());
  if (attributes) return true;
  const win32::DWORD code = attributes.error();
  if (is_not_found(code)) return false;
  return Err(FilesystemPlanError::metadata(path, IoError::windows(code)));
}

// The names listed in a directory: (name, whether to descend into it). A
// directory that vanished lists nothing; a reparse point is never entered.
PlanResult<std::vector<std::pair<NativeString, bool>>> list_directory(const NativeString& dir) {
  std::vector<std::pair<NativeString, bool>> out;
  win32::Win32FindData data;
  auto find = find_first_entry(dir, data);
  if (!find) {
    const win32::DWORD code = find.error();
    if (is_not_found(code)) return out;
    return Err(FilesystemPlanError::metadata(dir, IoError::windows(code)));
  }
  // The opening call has already delivered the first entry, so the loop records before it asks for
  // the next. ERROR_NO_MORE_FILES is the ordinary end; another error discards what was listed so
  // far.
  while (true) {
    const bool descend = (data.file_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                         (data.file_attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    out.emplace_back(NativeString::from_utf16(data.file_name), descend);
    auto next = win32::FindNextFileW(*find, data);
    if (next) continue;
    if (next.error() == ERROR_NO_MORE_FILES) break;
    return Err(FilesystemPlanError::metadata(dir, IoError::windows(next.error())));
  }
  return out;
}

// Every occurrence of the protected name as a run of components strictly
// below the top level of a writable target: the shallowest one on each
// branch (what lies below it inherits its entries), within `max_depth`
// levels when given, links not followed. Relative paths, in walk order.
PlanResult<std::vector<NativeString>> nested_occurrences(const NativeString& root,
                                                         const NativeString& name,
                                                         std::optional<std::size_t> max_depth) {
  const policy::NativePathKey needle = policy::native_path_key(name);
  std::vector<NativeString> found;
  // (relative path, depth) of the directories still to list.
  std::vector<std::pair<NativeString, std::size_t>> pending = {{NativeString(), 0}};
  // Taking from the back makes this a depth-first walk without recursion. Depth counts the levels
  // below the root, which is itself 0.
  while (!pending.empty()) {
    auto [relative, depth] = std::move(pending.back());
    pending.pop_back();
    // With a limit of 2 the root (0) and its subdirectories (1) are listed but nothing deeper, so
    // a match has at most two components. A limit of 0 lists nothing.
    if (max_depth && depth >= *max_depth) continue;
    const NativeString dir = relative.empty() ? root : policy::join_native_path(root, relative);
    QM_ASSIGN_OR_RETURN(auto entries, list_directory(dir));
    for (auto& [entry, descend] : entries) {
      NativeString child = relative.empty() ? entry : policy::join_native_path(relative, entry);
      // The whole relative path is compared, not the entry alone, so that a name of several
      // components can match: for a\b, sub\a does not match and is descended into, then sub\a\b
      // does.
      if (policy::native_path_keys_find_sequence(policy::native_path_key(child), needle)) {
        // The top-level object of that name is handled by the caller; any
        // other spelling the policy matches there is another object.
        if (!policy::same_object_path(child, name)) found.push_back(std::move(child));
        // The top-level object ends its branch as well: for the name .git, the root's own .git is
        // neither reported nor entered.
        continue;
      }
      if (descend) pending.emplace_back(std::move(child), depth + 1);
    }
  }
  return found;
}

struct Entry {
  std::string_view name;
  std::string_view text;
};
// Both lookups index this table by the enumerator's value, so its entries must stand in the order
// of Kind, starting at zero.
constexpr Entry kEntries[] = {QM_FILESYSTEM_PLAN_ERROR_KINDS(QM_KIND_ENTRY)};

std::string_view template_of(Kind kind) { return kEntries[static_cast<std::size_t>(kind)].text; }

}  // namespace

PlanResult<std::optional<FilesystemAccess>> evaluate_policy_access(
    const FilesystemPlanBuilder& builder, const NativeString& path) {
  return evaluate(builder, path);
}

FilesystemPlanError FilesystemPlanError::backend_contract(policy::BackendPreflightError error) {
  FilesystemPlanError out;
  out.kind = Kind::BackendContract;
  out.contract = std::move(error);
  return out;
}

FilesystemPlanError FilesystemPlanError::from(EnforcementPathError error) {
  FilesystemPlanError out;
  out.kind = Kind::InvalidPath;
  out.invalid_path = std::move(error);
  return out;
}

FilesystemPlanError FilesystemPlanError::at(Kind kind, NativeString path) {
  FilesystemPlanError out;
  out.kind = kind;
  out.path = std::move(path);
  return out;
}

FilesystemPlanError FilesystemPlanError::metadata(NativeString path, IoError source) {
  FilesystemPlanError out = at(Kind::Metadata, std::move(path));
  out.source = std::move(source);
  return out;
}

FilesystemPlanError FilesystemPlanError::glob_scan(NativeString path, IoError source) {
  FilesystemPlanError out = at(Kind::GlobScan, std::move(path));
  out.source = std::move(source);
  return out;
}

FilesystemPlanError FilesystemPlanError::read_only_outside(NativeString path, NativeString root) {
  FilesystemPlanError out = at(Kind::ReadOnlyOutsideWriteRoot, std::move(path));
  out.root = std::move(root);
  return out;
}

std::string_view FilesystemPlanError::variant_name() const {
  return kEntries[static_cast<std::size_t>(kind)].name;
}

// Which fields are read depends on the kind, matching what the factories above fill in. A wrapped
// error speaks for itself, a kind without a path returns its template unchanged, and the rest put
// the quoted path into theirs. A cause that is not set gives an empty string.
std::string FilesystemPlanError::message() const {
  switch (kind) {
    case Kind::BackendContract:
      return contract ? contract->display() : std::string();
    case Kind::InvalidPath:
      return invalid_path ? invalid_path->message() : std::string();
    case Kind::ExternalOwnership:
    case Kind::MissingReadablePlatformBase:
    case Kind::SlashTmpScope:
    case Kind::UnboundedRootGlob:
      return std::string(template_of(kind));
    case Kind::Metadata:
    case Kind::GlobScan:
      return fill(template_of(kind), {quoted(path), source ? source->message() : std::string()});
    case Kind::ReadOnlyOutsideWriteRoot:
      return fill(template_of(kind), {quoted(path), quoted(root)});
    default:
      return fill(template_of(kind), {quoted(path)});
  }
}

// The object opened is pin_path, but the policy is asked about evaluated_path, so the two may be
// different spellings. The policy is asked first, and an external path is refused before anything
// is opened.
PlanResult<void> add_policy_target(FilesystemPlanBuilder& builder, const NativeString& pin_path,
                                   const NativeString& evaluated_path, TargetFlags flags) {
  QM_ASSIGN_OR_RETURN(std::optional<FilesystemAccess> access, evaluate(builder, evaluated_path));
  if (!access) return Err(FilesystemPlanError::at(Kind::ExternalPath, evaluated_path));
  QM_ASSIGN_OR_RETURN(PinnedPath pinned,
                      pin(pin_path, flags.platform_base ? FILE_GENERIC_READ : kManagedAccess));
  // The key comes from the path the handle resolved to, so two requested paths that lead to one
  // object share an entry.
  policy::NativePathKey key = policy::object_path_key(pinned.final_path);
  auto found = builder.policy_targets.find(key);
  if (found == builder.policy_targets.end()) {
    builder.policy_targets.emplace(std::move(key),
                                   PolicyTarget{std::move(pinned), evaluated_path, flags, *access});
    return {};
  }
  // The new handle closes here; the first one and its requested path stay.
  PolicyTarget& existing = found->second;
  // The stricter access wins in either order: Write then Read compares 1 > 0 and becomes Read,
  // while Read then Write compares 0 > 1 and stays Read.
  if (strictness(*access) > strictness(existing.access)) existing.access = *access;
  existing.flags = merged(existing.flags, flags);
  return {};
}

// Climbs from the path towards the top until an object exists, and pins that one as the anchor.
// With only C:\w present, C:\w\a\b is probed first, then C:\w\a, then C:\w, which becomes the
// anchor. A target of kind MissingRoot gets no anchor and nothing is probed for it.
PlanResult<void> add_missing_target(FilesystemPlanBuilder& builder, const NativeString& path,
                                    MissingTargetKind kind,
                                    const std::optional<NativeString>& boundary) {
  std::optional<PinnedPath> anchor;
  if (kind != MissingTargetKind::MissingRoot) {
    std::optional<NativeString> candidate = path;
    while (true) {
      // Tested before each probe, so nothing outside the boundary is looked at. Running out of
      // parents gives the same error, which names the path asked for and not the ancestor reached.
      if (!candidate || (boundary && !policy::native_path_starts_with(*candidate, *boundary))) {
        return Err(FilesystemPlanError::at(Kind::MissingTargetWithoutAnchor, path));
      }
      QM_ASSIGN_OR_RETURN(bool exists, object_exists(*candidate));
      if (exists) {
        QM_ASSIGN_OR_RETURN(PinnedPath pinned, pin(*candidate, kManagedAccess));
        anchor = std::move(pinned);
        break;
      }
      candidate = policy::parent_of(policy::ParsedPath(*candidate));
    }
  }
  auto key = std::make_pair(kind, policy::object_path_key(path));
  // The first entry for a kind and object path stays, with its anchor. The same path under another
  // kind is an entry of its own.
  if (!builder.missing_targets.contains(key)) {
    builder.missing_targets.emplace(std::move(key), MissingTarget{path, std::move(anchor), kind});
  }
  return {};
}

// Only Write can contradict these two flags; Read and Deny both satisfy them. Since
// add_policy_target merges flags and access, the answer can change with each addition, so the
// check is repeated after the last one.
PlanResult<void> check_policy_targets(const FilesystemPlanBuilder& builder) {
  for (const auto& [key, target] : builder.policy_targets) {
    if (target.access != FilesystemAccess::Write) continue;
    if (target.flags.protected_name) {
      return Err(FilesystemPlanError::at(Kind::ProtectedPathWritable, target.pinned.final_path));
    }
    if (target.flags.read_only_subpath) {
      return Err(FilesystemPlanError::at(Kind::ReadOnlyPolicyMismatch, target.pinned.final_path));
    }
  }
  return {};
}

PlanResult<std::vector<EnforcementTarget>> classify_policy_targets(
    const FilesystemPlanBuilder& builder) {
  QM_RETURN_IF_ERROR(check_policy_targets(builder));
  // All write roots are collected before a target is classified, because a read target may come
  // before the root that contains it. The pointers refer to keys of the map, which does not change
  // here.
  std::vector<const policy::NativePathKey*> write_roots;
  for (const auto& [key, target] : builder.policy_targets) {
    if (target.access == FilesystemAccess::Write) write_roots.push_back(&key);
  }
  std::vector<EnforcementTarget> targets;
  for (const auto& [key, target] : builder.policy_targets) {
    TargetKind kind = TargetKind::DenyRoot;
    switch (target.access) {
      case FilesystemAccess::Write:
        kind = TargetKind::WriteRoot;
        break;
      case FilesystemAccess::Deny:
        kind = TargetKind::DenyRoot;
        break;
      case FilesystemAccess::Read: {
        // With C:\w writable, a readable C:\w\docs becomes ReadOnlyInsideWriteRoot. Lying inside a
        // write root outranks the platform_base flag, which matters only for targets outside them
        // all.
        const bool inside = std::ranges::any_of(
            write_roots,
            [&](const policy::NativePathKey* root) { return policy::key_at_or_below(key, *root); });
        kind = inside                       ? TargetKind::ReadOnlyInsideWriteRoot
               : target.flags.platform_base ? TargetKind::PlatformReadRoot
                                            : TargetKind::ReadRoot;
        break;
      }
    }
    // A second handle is opened because the rights depend on the final kind. An object first added
    // as platform base was opened for reading only, but if it ends up a write root it needs
    // kManagedAccess.
    QM_ASSIGN_OR_RETURN(
        PinnedPath pinned,
        pin(target.pinned.final_path,
            kind == TargetKind::PlatformReadRoot ? FILE_GENERIC_READ : kManagedAccess));
    targets.push_back({std::move(pinned), target.flags, kind});
  }
  return targets;
}

PlanResult<FilesystemEnforcementPlan> collect_enforcement_targets(FilesystemPlanBuilder builder) {
  if (!builder.readable_base_present) {
    return Err(FilesystemPlanError::at(Kind::MissingReadablePlatformBase, {}));
  }
  QM_RETURN_IF_ERROR(check_policy_targets(builder));

  // The paths are copied out first, because the loop below adds to the very map they come from.
  std::vector<std::pair<NativeString, NativeString>> writable;
  for (const auto& [key, target] : builder.policy_targets) {
    if (target.access == FilesystemAccess::Write) {
      writable.emplace_back(target.pinned.final_path, target.requested_path);
    }
  }
  // The policy's depth limit for glob scans also bounds the search for nested names; without one
  // the whole tree is walked.
  const std::optional<std::size_t> scan_depth = builder.sandbox.glob_scan_depth().max_depth;
  for (const auto& [final_path, requested_path] : writable) {
    for (const auto& [name_key, name] : builder.protected_names) {
      // If C:\link was requested and resolves to D:\w, then D:\w\.git is opened while the policy
      // is asked about C:\link\.git.
      const NativeString pin_path = policy::join_native_path(final_path, name);
      const NativeString evaluated = policy::join_native_path(requested_path, name);
      // Asked before looking whether the object exists, so a protected name the policy would leave
      // writable fails the plan even when nothing is there yet.
      QM_RETURN_IF_ERROR(check_protected_access(builder, evaluated));
      QM_ASSIGN_OR_RETURN(bool exists, object_exists(pin_path));
      if (exists) {
        QM_RETURN_IF_ERROR(
            add_policy_target(builder, pin_path, evaluated, {.protected_name = true}));
      } else {
        // The write root is passed as the boundary, so the anchor is found at or below it and not
        // in a directory above.
        QM_RETURN_IF_ERROR(
            add_missing_target(builder, pin_path, MissingTargetKind::ProtectedPath, final_path));
      }
      // Nested occurrences (C:\\w\\sub\\.git) are read-only under the policy
      // too, yet would keep the write root's inherited entries: they become
      // targets of their own, never missing ones. One created after planning
      // is not covered.
      QM_ASSIGN_OR_RETURN(std::vector<NativeString> nested,
                          nested_occurrences(final_path, name, scan_depth));
      for (const NativeString& relative : nested) {
        const NativeString nested_evaluated = policy::join_native_path(requested_path, relative);
        QM_RETURN_IF_ERROR(check_protected_access(builder, nested_evaluated));
        QM_RETURN_IF_ERROR(add_policy_target(builder,
                                             policy::join_native_path(final_path, relative),
                                             nested_evaluated, {.protected_name = true}));
      }
    }
  }

  QM_ASSIGN_OR_RETURN(std::vector<EnforcementTarget> targets, classify_policy_targets(builder));
  // ReadOnlyInsideWriteRoot need not be named, as it occurs only beside a WriteRoot. The search
  // therefore fails only when each target is denied or there are none, which the
  // readable_base_present flag alone does not rule out.
  const auto base = std::ranges::find_if(targets, [](const EnforcementTarget& target) {
    return target.kind == TargetKind::ReadRoot || target.kind == TargetKind::PlatformReadRoot ||
           target.kind == TargetKind::WriteRoot;
  });
  if (base == targets.end()) {
    return Err(FilesystemPlanError::at(Kind::MissingReadablePlatformBase, {}));
  }
  FilesystemEnforcementPlan plan;
  plan.base_path = base->pinned.final_path;
  for (auto& [key, target] : builder.missing_targets) plan.missing.push_back(std::move(target));
  plan.targets = std::move(targets);
  // Computed from the plan's own lists once both are filled, since the local targets have been
  // moved from by now.
  plan.profile_sha256 = compute_filesystem_profile_sha256(plan.targets, plan.missing);
  return plan;
}

}  // namespace quillmere::windows::filesystem
