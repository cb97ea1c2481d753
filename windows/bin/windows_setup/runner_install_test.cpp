/*
 * Runs verification and staging against real file contents on the test machine's C:\t directory
 * and pins the bytes, descriptors and failures that come out. The test program plays the setup
 * helper, since verification reads whatever executable is running, and a small placeholder file
 * plays the runner. The fixture's request carries the true digests of both; the tests change
 * copies of it, or the source file, to provoke a mismatch. Staging tests are skipped where
 * protected DACLs cannot be had.
 */
#include "windows/bin/windows_setup/runner_install.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ascii.h"
#include "base/sha256.h"
#include "win32/environment.h"
#include "win32/error.h"
#include "windows/bin/windows_setup/durable_write.h"
#include "windows/bin/windows_setup/windows_setup_testing.h"

namespace quillmere::windows::setup_program {
namespace {

using testing::kGroup;
using windows::testing::kOwner;

// Until the command runner program exists, a placeholder stands under its
// name.
using namespace std::string_view_literals;
// The sv suffix keeps the length, so the NUL does not end the text. With a line break, a NUL and a
// 0xff byte in it, a copy that translates text or stops at a NUL would no longer compare equal.
constexpr std::string_view kRunnerBytes = "placeholder command runner\r\n\x00\xff"sv;

class RunnerInstallTest : public testing::SetupMachine {
 protected:
  void SetUp() override {
    SetupMachine::SetUp();
    ASSERT_TRUE(win32::create_directory_all(u"C:\\t\\source"));
    write_host("t/source/runner.exe", kRunnerBytes);
    // The same lookup verify_helper_resources makes, so the digest set below is that of the file
    // it will read.
    auto own = read_all_bytes(NativeString::from_utf16(*win32::module_file_name(nullptr)));
    ASSERT_TRUE(own);
    own_bytes_ = std::move(*own);
    request_ = testing::sample_request();
    request_.setup_helper_sha256 = sha256_hex(own_bytes_);
    request_.command_runner_sha256 = sha256_hex(kRunnerBytes);
  }
  // Reads under t/bin, which is C:\t\bin to the code under test.
  std::string bin_file(std::string_view name) const {
    return host_contents("t/bin/" + std::string(name));
  }

