#include "windows/bin/windows_setup/request_boundary.h"

#include <gtest/gtest.h>

#include <string>

#include "windows/bin/windows_setup/windows_setup_testing.h"

namespace quillmere::windows::setup_program {
namespace {

using Code = SetupFailureCode;

// Passes each check as it stands. The tables below rely on that: were another field bad, an
// accepted case would fail and a refused one could carry the wrong failure.
SetupRequest valid_request() {
  SetupRequest request;
  request.owner_sid = std::string(windows::testing::kOwner);
  request.state_directory = NativeString("C:\\state\\owner");
  request.proxy_ports = {40000, 40001};
  return request;
}

class ElevationTest : public testing::SetupMachine {};

TEST_F(ElevationTest, OnlyAnElevatedTokenPasses) {
  const SetupFailure refused =
      SetupFailure::plain(SetupStage::Elevation, Code::NotElevated,
                          "the Windows setup helper must run with an elevated administrator token");
  if (!win32::testing::kOnStandIn) {
    // The token is as the system made it: only one of the two answers is
    // seen.
    auto verified = verify_elevated_token();
    if (!verified) {
      EXPECT_EQ(verified.error(), refused);
    }
    return;
  }
  EXPECT_TRUE(verify_elevated_token());
  // The same call passed just above, so the flipped elevation is the only difference between the
  // two answers.
  win32::testing::set_token_elevation(false);
  EXPECT_EQ(verify_elevated_token().error(), refused);
}

TEST_F(ElevationTest, TokenCallFailuresCarryTheirCode) {
  struct Case {
    const char* call;
    std::string_view detail;
  } cases[] = {
      {"OpenProcessToken", "failed to open the setup helper process token"},
      {"GetTokenInformation", "failed to query setup helper elevation"},
  };
  for (const Case& c : cases) {
    // Makes the first call of that name fail. Both cases share stage, code and native error, so
    // the detail text alone shows which of the two calls broke.
    win32::testing::fail_call(c.call, 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(verify_elevated_token().error(),
              SetupFailure::windows(SetupStage::Elevation, Code::NotElevated, ERROR_ACCESS_DENIED,
                                    std::string(c.detail)));
  }
}

TEST(RequestBoundary, OwnerSidMustReadBackAsWritten) {
  // The accepted rows include 4294967295, the largest value a 32-bit SID part can hold. The row
  // with the NUL gives its length, 20, as 19 characters of SID and the NUL itself; without the
  // length the string would end before the NUL and equal the accepted first row.
  struct Case {
    std::string sid;
    bool accepted;
  } cases[] = {
      {"S-1-5-21-1-2-3-1001", true},
      {"S-1-5-18", true},
      {"S-1-5-21-4294967295-1-2-3", true},
      // The prefix alone, another case, another authority.
      {"S-1-5-", false},
      {"s-1-5-21-1-2-3-1001", false},
      {"S-1-1-0", false},
      // Texts that parse but read back differently.
      {"S-1-5-021-1-2-3-1001", false},
      {"S-1-5-0x15-1-2-3-1001", false},
      // SDDL spliced behind a SID: an entry for Everyone.
      {"S-1-5-21-1)(A;;GA;;;WD", false},
      {"S-1-5-21-1-2-3-1001)(A;OICI;GA;;;WD)", false},
      {std::string("S-1-5-21-1-2-3-1001\0", 20), false},
      {"S-1-5-21-1-2-3-1001 ", false},
      {"S-1-5-21--1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid);
    SetupRequest request = valid_request();
    request.owner_sid = c.sid;
    auto checked = validate_request_boundary(request);
    EXPECT_EQ(bool(checked), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(checked.error(),
                SetupFailure::plain(SetupStage::Request, Code::InvalidOwnerSid,
                                    "setup owner must be a canonical Windows account SID"));
    }
  }
}

TEST(RequestBoundary, StateDirectoryMustBeASafeAbsolutePath) {
  struct Case {
    std::u16string path;
    bool accepted;
  } cases[] = {
      {u"C:\\state", true},         {u"\\\\server\\share\\state", true},
      {u"\\\\?\\C:\\state", true},  {u"C:state", false},
      {u"\\state", false},          {u"state", false},
      {u"C:\\a\\..\\state", false}, {std::u16string(u"C:\\state\0x", 10), false},
  };
  for (const Case& c : cases) {
    NativeString path = NativeString::from_utf16(c.path);
    SCOPED_TRACE(path.display());
    SetupRequest request = valid_request();
    request.state_directory = path;
    auto checked = validate_request_boundary(request);
    EXPECT_EQ(bool(checked), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(checked.error(),
                SetupFailure::plain(SetupStage::Request, Code::InvalidStateDirectory,
                                    "setup state directory is not a safe absolute Windows path: " +
                                        path.display()));
    }
  }
}

TEST(RequestBoundary, ProxyPortsMustBeTwoDistinctNonZeroValues) {
  // Repeats are dropped before counting: {40000, 40000, 40001} leaves two ports and passes,
  // {40000, 40000} leaves one and fails. Order does not matter, and three distinct ports are as
  // wrong as none.
  struct Case {
    std::vector<std::uint16_t> ports;
    bool accepted;
  } cases[] = {
      {{40000, 40001}, true},         {{40001, 40000}, true},
      {{40000, 40000, 40001}, true},  {{40000}, false},
      {{40000, 40000}, false},        {{0, 40001}, false},
      {{40000, 40001, 40002}, false}, {{}, false},
  };
  for (const Case& c : cases) {
    SetupRequest request = valid_request();
    request.proxy_ports = c.ports;
    auto checked = validate_request_boundary(request);
    EXPECT_EQ(bool(checked), c.accepted) << ::testing::PrintToString(c.ports);
    if (!c.accepted) {
      EXPECT_EQ(checked.error(),
                SetupFailure::plain(SetupStage::Request, Code::InvalidStateDirectory,
                                    "setup requires two distinct non-zero loopback proxy ports"));
    }
  }
}

TEST(RequestBoundary, OwnerIsCheckedFirst) {
  SetupRequest request = valid_request();
  // With all three fields bad, the code returned shows which check ran first. The directory and
  // port checks share one code, so only the owner's place in the order can be told from the code
  // alone.
  request.owner_sid = "S-1-5-";
  request.state_directory = NativeString("relative");
  request.proxy_ports = {};
  EXPECT_EQ(validate_request_boundary(request).error().code, Code::InvalidOwnerSid);
}

}  // namespace
}  // namespace quillmere::windows::setup_program
