/*
 * Checks how grants are issued, expire and match a request, and how scope texts and Windows file
 * times are read. The issue and validation cases build a request from sample_set and use a
 * ManualClock, so their times are fixed; the last case sets the test clock behind system_clock
 * instead. Grant fields are public, which lets a case alter a copy and see which check refuses it.
 */
#include "permissions/grant.h"

#include <gtest/gtest.h>

#include "permissions/clock.h"
#include "permissions_testing.h"
#include "win32/testing/test_machine.h"
#include "win32/time.h"

namespace quillmere::permissions {
namespace {

using testing::fs;
using testing::net;
using Access = FilesystemAccess;

// One capability of each kind, so a grant of the whole set covers the filesystem, network and
// child-process lists alike.
PermissionSet sample_set() {
  PermissionSet set;
  set = PermissionSet::with_filesystem(std::move(set), fs(Access::Write, "C:\\w"));
  set = PermissionSet::with_network(std::move(set), net("example.com"));
  set = PermissionSet::with_child_process(std::move(set), {"C:\\tools\\tool.exe"});
  return set;
}

TEST(ApprovalPersistence, ParsesExactTextsOnly) {
  EXPECT_EQ(parse_approval_persistence("launch"), ApprovalPersistence::Launch);
  EXPECT_EQ(parse_approval_persistence("session"), ApprovalPersistence::Session);
  EXPECT_EQ(parse_approval_persistence("persistent"), ApprovalPersistence::Persistent);
  // Case variants, surrounding spaces, the empty text and a mere prefix must fail, and the error
  // must carry the text unchanged.
  for (const char* text : {"Session", " session", "session ", "", "LAUNCH", "persist"}) {
    auto scope = parse_approval_persistence(text);
    ASSERT_FALSE(scope.has_value()) << text;
    EXPECT_EQ(scope.error(), PermissionModelError::invalid_scope(text));
    EXPECT_EQ(scope.error().display(), std::string("invalid permission scope: ") + text);
  }
  EXPECT_EQ(name_of(ApprovalPersistence::Persistent), "Persistent");
  EXPECT_EQ(text_of(ApprovalPersistence::Launch), "launch");
}

TEST(PermissionGrantIssue, BindsTheDigestAndReadsTheClock) {
  PermissionRequest request = testing::request_of(sample_set());
  ManualClock clock(1767225600);
  auto grant = PermissionGrant::issue(request, request.capabilities(), ApprovalPersistence::Session,
                                      std::nullopt, clock);
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->request_digest, request.digest_hex());
  EXPECT_EQ(grant->approved, request.capabilities());
  EXPECT_EQ(grant->scope, ApprovalPersistence::Session);
  EXPECT_EQ(grant->expires_at, std::nullopt);
  EXPECT_EQ(grant->issued_at, 1767225600u);

  // An expiry long past is accepted here; it fails every later check.
  auto past = PermissionGrant::issue(request, {}, ApprovalPersistence::Persistent, 1, clock);
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->expires_at, 1u);
  // The expiry of 1 lies before the clock's 1767225600, so the grant is void from the moment it is
  // issued.
  EXPECT_TRUE(past->is_expired_at(clock.unix_seconds()));
}

TEST(PermissionGrantIssue, RefusesZeroExpiryBeforeExcessCapabilities) {
  PermissionRequest request = testing::request_of(sample_set());
  PermissionSet excess = PermissionSet::with_network(sample_set(), net("other.example"));
  ManualClock clock(100);
  // The set goes beyond the request and the expiry is 0, so both refusals apply; the message shows
  // which is tested first.
  EXPECT_EQ(PermissionGrant::issue(request, excess, ApprovalPersistence::Launch, 0, clock)
                .error()
                .display(),
            "grant expiration must be a non-zero Unix timestamp");
  // With 200 as the expiry, only the excess endpoint is left to refuse.
  EXPECT_EQ(PermissionGrant::issue(request, excess, ApprovalPersistence::Launch, 200, clock)
                .error()
                .display(),
            "permission grant exceeds the request");
}

