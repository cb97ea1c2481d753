/*
 * These tests check three things: verifying an installed manifest, opening a runner pipe, and
 * authenticating the parent behind the pipes. The first fixture stages a complete installation on
 * a test machine, and its tests then spoil one part and compare the resulting error. The last
 * fixture lets one process play both sides, serving the pipes and holding their client ends, while
 * the manifest's SIDs decide whom that process passes for. Where a second process id is needed, a
 * child process supplies it. SetUp serves just the request pipe, so a test must provide the
 * response pipe before it authenticates.
 */
#include "windows/bin/windows_runner/authentication.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/sha256.h"
#include "win32/child_role_testing.h"
#include "win32/environment.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/token.h"
#include "windows/bin/windows_setup/runner_install.h"
#include "windows/bin/windows_setup/windows_setup_testing.h"
#include "windows/setup/current_user.h"

namespace quillmere::windows::runner_program {
namespace {

using Kind = RunnerAuthenticationError::Kind;
using namespace std::string_view_literals;

// The same file that write_host addresses as t/bin/quillmere-windows-command-runner.exe, in its
// Windows spelling.
const NativeString kInstalledRunner("C:\\t\\bin\\quillmere-windows-command-runner.exe");
// The sv suffix keeps all 20 bytes; a conversion from a plain C string would stop at the NUL and
// lose the last byte. The digest is thus tested over bytes that are not text.
constexpr std::string_view kRunnerBytes = "installed runner\r\n\x00\xff"sv;

// An installation's bin directory as the setup program stages it.
class InstalledManifestTest : public setup_program::testing::SetupMachine {
 protected:
  void SetUp() override {
    QM_SKIP_WITHOUT_PROTECTED_DACLS();
    SetupMachine::SetUp();
    // Set before staging, because verification hashes the staged file and compares the result with
    // the digest that comes from this request.
    request_.command_runner_sha256 = sha256_hex(kRunnerBytes);
    setup_program::HelperResources resources{"setup program", std::string(kRunnerBytes)};
    ASSERT_TRUE(setup_program::stage_runner_resources(request_, accounts_, resources));
    // Built from the same request and accounts as the staged installation, so it serves both as
    // the expected value and as the starting point for altered manifests.
    manifest_ = setup_program::build_runner_manifest(request_, accounts_);
  }
  // Replaces the contents alone. The cases that still end in "verified" show that a rewritten
  // manifest keeps passing the security check, so a failure comes from the changed field.
  void rewrite_manifest(const RunnerManifest& manifest) {
    write_host("t/bin/runner-manifest.json", *encode_record(manifest));
  }
  // Folds success and failure into one string, so that a table row can expect either. A failure
  // reads as the variant name, a colon and the display text.
  std::string verification_error() {
    auto verified = verify_installed_manifest_at(kInstalledRunner);
    if (verified) return "verified";
    return std::string(verified.error().variant_name()) + ": " + verified.error().display();
  }

