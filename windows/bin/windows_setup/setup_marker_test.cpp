#include "windows/bin/windows_setup/setup_marker.h"

#include <gtest/gtest.h>

#include <string>

#include "base/secret.h"
#include "windows/bin/windows_setup/windows_setup_testing.h"

namespace quillmere::windows::setup_program {
namespace {

using testing::kGroup;
using windows::testing::kOwner;

class SetupMarkerTest : public testing::SetupMachine {
 protected:
  SetupStep<void> write(SandboxAccounts accounts) {
    return write_setup_marker(request_, std::move(accounts), std::string(64, 'c'),
                              std::string(64, 'd'), "policy-id", "provider-id");
  }

  SetupRequest request_ = testing::sample_request();
};

// Written last, from the request as given (ports in its order, digests in
// its case) and the accounts; the passwords are never in it and are wiped
// whatever the outcome.
TEST_F(SetupMarkerTest, ExactBytesAndPasswordsWipedOnEveryOutcome) {
  QM_SKIP_WITHOUT_PROTECTED_DACLS();
  request_.setup_helper_sha256 = std::string(64, 'A');
  const AccountIdentity names = build_account_identity(kOwner);
  const std::size_t live = quillmere::testing::secret_audit().live;
  quillmere::testing::reset_secret_audit();
  auto written = write(testing::sample_accounts("Q#k7secret-one", "Q#k7secret-two"));
  ASSERT_TRUE(written) << written.error().detail;
  EXPECT_EQ(quillmere::testing::secret_audit().live, live);
  EXPECT_EQ(quillmere::testing::secret_audit().released_unwiped, 0u);

  const std::string marker = host_contents("t/setup.json");
  EXPECT_EQ(marker,
            "{\"version\":1,\"owner_sid\":\"" + std::string(kOwner) +
                "\",\"accounts\":{\"offline_name\":\"" + names.offline_name +
                "\",\"offline_sid\":\"S-1-5-21-1-2-3-3001\",\"online_name\":\"" +
                names.online_name + "\",\"online_sid\":\"S-1-5-21-1-2-3-3002\",\"group_name\":\"" +
                names.group_name + "\",\"group_sid\":\"" + std::string(kGroup) +
                "\"},\"proxy_ports\":[49151,49150],\"firewall_policy_id\":\"policy-id\","
                "\"wfp_provider_id\":\"provider-id\",\"setup_helper_sha256\":\"" +
                std::string(64, 'A') + "\",\"command_runner_sha256\":\"" + std::string(64, 'b') +
                "\",\"runner_manifest_sha256\":\"" + std::string(64, 'd') +
                "\",\"credential_sha256\":\"" + std::string(64, 'c') + "\"}");
  EXPECT_EQ(marker.find("secret"), std::string::npos);
  auto opened = win32::CreateFileW(u"C:\\t\\setup.json", READ_CONTROL, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(verify_protected_dacl(*opened, NativeString("C:\\t\\setup.json"), kOwner,
                                    ProtectedDescriptor::owner_only()));

  // A failed write leaves no new marker and no password.
  ASSERT_TRUE(win32::DeleteFileW(u"C:\\t\\setup.json"));
  quillmere::testing::reset_secret_audit();
  win32::testing::fail_call("MoveFileExW", 1, ERROR_ACCESS_DENIED);
  auto failed = write(testing::sample_accounts("Q#k7secret-one", "Q#k7secret-two"));
  win32::testing::clear_faults();
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error(),
      SetupFailure::windows(SetupStage::Marker, SetupFailureCode::MarkerWrite, ERROR_ACCESS_DENIED,
                            "failed to atomically replace completed setup marker "
                            "C:\\t\\setup.json"));
  EXPECT_TRUE(names_in("t").empty());
  EXPECT_EQ(quillmere::testing::secret_audit().live, live);
  EXPECT_EQ(quillmere::testing::secret_audit().released, 2u);
  EXPECT_EQ(quillmere::testing::secret_audit().released_unwiped, 0u);
}

}  // namespace
}  // namespace quillmere::windows::setup_program
