/*
 * Turns a grant into the sandbox a launch may run in. lower_approved_permissions checks that the
 * grant matches the plan's request, has not expired and names the same child processes; a grant of
 * everything requested reuses the sandbox already composed. Otherwise the filesystem and network
 * policies are rebuilt from the requested ones, with approval looked up by capability text, and
 * the result is composed again with the original roots, environment, ceiling and owner. Paths are
 * resolved in the plan's own context, because the lookup needs exactly the texts that
 * collect_request_capabilities produced from it.
 */
#include "permissions/lowering.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

namespace quillmere::permissions {
namespace {

using policy::FilesystemMode;
using policy::FilesystemPolicy;
using policy::FilesystemRule;
using policy::NetworkAccess;
using policy::NetworkPolicy;
using policy::PathSelector;
using policy::PolicyError;

LaunchAdapterError unsafe(const PolicyError& error) {
  return LaunchAdapterError::unsafe_lowering(error.display());
}
LaunchAdapterError unsafe(const policy::CompositionError& error) {
  return LaunchAdapterError::unsafe_lowering(error.display());
}

// Turns a policy error into an unsafe-lowering error, so that QM_ASSIGN_OR_RETURN can be used on
// policy calls in functions that return LaunchAdapterError.
template <class T>
Result<T, LaunchAdapterError> or_unsafe(Result<T, PolicyError> result) {
  if (!result) return Err(unsafe(result.error()));
  return std::move(result).value();
}

// The approved filesystem entries, for lookups by operation and path. A
// grant read back from a store keeps its lists as read, so they are sorted here.
class ApprovedPaths {
 public:
  // Only pointers are kept, so the approved list has to outlive this object and stay unchanged
  // meanwhile.
  explicit ApprovedPaths(const std::vector<FilesystemCapability>& approved) {
    entries_.reserve(approved.size());
    for (const FilesystemCapability& entry : approved) entries_.push_back(&entry);
    std::sort(entries_.begin(), entries_.end(), less);
  }
  // Access and path must both match: an approved Read of C:\w does not cover a Write of it, nor a
  // Read of C:\w\sub.
  bool contains(FilesystemAccess access, std::string_view path) const {
    FilesystemCapability probe{access, std::string(path)};
    return std::binary_search(entries_.begin(), entries_.end(), &probe, less);
  }

