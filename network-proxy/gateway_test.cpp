/*
 * Checks what Gateway::make accepts and refuses, and what each gateway owns once it is made. The
 * refusal tests feed it composed policies, a failing resolver builder or a failed key draw, and
 * read the error it returns. The other tests build gateways on a fake resolver, so no system DNS
 * settings are read, and look at the ingress key and the connection semaphore. Permits are held in
 * local variables, so the point where one is destroyed or reset is part of what is tested.
 */
#include "network-proxy/gateway.h"

#include <gtest/gtest.h>

#include <sstream>

#include "network-proxy/gateway_testing.h"
#include "win32/fault.h"

namespace quillmere::network_proxy {
namespace {

using policy::DomainMode;
using policy::NetworkMode;
using testing::compiled_policy;
using Kind = GatewayError::Kind;

// Each call of the returned builder makes a fresh resolver and succeeds, so a refusal in a test
// using it comes from another step of Gateway::make.
ResolverBuilder fake_builder() {
  return [] {
    return Result<std::shared_ptr<Resolver>, IoError>(std::make_shared<testing::FakeResolver>());
  };
}

// The order matters: the requested side comes first, the ceiling second.
policy::ComposedNetworkPolicy composed(NetworkMode requested, NetworkMode ceiling) {
  return {compiled_policy(requested, DomainMode::Enabled),
          compiled_policy(ceiling, DomainMode::Enabled)};
}

TEST(GatewayTest, OnlyAnEnabledEffectiveModeGetsAGateway) {
  struct Case {
    NetworkMode requested, ceiling;
    std::optional<GatewayRequirement> refused;
  };
  // External survives only when both sides ask for it. Paired with Enabled, on either side, it is
  // refused as DisabledMode, not ExternalMode.
  const Case cases[] = {
      {NetworkMode::Enabled, NetworkMode::Enabled, std::nullopt},
      {NetworkMode::Enabled, NetworkMode::Disabled, GatewayRequirement::DisabledMode},
      {NetworkMode::Enabled, NetworkMode::External, GatewayRequirement::DisabledMode},
      {NetworkMode::External, NetworkMode::Enabled, GatewayRequirement::DisabledMode},
      {NetworkMode::Disabled, NetworkMode::Disabled, GatewayRequirement::DisabledMode},
      {NetworkMode::External, NetworkMode::External, GatewayRequirement::ExternalMode},
  };
  for (const Case& c : cases) {
    auto gateway = Gateway::make(composed(c.requested, c.ceiling), GatewayLimits{}, fake_builder());
    if (!c.refused) {
      EXPECT_TRUE(gateway);
      continue;
    }
    // ASSERT leaves the test here, since error() below is only meaningful on a failed result.
    ASSERT_FALSE(gateway);
    EXPECT_EQ(gateway.error().kind, Kind::UnsupportedPolicy);
    EXPECT_EQ(gateway.error().requirement, *c.refused);
  }
}

TEST(GatewayTest, ResolverFailureIsReportedBeforeTheModeIsJudged) {
  ResolverBuilder failing = [] {
    return Result<std::shared_ptr<Resolver>, IoError>(Err(resolver_error_to_io(
        ResolverError::of(ResolverError::Kind::Configuration, "settings unreadable"))));
  };
  // Disabled on both sides would be refused by itself, so getting the resolver's message shows
  // which check comes first.
  auto gateway = Gateway::make(composed(NetworkMode::Disabled, NetworkMode::Disabled),
                               GatewayLimits{}, failing);
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().display(),
            "failed to initialize the system DNS resolver: settings unreadable");

  // The system resolver fails the same way on settings it cannot take.
  auto bogus = build_resolver(ResolverSettings{
      .servers = {"not an address"}, .query_timeout_ms = {}, .query_attempts = {}});
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().kind, IoError::Kind::Other);
  ASSERT_NE(bogus.error().source(), nullptr);
}

TEST(GatewayTest, KeysAndSemaphoresBelongToOneGateway) {
  GatewayLimits limits;
  limits.max_concurrent_connections = 1;
  auto first = Gateway::make(testing::open_policy(), limits, fake_builder()).value();
  auto second = Gateway::make(testing::open_policy(), limits, fake_builder()).value();
  EXPECT_FALSE(first->ingress_key == second->ingress_key);
  EXPECT_FALSE(first->ingress_key == IngressKey());

  // Held in a variable to keep the single slot taken; the unnamed permits below are gone at the
  // end of their statement.
  auto permit = ConnectionSemaphore::try_acquire(first->connection_semaphore);
  ASSERT_TRUE(permit);
  EXPECT_FALSE(ConnectionSemaphore::try_acquire(first->connection_semaphore));
  // The other launch's permits are its own.
  EXPECT_TRUE(ConnectionSemaphore::try_acquire(second->connection_semaphore));

  // A permit keeps its semaphore alive past the gateway and gives itself back.
  std::weak_ptr<ConnectionSemaphore> semaphore = first->connection_semaphore;
  first.reset();
  ASSERT_FALSE(semaphore.expired());
  // The one slot is still held, so 1 - 1 = 0 are free. The pointer from lock() ends with this
  // statement and doesn't prolong the semaphore's life.
  EXPECT_EQ(semaphore.lock()->available(), 0u);
  permit.reset();
  EXPECT_TRUE(semaphore.expired());
}

TEST(GatewayTest, PermitsComeBackWhenReleased) {
  GatewayLimits limits;
  limits.max_concurrent_connections = 2;
  auto gateway = Gateway::make(testing::open_policy(), limits, fake_builder()).value();
  {
    // Both permits last until the inner block closes, which takes the free count from 0 back to 2.
    auto a = ConnectionSemaphore::try_acquire(gateway->connection_semaphore);
    auto b = ConnectionSemaphore::try_acquire(gateway->connection_semaphore);
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(ConnectionSemaphore::try_acquire(gateway->connection_semaphore));
  }
  EXPECT_EQ(gateway->connection_semaphore->available(), 2u);
}

TEST(GatewayTest, FailedKeyDrawGivesAuthenticationKeyGeneration) {
  win32::testing::fail_call("ProcessPrng", 1, ERROR_GEN_FAILURE);
  auto gateway = Gateway::make(testing::open_policy(), GatewayLimits{}, fake_builder());
  // Cleared before the first ASSERT, whose early return would otherwise leave the fault armed for
  // later tests.
  win32::testing::clear_faults();
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().display(),
            "failed to generate gateway ingress authentication key: unexpected situation");
}

TEST(GatewayTest, KeyNeverShowsInADebugForm) {
  auto gateway = Gateway::make(testing::open_policy(), GatewayLimits{}, fake_builder()).value();
  std::ostringstream out;
  out << gateway->ingress_key;
  EXPECT_EQ(out.str(), "IngressKey(<redacted>)");
  EXPECT_TRUE(gateway->ingress_key.matches(gateway->ingress_key.bytes()));
  // A 31-byte prefix of the key's own bytes must not match: agreeing on the leading bytes is not
  // enough.
  EXPECT_FALSE(gateway->ingress_key.matches(
      std::span<const uint8_t>(gateway->ingress_key.bytes()).first(31)));
}

}  // namespace
}  // namespace quillmere::network_proxy
