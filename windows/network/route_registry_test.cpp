/*
 * Tests the SID format, and how the registry files, finds and removes routes, with its refusals.
 * Most cases use the fixture's registry with the default random source; the collision cases build
 * their own registry around a scripted source that counts its draws, which makes the number of
 * attempts exact. The failed draw is injected into the system call instead, and poisoning goes
 * through the registry's test hook.
 */
#include "windows/network/route_registry.h"

#include <gtest/gtest.h>

#include <regex>

#include "network-proxy/gateway_testing.h"
#include "win32/fault.h"

namespace quillmere::windows::network {
namespace {

class RouteRegistryTest : public ::testing::Test {
 protected:
  // Builds a new gateway and a new route object on each call, so two results never compare equal
  // as pointers. The 1500 ms timeout gives the tests a known value to find copied into the route.
  std::shared_ptr<const IngressRoute> route() {
    network_proxy::GatewayLimits limits;
    limits.handshake_timeout = policy::TimeoutDuration::from_millis(1500);
    return IngressRoute::for_gateway(network_proxy::testing::make_gateway(
        network_proxy::testing::open_policy(), limits,
        std::make_shared<network_proxy::testing::FakeResolver>()));
  }

  RouteRegistry routes_;
};

TEST(RouteSidTest, FourLittleEndianNumbers) {
  // The second group would come out negative if read as signed, and the third, 0 1 0 0, is 256
  // only when the low byte comes first.
  const std::array<uint8_t, 16> bytes = {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,
                                         0, 1, 0, 0, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(format_route_sid(bytes), "S-1-5-21-1-4294967295-256-305419896");
}

TEST_F(RouteRegistryTest, RegisteredRouteIsFoundByItsSidAmongOthers) {
  auto route = this->route();
  std::string sid = routes_.register_route(route).value();
  // Exactly four decimal numbers without leading zeros; lookup compares text, so each number needs
  // a single spelling.
  EXPECT_TRUE(std::regex_match(sid, std::regex("S-1-5-21-(0|[1-9][0-9]*)(-(0|[1-9][0-9]*)){3}")))
      << sid;
  EXPECT_EQ(route->ingress_key, route->gateway->ingress_key);
  EXPECT_EQ(route->handshake_timeout, policy::TimeoutDuration::from_millis(1500));

  std::vector<std::string> sids = {"S-1-5-32-545", sid, "S-1-15-3-1"};
  auto found = routes_.lookup(sids);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, route);
}

TEST_F(RouteRegistryTest, LookupsThatNameNoneOrMoreThanOneRoute) {
  auto first = route();
  auto second = route();
  std::string a = routes_.register_route(first).value();
  std::string b = routes_.register_route(second).value();
  ASSERT_NE(a, b);
  std::string lower = a;
  lower[0] = 's';
  std::string padded = a;
  // Puts a zero before the last number, so an ending of -42 becomes -042: the same number, but
  // different text.
  padded.insert(padded.rfind('-') + 1, "0");

  struct Case {
    std::vector<std::string> sids;
    RouteLookupError error;
  };
  const Case cases[] = {
      {{}, RouteLookupError::NoRoute},
      {{"S-1-5-32-545"}, RouteLookupError::NoRoute},
      // Exact text: other letter case or leading zeros name nothing.
      {{padded, lower}, RouteLookupError::NoRoute},
      {{a, b}, RouteLookupError::AmbiguousRoute},
      {{a, "S-1-5-32-545", a}, RouteLookupError::AmbiguousRoute},
  };
  for (const Case& c : cases) {
    auto found = routes_.lookup(c.sids);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.error) << name_of(found.error());
  }
}

TEST_F(RouteRegistryTest, RemovalTakesOnlyTheSameRouteObject) {
  auto route = this->route();
  std::string sid = routes_.register_route(route).value();
  // An equal route is not the route.
  auto copy = std::make_shared<IngressRoute>(*route);
  // The copy has equal fields but another address, and removal compares pointers, so the entry
  // must survive.
  routes_.remove(sid, copy);
  EXPECT_TRUE(routes_.lookup(std::vector<std::string>{sid}));

  // Drops the map's reference. The successful lookup above returned a temporary that is already
  // gone, so the test's own pointer is the only one left for the count below.
  routes_.remove(sid, route);
  auto gone = routes_.lookup(std::vector<std::string>{sid});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), RouteLookupError::NoRoute);
  // A connection that found the route keeps it.
  EXPECT_EQ(route.use_count(), 1);
}

TEST_F(RouteRegistryTest, SixtyFourCollisionsEndTheRegistration) {
  int draws = 0;
  RouteRegistry routes([&](std::span<uint8_t> buffer) -> win32::Win32Result<void> {
    ++draws;
    // Every draw gives the same bytes and so the same SID; only the first registration can
    // succeed.
    std::fill(buffer.begin(), buffer.end(), uint8_t{7});
    return {};
  });
  ASSERT_TRUE(routes.register_route(route()));
  // Discards the one draw of the first registration, so that the count below covers the colliding
  // one alone.
  draws = 0;
  auto collided = routes.register_route(route());
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error().display(), "all 64 generated Windows proxy route SIDs collided");
  EXPECT_EQ(draws, 64);
  EXPECT_EQ(routes.size(), 1u);
}

TEST_F(RouteRegistryTest, CollisionsAreRetriedSilently) {
  int draws = 0;
  RouteRegistry routes([&](std::span<uint8_t> buffer) -> win32::Win32Result<void> {
    // The same SID for the first three draws, then a new one.
    std::fill(buffer.begin(), buffer.end(), uint8_t(draws++ < 3 ? 1 : 2));
    return {};
  });
  std::string first = routes.register_route(route()).value();
  std::string second = routes.register_route(route()).value();
  EXPECT_NE(first, second);
  // One draw for the first route; the second route's draws two and three repeat that SID, and the
  // fourth gives a new one.
  EXPECT_EQ(draws, 4);
}

TEST_F(RouteRegistryTest, FailedDrawIsNotRetried) {
  // Made before the fault is set, so building the route cannot run into it.
  auto route = this->route();
  win32::testing::fail_call("ProcessPrng", 1, ERROR_GEN_FAILURE);
  auto failed = routes_.register_route(route);
  // Cleared before the assertions, as a failing ASSERT returns at once and would leave the fault
  // set for later tests.
  win32::testing::clear_faults();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "failed to generate a Windows proxy route SID: unexpected situation");
  EXPECT_EQ(routes_.size(), 0u);
}

TEST_F(RouteRegistryTest, PoisonedRegistry) {
  auto route = this->route();
  std::string sid = routes_.register_route(route).value();
  routes_.poison_for_testing();
  EXPECT_EQ(routes_.register_route(route).error().kind,
            ProxyIngressError::Kind::RouteRegistryPoisoned);
  EXPECT_EQ(routes_.lookup(std::vector<std::string>{sid}).error(),
            RouteLookupError::RegistryPoisoned);
  // Removal does nothing once poisoned, even for the right SID and route. The size can still be
  // read, as it takes the lock without checking the flag, and shows the entry in place.
  routes_.remove(sid, route);
  EXPECT_EQ(routes_.size(), 1u);
}

}  // namespace
}  // namespace quillmere::windows::network