  SetupRequest request_ = setup_program::testing::sample_request();
  setup_program::SandboxAccounts accounts_ =
      setup_program::testing::sample_accounts("Q#k7one", "Q#k7two");
  RunnerManifest manifest_;
};

TEST_F(InstalledManifestTest, TheStagedInstallationVerifies) {
  auto verified = verify_installed_manifest_at(kInstalledRunner);
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ(*verified, manifest_);
}

TEST_F(InstalledManifestTest, ManifestFieldsAreComparedAsTheyMustBe) {
  struct Case {
    std::string name;
    std::function<void(RunnerManifest&)> change;
    std::string outcome;
  };
  // The group name and the digest may differ in letter case, while the version must match exactly.
  // A digest of the right digits but one short is refused like a wrong one, so a matching
  // beginning is not enough.
  const Case cases[] = {
      {"group name in other case",
       [](RunnerManifest& m) { m.group_name = ascii_uppercase(m.group_name); }, "verified"},
      {"upper-case digest",
       [](RunnerManifest& m) {
         m.command_runner_sha256 = ascii_uppercase(m.command_runner_sha256);
       },
       "verified"},
      {"names of another owner",
       [](RunnerManifest& m) {
         // The name is well formed but belongs to another owner's SID, while owner_sid stays as it
         // was. The manifest therefore contradicts itself, which is what the derivation check
         // looks for.
         m.offline_name = build_account_identity("S-1-5-21-9-9-9-1001").offline_name;
       },
       "ManifestNamesNotDerived: command-runner manifest account names are not derived from its "
       "setup owner"},
      {"version 2", [](RunnerManifest& m) { m.version = 2; },
       "ManifestVersionMismatch: command-runner manifest version mismatch"},
      {"digest of other bytes",
       [](RunnerManifest& m) { m.command_runner_sha256 = sha256_hex("x"); },
       "ExecutableDigestMismatch: running command-runner executable digest differs from its "
       "protected manifest"},
      {"digest one digit short", [](RunnerManifest& m) { m.command_runner_sha256.pop_back(); },
       "ExecutableDigestMismatch: running command-runner executable digest differs from its "
       "protected manifest"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one change does not carry over into the next.
    RunnerManifest changed = manifest_;
    c.change(changed);
    rewrite_manifest(changed);
    EXPECT_EQ(verification_error(), c.outcome) << c.name;
  }
  // The text is 13 characters long and its closing brace is the 13th, which is the column where
  // the decoder reports the missing field.
  write_host("t/bin/runner-manifest.json", "{\"version\":1}");
  EXPECT_EQ(verification_error(),
            "ManifestDecodeFailed: failed to decode the protected command-runner manifest: missing "
            "field `owner_sid` at line 1 column 13");
}

TEST_F(InstalledManifestTest, TamperedInstallationsFailInTheirOrder) {
  // Changed program bytes are found only after everything else passed.
  write_host("t/bin/quillmere-windows-command-runner.exe", "patched");
  EXPECT_EQ(verification_error(),
            "ExecutableDigestMismatch: running command-runner executable digest differs from its "
            "protected manifest");

  // A descriptor that grants one more entry.
  std::string sddl = "O:" + std::string(testing::kOwner) + "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" +
                     std::string(testing::kOwner) + ")(A;;FR;;;" +
                     std::string(setup_program::testing::kGroup) + ")(A;;FR;;;WD)";
  // The last entry gives Everyone (WD) read access. An extra grant of mere reading is enough for a
  // mismatch.
  auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(utf8_to_utf16(sddl),
                                                                                SDDL_REVISION_1);
  ASSERT_TRUE(descriptor);
  ASSERT_TRUE(win32::SetFileSecurityW(u"C:\\t\\bin\\runner-manifest.json",
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      *descriptor));
  // The program file still holds the patched bytes from above, yet the error is ResourceSecurity.
  // That proves that descriptors are checked before the digest is compared.
  std::string error = verification_error();
  EXPECT_TRUE(
      error.starts_with("ResourceSecurity: installed command-runner resource security "
                        "verification failed: protected Windows security descriptor "
                        "mismatch for "))
      << error;
}

TEST_F(InstalledManifestTest, ARunnerMustStandBesideItsOwnManifest) {
  // A copy elsewhere has no manifest beside it.
  ASSERT_TRUE(win32::create_directory_all(u"C:\\t\\elsewhere"));
  // The copy has the bytes of the installed runner, so its digest cannot be the reason for the
  // refusal.
  write_host("t/elsewhere/quillmere-windows-command-runner.exe", kRunnerBytes);
  auto copied = verify_installed_manifest_at(
      NativeString("C:\\t\\elsewhere\\quillmere-windows-command-runner.exe"));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, Kind::ResourceSecurity);
  // Windows error 2 means that the file was not found. The path is shown quoted and escaped, so a
  // single backslash appears as two in the message and as four in this literal.
  EXPECT_EQ(
      copied.error().display(),
      "installed command-runner resource security verification failed: installed Windows "
      "resource path is unsafe at \"C:\\\\t\\\\elsewhere\\\\runner-manifest.json\": failed to "
      "open protected Windows setup file \"C:\\\\t\\\\elsewhere\\\\runner-manifest.json\": "
      "Windows error 2");

  // A manifest that is a link to the real one is refused before it is read.
  std::filesystem::create_symlink(host("t/bin/runner-manifest.json"),
                                  host("t/elsewhere/runner-manifest.json"));
  // The link leads to a manifest that verifies in its own place, so the refusal is due to the link
  // itself and not to what it points at.
  auto linked = verify_installed_manifest_at(
      NativeString("C:\\t\\elsewhere\\quillmere-windows-command-runner.exe"));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().display().find("is a reparse point"), std::string::npos)
      << linked.error().display();

  // A bare file name has no directory in which a manifest could be looked for.
  auto rootless = verify_installed_manifest_at(NativeString("runner.exe"));
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error().kind, Kind::ExecutableNoParent);
}

