// One connect host with 64 resolved addresses, judged against 10 and 1000
// domain rules: the gateway's work for every connect request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "policy/network.h"

namespace quillmere::policy {
namespace {

// A mix of the rule forms a configuration holds: suffixes, globs, exact
// names and IP literals; none matches the benchmark host but the last.
CompiledNetworkPolicy policy_with_rules(int count) {
  NetworkPolicy policy;
  policy.mode = NetworkMode::Enabled;
  policy.domain_mode = DomainMode::Restricted;
  // Adds count - 1 rules, because the catch-all for the benchmark host follows the loop: Arg(10)
  // gives nine generated rules and that one.
  for (int i = 0; i + 1 < count; ++i) {
    std::string n = std::to_string(i);
    std::string pattern;
    switch (i % 4) {
      case 0:
        pattern = "*.service" + n + ".example.org";
        break;
      case 1:
        pattern = "api-*.region" + n + ".example.net";
        break;
      case 2:
        pattern = "host" + n + ".example.com";
        break;
      default:
        // Reached for i % 4 == 3. The remainders keep both octets in range, 0 to 249 and 1 to 200,
        // and the pair repeats only after 1000 steps, so the literals differ at both sizes: i =
        // 203 ends in 203 and 4.
        pattern = "203.0." + std::to_string(i % 250) + "." + std::to_string(i % 200 + 1);
        break;
    }
    auto access = i % 7 == 0 ? NetworkAccess::Deny : NetworkAccess::Allow;
    policy = *NetworkPolicy::add_domain_rule(std::move(policy), pattern, access);
  }
  policy = *NetworkPolicy::add_domain_rule(std::move(policy), "**.cdn.example.com",
                                           NetworkAccess::Allow);
  return *CompiledNetworkPolicy::compile(policy);
}

ResolvedTarget target_with_addresses(int count) {
  // Mixed case and a port, so the lower-case suffix rule matches only once the policy has
  // normalised the host; that work is part of what is timed.
  ResolvedTarget target{"Edge-7.CDN.example.com:443", {}};
  for (int i = 0; i < count; ++i) {
    if (i % 2 == 0) {
      target.addresses.push_back(
          SocketAddress::v4(IpAddress::v4(23, 45, static_cast<uint8_t>(i), 9), 443));
    } else {
      // The bytes not listed are zero, and the last one carries i, so the odd entries differ from
      // each other as long as count stays within 256.
      std::array<uint8_t, 16> bytes{0x26, 0x06, 0x47, 0x00};
      bytes[15] = static_cast<uint8_t>(i);
      target.addresses.push_back(SocketAddress::v6(IpAddress::v6(bytes), 443));
    }
  }
  return target;
}

void BM_EvaluateResolved(benchmark::State& state) {
  auto policy = policy_with_rules(static_cast<int>(state.range(0)));
  auto target = target_with_addresses(64);
  std::vector<IpAddress> ips;
  for (const auto& address : target.addresses) ips.push_back(address.ip);
  // Checked once before timing: an error set here keeps the loop from running, so a changed rule
  // set can't report the time of another decision.
  if (policy.evaluate_resolved(target.host, ips) != NetworkDecision::Allow)
    state.SkipWithError("not allowed");
  for (auto _ : state) benchmark::DoNotOptimize(policy.evaluate_resolved(target.host, ips));
}
BENCHMARK(BM_EvaluateResolved)->Arg(10)->Arg(1000);

void BM_EvaluateAddress(benchmark::State& state) {
  auto policy = policy_with_rules(static_cast<int>(state.range(0)));
  auto target = target_with_addresses(64);
  // Entry 63 is odd, so this is an IPv6 address.
  SocketAddress last = target.addresses.back();
  for (auto _ : state) benchmark::DoNotOptimize(policy.evaluate_address(target, last));
}
BENCHMARK(BM_EvaluateAddress)->Arg(10)->Arg(1000);

void BM_EvaluateHostLiteral(benchmark::State& state) {
  auto policy = policy_with_rules(static_cast<int>(state.range(0)));
  // An IPv4-mapped IPv6 literal in brackets with a port, so the host text has to be parsed as an
  // address.
  for (auto _ : state) benchmark::DoNotOptimize(policy.evaluate_host("[::ffff:23.45.1.9]:443"));
}
BENCHMARK(BM_EvaluateHostLiteral)->Arg(10)->Arg(1000);

}  // namespace
}  // namespace quillmere::policy
