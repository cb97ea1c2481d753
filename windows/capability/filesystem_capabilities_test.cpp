#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/random.h"
#include "windows/capability/store.h"
#include "windows/capability/store_testing.h"

namespace quillmere::windows::capability {
namespace {

using testing::example_state;
using testing::kProfile;
using Role = CapabilityRole;
using Roots = std::vector<std::pair<NativeString, CapabilityRole>>;

// The example state: namespace S-1-5-21-11-22-33-44, one write_root entry
// for C:\work (SID ...-55-66) under the profile a...a.
class FilesystemCapabilitiesTest : public testing::StoreTest {
 protected:
  void TearDown() override {
    win32::testing::clear_random_bytes();
    StoreTest::TearDown();
  }
  StateResult<std::vector<std::string>> ensure(std::string_view profile, Roots roots) {
    QM_ASSIGN_OR_RETURN(LockedCapabilityState locked, store().lock_for_mutation());
    auto sids = CapabilityState::ensure_filesystem_capabilities(locked, profile, std::move(roots));
    last_ = locked.state;
    return sids;
  }
  static void draw(std::uint32_t a, std::uint32_t b) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t v : {a, b})
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    win32::testing::queue_random_bytes(std::move(bytes));
  }
  CapabilityState last_;  // the locked state after the last call
};

const std::string kOtherProfile(64, 'b');

TEST_F(FilesystemCapabilitiesTest, NewSidsFromRandomBytesAndTheFixedSid) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  win32::testing::queue_random_bytes({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(ensure(kOtherProfile, {{NativeString("C:\\data"), Role::WriteRoot}}).value(),
            std::vector<std::string>{"S-1-5-21-11-22-33-44-1-4294967295"});
  CapabilityState expected = example_state();
  expected.entries.push_back({kOtherProfile, Role::WriteRoot, NativeString("C:\\data"),
                              "S-1-5-21-11-22-33-44-1-4294967295"});
  EXPECT_EQ(locked_state_or_error(), *expected.encode());

  auto locked = store().lock_for_mutation();
  ASSERT_TRUE(locked);
  EXPECT_EQ(CapabilityState::namespace_rid_sid(*locked).value(), "S-1-5-21-11-22-33-44-1");
  locked->state.namespace_sid = "S-1-5-21-x";
  auto invalid = CapabilityState::namespace_rid_sid(*locked);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, CapabilityStateError::Kind::Transition);
  EXPECT_EQ(invalid.error().transition->kind, CapabilityTransitionError::Kind::State);
  EXPECT_EQ(invalid.error().transition->model->kind, CapabilityModelError::Kind::InvalidSid);
}

TEST_F(FilesystemCapabilitiesTest, RepeatsCollapseAndRecordedAuthoritiesAreReused) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  draw(7, 8);
  // C:\Work and c:\work\. are one root under one role; the recorded
  // write_root entry for C:\work is found in any letter case.
  auto sids = ensure(kProfile, {{NativeString("C:\\Work"), Role::ProfileGuard},
                                {NativeString("c:\\work\\."), Role::ProfileGuard},
                                {NativeString("C:\\WORK"), Role::WriteRoot}});
  ASSERT_TRUE(sids) << sids.error().display();
  EXPECT_EQ(*sids,
            (std::vector<std::string>{"S-1-5-21-11-22-33-44-7-8", "S-1-5-21-11-22-33-44-55-66"}));
  // The new profile_guard entry sorts first and keeps its first spelling;
  // the recorded one keeps its own.
  CapabilityState expected = example_state();
  expected.entries.insert(
      expected.entries.begin(),
      {kProfile, Role::ProfileGuard, NativeString("C:\\Work"), "S-1-5-21-11-22-33-44-7-8"});
  const std::string text = *expected.encode();
  EXPECT_EQ(locked_state_or_error(), text);

  // A second call draws nothing (a draw would fail) and still writes.
  win32::testing::fail_call("ProcessPrng", 1, ERROR_GEN_FAILURE, 10);
  EXPECT_EQ(ensure(kProfile, {{NativeString("C:\\work"), Role::ProfileGuard},
                              {NativeString("C:\\work"), Role::WriteRoot}})
                .value(),
            *sids);
  win32::testing::clear_faults();
  win32::testing::fail_call("ReplaceFileW", 1, ERROR_ACCESS_DENIED);
  auto unwritten = ensure(kProfile, {{NativeString("C:\\work"), Role::WriteRoot}});
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().kind, CapabilityStateError::Kind::Replace);
  // An empty request does not look at the digest, and writes too.
  EXPECT_EQ(ensure("not a digest", {}).value(), std::vector<std::string>{});
  win32::testing::fail_call("ReplaceFileW", 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ensure("not a digest", {}));
  EXPECT_EQ(locked_state_or_error(), text);
}

