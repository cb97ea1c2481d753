#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "policy/network.h"

namespace quillmere::policy {
namespace {

using D = NetworkDecision;
constexpr auto kAllow = NetworkAccess::Allow;
constexpr auto kDeny = NetworkAccess::Deny;

IpAddress ip(const char* text) {
  auto parsed = parse_ip_address(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpAddress{});
}

std::vector<IpAddress> ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (const char* text : texts) out.push_back(ip(text));
  return out;
}

// Enabled, domain mode Enabled, local access denied, and the given rules.
CompiledNetworkPolicy compiled(std::initializer_list<std::pair<const char*, NetworkAccess>> rules,
                               DomainMode domain_mode = DomainMode::Enabled,
                               LocalNetworkAccess local = LocalNetworkAccess::Deny,
                               NetworkMode mode = NetworkMode::Enabled) {
  NetworkPolicy policy;
  policy.mode = mode == NetworkMode::External ? NetworkMode::Enabled : mode;
  policy.domain_mode = domain_mode;
  policy.local_network_access = local;
  for (auto [pattern, access] : rules) {
    auto added = NetworkPolicy::add_domain_rule(std::move(policy), pattern, access);
    EXPECT_TRUE(added.has_value()) << pattern;
    policy = std::move(*added);
  }
  auto result = CompiledNetworkPolicy::compile(policy);
  EXPECT_TRUE(result.has_value());
  result->mode = mode;  // an External policy cannot hold rules; the mode alone decides
  return std::move(*result);
}

TEST(EvaluateHost, DenyWinsAndModesDecide) {
  auto rules = {std::pair{"*.example.com", kDeny}, std::pair{"api.example.com", kAllow}};
  struct Case {
    DomainMode domain_mode;
    const char* host;
    D decision;
  };
  const Case cases[] = {
      {DomainMode::Enabled, "api.example.com", D::Deny},
      {DomainMode::Enabled, "example.com", D::Allow},
      {DomainMode::Enabled, "other.org", D::Allow},
      {DomainMode::Restricted, "api.example.com", D::Deny},
      {DomainMode::Restricted, "other.org", D::Deny},
      {DomainMode::Restricted, "example.com", D::Deny},
      {DomainMode::Disabled, "other.org", D::Deny},
      {DomainMode::Disabled, "11.1.2.3", D::Deny},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compiled(rules, c.domain_mode).evaluate_host(c.host), c.decision) << c.host;
  auto apex =
      compiled({{"*.example.com", kDeny}, {"api.example.com", kAllow}, {"**.example.com", kAllow}},
               DomainMode::Restricted);
  EXPECT_EQ(apex.evaluate_host("example.com"), D::Allow);

  for (const char* host : {"anything.org", "10.0.0.1"}) {
    EXPECT_EQ(compiled({{"*", kAllow}}, DomainMode::Enabled, LocalNetworkAccess::Deny,
                       NetworkMode::Disabled)
                  .evaluate_host(host),
              D::Deny);
    EXPECT_EQ(compiled({}, DomainMode::Enabled, LocalNetworkAccess::Deny, NetworkMode::External)
                  .evaluate_host(host),
              D::External);
  }
}

TEST(EvaluateHost, InvalidHostIsAnErrorUnderEveryMode) {
  std::string too_long = std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                         std::string(63, 'a') + "." + std::string(62, 'a');
  for (auto mode : {NetworkMode::Disabled, NetworkMode::Enabled, NetworkMode::External}) {
    auto policy = compiled({}, DomainMode::Enabled, LocalNetworkAccess::Deny, mode);
    for (const std::string& host :
         {std::string("*.example.com"), std::string("-a.example.com"), too_long}) {
      EXPECT_EQ(policy.evaluate_host(host).error(), PolicyError::invalid_domain_pattern(host));
      EXPECT_FALSE(policy.evaluate_resolved(host, {}).has_value());
      EXPECT_FALSE(policy.evaluate_address(ResolvedTarget{host, {}}, SocketAddress{}).has_value());
    }
  }
}

TEST(EvaluateHost, IpLiteralDenyRulesHoldForEverySpelling) {
  auto v4 = compiled({{"93.184.216.34", kDeny}});
  for (const char* host : {"93.184.216.34", "::ffff:93.184.216.34", "[::FFFF:93.184.216.34]:443",
                           "::ffff:5db8:d822", "[::ffff:93.184.216.34%251]", "93.184.216.34."})
    EXPECT_EQ(v4.evaluate_host(host), D::Deny) << host;
  // A zone on an IPv4 literal is refused outright.
  for (const char* host : {"93.184.216.34%1", "93.184.216.34%251"})
    EXPECT_EQ(v4.evaluate_host(host).error().kind, PolicyError::Kind::InvalidDomainPattern) << host;
  EXPECT_EQ(v4.evaluate_host("93.184.216.35"), D::Allow);

  auto v6 = compiled({{"::1", kDeny}, {"fe80::1", kDeny}});
  for (const char* host : {"::1", "0::1", "0:0:0:0:0:0:0:1", "[0000::0001]:80", "fe80:0::1%eth0"})
    EXPECT_EQ(v6.evaluate_host(host), D::Deny) << host;
  EXPECT_EQ(v6.evaluate_host("::2"), D::Allow);
  // Globs over IPv4 text also meet the mapped spelling.
  EXPECT_EQ(compiled({{"10.0.0.*", kDeny}}).evaluate_host("::ffff:10.0.0.7"), D::Deny);
  // ...and a zone on the mapped spelling does not get past them.
  EXPECT_EQ(compiled({{"10.0.0.?", kDeny}}).evaluate_host("[::ffff:10.0.0.7%25x]:80"), D::Deny);
  EXPECT_EQ(compiled({{"fe80::1%{a,b}", kDeny}}).evaluate_host("fe80::1%b"), D::Deny);
}

TEST(EvaluateResolved, LocalAddressesAndLiterals) {
  struct Case {
    CompiledNetworkPolicy policy;
    const char* host;
    std::vector<IpAddress> addresses;
    D decision;
  };
  auto local_allowed = compiled({}, DomainMode::Enabled, LocalNetworkAccess::Allow);
  auto localhost = compiled({{"localhost", kAllow}});
  const Case cases[] = {
      {compiled({}), "example.com", ips({"10.0.0.5"}), D::Deny},
      {local_allowed, "example.com", ips({"10.0.0.5"}), D::Allow},
      {compiled({}), "example.com", ips({"11.1.2.3"}), D::Allow},
      {compiled({}), "example.com", ips({"11.1.2.3", "::1"}), D::Deny},
      {compiled({}), "example.com", {}, D::Deny},
      {local_allowed, "example.com", {}, D::Deny},
      {compiled({}), "10.0.0.5", {}, D::Deny},
      {compiled({{"10.0.0.5", kAllow}}), "10.0.0.5", {}, D::Allow},
      {compiled({{"10.0.0.*", kAllow}}), "10.0.0.5", {}, D::Deny},
      {compiled({{"10.0.0.*", kAllow}}, DomainMode::Restricted), "10.0.0.5", {}, D::Deny},
      {compiled({}), "10.0.0.5", ips({"10.0.0.6"}), D::Deny},
      {local_allowed, "10.0.0.5", ips({"10.0.0.6"}), D::Deny},
      {local_allowed, "10.0.0.5", ips({"10.0.0.5"}), D::Allow},
      {compiled({}), "11.1.2.3", ips({"11.1.2.3"}), D::Allow},
      {compiled({}), "11.1.2.3", ips({"::ffff:11.1.2.3"}), D::Deny},  // the literal's family only
      {compiled({}), "localhost", ips({"127.0.0.1", "::1"}), D::Deny},
      {localhost, "localhost", ips({"127.0.0.1", "::1"}), D::Allow},
      {localhost, "LOCALHOST.", ips({"127.0.0.2"}), D::Allow},
      {localhost, "localhost", ips({"127.0.0.1", "192.168.1.4"}), D::Deny},
      {localhost, "localhost", ips({"::ffff:127.0.0.1"}), D::Deny},  // loopback is ::1 exactly
      {localhost, "localhost", {}, D::Deny},
      {local_allowed, "localhost", ips({"192.168.1.4"}), D::Allow},
      {compiled({}), "[::ffff:10.0.0.1]", {}, D::Deny},
      {local_allowed, "[::ffff:10.0.0.1]", {}, D::Allow},
      {compiled({}), "[::ffff:11.1.2.3]", {}, D::Allow},
      // An allow for a literal admits it by address, whatever the spelling.
      {compiled({{"::1", kAllow}}), "0:0::1", ips({"::1"}), D::Allow},
      {compiled({{"10.0.0.5", kAllow}}), "::ffff:10.0.0.5", {}, D::Allow},
      // ...but only on the link its zone names.
      {compiled({{"fe80::1%eth0", kAllow}}), "[FE80:0::1%25eth0]", {}, D::Allow},
      {compiled({{"fe80::1%eth0", kAllow}}), "fe80::1", {}, D::Deny},
      {compiled({{"fe80::1%eth0", kAllow}}, DomainMode::Restricted), "fe80::1", {}, D::Deny},
      {compiled({{"fe80::1%eth0", kAllow}}), "fe80::1%eth1", {}, D::Deny},
      {compiled({{"fe80::1", kAllow}}), "fe80::1%eth0", {}, D::Deny},
      {compiled({{"fe80::1%{eth0,eth1}", kAllow}}), "fe80::1%eth0", {}, D::Deny},
      {compiled({{"*.example.com", kDeny}}), "a.example.com", ips({"11.1.2.3"}), D::Deny},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.policy.evaluate_resolved(c.host, c.addresses), c.decision) << c.host;
  EXPECT_EQ(compiled({}, DomainMode::Enabled, LocalNetworkAccess::Deny, NetworkMode::External)
                .evaluate_resolved("10.0.0.5", ips({"10.0.0.6"})),
            D::External);
}

TEST(EvaluateAddress, ConnectsOnlyToAResolvedAddress) {
  auto policy = compiled({});
  auto public_ip = ip("11.1.2.3");
  ResolvedTarget target{"example.com", {SocketAddress::v4(public_ip, 443)}};
  EXPECT_EQ(policy.evaluate_address(target, SocketAddress::v4(public_ip, 443)),
            AddressDecision::connect(SocketAddress::v4(public_ip, 443)));
  EXPECT_EQ(policy.evaluate_address(target, SocketAddress::v4(public_ip, 80)),
            AddressDecision::deny());

  auto link_local = ip("2001:4860::1");
  ResolvedTarget v6{"example.com", {SocketAddress::v6(link_local, 443, 0, 3)}};
  EXPECT_EQ(policy.evaluate_address(v6, SocketAddress::v6(link_local, 443, 0, 3)),
            AddressDecision::connect(SocketAddress::v6(link_local, 443, 0, 3)));
  EXPECT_EQ(policy.evaluate_address(v6, SocketAddress::v6(link_local, 443, 0, 4)),
            AddressDecision::deny());

  // A literal with no resolved addresses passes resolution but has nothing to connect to.
  EXPECT_EQ(
      policy.evaluate_address(ResolvedTarget{"11.1.2.3", {}}, SocketAddress::v4(public_ip, 443)),
      AddressDecision::deny());
  ResolvedTarget local{"example.com", {SocketAddress::v4(ip("10.0.0.5"), 443)}};
  EXPECT_EQ(policy.evaluate_address(local, local.addresses[0]), AddressDecision::deny());
  EXPECT_EQ(compiled({}, DomainMode::Enabled, LocalNetworkAccess::Deny, NetworkMode::External)
                .evaluate_address(local, local.addresses[0]),
            AddressDecision::external());
}

TEST(IsLocalAddress, RangesAndTheirBoundaries) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"9.255.255.255", false},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.167.255.255", false},
      {"192.168.0.0", true},
      {"192.168.255.255", true},
      {"192.169.0.0", false},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"128.0.0.0", false},
      {"169.253.255.255", false},
      {"169.254.0.0", true},
      {"169.254.255.255", true},
      {"169.255.0.0", false},
      {"192.0.0.0", true},
      {"192.0.0.8", true},
      {"192.0.0.9", false},
      {"192.0.0.10", false},
      {"192.0.0.11", true},
      {"192.0.0.255", true},
      {"192.0.1.0", false},
      {"192.0.2.0", true},
      {"192.0.2.255", true},
      {"192.0.3.0", false},
      {"198.51.100.7", true},
      {"198.51.101.0", false},
      {"203.0.113.255", true},
      {"203.0.114.0", false},
      {"192.88.99.1", true},
      {"192.88.100.0", false},
      {"198.17.255.255", false},
      {"198.18.0.0", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"223.255.255.255", false},
      {"224.0.0.0", true},
      {"239.255.255.255", true},
      {"240.0.0.0", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"11.1.2.3", false},
      {"::", true},
      {"::1", true},
      {"::1:0:0", false},
      {"::2", true}, /* ::/96 holding 0.0.0.2 */
      {"fbff:ffff::", false},
      {"fc00::", true},
      {"fdff:ffff::1", true},
      {"fe00::", false},
      {"fe7f:ffff::", false},
      {"fe80::1", true},
      {"febf:ffff::", true},
      {"fec0::1", true},
      {"feff::1", true},
      {"ff00::", true},
      {"ff02::1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:11.1.2.3", false},
      {"::ffff:127.0.0.1", true},
      {"::10.0.0.1", true},
      {"::11.1.2.3", false},
      {"64:ff9b::10.0.0.1", true},
      {"64:ff9b::11.1.2.3", false},
      {"64:ff9b:1::1", true},
      {"64:ff9b:2::1", false},
      {"100::1", true},
      {"100::1:0:0:1", true},
      {"100:0:0:1::1", true},
      {"100:0:0:2::1", false},
      {"2001::1", true},
      {"2001:1::1", false},
      {"2001:1::2", false},
      {"2001:1::3", false},
      {"2001:1::4", true},
      {"2001:2::1", true},
      {"2001:3::1", false},
      {"2001:4:112::1", false},
      {"2001:4:113::1", true},
      {"2001:20::1", false},
      {"2001:3f::1", false},
      {"2001:40::1", true},
      {"2001:1ff::1", true},
      {"2001:200::1", false},
      {"2001:db8::1", true},
      {"2001:db9::1", false},
      {"3fff::1", true},
      {"3fff:fff::1", true},
      {"3fff:1000::1", false},
      {"2002::1", true},
      {"2003::1", false},
      {"5f00::1", true},
      {"5f01::1", false},
      {"2606:4700::1111", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_address(ip(c.address)), c.local) << c.address;
}