  std::string own_bytes_;
  SetupRequest request_;
  SandboxAccounts accounts_ = testing::sample_accounts("Q#k7one", "Q#k7two");
};

TEST_F(RunnerInstallTest, HelperDigestsAreCheckedBeforeAnythingIsWritten) {
  auto verified = verify_helper_resources(request_);
  ASSERT_TRUE(verified) << verified.error().detail;
  EXPECT_EQ(verified->setup_helper, own_bytes_);
  EXPECT_EQ(verified->command_runner, kRunnerBytes);

  const std::string helper = request_.setup_helper_sha256;
  const std::string runner = request_.command_runner_sha256;
  struct Case {
    const char* name;
    std::function<void(SetupRequest&)> change;
    SetupFailure expected;  // empty detail: accepted
  };
  // The cases cover a digest in the other letter case, one of the right length but wrong, one that
  // is a true prefix of the right value at 63 characters, and a source that does not exist. The
  // mismatch texts show the expected digest as the request gave it and the found one in full lower
  // case.
  const Case cases[] = {
      {"upper-case digests",
       [](SetupRequest& r) {
         r.setup_helper_sha256 = ascii_uppercase(r.setup_helper_sha256);
         r.command_runner_sha256 = ascii_uppercase(r.command_runner_sha256);
       },
       {}},
      {"own digest wrong", [](SetupRequest& r) { r.setup_helper_sha256 = std::string(64, '0'); },
       SetupFailure::plain(SetupStage::Request, SetupFailureCode::HelperDigestMismatch,
                           "setup helper SHA-256 mismatch: expected " + std::string(64, '0') +
                               ", found " + helper)},
      {"runner digest of another length",
       [](SetupRequest& r) { r.command_runner_sha256.pop_back(); },
       SetupFailure::plain(SetupStage::Request, SetupFailureCode::CommandRunnerDigestMismatch,
                           "command runner SHA-256 mismatch: expected " + runner.substr(0, 63) +
                               ", found " + runner)},
      {"runner source unreadable",
       [](SetupRequest& r) { r.command_runner_source = NativeString("C:\\t\\source\\gone.exe"); },
       SetupFailure::windows(SetupStage::Request, SetupFailureCode::CommandRunnerRead,
                             ERROR_FILE_NOT_FOUND,
                             "failed to read command runner C:\\t\\source\\gone.exe: " +
                                 win32::os_error_text(ERROR_FILE_NOT_FOUND))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so the fixture's request still holds the true digests for
    // the next case and for the check after the loop.
    SetupRequest request = request_;
    c.change(request);
    auto checked = verify_helper_resources(request);
    if (c.expected.detail.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.expected);
    }
  }

  // The source changed after the request claimed its digest.
  write_host("t/source/runner.exe", "another runner");
  // The request is unchanged and passed at the top of this test; only the file differs now. That
  // shows the digest is taken from the bytes on disk at each call.
  auto changed = verify_helper_resources(request_);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, SetupFailureCode::CommandRunnerDigestMismatch);
  // After successes and failures alike there is no bin directory, so verification by itself leaves
  // the state directory untouched.
  EXPECT_FALSE(exists(NativeString("C:\\t\\bin")));
}

TEST_F(RunnerInstallTest, StagesTheVerifiedBytesBesideAnExactManifest) {
  QM_SKIP_WITHOUT_PROTECTED_DACLS();
  auto resources = verify_helper_resources(request_);
  ASSERT_TRUE(resources);
  // What is installed is what was verified, even when the source changes later.
  write_host("t/source/runner.exe", "swapped after the check");
  // The source file already holds other bytes here. The runner found in bin below must still equal
  // kRunnerBytes, which holds only if staging writes the buffers and does not open the source
  // again.
  auto digest = stage_runner_resources(request_, accounts_, *resources);
  ASSERT_TRUE(digest) << digest.error().detail;

  const AccountIdentity names = build_account_identity(kOwner);
  // Spelled out by hand and not built with the encoder, so a change in field order, spacing or
  // version shows up here. Such a change matters because the returned digest covers these exact
  // bytes.
  const std::string manifest =
      "{\"version\":1,\"owner_sid\":\"" + std::string(kOwner) + "\",\"group_name\":\"" +
      names.group_name + "\",\"group_sid\":\"" + std::string(kGroup) + "\",\"offline_name\":\"" +
      names.offline_name + "\",\"offline_sid\":\"S-1-5-21-1-2-3-3001\",\"online_name\":\"" +
      names.online_name + "\",\"online_sid\":\"S-1-5-21-1-2-3-3002\",\"command_runner_sha256\":\"" +
      request_.command_runner_sha256 + "\"}";
  EXPECT_EQ(bin_file(kRunnerManifestName), manifest);
  EXPECT_EQ(*digest, sha256_hex(bin_file(kRunnerManifestName)));
  EXPECT_EQ(bin_file(kStagedCommandRunnerName), kRunnerBytes);
  EXPECT_EQ(bin_file(kStagedSetupHelperName), own_bytes_);
  // The full listing is compared, so a temporary file left behind by one of the writes would fail
  // the test too.
  EXPECT_EQ(names_in("t/bin"), (std::vector<std::string>{std::string(kStagedCommandRunnerName),
                                                         std::string(kStagedSetupHelperName),
                                                         std::string(kRunnerManifestName)}));

  struct Placed {
    std::string path;
    ProtectedDescriptor descriptor;
  };
  // Four objects with four different descriptors: the helper's names no group, and the other three
  // give the group different kinds of access. A mix-up between two of the writes would show here
  // even with the contents right.
  const Placed placed[] = {
      {"C:\\t\\bin", ProtectedDescriptor::group_executable_directory(std::string(kGroup))},
      {"C:\\t\\bin\\quillmere-windows-setup.exe", ProtectedDescriptor::owner_only()},
      {"C:\\t\\bin\\quillmere-windows-command-runner.exe",
       ProtectedDescriptor::group_executable_file(std::string(kGroup))},
      {"C:\\t\\bin\\runner-manifest.json",
       ProtectedDescriptor::group_readable_file(std::string(kGroup))},
  };
  for (const Placed& p : placed) {
    NativeString path(p.path);
    // READ_CONTROL is enough to read a descriptor, and Windows opens a directory such as bin
    // through CreateFileW only with FILE_FLAG_BACKUP_SEMANTICS.
    auto opened = win32::CreateFileW(path.to_utf16(), READ_CONTROL, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_TRUE(opened) << p.path;
    EXPECT_TRUE(verify_protected_dacl(*opened, path, kOwner, p.descriptor)) << p.path;
  }

  // Again: the same manifest and digest; a changed value changes both.
  auto again = stage_runner_resources(request_, accounts_, *resources);
  ASSERT_TRUE(again);
  // The second run replaces files that already exist. An equal digest shows that the manifest
  // depends on its inputs alone and holds nothing such as a time or a random value.
  EXPECT_EQ(*again, *digest);
  // One account SID is changed while both programs stay the same, so the new digest can come only
  // from the manifest's own fields.
  accounts_.online_sid = "S-1-5-21-1-2-3-3003";
  auto changed = stage_runner_resources(request_, accounts_, *resources);
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *digest);
  EXPECT_EQ(*changed, sha256_hex(bin_file(kRunnerManifestName)));
}

TEST_F(RunnerInstallTest, StagingFailuresAreRunnerInstallFailures) {
  QM_SKIP_WITHOUT_PROTECTED_DACLS();
  auto resources = verify_helper_resources(request_);
  ASSERT_TRUE(resources);
  struct Case {
    const char* call;
    int nth;
    std::string detail;
  };
  // The number picks which rename fails, and the renames follow the order of the writes: helper,
  // runner, manifest. Case 3 therefore fails after both programs are in place. The details stop at
  // the bin directory because the rest of the path is not pinned, and the empty one matches
  // whatever text the directory step gives.
  const Case cases[] = {
      {"MoveFileExW", 1, "failed to atomically replace Windows setup helper C:\\t\\bin\\"},
      {"MoveFileExW", 2, "failed to atomically replace Windows command runner C:\\t\\bin\\"},
      {"MoveFileExW", 3, "failed to atomically replace command-runner manifest C:\\t\\bin\\"},
      {"CreateDirectoryW", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth));
    win32::testing::fail_call(c.call, c.nth, ERROR_ACCESS_DENIED);
    auto staged = stage_runner_resources(request_, accounts_, *resources);
    // Cleared before the assertions, since ASSERT_FALSE leaves the test at once and a fault still
    // armed could reach later calls.
    win32::testing::clear_faults();
    ASSERT_FALSE(staged);
    // A failed directory and a failed write must look alike to the caller: the same stage and
    // code, with the system's own error number kept. For the directory case this rests on the
    // restamping in stage_runner_resources.
    EXPECT_EQ(staged.error().stage, SetupStage::StateDirectory);
    EXPECT_EQ(staged.error().code, SetupFailureCode::CommandRunnerInstall);
    EXPECT_EQ(staged.error().native_code, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(staged.error().detail.starts_with(c.detail)) << staged.error().detail;
  }
}

}  // namespace
}  // namespace quillmere::windows::setup_program