TEST(PermissionGrantExpiry, VoidFromTheExpirySecondOn) {
  PermissionGrant grant;
  grant.expires_at = 1000;
  EXPECT_FALSE(grant.is_expired_at(0));
  EXPECT_FALSE(grant.is_expired_at(999));
  // The comparison is expires_at <= now, so 999 is still good and 1000 is already void.
  EXPECT_TRUE(grant.is_expired_at(1000));
  EXPECT_TRUE(grant.is_expired_at(1001));
  grant.expires_at.reset();
  EXPECT_FALSE(grant.is_expired_at(UINT64_MAX));
}

TEST(PermissionGrantValidate, AppliesOnlyToItsOwnRequest) {
  PermissionRequest request = testing::request_of(sample_set());
  ManualClock clock(5);
  PermissionGrant full = PermissionGrant::issue(request, request.capabilities(),
                                                ApprovalPersistence::Session, std::nullopt, clock)
                             .value();
  PermissionGrant empty =
      PermissionGrant::issue(request, {}, ApprovalPersistence::Session, std::nullopt, clock)
          .value();
  // Digests are compared as text, so the same hex digits in upper case do not match.
  PermissionGrant upper = full;
  for (char& c : upper.request_digest)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is still right here, so only the subset half of the check can refuse this grant.
  PermissionGrant widened = full;
  widened.approved = PermissionSet::with_network(widened.approved, net("other.example"));

  EXPECT_TRUE(full.validate_for_request(request));
  EXPECT_TRUE(empty.validate_for_request(request));
  EXPECT_FALSE(upper.validate_for_request(request));
  EXPECT_FALSE(widened.validate_for_request(request));
  // The other request holds everything the grant approves and one endpoint more. The subset test
  // would pass, so the digest alone refuses it.
  EXPECT_FALSE(full.validate_for_request(
      testing::request_of(PermissionSet::with_network(sample_set(), net("x")))));
  // Equal capabilities under another identity give another digest too.
  EXPECT_FALSE(
      full.validate_for_request(testing::request_of(sample_set(), testing::identity("0.5.1"))));
  // Neither expiry nor scope is consulted.
  PermissionGrant expired = full;
  expired.expires_at = 1;
  expired.scope = ApprovalPersistence::Launch;
  EXPECT_TRUE(expired.validate_for_request(request));
}

TEST(PermissionClock, SystemClockGivesWholeUnixSecondsAndZeroBefore1970) {
  EXPECT_EQ(unix_seconds_from_file_time(0), 0u);
  EXPECT_EQ(unix_seconds_from_file_time(win32::kUnixEpochFileTime - 1), 0u);
  EXPECT_EQ(unix_seconds_from_file_time(win32::kUnixEpochFileTime), 0u);
  // 19,999,999 ticks of 100 ns are just under 2 seconds; the fraction is cut, not rounded.
  EXPECT_EQ(unix_seconds_from_file_time(win32::kUnixEpochFileTime + 19'999'999), 1u);

  win32::standin::TestMachine machine;
  // One tick short of the next second, so 1767225600 is still expected.
  win32::testing::set_test_clock(win32::kUnixEpochFileTime + 1767225600ull * 10'000'000 +
                                 9'999'999);
  EXPECT_EQ(system_clock().unix_seconds(), 1767225600u);
  // One second before 1970 gives 0 instead of wrapping round the unsigned range.
  win32::testing::set_test_clock(win32::kUnixEpochFileTime - 10'000'000);
  PermissionRequest request = testing::request_of({});
  EXPECT_EQ(
      PermissionGrant::issue(request, {}, ApprovalPersistence::Session, std::nullopt)->issued_at,
      0u);
  // Ends the override, which was set through a free function and is not tied to the lifetime of a
  // local object here.
  win32::testing::set_test_clock(std::nullopt);
}

}  // namespace
}  // namespace quillmere::permissions