TEST(AnyLocalAddress, SparesLoopbackOnlyWhenAsked) {
  EXPECT_FALSE(any_local_address({}, false));
  EXPECT_TRUE(any_local_address(ips({"11.1.2.3", "127.0.0.1"}), false));
  EXPECT_FALSE(any_local_address(ips({"11.1.2.3", "127.0.0.1", "127.9.9.9", "::1"}), true));
  EXPECT_TRUE(any_local_address(ips({"127.0.0.1", "10.0.0.1"}), true));
  EXPECT_TRUE(any_local_address(ips({"::ffff:127.0.0.1"}), true));
}

TEST(MatchDomainRules, DenyWinsWhateverTheOrder) {
  auto policy = compiled({{"**.example.com", kAllow}, {"api.example.com", kDeny}, {"*", kAllow}});
  EXPECT_EQ(match_domain_rules(policy.domain_rules, "api.example.com"), RuleMatch::DenyMatched);
  EXPECT_EQ(match_domain_rules(policy.domain_rules, "www.example.com"), RuleMatch::AllowMatched);
  EXPECT_EQ(match_domain_rules(compiled({{"a.org", kAllow}}).domain_rules, "b.org"),
            RuleMatch::NoMatch);
  auto exact = compiled({{"api.example.com", kAllow}, {"*.example.com", kAllow}, {"b.org", kDeny}});
  EXPECT_TRUE(has_exact_allow_rule(exact.domain_rules, "api.example.com"));
  EXPECT_FALSE(has_exact_allow_rule(exact.domain_rules, "www.example.com"));
  EXPECT_FALSE(has_exact_allow_rule(exact.domain_rules, "b.org"));
}

}  // namespace
}  // namespace quillmere::policy
