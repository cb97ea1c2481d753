/*
 * Derives the permission request of a launch from its sandbox policy. collect_request_capabilities
 * walks the filesystem rules, then the network rules and switches, and feeds their texts to a
 * Collector, whose sorted lists become the request. from_launch_plan joins that request with the
 * composed sandbox and the inputs, and PermissionRequest::make adds the program once it is known.
 * The texts built here are looked up again in lowering.cpp, so prefixes and markers have to agree
 * on both sides.
 */
#include "permissions/launch_plan.h"

#include <algorithm>

namespace quillmere::permissions {
namespace {

using policy::FilesystemRule;
using policy::LocalIpcRule;
using policy::NetworkAccess;
using policy::NetworkMode;
using policy::PathSelector;
using policy::PathSelectorKind;

// These names end up in the "selector:" capability texts, so renaming one changes the content of a
// request.
std::string_view kind_name(PathSelectorKind kind) {
  switch (kind) {
    case PathSelectorKind::Absolute:
      return "Absolute";
    case PathSelectorKind::WorkspaceRoot:
      return "WorkspaceRoot";
    case PathSelectorKind::Root:
      return "Root";
    case PathSelectorKind::Minimal:
      return "Minimal";
    case PathSelectorKind::Tmpdir:
      return "Tmpdir";
    case PathSelectorKind::SlashTmp:
      return "SlashTmp";
  }
  return "Root";
}

// Emitted capabilities are gathered first and sorted once at the end: the
// same set as inserting them one by one, without the cost of keeping a
// long list sorted on every insert.
class Collector {
 public:
  Result<void, PermissionModelError> filesystem(FilesystemAccess access, std::string path) {
    QM_ASSIGN_OR_RETURN(FilesystemCapability capability,
                        FilesystemCapability::make(access, std::move(path)));
    filesystem_.push_back(std::move(capability));
    return {};
  }
  Result<void, PermissionModelError> network(std::string endpoint) {
    QM_ASSIGN_OR_RETURN(NetworkCapability capability, NetworkCapability::make(std::move(endpoint)));
    network_.push_back(std::move(capability));
    return {};
  }
  // Callable on an rvalue only, since it moves both lists out and leaves the collector spent. The
  // child-process list is not filled here; PermissionRequest::make adds the program.
  PermissionSet finish() && {
    PermissionSet set;
    set.filesystem = sorted_unique(std::move(filesystem_));
    set.network = sorted_unique(std::move(network_));
    return set;
  }

 private:
  template <class T>
  static std::vector<T> sorted_unique(std::vector<T> list) {
    // std::unique drops only neighbouring equals, so the sort has to come first. Read, Write, Read
    // of one path ends as Read, Write.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
  }

