/*
 * Pins down the JSON text of setup requests: the exact bytes for both operations, the escaping of
 * path text, and the refusal of paths that are not valid Unicode. Each case starts from
 * request_for, which fills every member but the version, and calls to_json.
 */
#include "windows/setup/request.h"

#include <gtest/gtest.h>

#include "windows/contract/firewall_contract.h"

namespace quillmere::windows {
namespace {

// The two digests differ, so swapping the helper's and the runner's would show in the compared
// bytes.
constexpr std::string_view kHelperDigest =
    "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kRunnerDigest =
    "2222222222222222222222222222222222222222222222222222222222222222";

SetupRequest request_for(SetupOperation operation, NativeString state_directory) {
  SetupRequest request;
  request.operation = operation;
  request.owner_sid = "S-1-5-21-1-2-3-1001";
  request.state_directory = std::move(state_directory);
  request.setup_helper_sha256 = kHelperDigest;
  request.command_runner_source =
      NativeString("\\\\?\\C:\\app\\quillmere-windows-command-runner.exe");
  request.command_runner_sha256 = kRunnerDigest;
  // The ports follow from the state directory, so a case that picks another directory gets another
  // pair without naming it.
  auto ports = derive_proxy_ports(request.state_directory);
  request.proxy_ports.assign(ports.begin(), ports.end());
  return request;
}

TEST(SetupRequest, ExactBytesOfBothOperations) {
  struct Case {
    SetupOperation operation;
    std::string_view directory;
    std::string_view bytes;
  } cases[] = {
      // The digest of "C:\state\2721" begins 0x0000: the lowest pair.
      {SetupOperation::Install, "C:\\state\\2721",
       R"({"version":1,"operation":"install","owner_sid":"S-1-5-21-1-2-3-1001","state_directory":"C:\\state\\2721",)"
       R"("setup_helper_sha256":"1111111111111111111111111111111111111111111111111111111111111111",)"
       R"("command_runner_source":"\\\\?\\C:\\app\\quillmere-windows-command-runner.exe",)"
       R"("command_runner_sha256":"2222222222222222222222222222222222222222222222222222222222222222",)"
       R"("proxy_ports":[40000,40001]})"},
      // "C:\state\13870" gives the largest pair.
      {SetupOperation::Uninstall, "C:\\state\\13870",
       R"({"version":1,"operation":"uninstall","owner_sid":"S-1-5-21-1-2-3-1001","state_directory":"C:\\state\\13870",)"
       R"("setup_helper_sha256":"1111111111111111111111111111111111111111111111111111111111111111",)"
       R"("command_runner_source":"\\\\?\\C:\\app\\quillmere-windows-command-runner.exe",)"
       R"("command_runner_sha256":"2222222222222222222222222222222222222222222222222222222222222222",)"
       R"("proxy_ports":[49150,49151]})"},
  };
  // Comparing whole strings also fixes the key order and the absence of white space. The two
  // directories cover the ends of the port range, 40000 with 40001 and 49150 with 49151.
  for (const auto& c : cases) {
    auto bytes = request_for(c.operation, NativeString(c.directory)).to_json();
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(*bytes, c.bytes);
  }
}

TEST(SetupRequest, TextsAreEscapedAndUnicodeKept) {
  auto request =
      request_for(SetupOperation::Install, NativeString("C:\\Users\\J\xC3\xB6rg \"q\"\\state"));
  auto bytes = request.to_json();
  ASSERT_TRUE(bytes);
  // The expected text is split because a raw literal does not process \x escapes. The backslashes
  // and quotes must come out escaped, while the two bytes C3 B6 pass through unchanged.
  EXPECT_NE(bytes->find(R"("state_directory":"C:\\Users\\J)"
                        "\xC3\xB6"
                        R"(rg \"q\"\\state")"),
            std::string::npos);
}

TEST(SetupRequest, PathWithUnpairedSurrogateIsRefused) {
  // Only one path is broken in each pass, 0 for the state directory and 1 for the runner, so each
  // must be refused on its own account.
  for (int field = 0; field < 2; ++field) {
    auto request = request_for(SetupOperation::Install, NativeString("C:\\state"));
    // DC00 is a low surrogate with no high surrogate before it, which UTF-16 file names can hold
    // but UTF-8 cannot express.
    NativeString broken = NativeString::from_utf16(u"C:\\state\xDC00");
    (field == 0 ? request.state_directory : request.command_runner_source) = broken;
    auto bytes = request.to_json();
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().display(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace
}  // namespace quillmere::windows
