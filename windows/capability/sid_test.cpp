#include <gtest/gtest.h>

#include "win32/fault.h"
#include "win32/random.h"
#include "windows/capability/state.h"

namespace quillmere::windows::capability {
namespace {

class NamespaceSidTest : public ::testing::Test {
 protected:
  void TearDown() override {
    win32::testing::clear_faults();
    win32::testing::clear_random_bytes();
  }
};

TEST_F(NamespaceSidTest, FourLittleEndianNumbers) {
  win32::testing::queue_random_bytes({11, 0, 0, 0, 22, 0, 0, 0, 0x21, 0, 0, 0, 0x2C, 0x01, 0, 0});
  EXPECT_EQ(random_namespace_sid().value(), "S-1-5-21-11-22-33-300");
  win32::testing::queue_random_bytes(
      {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12, 1, 0, 0, 0x80});
  EXPECT_EQ(random_namespace_sid().value(), "S-1-5-21-0-4294967295-305419896-2147483649");
}

TEST_F(NamespaceSidTest, ANewStateHoldsOnlyItsNamespace) {
  win32::testing::queue_random_bytes({11, 0, 0, 0, 22, 0, 0, 0, 33, 0, 0, 0, 44, 0, 0, 0});
  CapabilityState expected;
  expected.namespace_sid = "S-1-5-21-11-22-33-44";
  EXPECT_EQ(CapabilityState::create_new().value(), expected);
  // Two new states do not share a namespace.
  EXPECT_NE(CapabilityState::create_new()->namespace_sid,
            CapabilityState::create_new()->namespace_sid);
}

TEST_F(NamespaceSidTest, AFailingRandomSource) {
  win32::testing::fail_call("ProcessPrng", 1, ERROR_GEN_FAILURE, 2);
  auto sid = random_namespace_sid();
  ASSERT_FALSE(sid);
  EXPECT_EQ(sid.error().kind, CapabilityModelError::Kind::Random);
  EXPECT_EQ(sid.error().display(),
            "failed to generate a cryptographically random capability SID: unexpected situation");
  EXPECT_EQ(sid.error().source(), "unexpected situation");
  auto state = CapabilityState::create_new();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, CapabilityModelError::Kind::Random);
}

}  // namespace
}  // namespace quillmere::windows::capability