 private:
  // Compares the entries, not their addresses. The search passes the address of a local probe,
  // which has no meaningful place among the others.
  static bool less(const FilesystemCapability* a, const FilesystemCapability* b) { return *a < *b; }
  std::vector<const FilesystemCapability*> entries_;
};

Result<std::vector<FilesystemRule>, LaunchAdapterError> rebuild_rules(
    const FilesystemPolicy& requested, const policy::EffectivePathContext& context,
    const PermissionSet& approved) {
  ApprovedPaths approved_paths(approved.filesystem);
  std::vector<FilesystemRule> rules;
  for (const FilesystemRule& rule : requested.rules) {
    const PathSelector* selector = rule.target.selector();
    if (!selector) {
      // Deny globs only narrow what the launch may do: kept whatever was approved.
      if (rule.access == FilesystemAccess::Deny) rules.push_back(rule);
      continue;
    }
    // A selector that resolves to nothing yields no rule, even if its "selector:" entry was
    // approved. One with several paths is decided path by path, so part of them can be kept.
    for (NativeString& path : selector->resolve(context)) {
      // Taken before the path is moved into validate_absolute_path below.
      std::string text = path.display();
      // Tested ahead of the lookup, so a malformed path fails the whole lowering even when it was
      // not approved.
      if (!is_valid_text(text))
        return Err(LaunchAdapterError::invalid_request(
            PermissionModelError::invalid_capability(std::string(kInvalidFilesystemPath))));
      // Deny rules pass without a lookup, so a grant that leaves out a Deny entry cannot widen the
      // launch.
      if (rule.access != FilesystemAccess::Deny && !approved_paths.contains(rule.access, text))
        continue;
      QM_ASSIGN_OR_RETURN(NativeString kept,
                          or_unsafe(policy::validate_absolute_path(std::move(path))));
      QM_ASSIGN_OR_RETURN(
          FilesystemRule lowered,
          or_unsafe(FilesystemRule::make(
              policy::FilesystemRuleTarget::from_selector(PathSelector::absolute(std::move(kept))),
              rule.access)));
      lowered.missing_path = rule.missing_path;
      // Read-only subpaths only narrow a write rule; they are not looked up in
      // the grant. One requested rule becomes a rule per kept path, so a
      // subpath resolved under another of its paths (another workspace root)
      // is left off this one: disjoint from the kept path, it never narrowed
      // anything below it, and the builder would refuse it as not below.
      for (const PathSelector& subpath : rule.read_only_subpaths) {
        for (NativeString& sub : subpath.resolve(context)) {
          // Checked before the disjoint ones are skipped, so a subpath that is not a valid
          // absolute path is an error under whichever root it falls.
          QM_ASSIGN_OR_RETURN(NativeString checked,
                              or_unsafe(policy::validate_absolute_path(std::move(sub))));
          // Fetched anew on each pass: it refers into lowered, which the assignment at the end of
          // the loop replaces.
          const NativeString& parent = lowered.target.selector()->path;
          // With roots C:\a and C:\b and the subpath src\ro, the rule for C:\a\src keeps
          // C:\a\src\ro and skips C:\b\src\ro. A subpath above the kept path is not skipped but
          // handed to the builder, which decides on it.
          if (!policy::native_path_starts_with(checked, parent) &&
              !policy::native_path_starts_with(parent, checked))
            continue;
          QM_ASSIGN_OR_RETURN(lowered,
                              or_unsafe(FilesystemRule::add_read_only_subpath(
                                  std::move(lowered), PathSelector::absolute(std::move(checked)))));
        }
      }
      rules.push_back(std::move(lowered));
    }
  }
  return rules;
}

std::string local_ipc_text(const policy::LocalIpcEndpoint& endpoint) {
  return (endpoint.is_unix_socket() ? "unix:" : "pipe:") + endpoint.text.display();
}

// For each unix-socket rule, whether add_local_ipc_endpoints put it there as
// the mirror of a local-IPC socket. Those paths are not Windows-absolute, so
// add_unix_socket_rule would refuse them, and re-adding the local-IPC endpoint
// recreates them anyway. The mirrors were appended after the configured
// rules, so the last matching rules are the mirrors.
std::vector<bool> mirrored_socket_rules(const NetworkPolicy& requested) {
  // Counts the mirrors expected for each path and access, so a path given both as a configured
  // rule and as a local-IPC socket is told apart by number.
  std::map<std::pair<std::string, NetworkAccess>, std::size_t> mirrors;
  for (const policy::LocalIpcRule& rule : requested.local_ipc) {
    if (rule.endpoint.is_unix_socket()) ++mirrors[{rule.endpoint.path().wtf8(), rule.access}];
  }
  std::vector<bool> mirrored(requested.unix_socket_rules.size(), false);
  // Walks backwards because the mirrors stand last. With two equal rules and a count of 1, the
  // later one is marked and the earlier one is kept as configured. The decrement inside the
  // condition lets the unsigned index stop at 0, and an empty list is not entered.
  for (std::size_t i = requested.unix_socket_rules.size(); i-- > 0;) {
    const policy::UnixSocketRule& rule = requested.unix_socket_rules[i];
    auto found = mirrors.find({rule.path.wtf8(), rule.access});
    if (found == mirrors.end() || found->second == 0) continue;
    --found->second;
    mirrored[i] = true;
  }
  return mirrored;
}

}  // namespace

// True for a relative path with .git as its one normal component. CurDir pieces are skipped, while
// a prefix or any other kind of piece rules the path out; src\.git has two normal pieces and
// fails.
bool is_git_path(const NativeString& path) {
  policy::SplitPath split = policy::split_native_path(path.to_utf16());
  if (split.prefix != policy::PathPrefixKind::None) return false;
  std::size_t normal = 0;
  bool git = false;
  for (const policy::PathPiece& piece : split.pieces) {
    if (piece.kind == policy::NativeComponentKind::CurDir) continue;
    if (piece.kind != policy::NativeComponentKind::Normal) return false;
    ++normal;
    git = piece.text == u".git";
  }
  return normal == 1 && git;
}

Result<std::vector<NativeString>, policy::CompositionError> validate_workspace_roots(
    std::span<const NativeString> roots) {
  return policy::composition_root_set(roots);
}

// Roots come from the plan's inputs and go through the same set check as a first composition; on
// failure the request is dropped and the error returned.
Result<policy::CompositionRequest, policy::CompositionError> replace_validated_roots(
    policy::CompositionRequest request, std::span<const NativeString> roots) {
  QM_ASSIGN_OR_RETURN(request.workspace_roots, validate_workspace_roots(roots));
  return request;
}

Result<FilesystemPolicy, LaunchAdapterError> rebuild_filesystem_policy(
    const FilesystemPolicy& requested, const policy::EffectivePathContext& context,
    const PermissionSet& approved) {
  switch (requested.mode) {
    case FilesystemMode::Restricted: {
      // All rules are rebuilt before the policy is started, so a bad path ends the call early.
      QM_ASSIGN_OR_RETURN(std::vector<FilesystemRule> rules,
                          rebuild_rules(requested, context, approved));
      FilesystemPolicy policy = FilesystemPolicy::default_protected_paths();
      for (FilesystemRule& rule : rules) {
        QM_ASSIGN_OR_RETURN(
            policy, or_unsafe(FilesystemPolicy::add_rule(std::move(policy), std::move(rule))));
      }
      if (std::optional<std::size_t> depth = requested.glob_scan_max_depth) {
        QM_ASSIGN_OR_RETURN(policy, or_unsafe(FilesystemPolicy::set_glob_scan_max_depth(
                                        std::move(policy), *depth)));
      }
      // The new policy starts from the default protected paths, not the requested ones. If the
      // request did not protect .git, that default has to be lifted here; the loop below then adds
      // the other requested paths and leaves out .git, which the default covers.
      if (std::none_of(requested.protected_paths.begin(), requested.protected_paths.end(),
                       is_git_path))
        policy = FilesystemPolicy::allow_git_write(std::move(policy));
      for (const NativeString& path : requested.protected_paths) {
        if (!is_git_path(path)) {
          QM_ASSIGN_OR_RETURN(
              policy, or_unsafe(FilesystemPolicy::add_protected_path(std::move(policy), path)));
        }
      }
      return policy;
    }
    case FilesystemMode::Unrestricted: {
      // All or nothing: with only the Read marker approved there is no narrower policy to fall
      // back to, so the lowering is refused.
      ApprovedPaths approved_paths(approved.filesystem);
      if (!approved_paths.contains(FilesystemAccess::Read, kUnrestrictedFilesystem) ||
          !approved_paths.contains(FilesystemAccess::Write, kUnrestrictedFilesystem))
        return Err(LaunchAdapterError::unsafe_lowering(std::string(kUnrestrictedNeedsFullGrant)));
      return FilesystemPolicy{.protected_paths = {}, .mode = FilesystemMode::Unrestricted};
    }
    // The grant is not consulted, as the request carries no marker for this mode.
    case FilesystemMode::External:
      return FilesystemPolicy{.protected_paths = {}, .mode = FilesystemMode::External};
  }
  // Reached only with a value outside the enumeration; refusing is the outcome that opens nothing.
  return Err(LaunchAdapterError::unsafe_lowering(std::string(kUnrestrictedNeedsFullGrant)));
}

Result<NetworkPolicy, LaunchAdapterError> rebuild_network_policy(const NetworkPolicy& requested,
                                                                 const PermissionSet& approved) {
  NetworkPolicy policy;
  policy.mode = requested.mode;
  // With the network off, no rule or switch is carried over, not even an approved local-network
  // access.
  if (requested.mode != policy::NetworkMode::Enabled) return policy;

  // The views point into the approved entries, which must stay alive and unmoved while the set is
  // in use.
  std::unordered_set<std::string_view> endpoints;
  for (const NetworkCapability& entry : approved.network) endpoints.insert(entry.endpoint);
  bool open_domains = endpoints.contains(kNetworkEnabled);
  bool open_sockets = endpoints.contains(kUnixSocketsEnabled);
  bool local = endpoints.contains(kNetworkLocal);

  // An open mode that was requested but not approved drops to Restricted, so only the rules kept
  // below still count. Other modes pass unchanged.
  policy.domain_mode = requested.domain_mode == policy::DomainMode::Enabled && !open_domains
                           ? policy::DomainMode::Restricted
                           : requested.domain_mode;
  policy.unix_socket_mode =
      requested.unix_socket_mode == policy::UnixSocketMode::Enabled && !open_sockets
          ? policy::UnixSocketMode::Restricted
          : requested.unix_socket_mode;
  // Approval lets the requested value through but does not raise it: if the request said Deny, an
  // approved marker leaves it at Deny.
  policy.local_network_access =
      local ? requested.local_network_access : policy::LocalNetworkAccess::Deny;

  for (const policy::DomainRule& rule : requested.domain_rules) {
    // Approval of open domains covers each domain rule. Without it, an Allow rule needs its own
    // pattern among the approved texts, while a Deny rule is kept in either case.
    if (open_domains || rule.access == NetworkAccess::Deny ||
        endpoints.contains(rule.pattern.text)) {
      QM_ASSIGN_OR_RETURN(policy, or_unsafe(NetworkPolicy::add_domain_rule(
                                      std::move(policy), rule.pattern.text, rule.access)));
    }
  }
  std::vector<bool> mirrored = mirrored_socket_rules(requested);
  for (std::size_t i = 0; i < requested.unix_socket_rules.size(); ++i) {
    if (mirrored[i]) continue;
    const policy::UnixSocketRule& rule = requested.unix_socket_rules[i];
    if (open_sockets || rule.access == NetworkAccess::Deny ||
        endpoints.contains("unix:" + rule.path.display())) {
      QM_ASSIGN_OR_RETURN(policy, or_unsafe(NetworkPolicy::add_unix_socket_rule(
                                      std::move(policy), rule.path, rule.access)));
    }
  }
  for (const policy::LocalIpcRule& rule : requested.local_ipc) {
    // Approval of open sockets does not count here; an allowed local-IPC endpoint needs an entry
    // of its own. Adding one also brings back the mirror that was skipped above.
    if (rule.access == NetworkAccess::Deny || endpoints.contains(local_ipc_text(rule.endpoint))) {
      QM_ASSIGN_OR_RETURN(policy, or_unsafe(NetworkPolicy::add_local_ipc_endpoints(
                                      std::move(policy), rule.endpoint, rule.access)));
    }
  }
  return policy;
}

Result<LoweredGrant, LaunchAdapterError> lower_approved_permissions(const PreflightPlan& plan,
                                                                    PermissionGrant grant,
                                                                    const Clock& clock) {
  const PermissionRequest& request = plan.request;
  // The digest match comes first because everything after it reads the plan as the request that
  // was approved.
  if (!grant.validate_for_request(request)) return Err(LaunchAdapterError::grant_mismatch());
  if (grant.is_expired_at(clock.unix_seconds())) return Err(LaunchAdapterError::grant_expired());

  // The grant binds the launch to its program through the child-process
  // list alone. This is deliberate, and it matches the rest of the preflight
  // path: a request supplied to the runtime contributes only its identity
  // (the capabilities are derived again from the profile), and the runtime's
  // launch binding compares the program only, never the arguments.
  const PermissionSet& requested = request.capabilities();
  if (grant.approved.child_processes != requested.child_processes)
    return Err(LaunchAdapterError::partial_grant());

  // Nothing was cut, so the sandbox composed for the plan can be used as it is. The lists are
  // compared in order, so a stored grant with the same entries in another order goes on to the
  // rebuild.
  if (grant.approved.filesystem == requested.filesystem &&
      grant.approved.network == requested.network)
    return LoweredGrant{std::move(grant), plan.composed};

  // A partial grant can be honoured only by composing again, which needs the inputs of the first
  // composition.
  if (!plan.lowering) return Err(LaunchAdapterError::partial_grant());
  const LoweringInputs& inputs = *plan.lowering;
  // The composition request borrows its policy, so this local has to live until compose_sandbox
  // has returned.
  policy::SandboxPolicy rebuilt;
  QM_ASSIGN_OR_RETURN(
      rebuilt.filesystem,
      rebuild_filesystem_policy(inputs.policy.filesystem, inputs.context, grant.approved));
  QM_ASSIGN_OR_RETURN(rebuilt.network,
                      rebuild_network_policy(inputs.policy.network, grant.approved));

  policy::CompositionRequest request_without_roots{
      .workspace_roots = std::nullopt,
      .policy = rebuilt,
      .environment = inputs.environment,
      .ceiling = inputs.ceiling,
      .external_owner = inputs.external_owner,
  };
  using CompositionResult = Result<policy::CompositionRequest, policy::CompositionError>;
  // Absent roots stay absent instead of becoming an empty list, so the second composition sees the
  // same choice as the first.
  auto composition =
      inputs.workspace_roots
          ? replace_validated_roots(std::move(request_without_roots), *inputs.workspace_roots)
          : CompositionResult(std::move(request_without_roots));
  if (!composition) return Err(unsafe(composition.error()));
  auto composed = policy::compose_sandbox(std::move(composition).value());
  // The ceiling applies to the narrowed policy as well, and a composition it refuses is reported
  // as unsafe, with no fallback to the plan's wider sandbox.
  if (!composed) return Err(unsafe(composed.error()));
  return LoweredGrant{std::move(grant), std::move(composed).value()};
}

}  // namespace quillmere::permissions