TEST_F(FilesystemCapabilitiesTest, EntriesOfSeveralCallsEndInCanonicalOrder) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  draw(1, 1);
  draw(2, 2);
  draw(3, 3);
  ASSERT_TRUE(ensure(kOtherProfile, {{NativeString("C:\\b"), Role::WriteRoot}}));
  ASSERT_TRUE(ensure(kOtherProfile, {{NativeString("C:\\a"), Role::WriteRoot},
                                     {NativeString("C:\\z"), Role::ProfileGuard}}));
  std::vector<std::string> order;
  for (const CapabilityEntry& entry : last_.entries) order.push_back(entry.path.wtf8());
  EXPECT_EQ(order, (std::vector<std::string>{"C:\\work", "C:\\z", "C:\\a", "C:\\b"}));
}

// Every refusal ends the call before the write, and the state in memory is
// what it was, even when an earlier pair of the call had added an entry.
TEST_F(FilesystemCapabilitiesTest, Refusals) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  struct Case {
    std::string name;
    std::string profile;
    Roots roots;
    std::vector<std::uint8_t> bytes;
    std::string error;
    bool random_fails = false;
  };
  const NativeString data("C:\\data");
  const Case cases[] = {
      {"upper-case digest",
       std::string(63, 'a') + "A",
       {{data, Role::WriteRoot}},
       {},
       "capability-SID state contains an invalid policy-profile SHA-256 identity"},
      {"63 characters",
       std::string(63, 'a'),
       {{data, Role::WriteRoot}},
       {},
       "capability-SID state contains an invalid policy-profile SHA-256 identity"},
      {"relative root",
       kOtherProfile,
       {{data, Role::WriteRoot}, {NativeString("data"), Role::WriteRoot}},
       {1, 0, 0, 0, 2, 0, 0, 0},
       "capability-SID state contains a non-absolute root: data"},
      {"parent traversal",
       kOtherProfile,
       {{NativeString("C:\\a\\..\\b"), Role::ProfileGuard}},
       {},
       "capability-SID state contains parent traversal in root C:\\a\\..\\b"},
      {"a drawn SID already recorded",
       kOtherProfile,
       {{data, Role::WriteRoot}},
       {55, 0, 0, 0, 66, 0, 0, 0},
       "capability-SID state repeats one SID across separate authority entries"},
      {"a failing random source",
       kOtherProfile,
       {{data, Role::WriteRoot}},
       {},
       "failed to generate a cryptographically random capability SID: unexpected situation",
       true},
  };
  const std::string before = locked_state_or_error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win32::testing::clear_random_bytes();
    win32::testing::queue_random_bytes(c.bytes);
    if (c.random_fails) win32::testing::fail_call("ProcessPrng", 1, ERROR_GEN_FAILURE);
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    auto sids = CapabilityState::ensure_filesystem_capabilities(*locked, c.profile, c.roots);
    ASSERT_FALSE(sids);
    EXPECT_EQ(sids.error().kind, CapabilityStateError::Kind::Transition);
    EXPECT_EQ(sids.error().display(), c.error);
    EXPECT_EQ(*locked->state.encode(), before);
    std::move(*locked).release();
    EXPECT_EQ(locked_state_or_error(), before);
  }
}

}  // namespace
}  // namespace quillmere::windows::capability