TEST(OpenRunnerPipe, TheNameMustLieInTheRunnerNamespace) {
  win32::standin::TestMachine machine;
  struct Case {
    std::string name;
    PipeDirection direction;
    std::string display;
  };
  // The first two names pass the name check and fail in CreateFileW with error 2, as no such pipe
  // exists; the bare prefix shows that nothing need follow it. The other three fail the check
  // itself: a NUL, kept in the string by its explicit length of 2, a lower-case q, and a name of
  // 25 bytes that lacks the final dash.
  const Case cases[] = {
      {std::string(kRunnerPipePrefix), PipeDirection::Read,
       "failed to open the Read command-runner pipe: Windows error 2"},
      {std::string(kRunnerPipePrefix) + "b", PipeDirection::Write,
       "failed to open the Write command-runner pipe: Windows error 2"},
      {std::string(kRunnerPipePrefix) + std::string("\0x", 2), PipeDirection::Read,
       "named-pipe argument is outside the Quillmere runner namespace"},
      {"\\\\.\\pipe\\quillmere-runner-x", PipeDirection::Read,
       "named-pipe argument is outside the Quillmere runner namespace"},
      {"\\\\.\\pipe\\Quillmere-runner", PipeDirection::Read,
       "named-pipe argument is outside the Quillmere runner namespace"},
  };
  for (const Case& c : cases) {
    auto opened = open_runner_pipe(NativeString(c.name), c.direction);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().display(), c.display) << c.name;
  }
  auto write_missing =
      open_runner_pipe(NativeString(std::string(kRunnerPipePrefix) + "b"), PipeDirection::Write);
  EXPECT_EQ(write_missing.error().native_code(), 2u);
  // The category is 127 plus the direction, and Write has the value 1.
  EXPECT_EQ(write_missing.error().exit_category(), 128u);
}

// The other process of the tests below: serves the pipe its argument names
// and holds it, or only waits with none, until told to go on.
QM_TEST_ROLE(OtherServer) {
  // Empty means that no pipe was asked for; otherwise it holds the created pipe or the error. It
  // stays in scope until the process ends, which keeps the pipe served. Inbound means that the
  // client end writes, as on the response pipe.
  std::optional<win32::Win32Result<win32::Handle>> server;
  if (!arguments.empty()) {
    server = win32::CreateNamedPipeW(arguments[0], PIPE_ACCESS_INBOUND, 0, 1, 0, 0, 0, nullptr);
  }
  win32::testing_child::answer_parent(!server || *server ? 'y' : 'n');
  // Ends the child at once, without destructors or exit handlers.
  std::_Exit(0);
}

// A process of its own serving a pipe, or only waiting when `name` is
// empty, until the end of the object.
class OtherServer {
 public:
  // An empty name is passed as no argument at all, because the role tells its two uses apart by
  // arguments.empty(). The child_ member must stay declared before serving_, whose initializer
  // waits for the child's answer.
  explicit OtherServer(const std::u16string& name)
      : child_("OtherServer",
               name.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{name}),
        serving_(child_.answer() == 'y') {}
  ~OtherServer() { child_.finish(); }
  bool serving() const { return serving_; }
  win32::DWORD process_id() const { return child_.process_id(); }

 private:
  win32::testing_child::RoleChild child_;
  bool serving_ = false;
};

// This process serves both pipes and holds their client ends, as parent
// and runner; the manifest names this process's user as owner or account.
class AuthenticateParentTest : public ::testing::Test {
 protected:
  // Neither sandbox SID is this user's at first, so a test must set one of them to user_ before
  // authentication can succeed.
  void SetUp() override {
    auto user = current_user_sid();
    ASSERT_TRUE(user);
    user_ = *user;
    manifest_.owner_sid = user_;
    manifest_.offline_sid = "S-1-5-21-1-2-3-3001";
    manifest_.online_sid = "S-1-5-21-1-2-3-3002";
    request_server_ = serve(request_name_, PIPE_ACCESS_OUTBOUND);
    request_ = client(request_name_, PipeDirection::Read);
    // A real handle to this process with the limited query right, like one a parent would send.
    auto parent =
        win32::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, win32::GetCurrentProcessId());
    ASSERT_TRUE(parent);
    parent_ = std::move(*parent);
    auto token = win32::OpenProcessToken(win32::GetCurrentProcess(), TOKEN_QUERY);
    ASSERT_TRUE(token);
    token_ = std::move(*token);
  }
  // The direction is the server's view: outbound for the request pipe, which the runner reads. The
  // first-instance flag makes creation fail if the name is already served.
  static win32::Handle serve(const std::u16string& name, win32::DWORD direction) {
    auto server = win32::CreateNamedPipeW(name, direction | FILE_FLAG_FIRST_PIPE_INSTANCE, 0, 1, 0,
                                          0, 0, nullptr);
    EXPECT_TRUE(server);
    return server ? std::move(*server) : win32::Handle();
  }
  // Opens through open_runner_pipe, so the fixture uses the code under test. A failure is recorded
  // and gives an empty handle, and the test runs on.
  static win32::Handle client(const std::u16string& name, PipeDirection direction) {
    auto opened = open_runner_pipe(NativeString::from_utf16(name), direction);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    return opened ? std::move(*opened) : win32::Handle();
  }
  void serve_response_here() {
    response_server_ = serve(response_name_, PIPE_ACCESS_INBOUND);
    response_ = client(response_name_, PipeDirection::Write);
  }
  std::string outcome() {
    auto account = authenticate_parent(manifest_, request_, response_, parent_, token_);
    if (!account) return account.error().display();
    return std::string(runner::diagnostic_name(account->account)) + " " + account->sid;
  }

  // Declared before the handles, so it is destroyed after they are closed.
  win32::standin::TestMachine machine_;
  std::u16string request_name_ = u"\\\\.\\pipe\\Quillmere-runner-request-1";
  std::u16string response_name_ = u"\\\\.\\pipe\\Quillmere-runner-response-1";
  std::string user_;
  RunnerManifest manifest_;
  win32::Handle request_server_, request_, response_server_, response_, parent_, token_;
};