  std::vector<FilesystemCapability> filesystem_;
  std::vector<NetworkCapability> network_;
};

std::string prefixed(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out += text;
  return out;
}

// lowering.cpp builds the same text to look an endpoint up in the grant. If the two differed, an
// approved endpoint would not be found.
std::string local_ipc_text(const policy::LocalIpcEndpoint& endpoint) {
  return prefixed(endpoint.is_unix_socket() ? "unix:" : "pipe:", endpoint.text.display());
}

}  // namespace

std::string selector_debug_form(const PathSelector& selector) {
  std::string out = "PathSelector { kind: ";
  out += kind_name(selector.kind);
  if (selector.has_path()) {
    out += "(\"";
    // A backslash goes before each backslash and quote, so the path C:\a "b" is written C:\\a
    // \"b\" between the outer quotes.
    for (char c : selector.path.display()) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    out += "\")";
  }
  out += " }";
  return out;
}

Result<PermissionRequest, PermissionModelError> collect_request_capabilities(
    const policy::SandboxPolicy& policy, const policy::EffectivePathContext& context,
    const ToolIdentity& identity) {
  Collector collect;
  for (const FilesystemRule& rule : policy.filesystem.rules) {
    if (const PathSelector* selector = rule.target.selector()) {
      std::vector<NativeString> paths = selector->resolve(context);
      // A selector that reaches nothing in this context still has to show in the request, so its
      // debug form stands in for the path.
      if (paths.empty()) {
        QM_RETURN_IF_ERROR(
            collect.filesystem(rule.access, prefixed("selector:", selector_debug_form(*selector))));
      }
      for (const NativeString& path : paths) {
        QM_RETURN_IF_ERROR(collect.filesystem(rule.access, path.display()));
      }
    } else {
      QM_RETURN_IF_ERROR(collect.filesystem(
          rule.access, prefixed("glob:", rule.target.glob()->pattern.display())));
    }
    // A read-only subpath is listed as a Read, whatever the rule's own access. One that resolves
    // to nothing adds no entry, unlike an unresolved rule target.
    for (const PathSelector& subpath : rule.read_only_subpaths) {
      for (const NativeString& path : subpath.resolve(context)) {
        QM_RETURN_IF_ERROR(collect.filesystem(FilesystemAccess::Read, path.display()));
      }
    }
  }
  // The markers come on top of what the rules gave. Both are needed, because
  // rebuild_filesystem_policy demands Read and Write together.
  if (policy.filesystem.mode == policy::FilesystemMode::Unrestricted) {
    QM_RETURN_IF_ERROR(
        collect.filesystem(FilesystemAccess::Read, std::string(kUnrestrictedFilesystem)));
    QM_RETURN_IF_ERROR(
        collect.filesystem(FilesystemAccess::Write, std::string(kUnrestrictedFilesystem)));
  }

  const policy::NetworkPolicy& network = policy.network;
  // Only Allow rules ask for something. Deny rules stay out of the request, and the rebuild of an
  // enabled network keeps them without approval.
  for (const policy::DomainRule& rule : network.domain_rules) {
    if (rule.access == NetworkAccess::Allow) {
      QM_RETURN_IF_ERROR(collect.network(rule.pattern.text));
    }
  }
  for (const policy::UnixSocketRule& rule : network.unix_socket_rules) {
    if (rule.access == NetworkAccess::Allow) {
      QM_RETURN_IF_ERROR(collect.network(prefixed("unix:", rule.path.display())));
    }
  }
  for (const LocalIpcRule& rule : network.local_ipc) {
    if (rule.access == NetworkAccess::Allow) {
      QM_RETURN_IF_ERROR(collect.network(local_ipc_text(rule.endpoint)));
    }
  }
  // The open-domain and open-socket markers count only while the network is on; the local-network
  // marker further down does not look at the mode.
  bool enabled = network.mode == NetworkMode::Enabled;
  if (enabled && network.domain_mode == policy::DomainMode::Enabled) {
    QM_RETURN_IF_ERROR(collect.network(std::string(kNetworkEnabled)));
  }
  if (enabled && network.unix_socket_mode == policy::UnixSocketMode::Enabled) {
    QM_RETURN_IF_ERROR(collect.network(std::string(kUnixSocketsEnabled)));
  }
  if (network.local_network_access == policy::LocalNetworkAccess::Allow) {
    QM_RETURN_IF_ERROR(collect.network(std::string(kNetworkLocal)));
  }

  return PermissionRequest::from_identity(identity, std::move(collect).finish());
}

Result<PreflightPlan, LaunchAdapterError> PermissionSet::from_launch_plan(
    LoweringInputs inputs, const policy::ComposedSandbox& composed, const ToolIdentity& identity) {
  // Has to run before inputs is moved into the plan, as it reads the policy and the context from
  // there.
  auto request = collect_request_capabilities(inputs.policy, inputs.context, identity);
  if (!request) return Err(LaunchAdapterError::invalid_request(std::move(request).error()));
  return PreflightPlan{
      .request = std::move(request).value(),
      .composed = composed,
      .lowering = std::move(inputs),
  };
}

Result<PreflightPlan, PermissionModelError> PermissionRequest::make(PreflightPlan plan,
                                                                    std::string_view program) {
  if (!is_valid_text(program))
    return Err(PermissionModelError::invalid_capability(std::string(kInvalidProgram)));
  PermissionRequest& request = plan.request;
  request.capabilities_ = PermissionSet::with_child_process(
      std::move(request.capabilities_), ProcessCapability{std::string(program)});
  QM_RETURN_IF_ERROR(check_identity(request.identity_));
  // The capability list has changed, so the digest must be computed anew. Grants are matched by
  // digest, and one issued for the plan without the program does not fit the completed request.
  request.digest_ = request.compute_digest();
  return plan;
}

}  // namespace quillmere::permissions
