// The Windows build's resolver asks Windows's own, which has no servers a
// test could name: these cases use what every machine answers (its hosts
// file's localhost, names under .invalid that no server knows).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>

#include "base/wine_testing.h"
#include "network-proxy/connect.h"
#include "network-proxy/deadline.h"
#include "network-proxy/gateway_testing.h"
#include "network-proxy/resolver.h"

namespace quillmere::network_proxy {
namespace {

using policy::SocketAddress;
using namespace std::chrono_literals;

// Wine passes names to the Linux host's getaddrinfo, whose hosts file has
// no entry for an absolute name (localhost.), and the resolver asks every
// name as an absolute one.
constexpr const char* kWineHostsSkip =
    "Wine's resolver (the host's getaddrinfo) finds no hosts-file entry for an absolute name";

// A name no server knows, fresh for each call so that no negative cache
// answers it.
std::string unknown_name() {
  static std::atomic<unsigned> serial{0};
  return "quillmere-" + std::to_string(std::random_device{}()) + "-" +
         std::to_string(serial.fetch_add(1)) + ".invalid";
}

class SystemResolverTest : public ::testing::Test {
 protected:
  Result<SocketAddresses, IoError> resolve(std::string host, uint16_t port) {
    return runtime_.run(resolve_host(*resolver_, std::move(host), port));
  }

  Result<boost::asio::ip::tcp::socket, GatewayError> connect(std::string host,
                                                             const GatewayLimits& limits) {
    auto gateway = testing::make_gateway(testing::open_policy(), limits, resolver_);
    return runtime_.run(connect_target(*gateway, NetworkTarget{std::move(host), 443}));
  }

  testing::Runtime runtime_;
  std::shared_ptr<Resolver> resolver_ = build_system_resolver().value();
};

TEST_F(SystemResolverTest, HostsFileNamesTakeTheRequestedPort) {
  if (quillmere::testing::running_under_wine()) GTEST_SKIP() << kWineHostsSkip;
  Result<SocketAddresses, IoError> local = resolve("localhost", 443);
  ASSERT_TRUE(local) << local.error().display();
  ASSERT_FALSE(local->empty());
  for (const SocketAddress& address : *local) {
    EXPECT_EQ(address.port, 443);
    EXPECT_EQ(address.flow_label, 0u);
    EXPECT_EQ(address.scope_id, 0u);
    EXPECT_TRUE(address.ip == policy::IpAddress::v4(127, 0, 0, 1) ||
                address.ip.to_string() == "::1")
        << address.ip.to_string();
  }
}

TEST_F(SystemResolverTest, MoreAddressesThanTheLimitFailTheConnect) {
  if (quillmere::testing::running_under_wine()) GTEST_SKIP() << kWineHostsSkip;
  Result<SocketAddresses, IoError> local = resolve("localhost", 443);
  ASSERT_TRUE(local) << local.error().display();
  GatewayLimits limits;
  limits.max_resolved_addresses = local->size() - 1;
  auto result = connect("localhost", limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GatewayError::Kind::DnsAddressLimitExceeded)
      << result.error().display();
}

TEST_F(SystemResolverTest, AnUnknownNameIsAnErrorNotAnEmptyList) {
  Result<SocketAddresses, IoError> answer = resolve(unknown_name(), 80);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, IoError::Kind::Other);
  ASSERT_NE(answer.error().source(), nullptr);
  EXPECT_EQ(answer.error().display(), answer.error().source()->display());
  EXPECT_NE(answer.error().source()->message, "lookup abandoned");
}

TEST_F(SystemResolverTest, ALookupPastTheDnsTimeoutEndsAsDnsTimedOut) {
  GatewayLimits limits;
  limits.dns_timeout = policy::TimeoutDuration::from_millis(0);
  auto result = connect(unknown_name(), limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GatewayError::Kind::DnsTimedOut) << result.error().display();
}

TEST_F(SystemResolverTest, AnAbandonedLookupLeavesTheResolverUsable) {
  // Abandoned at once: the system completes it later, into memory the
  // lookup must still hold.
  for (int i = 0; i < 8; ++i) {
    auto abandoned = runtime_.run(run_until(deadline_after(Clock::now(), Clock::duration(0ms)),
                                            resolve_host(*resolver_, unknown_name(), 80)));
    EXPECT_FALSE(abandoned && *abandoned);
  }
  Result<SocketAddresses, IoError> answer = resolve(unknown_name(), 80);
  ASSERT_FALSE(answer);
  ASSERT_NE(answer.error().source(), nullptr);
  EXPECT_NE(answer.error().source()->message, "lookup abandoned");
}

}  // namespace
}  // namespace quillmere::network_proxy