TEST_F(AuthenticateParentTest, TheAccountIsTheOneTheRunnerRunsAs) {
  serve_response_here();
  // The owner check would pass here, since owner_sid is this user; what is missing is a sandbox
  // account with the user's SID.
  EXPECT_EQ(outcome(), "command runner is not executing as a provisioned sandbox account");
  // The manifest's spelling is what the runner carries on.
  manifest_.online_sid = ascii_uppercase(user_);
  // The lower-case s makes the manifest's spelling differ from the token's, so the match below
  // shows that SIDs are compared without regard to case.
  manifest_.online_sid[0] = 's';
  EXPECT_EQ(outcome(), "Online " + manifest_.online_sid);
  // Both SIDs now name this user, and the answer shows that Offline takes precedence.
  manifest_.offline_sid = user_;
  EXPECT_EQ(outcome(), "Offline " + user_);
}

TEST_F(AuthenticateParentTest, TheParentMustServeBothPipesAsTheSetupOwner) {
  serve_response_here();
  // Satisfies the check of the runner's own account, so the failures below come from the parent's
  // side.
  manifest_.offline_sid = user_;

  manifest_.owner_sid = "S-1-5-21-1-2-3-1001";
  EXPECT_EQ(outcome(), "pipe server process is not executing as the setup owner");
  manifest_.owner_sid = user_;

  // A token handle that is no token.
  auto pipe_as_token = authenticate_parent(manifest_, request_, response_, parent_, request_);
  ASSERT_FALSE(pipe_as_token);
  EXPECT_EQ(pipe_as_token.error().kind, Kind::ParentTokenUnreadable);
  EXPECT_EQ(pipe_as_token.error().exit_category(), 129u);

  // The handle of another process.
  OtherServer other(u"");
  ASSERT_TRUE(other.serving());
  auto other_process =
      win32::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, other.process_id());
  ASSERT_TRUE(other_process);
  // The token is still the right one; the process id alone makes this fail.
  auto mismatch = authenticate_parent(manifest_, request_, response_, *other_process, token_);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(),
            "the parent identity handle PID " + std::to_string(other.process_id()) +
                " differs from pipe server PID " + std::to_string(win32::GetCurrentProcessId()));

  // An empty handle stands for a frame whose handle value is of no use. The Windows code of the
  // failed query travels on as the native code.
  auto invalid = authenticate_parent(manifest_, request_, response_, win32::Handle(), token_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, Kind::ParentProcessHandleInvalid);
  EXPECT_EQ(invalid.error().native_code(), ERROR_INVALID_HANDLE);
}

TEST_F(AuthenticateParentTest, PipesOfTwoServersFailBeforeTheParentIsLookedAt) {
  OtherServer other(response_name_);
  ASSERT_TRUE(other.serving());
  response_ = client(response_name_, PipeDirection::Write);
  // The parent handle is empty on purpose. If it were examined first, the result would be
  // ParentProcessHandleInvalid, so the error below fixes the order of the checks.
  auto differ = authenticate_parent(manifest_, request_, response_, win32::Handle(), token_);
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error().display(),
            "request and response pipes belong to different server processes");
  EXPECT_EQ(differ.error().failure_code(), runner::RunnerFailureCode::PipeServerMismatch);
}

TEST_F(AuthenticateParentTest, AUserRecordOutsideItsBufferIsInvalid) {
  win32::testing::damage_next_token_buffer(win32::testing::TokenBufferDamage::SidOutside);
  auto user = identity_token_user_sid(token_);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind, Kind::TokenUserInvalid);
  // The damage applies to one query; the same token reads correctly the next time.
  EXPECT_EQ(identity_token_user_sid(token_).value(), user_);
}

}  // namespace
}  // namespace quillmere::windows::runner_program
