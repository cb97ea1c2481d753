// The network part of a sandbox policy (modes and domain, unix-socket and
// local-IPC rules), its builders, and its compiled form, which answers
// whether a connect host, its resolved addresses and one socket address may
// be reached.
//
//   NetworkPolicy policy;
//   policy.mode = NetworkMode::Enabled;
//   policy.domain_mode = DomainMode::Restricted;
//   QM_ASSIGN_OR_RETURN(policy, NetworkPolicy::add_domain_rule(std::move(policy), "*.example.com",
//                                                              NetworkAccess::Allow));
//   QM_ASSIGN_OR_RETURN(auto compiled, CompiledNetworkPolicy::compile(policy));
//   compiled.evaluate_host("api.example.com");  // NetworkDecision::Allow
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "policy/domain_pattern.h"
#include "policy/error.h"
#include "policy/ip_address.h"
#include "policy/local_ipc.h"

namespace quillmere::policy {

enum class NetworkMode { Disabled, Enabled, External };
enum class DomainMode { Disabled, Enabled, Restricted };
enum class UnixSocketMode { Disabled, Enabled, Restricted };
enum class LocalNetworkAccess { Deny, Allow };
enum class NetworkAccess { Allow, Deny };

std::string_view name_of(NetworkMode mode);
std::string_view name_of(DomainMode mode);
std::string_view name_of(UnixSocketMode mode);
std::string_view name_of(LocalNetworkAccess access);
std::string_view name_of(NetworkAccess access);

struct DomainRule {
  DomainPattern pattern;
  NetworkAccess access = NetworkAccess::Allow;
};

struct UnixSocketRule {
  NativeString path;
  NetworkAccess access = NetworkAccess::Allow;
};

struct LocalIpcRule {
  LocalIpcEndpoint endpoint;
  NetworkAccess access = NetworkAccess::Allow;
};

struct NetworkPolicy {
  NetworkMode mode = NetworkMode::Disabled;
  DomainMode domain_mode = DomainMode::Disabled;
  UnixSocketMode unix_socket_mode = UnixSocketMode::Disabled;
  LocalNetworkAccess local_network_access = LocalNetworkAccess::Deny;
  // In the order added.
  std::vector<DomainRule> domain_rules;
  std::vector<UnixSocketRule> unix_socket_rules;
  std::vector<LocalIpcRule> local_ipc;

  // The builders give the policy back extended, or the error (the policy is
  // then dropped).
  static Result<NetworkPolicy, PolicyError> add_domain_rule(NetworkPolicy policy,
                                                            std::string_view pattern,
                                                            NetworkAccess access);
  static Result<NetworkPolicy, PolicyError> add_unix_socket_rule(NetworkPolicy policy,
                                                                 const NativeString& path,
                                                                 NetworkAccess access);
  // A unix-socket endpoint also adds its unix-socket rule; an allowed one
  // turns a disabled network on and a disabled unix-socket mode restricted.
  static Result<NetworkPolicy, PolicyError> add_local_ipc_endpoints(NetworkPolicy policy,
                                                                    LocalIpcEndpoint endpoint,
                                                                    NetworkAccess access);

  // Non-disabled domain or unix-socket mode, allowed local access, or any rule.
  bool has_local_settings() const;
  // An External policy must have no local settings.
  Result<void, PolicyError> check_local_settings() const;
};

// The answer for a host, before or after name resolution.
enum class NetworkDecision { Allow, Deny, External };
std::string_view name_of(NetworkDecision decision);

// The answer for one socket address of a resolved target.
struct AddressDecision {
  enum class Kind { Connect, Deny, External };
  Kind kind = Kind::Deny;
  SocketAddress address;  // for Connect

  static AddressDecision connect(const SocketAddress& address) { return {Kind::Connect, address}; }
  static AddressDecision deny() { return {Kind::Deny, {}}; }
  static AddressDecision external() { return {Kind::External, {}}; }

  friend bool operator==(const AddressDecision& a, const AddressDecision& b) {
    return a.kind == b.kind && (a.kind != Kind::Connect || a.address == b.address);
  }
};

// What the gateway resolved for one request.
struct ResolvedTarget {
  std::string host;                      // normalised by parse_host
  std::vector<SocketAddress> addresses;  // in the resolver's order
};

enum class RuleMatch { AllowMatched, DenyMatched, NoMatch };

struct CompiledNetworkPolicy {
  NetworkMode mode = NetworkMode::Disabled;
  DomainMode domain_mode = DomainMode::Disabled;
  UnixSocketMode unix_socket_mode = UnixSocketMode::Disabled;
  LocalNetworkAccess local_network_access = LocalNetworkAccess::Deny;
  // Deduplicated in first-seen order; a deny for the same identity wins.
  std::vector<DomainRule> domain_rules;
  std::vector<UnixSocketRule> unix_socket_rules;
  std::vector<LocalIpcRule> local_ipc;

  static Result<CompiledNetworkPolicy, PolicyError> compile(const NetworkPolicy& policy);

  // Whether the host may be reached at all, before name resolution.
  Result<NetworkDecision, PolicyError> evaluate_host(std::string_view host) const;
  // Whether the host may be reached given the addresses it resolved to.
  Result<NetworkDecision, PolicyError> evaluate_resolved(
      std::string_view host, std::span<const IpAddress> addresses) const;
  // Whether this socket address of the resolved target may be connected.
  Result<AddressDecision, PolicyError> evaluate_address(const ResolvedTarget& target,
                                                        const SocketAddress& address) const;
  // The same questions for a host parsed once by the caller.
  NetworkDecision evaluate_host(const ParsedHost& host) const;
  AddressDecision evaluate_address(const ParsedHost& host, std::span<const SocketAddress> addresses,
                                   const SocketAddress& address) const;

 private:
  NetworkDecision decide_host(const MatchHost& host) const;
  template <class Addresses, class Ip>
  NetworkDecision decide_resolved(const ParsedHost& host, const Addresses& addresses,
                                  Ip ip_of) const;
};

// A matching deny wins over every matching allow. The host is normalised.
RuleMatch match_domain_rules(std::span<const DomainRule> rules, std::string_view host);
RuleMatch match_domain_rules(std::span<const DomainRule> rules, const MatchHost& host);
// Whether an allow rule names the host exactly: a pattern without `*` or `?`
// equal to the host text, or an IP-literal pattern for the host's address
// with the same zone as written.
bool has_exact_allow_rule(std::span<const DomainRule> rules, std::string_view host);
bool has_exact_allow_rule(std::span<const DomainRule> rules, const MatchHost& host);
bool is_local_address(const IpAddress& ip);
// Whether some address is local and, when spare_loopback is set, not loopback.
bool any_local_address(std::span<const IpAddress> addresses, bool spare_loopback);

}  // namespace quillmere::policy
