// A composed sandbox: the requested policy and the policy ceiling of one
// launch, both compiled and kept side by side, never merged. Every question
// is asked of both sides, the requested one first, and the stricter answer
// is kept. Immutable once composed, so it may be read from several threads.
//
//   QM_ASSIGN_OR_RETURN(ComposedSandbox sandbox, compose_sandbox(std::move(request)));
//   QM_ASSIGN_OR_RETURN(SandboxPathContext context, backend_path_context(sandbox,
//   runtime_context)); QM_ASSIGN_OR_RETURN(FilesystemDecision access, sandbox.evaluate_path(path,
//   context));
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "policy/composition_error.h"
#include "policy/environment.h"
#include "policy/filesystem.h"
#include "policy/instance_token.h"
#include "policy/network.h"
#include "policy/selector.h"

namespace quillmere::policy {

// One value for each side of a composition.
template <class T>
struct SidePair {
  T requested;
  T ceiling;

  friend bool operator==(const SidePair&, const SidePair&) = default;
};

// The stricter of two answers; an External answer stands only when both
// sides give it.
FilesystemDecision stricter_of(FilesystemDecision requested, FilesystemDecision ceiling);
NetworkDecision stricter_of(NetworkDecision requested, NetworkDecision ceiling);
// Connect only when both connect, and then to the requested side's address.
AddressDecision stricter_of(const AddressDecision& requested, const AddressDecision& ceiling);

// What network enforcement a composition needs.
struct NetworkShape {
  bool domain_rules = false;
  bool local_address_restrictions = false;
  bool resolved_targets = false;
  // At most one of the three unix-socket flags is set.
  bool local_ipc_isolation = false;
  bool local_ipc_rules = false;
  bool local_ipc_deny_rules = false;
  // Whatever the mode.
  bool windows_named_pipe_rules = false;
  // Enabled or External only when both sides are; Disabled otherwise.
  NetworkMode mode = NetworkMode::Disabled;

  friend bool operator==(const NetworkShape&, const NetworkShape&) = default;
};

// The network part of a composition. The gateway keeps its own copy, which
// owns all its rules and answers the network questions alone.
struct ComposedNetworkPolicy {
  CompiledNetworkPolicy requested;
  CompiledNetworkPolicy ceiling;

  // The flags other than windows_named_pipe_rules are computed only for an
  // Enabled effective mode.
  NetworkShape network_shape() const;
  Result<NetworkDecision, CompositionError> evaluate_network_host(std::string_view host) const;
  Result<AddressDecision, CompositionError> evaluate_network_address(
      const ResolvedTarget& target, const SocketAddress& address) const;
  // The host read once for every check of one connect, with the error
  // evaluate_network_host gives for it; both sides judge the parsed host.
  static Result<ParsedHost, CompositionError> parse_network_host(std::string_view host);
  NetworkDecision evaluate_network_host(const ParsedHost& host) const;
  AddressDecision evaluate_network_address(const ParsedHost& host,
                                           std::span<const SocketAddress> addresses,
                                           const SocketAddress& address) const;
};

// What a deny-glob scan needs: both filesystem policies (borrowed from the
// sandbox, which must outlive the plan) and the depth to scan to.
struct GlobScanPlan {
  const CompiledFilesystemPolicy& requested;
  const CompiledFilesystemPolicy& ceiling;
  // Absent means unbounded.
  std::optional<std::size_t> max_depth;
};

class ComposedSandbox;
struct CompositionRequest;

// The path context of one launch, made by backend_path_context for one
// sandbox and good for that sandbox alone. Its token copy keeps the
// sandbox's identity alive as long as the context lives.
class SandboxPathContext {
 public:
  const EffectivePathContext& context() const { return context_; }
  const InstanceToken& token() const { return token_; }

 private:
  friend Result<SandboxPathContext, CompositionError> backend_path_context(
      const ComposedSandbox& sandbox, const EffectivePathContext& runtime);
  SandboxPathContext(EffectivePathContext context, InstanceToken token)
      : context_(std::move(context)), token_(std::move(token)) {}

  EffectivePathContext context_;
  InstanceToken token_;
};

// The variables a command receives, one name per key, ordered by name bytes.
using EnvironmentVariables = std::map<NativeString, NativeString>;

// Made only by compose_sandbox. A copy is the same sandbox: it shares the
// token, so path contexts of one serve the other.
class ComposedSandbox {
 public:
  using RootList = std::optional<std::vector<NativeString>>;

  const SidePair<CompiledFilesystemPolicy>& filesystem() const { return filesystem_; }
  const InstanceToken& token() const { return token_; }
  const ComposedNetworkPolicy& network() const { return network_; }
  // Validated and deduplicated; absent where the input had no list.
  const SidePair<RootList>& workspace_roots() const { return workspace_roots_; }
  const SidePair<EnvironmentSpec>& environment() const { return environment_; }

  // Fails with PathContextMismatch, before any evaluation, for a context
  // made for another sandbox (even one composed of the same inputs), or
  // with PolicyEvaluation for a path that is not absolute or holds NUL or
  // `..`.
  Result<FilesystemDecision, CompositionError> evaluate_path(
      const NativeString& path, const SandboxPathContext& context) const;
  Result<NetworkDecision, CompositionError> evaluate_network_host(std::string_view host) const {
    return network_.evaluate_network_host(host);
  }
  Result<AddressDecision, CompositionError> evaluate_network_address(
      const ResolvedTarget& target, const SocketAddress& address) const {
    return network_.evaluate_network_address(target, address);
  }
  NetworkShape network_shape() const { return network_.network_shape(); }
  GlobScanPlan glob_scan_depth() const;
  // The input, gathered with a base no broader than the stricter of the two
  // specifications' bases, with the requested specification applied and
  // then the ceiling's; a variable that only the ceiling adds is dropped.
  Result<EnvironmentVariables, CompositionError> compose_environment(Environment input) const;

 private:
  friend Result<ComposedSandbox, CompositionError> compose_sandbox(CompositionRequest request);
  ComposedSandbox(SidePair<CompiledFilesystemPolicy> filesystem, ComposedNetworkPolicy network,
                  SidePair<RootList> workspace_roots, SidePair<EnvironmentSpec> environment)
      : filesystem_(std::move(filesystem)),
        token_(InstanceToken::make()),
        network_(std::move(network)),
        workspace_roots_(std::move(workspace_roots)),
        environment_(std::move(environment)) {}

  SidePair<CompiledFilesystemPolicy> filesystem_;
  InstanceToken token_;
  ComposedNetworkPolicy network_;
  SidePair<RootList> workspace_roots_;
  SidePair<EnvironmentSpec> environment_;
};

}  // namespace quillmere::policy
