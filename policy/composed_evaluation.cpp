// The answers of a composed sandbox: each question asked of the requested
// side, then of the ceiling, the first error returned and the stricter of
// the two answers kept.
#include <algorithm>
#include <unordered_set>

#include "policy/composed_sandbox.h"

namespace quillmere::policy {
namespace {

// Both conditions must hold on the same rule: a Deny on an exact path or a glob with another
// access does not make glob_scan_depth count this side.
bool has_deny_glob(const CompiledFilesystemPolicy& policy) {
  return std::any_of(policy.rules.begin(), policy.rules.end(), [](const FilesystemRule& rule) {
    return rule.target.is_glob() && rule.access == FilesystemAccess::Deny;
  });
}

// Looks at the endpoint alone, so a pipe rule counts whatever access it gives.
bool has_named_pipe(const CompiledNetworkPolicy& policy) {
  return std::any_of(policy.local_ipc.begin(), policy.local_ipc.end(),
                     [](const LocalIpcRule& rule) { return rule.endpoint.is_named_pipe(); });
}

bool has_unix_socket_rule(const CompiledNetworkPolicy& policy, NetworkAccess access) {
  return std::any_of(policy.unix_socket_rules.begin(), policy.unix_socket_rules.end(),
                     [&](const UnixSocketRule& rule) { return rule.access == access; });
}

// Unix-socket IPC is closed on a side that disables it, or restricts it
// without allowing any socket.
bool unix_sockets_closed(const CompiledNetworkPolicy& policy) {
  // A Restricted side holding only Deny rules is closed just like a Disabled one, while a single
  // Allow rule opens it. An Enabled side is not closed here, even with Deny rules.
  return policy.unix_socket_mode == UnixSocketMode::Disabled ||
         (policy.unix_socket_mode == UnixSocketMode::Restricted &&
          !has_unix_socket_rule(policy, NetworkAccess::Allow));
}

// A side without a single rule still counts when its mode is not Enabled, because a Restricted
// side refuses hosts that no rule names.
bool has_domain_rules(const CompiledNetworkPolicy& policy) {
  return !policy.domain_rules.empty() || policy.domain_mode != DomainMode::Enabled;
}

CompositionError network_failure(const PolicyError& error) {
  return CompositionError::policy_evaluation(PolicyDomain::Network, error);
}

// The specification applied, its error turned into the composition's.
Result<Environment, CompositionError> apply_side(const EnvironmentSpec& spec, Environment input) {
  // Takes over the input, so the caller must use the returned environment from here on.
  auto applied = spec.apply(std::move(input));
  if (applied) return std::move(*applied);
  const CommandSpecError& error = applied.error();
  // Keeps a base refusal the same error kind that compose_environment gives for its own base
  // check, so callers handle one kind; other errors are wrapped whole.
  if (error.kind == CommandSpecError::Kind::EnvironmentBaseTooPermissive)
    return Err(CompositionError::environment_base_too_permissive(error.required, error.supplied));
  return Err(CompositionError::environment_application(error));
}

}  // namespace

// Read with Write gives Read, whichever side holds which. External has no place in the order Deny,
// Read, Write, so it is settled first.
FilesystemDecision stricter_of(FilesystemDecision requested, FilesystemDecision ceiling) {
  using D = FilesystemDecision;
  if (requested == D::External) return ceiling == D::External ? D::External : D::Deny;
  // The requested side cannot be External any more, so an External ceiling here means the sides
  // disagree, and that is a Deny.
  if (requested == D::Deny || ceiling == D::Deny || ceiling == D::External) return D::Deny;
  return requested == D::Read || ceiling == D::Read ? D::Read : D::Write;
}

NetworkDecision stricter_of(NetworkDecision requested, NetworkDecision ceiling) {
  using D = NetworkDecision;
  if (requested == D::External) return ceiling == D::External ? D::External : D::Deny;
  // Only two Allows pass; an Allow against an External ceiling falls through to Deny.
  if (requested == D::Allow && ceiling == D::Allow) return D::Allow;
  return D::Deny;
}

AddressDecision stricter_of(const AddressDecision& requested, const AddressDecision& ceiling) {
  using K = AddressDecision::Kind;
  if (requested.kind == K::External)
    return ceiling.kind == K::External ? AddressDecision::external() : AddressDecision::deny();
  // The two addresses are not compared: a requested connect to port 443 against a ceiling connect
  // to port 8443 still yields the one to 443.
  if (requested.kind == K::Connect && ceiling.kind == K::Connect) return requested;
  return AddressDecision::deny();
}

NetworkShape ComposedNetworkPolicy::network_shape() const {
  NetworkShape shape;
  // When the modes differ, Enabled against External included, neither branch runs and the mode
  // keeps its Disabled default.
  if (requested.mode == NetworkMode::Enabled && ceiling.mode == NetworkMode::Enabled)
    shape.mode = NetworkMode::Enabled;
  else if (requested.mode == NetworkMode::External && ceiling.mode == NetworkMode::External)
    shape.mode = NetworkMode::External;
  // Must stay above the early return, or a pipe rule would be lost whenever the effective mode is
  // not Enabled.
  shape.windows_named_pipe_rules = has_named_pipe(requested) || has_named_pipe(ceiling);
  if (shape.mode != NetworkMode::Enabled) return shape;

  // One side with rules is enough, since every host is put to both sides.
  shape.domain_rules = has_domain_rules(requested) || has_domain_rules(ceiling);
  shape.local_address_restrictions = requested.local_network_access == LocalNetworkAccess::Deny ||
                                     ceiling.local_network_access == LocalNetworkAccess::Deny;
  // Derived from the two flags above, so it must be computed after them.
  shape.resolved_targets = shape.domain_rules || shape.local_address_restrictions;
  // The order of this chain decides which flag wins: a Restricted side with an Allow rule against
  // a Disabled one gives isolation, not rules. Being one chain, it also keeps the flags exclusive.
  if (unix_sockets_closed(requested) || unix_sockets_closed(ceiling))
    shape.local_ipc_isolation = true;
  else if (requested.unix_socket_mode == UnixSocketMode::Restricted ||
           ceiling.unix_socket_mode == UnixSocketMode::Restricted)
    shape.local_ipc_rules = true;
  else
    shape.local_ipc_deny_rules = has_unix_socket_rule(requested, NetworkAccess::Deny) ||
                                 has_unix_socket_rule(ceiling, NetworkAccess::Deny);
  return shape;
}

Result<ParsedHost, CompositionError> ComposedNetworkPolicy::parse_network_host(
    std::string_view host) {
  auto parsed = ParsedHost::parse(host);
  // Host errors carry the Network domain, whichever overload or caller asked for the parse.
  if (!parsed) return Err(network_failure(parsed.error()));
  return std::move(*parsed);
}

Result<NetworkDecision, CompositionError> ComposedNetworkPolicy::evaluate_network_host(
    std::string_view host) const {
  // Both sides parse a host alike, so one parse stands for both.
  QM_ASSIGN_OR_RETURN(ParsedHost parsed, parse_network_host(host));
  return evaluate_network_host(parsed);
}

NetworkDecision ComposedNetworkPolicy::evaluate_network_host(const ParsedHost& host) const {
  return stricter_of(requested.evaluate_host(host), ceiling.evaluate_host(host));
}

Result<AddressDecision, CompositionError> ComposedNetworkPolicy::evaluate_network_address(
    const ResolvedTarget& target, const SocketAddress& address) const {
  QM_ASSIGN_OR_RETURN(ParsedHost parsed, parse_network_host(target.host));
  // The whole address list goes along with the one address being checked, so each side can judge
  // the address against everything the host resolved to.
  return evaluate_network_address(parsed, target.addresses, address);
}

AddressDecision ComposedNetworkPolicy::evaluate_network_address(
    const ParsedHost& host, std::span<const SocketAddress> addresses,
    const SocketAddress& address) const {
  return stricter_of(requested.evaluate_address(host, addresses, address),
                     ceiling.evaluate_address(host, addresses, address));
}

Result<FilesystemDecision, CompositionError> ComposedSandbox::evaluate_path(
    const NativeString& path, const SandboxPathContext& context) const {
  // Compares identity, not content: a copy of this sandbox shares the token and passes, while a
  // twin composed from equal policies does not.
  if (!(context.token() == token_)) return Err(CompositionError::path_context_mismatch());
  // A failure here returns before the ceiling is asked, so when both sides would refuse the path,
  // the caller sees the requested side's error.
  auto requested = filesystem_.requested.evaluate(path, context.context());
  if (!requested)
    return Err(CompositionError::policy_evaluation(PolicyDomain::Filesystem, requested.error()));
  auto ceiling = filesystem_.ceiling.evaluate(path, context.context());
  if (!ceiling)
    return Err(CompositionError::policy_evaluation(PolicyDomain::Filesystem, ceiling.error()));
  return stricter_of(*requested, *ceiling);
}

GlobScanPlan ComposedSandbox::glob_scan_depth() const {
  // Only sides with deny globs count; one of them without a limit makes the
  // scan unbounded, otherwise the deeper limit wins.
  std::optional<std::size_t> depth;
  // Records whether depth holds a value yet; the dereference in the max below relies on it.
  bool counted = false;
  for (const CompiledFilesystemPolicy* side : {&filesystem_.requested, &filesystem_.ceiling}) {
    if (!has_deny_glob(*side)) continue;
    if (!side->glob_scan_max_depth)
      return {filesystem_.requested, filesystem_.ceiling, std::nullopt};
    // The first counted side sets the depth and the second can only raise it: limits 3 and 5 give
    // 5 in either order.
    depth = counted ? std::max(*depth, *side->glob_scan_max_depth) : *side->glob_scan_max_depth;
    counted = true;
  }
  // Depth is also absent when neither side has a deny glob, so max_depth alone does not tell that
  // case from an unbounded scan.
  return {filesystem_.requested, filesystem_.ceiling, depth};
}

Result<EnvironmentVariables, CompositionError> ComposedSandbox::compose_environment(
    Environment input) const {
  // Checked before either specification is applied, so an input gathered too broadly is refused
  // even if the filters would have dropped the excess.
  const EnvironmentBase required =
      narrower_of(environment_.requested.base(), environment_.ceiling.base());
  if (is_broader(input.base, required))
    return Err(CompositionError::environment_base_too_permissive(required, input.base));

  QM_ASSIGN_OR_RETURN(Environment requested_result,
                      apply_side(environment_.requested, std::move(input)));
  // Holds keys rather than names, so that a variable the ceiling spells differently, such as PATH
  // for Path, still counts as the same one. It must be filled before requested_result is moved
  // into the ceiling's step.
  std::unordered_set<EnvironmentKey, EnvironmentKeyHash> requested_keys;
  requested_keys.reserve(requested_result.variables.size());
  for (const auto& [name, value] : requested_result.variables)
    requested_keys.insert(EnvironmentName::key(name));

  QM_ASSIGN_OR_RETURN(Environment ceiling_result,
                      apply_side(environment_.ceiling, std::move(requested_result)));
  // The ceiling may remove, filter or change a variable, but not add one.
  std::erase_if(ceiling_result.variables, [&](const auto& entry) {
    return !requested_keys.contains(EnvironmentName::key(entry.first));
  });
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(ceiling_result.variables);
}

}  // namespace quillmere::policy
