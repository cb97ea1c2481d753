// The built program, started through the layer as the module starts it, so
// that its full 32-bit exit codes and its standard-error lines are what the
// parent sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/secret.h"
#include "base/sha256.h"
#include "win32/command_line.h"
#include "win32/environment.h"
#include "win32/job.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/token.h"
#include "windows/bin/windows_runner/authentication.h"
#include "windows/bin/windows_runner/runner_main.h"
#include "windows/bin/windows_setup/credentials.h"
#include "windows/bin/windows_setup/runner_install.h"
#include "windows/bin/windows_setup/sandbox_accounts.h"
#include "windows/bin/windows_setup/windows_setup_testing.h"
#include "windows/contract/account_identity.h"
#include "windows/runner/protocol.h"
#include "windows/setup/current_user.h"

namespace quillmere::windows::runner_program {
namespace {

// Both names are fixed and each is served by one instance at a time, so a test that starts several
// runners has to close the old pair first.
const std::u16string kRequestName = u"\\\\.\\pipe\\Quillmere-runner-request-7";
const std::u16string kResponseName = u"\\\\.\\pipe\\Quillmere-runner-response-7";

// The Windows form of a host path (Z:\ is the host root).
std::u16string windows_path(std::string host) {
  for (char& c : host) c = c == '/' ? '\\' : c;
  return utf8_to_utf16("Z:" + host);
}

// Starts the program as a child process and gathers what a parent can observe: the exit code, the
// standard error and the frames on the pipes. The test holds the server end of each pipe, and the
// child opens the client end by name.
class RunnerProgramTest : public setup_program::testing::SetupMachine {
 protected:
  void SetUp() override {
    SetupMachine::SetUp();
    auto user = current_user_sid();
    ASSERT_TRUE(user);
    user_ = *user;
  }

  // Starts the program with `arguments` after its name, standard error in a
  // file of its own, C:\t\stderr-N: under Wine the child's console host
  // inherits the file and may keep it open a moment after the child ended.
  win32::ProcessInformation start(const std::u16string& program,
                                  const std::vector<std::u16string>& arguments) {
    // The program's own name goes first, as argv[0], so a case with no arguments still has a
    // command line of one element.
    std::vector<std::u16string> line = {program};
    line.insert(line.end(), arguments.begin(), arguments.end());
    // The child can take over the error file only if the handle is inheritable and CreateProcessW
    // is told to inherit; both are needed.
    win32::SecurityAttributes inheritable;
    inheritable.inherit_handle = true;
    ++starts_;
    const std::u16string error_path = u"C:\\t\\stderr-" + utf8_to_utf16(std::to_string(starts_));
    // Read sharing lets standard_error() open the file while a child or its console host still
    // holds it for writing.
    auto error_file = win32::CreateFileW(error_path, GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(error_file) << (error_file ? 0 : error_file.error());
    if (!error_file) return {};
    win32::StartupInfo startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = &*error_file;
    auto child = win32::CreateProcessW(program, win32::join_command_line(line), nullptr, nullptr,
                                       true, CREATE_NO_WINDOW, nullptr, std::nullopt, startup);
    EXPECT_TRUE(child) << (child ? 0 : child.error());
    // An empty record after a failed start: callers test hProcess before they wait on a pipe that
    // nobody would open.
    return child ? std::move(*child) : win32::ProcessInformation{};
  }
  // Its full exit code once it has ended.
  static win32::DWORD exit_code(const win32::ProcessInformation& child) {
    // At most 20 seconds. The fallback 99 differs from WAIT_OBJECT_0, so a wait that fails is
    // reported as well as one that times out.
    EXPECT_EQ(win32::WaitForSingleObject(child.hProcess, 20000).value_or(99), WAIT_OBJECT_0);
    // Read as a full DWORD, since codes such as 0xCF7F0002 would lose their meaning if cut to a
    // byte. 0xDEAD stands for a code that could not be read.
    return win32::GetExitCodeProcess(child.hProcess).value_or(0xDEADu);
  }
  win32::DWORD run(const std::vector<std::u16string>& arguments) {
    return exit_code(start(built_, arguments));
  }
  // The standard error of the latest start.
  std::string standard_error() const {
    // starts_ names the latest file only, so this has to be read before the next start.
    return host_contents("t/stderr-" + std::to_string(starts_));
  }

  static win32::Handle serve(const std::u16string& name, win32::DWORD direction) {
    // The direction is the server's: the test writes requests outbound and reads responses
    // inbound. With the first-instance flag, creation fails while another handle still serves the
    // name, so a leftover pipe shows up here and not as a runner talking to the wrong end.
    auto server = win32::CreateNamedPipeW(name, direction | FILE_FLAG_FIRST_PIPE_INSTANCE, 0, 1,
                                          65536, 65536, 0, nullptr);
    EXPECT_TRUE(server) << (server ? 0 : server.error());
    return server ? std::move(*server) : win32::Handle();
  }
  // A runner that failed at once may have written its frame and ended
  // before this wait: the pipe is then closing (ERROR_NO_DATA), the frame
  // still there to read.
  static void connect(const win32::Handle& server) {
    auto connected = win32::ConnectNamedPipe(server);
    // ERROR_PIPE_CONNECTED means that the child opened the pipe between its creation and this
    // call, which is as good as a success.
    EXPECT_TRUE(connected || connected.error() == ERROR_PIPE_CONNECTED ||
                connected.error() == ERROR_NO_DATA)
        << (connected ? 0u : connected.error());
  }

  const std::u16string built_ = windows_path(QUILLMERE_COMMAND_RUNNER_PROGRAM);
  std::string user_;  // this process's, the owner of every installation here
  // Counted over the whole program: a file a console host still holds is
  // not removed with C:\t and keeps its name.
  static inline int starts_ = 0;
};

TEST_F(RunnerProgramTest, FailuresBeforeAnyPipeEndInExitCodesAndOneLine) {
  const std::string program = "quillmere-windows-command-runner.exe";
  struct Case {
    std::vector<std::u16string> arguments;
    win32::DWORD exit_code;
    std::string line;
  };
  // A failed pipe open packs its cause into the exit code: 0xCF000000 + 127 * 65536 + 2 is
  // 0xCF7F0002, with Windows error 2 in the low 16 bits and 127 for the Read pipe. The first
  // bootstrap case gives seven values after the flag, one short of the eight in the next case,
  // which gets past the argument check and fails on opening its report pipe.
  const Case cases[] = {
      {{}, 125, program + ": authenticated request and response pipe arguments are required\n"},
      {{u"a", u"b", u"c"}, 125, program + ": unexpected command-runner argument\n"},
      {{u"\\\\.\\pipe\\other", kResponseName},
       125,
       program + ": named-pipe argument is outside the Quillmere runner namespace\n"},
      {{kRequestName, kResponseName},
       0xCF000000u + 127u * 65536u + 2u,
       program + ": failed to open the Read command-runner pipe: Windows error 2\n"},
      {{u"--quillmere-bootstrap", u"1", u"2", u"3", u"4", u"5", u"6", u"7"},
       125,
       program + " bootstrap: Arguments\n"},
      {{u"--quillmere-bootstrap", u"\\\\.\\pipe\\Quillmere-bootstrap-", u"1", u"C:\\c", u"00",
        u"QlmOff_x", kRequestName, kResponseName, u"C:\\t"},
       125,
       program + " bootstrap: PipeOpen(2)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.arguments), c.exit_code) << standard_error();
    EXPECT_EQ(standard_error(), c.line);
  }

  // The request pipe is there, the response pipe not.
  win32::Handle request = serve(kRequestName, PIPE_ACCESS_OUTBOUND);
  EXPECT_EQ(run({kRequestName, kResponseName}), 0xCF000000u + 128u * 65536u + 2u);
  EXPECT_EQ(standard_error(), program +
                                  ": failed to open the Write command-runner pipe: Windows "
                                  "error 2\n");
}

TEST_F(RunnerProgramTest, ARunnerWithoutItsManifestReportsAndExits125) {
  win32::Handle request = serve(kRequestName, PIPE_ACCESS_OUTBOUND);
  win32::Handle response = serve(kResponseName, PIPE_ACCESS_INBOUND);
  // This starts the program where it was built, not from an installed bin directory, so the check
  // of its installed resources has to fail. Both pipes are served because the failure is reported
  // in a frame, which needs the runner to have got past opening them.
  win32::ProcessInformation child = start(built_, {kRequestName, kResponseName});
  ASSERT_TRUE(child.hProcess.valid());
  connect(response);
  // The frame is read before the exit code is awaited; it stays readable after the runner has
  // closed its end.
  auto frame = runner::read_runner_frame(response);
  ASSERT_TRUE(frame) << frame.error().display();
  const auto* failed = frame->get_if<runner::RunnerMessage::Failed>();
  ASSERT_NE(failed, nullptr) << frame->wire_tag();
  EXPECT_EQ(failed->failure.stage, runner::RunnerStage::Authentication);
  EXPECT_EQ(failed->failure.code, runner::RunnerFailureCode::InstalledResourceSecurity);
  EXPECT_TRUE(failed->failure.detail.starts_with(
      "installed command-runner resource security verification failed: "))
      << failed->failure.detail;
  EXPECT_EQ(exit_code(child), 125u);
}

// The runner staged by the setup program's code, started from the bin
// directory; the manifest names this process's user as owner and as the
// offline account, which the runner then runs as.
class InstalledRunnerTest : public RunnerProgramTest {
 protected:
  void SetUp() override {
    QM_SKIP_WITHOUT_PROTECTED_DACLS();
    RunnerProgramTest::SetUp();
    AccountIdentity names = build_account_identity(user_);
    // The online SID is made up and never logged on here. Only the offline account matches the
    // process, which is what lets a test ask for Online and get a mismatch.
    install(setup_program::SandboxAccounts{
        names.offline_name, user_, setup_program::testing::secret_text("Q#k7a"), names.online_name,
        "S-1-5-21-1-2-3-3002", setup_program::testing::secret_text("Q#k7b"), names.group_name,
        std::string(setup_program::testing::kGroup)});
  }
  void install(setup_program::SandboxAccounts accounts) {
    request_.owner_sid = user_;
    accounts_ = std::move(accounts);
    // Binary mode, because text mode would alter line ends and could stop early, and the digest
    // must be that of the exact file.
    std::ifstream in(QUILLMERE_COMMAND_RUNNER_PROGRAM, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The digest and the staged program come from the same bytes; if they were read separately, a
    // file that changed in between would no longer match its request.
    request_.command_runner_sha256 = sha256_hex(bytes.str());
    ASSERT_TRUE(setup_program::stage_runner_resources(
        request_, accounts_, setup_program::HelperResources{"setup", bytes.str()}));
  }

  // Starts the installed runner and connects both pipes.
  win32::ProcessInformation start_connected() {
    // Closed explicitly, because serve() runs before its result is assigned: the old handle would
    // still hold the name and the first-instance flag would make the new pipe fail.
    request_pipe_.reset();  // a name is served once at a time
    response_pipe_.reset();
    request_pipe_ = serve(kRequestName, PIPE_ACCESS_OUTBOUND);
    response_pipe_ = serve(kResponseName, PIPE_ACCESS_INBOUND);
    win32::ProcessInformation child =
        start(u"C:\\t\\bin\\quillmere-windows-command-runner.exe", {kRequestName, kResponseName});
    // ConnectNamedPipe blocks until a client comes, so going on without a child would hang the
    // test.
    if (!child.hProcess.valid()) return child;  // nobody would connect
    connect(request_pipe_);
    connect(response_pipe_);
    return child;
  }
  // Then sends the parent's identity.
  win32::ProcessInformation start_authenticated() {
    win32::ProcessInformation child = start_connected();
    if (child.hProcess.valid()) send_parent_identity(child.hProcess);
    return child;
  }
  // This process and its token, placed into the runner.
  void send_parent_identity(const win32::Handle& runner) {
    // GetCurrentProcess() is a pudo handle with full access, and DUPLICATE_SAME_ACCESS would pass
    // that on. Opening the process by its id with the query right alone limits what the runner
    // receives; the token is likewise opened for TOKEN_QUERY only.
    auto self =
        win32::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, win32::GetCurrentProcessId());
    auto token = win32::OpenProcessToken(win32::GetCurrentProcess(), TOKEN_QUERY);
    EXPECT_TRUE(self && token);
    // DuplicateHandle returns a value that has meaning in the runner's handle table, not in this
    // one. The inherit flag is false, so a process the runner starts does not inherit the parent's
    // handles.
    auto process_value = win32::DuplicateHandle(win32::GetCurrentProcess(), *self, runner, 0, false,
                                                DUPLICATE_SAME_ACCESS);
    auto token_value = win32::DuplicateHandle(win32::GetCurrentProcess(), *token, runner, 0, false,
                                              DUPLICATE_SAME_ACCESS);
    EXPECT_TRUE(process_value && token_value);
    EXPECT_TRUE(runner::write_runner_frame(
        request_pipe_,
        runner::RunnerMessage::ParentIdentity{process_value.value_or(0), token_value.value_or(0)}));
  }
  runner::RunnerMessage next_response() {
    auto frame = runner::read_runner_frame(response_pipe_);
    // Blocks until a frame arrives or the pipe breaks. After a failure the caller gets a default
    // message, so its own checks still run and name the case.
    EXPECT_TRUE(frame) << frame.error().display() << " / " << standard_error();
    return frame ? *frame : runner::RunnerMessage{};
  }
  // A request for `command` with the command's three standard handles (the
  // write end of output_ for stdout and stderr) and a job, placed into the
  // runner as the parent places them.
  runner::RunnerSpawnRequest spawn_request(const win32::Handle& runner,
                                           std::vector<std::u16string> command) {
    // Unlike the identity handles these are inheritable, as the command itself has to receive the
    // standard handles from the runner.
    auto place = [&](const win32::Handle& handle) {
      auto value = win32::DuplicateHandle(win32::GetCurrentProcess(), handle, runner, 0, true,
                                          DUPLICATE_SAME_ACCESS);
      EXPECT_TRUE(value);
      return value.value_or(0);
    };
    // Made once and kept, so that a test looping over several runners places the same job and pipe
    // into each.
    if (!job_.valid()) job_ = win32::CreateJobObjectW(nullptr, std::nullopt).value();
    if (!output_.read.valid()) output_ = win32::CreatePipe(nullptr, 0).value();
    runner::RunnerSpawnRequest request;
    request.command = std::move(command);
    request.working_directory = u"Z:\\tmp";
    // Five units: A, =, 1 and two NULs, one ending the entry and one ending the block. Without the
    // explicit length the string would stop at the first NUL and hold three.
    request.environment_block = std::u16string(u"A=1\0\0", 5);
    request.capability_sids = {"S-1-5-21-7-7-7-4001"};
    request.account = runner::SandboxAccountKind::Offline;
    // In the order stdin, stdout, stderr. The two write ends are separate duplicates, so closing
    // one in the runner leaves the other open.
    request.standard_handles = {place(output_.read), place(output_.write), place(output_.write)};
    request.job_handle = place(job_);
    return request;
  }
  runner::WindowsRunnerFailure next_failure() {
    runner::RunnerMessage reply = next_response();
    const auto* failed = reply.get_if<runner::RunnerMessage::Failed>();
    EXPECT_NE(failed, nullptr) << reply.wire_tag();
    // Copied out, because the pointer refers into the local reply.
    return failed ? failed->failure : runner::WindowsRunnerFailure{};
  }

  SetupRequest request_ = setup_program::testing::sample_request();
  setup_program::SandboxAccounts accounts_;
  win32::Handle request_pipe_, response_pipe_;
  win32::Handle job_;
  win32::PipeEnds output_;
};

TEST_F(InstalledRunnerTest, AnAuthenticatedRunnerIsReadyAndChecksTheRequestedAccount) {
  win32::ProcessInformation child = start_authenticated();
  EXPECT_EQ(next_response().wire_tag(), "ready");
  // Only the account is set, with no command, capability, handles or job. Getting the mismatch
  // back shows that the account is checked before any of those is used.
  runner::RunnerSpawnRequest request;
  request.account = runner::SandboxAccountKind::Online;
  ASSERT_TRUE(runner::write_runner_frame(request_pipe_, runner::RunnerMessage::Spawn{request}));
  EXPECT_EQ(next_failure(), account_mismatch_failure());
  EXPECT_EQ(exit_code(child), 125u);
}

TEST_F(InstalledRunnerTest, SpawnPhaseFailuresAreReportedOnceAndEndIn125) {
  // Each case takes a complete, valid request and spoils one thing in it, so the failure can come
  // from that alone.
  struct Case {
    std::string name;
    std::function<runner::RunnerMessage(runner::RunnerSpawnRequest)> frame;
    runner::WindowsRunnerFailure failure;
  };
  // One case for each stage in turn: request, token, job, process. Only the last carries a Windows
  // code, ERROR_PATH_NOT_FOUND, which is the 3 in its text; the others are the runner's own
  // findings. The first sends Ready, a well-formed frame that only the runner is meant to send.
  const Case cases[] = {
      {"another frame",
       [](runner::RunnerSpawnRequest) {
         return runner::RunnerMessage{runner::RunnerMessage::Ready{}};
       },
       {runner::RunnerStage::Request, runner::RunnerFailureCode::RequestFrame, std::nullopt,
        "unexpected Windows runner message during initial spawn request: ready"}},
      {"no capability",
       [](runner::RunnerSpawnRequest r) {
         r.capability_sids.clear();
         return runner::RunnerMessage{runner::RunnerMessage::Spawn{std::move(r)}};
       },
       {runner::RunnerStage::Token, runner::RunnerFailureCode::RestrictingSidParse, std::nullopt,
        "no capability SID was supplied for a restricted Windows process"}},
      {"job handle 0",
       [](runner::RunnerSpawnRequest r) {
         r.job_handle = 0;
         return runner::RunnerMessage{runner::RunnerMessage::Spawn{std::move(r)}};
       },
       {runner::RunnerStage::Job, runner::RunnerFailureCode::JobHandleInvalid, std::nullopt,
        "parent-supplied Job Object handle is invalid"}},
      {"program missing",
       [](runner::RunnerSpawnRequest r) {
         r.command = {u"Z:\\no\\such\\program"};
         return runner::RunnerMessage{runner::RunnerMessage::Spawn{std::move(r)}};
       },
       {runner::RunnerStage::Process, runner::RunnerFailureCode::ProcessStart, ERROR_PATH_NOT_FOUND,
        "CreateProcessAsUserW failed: Windows error 3"}},
  };
  for (const Case& c : cases) {
    // A runner ends after its first failure, so each case needs a new one. The request is then
    // built against that child, since handle values placed into one runner mean nothing in
    // another.
    win32::ProcessInformation child = start_authenticated();
    ASSERT_TRUE(child.hProcess.valid());
    EXPECT_EQ(next_response().wire_tag(), "ready") << c.name;
    ASSERT_TRUE(runner::write_runner_frame(
        request_pipe_, c.frame(spawn_request(child.hProcess, {u"Z:\\bin\\true"}))));
    EXPECT_EQ(next_failure(), c.failure) << c.name;
    EXPECT_EQ(exit_code(child), 125u) << c.name;
  }
}

TEST_F(InstalledRunnerTest, AParentThatSendsAnotherFrameFirstIsRefused) {
  // Connected but not authenticated: the Ready frame has to be the first thing the runner reads,
  // where it expects the parent's identity.
  win32::ProcessInformation child = start_connected();
  ASSERT_TRUE(child.hProcess.valid());
  ASSERT_TRUE(runner::write_runner_frame(request_pipe_, runner::RunnerMessage::Ready{}));
  runner::WindowsRunnerFailure failure = next_failure();
  EXPECT_EQ(failure.code, runner::RunnerFailureCode::ParentIdentityFrame);
  EXPECT_EQ(failure.detail, "expected a parent identity bootstrap frame, received ready");
  EXPECT_EQ(exit_code(child), 125u);
}

// The whole road of a launch's runner: the installed program in bootstrap
// mode restarts itself as the provisioned offline account, suspended; once
// resumed it verifies its installation and its parent and is ready.
class BootstrappedRunnerTest : public InstalledRunnerTest {
 protected:
  void SetUp() override {
    QM_SKIP_WITHOUT_NET_USER_SET_INFO();
    // Skips the installed fixture's SetUp on purpose: that one would name this process's user as
    // the offline account, while here the accounts are provisioned and have passwords to log on
    // with.
    RunnerProgramTest::SetUp();
    // The host's grant of its window station and desktop is the launch's
    // (tested there); here the logon makes it, as Windows XP's did.
    win32::testing::set_secondary_logon_desktop_access(true);
    auto provisioned = setup_program::provision_sandbox_accounts(user_);
    ASSERT_TRUE(provisioned) << provisioned.error().detail;
    // Before the credentials are written, because install() fills the accounts_ and the owner SID
    // in request_ that write_protected_credentials takes.
    install(std::move(*provisioned));
    auto digest = setup_program::write_protected_credentials(request_, accounts_);
    ASSERT_TRUE(digest);
    // The bootstrap gets this digest on its command line, next to the path of the credentials
    // file.
    credential_sha256_ = *digest;
  }

  // Request and response pipes that the runner (its logon SID or its
  // account) may open.
  void serve_runner_pipes(const std::string& runner_sid) {
    win32::SecurityAttributes attributes;
    // Full access for this user and the runner's SID, and nothing inherited. The default
    // descriptor used by serve() gives other accounts read access at most, so a runner under the
    // sandbox account could not write its responses.
    attributes.security_descriptor =
        win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            utf8_to_utf16("D:P(A;;GA;;;" + user_ + ")(A;;GA;;;" + runner_sid + ")"),
            SDDL_REVISION_1)
            .value();
    for (auto [pipe, name, direction] :
         {std::tuple{&request_pipe_, kRequestName, PIPE_ACCESS_OUTBOUND},
          std::tuple{&response_pipe_, kResponseName, PIPE_ACCESS_INBOUND}}) {
      auto server = win32::CreateNamedPipeW(name, direction | FILE_FLAG_FIRST_PIPE_INSTANCE, 0, 1,
                                            65536, 65536, 0, &attributes);
      ASSERT_TRUE(server);
      *pipe = std::move(*server);
    }
  }

  std::string credential_sha256_;
};

TEST_F(BootstrappedRunnerTest, TheBootstrapStartsTheAccountsRunnerWhichAuthenticatesItsParent) {
  const std::u16string report_name = u"\\\\.\\pipe\\Quillmere-bootstrap-7";
  // Plain serve() is enough for the report pipe: the bootstrap still runs as this process's user.
  win32::Handle report = serve(report_name, PIPE_ACCESS_INBOUND);
  win32::ProcessInformation bootstrap =
      start(u"C:\\t\\bin\\quillmere-windows-command-runner.exe",
            {u"--quillmere-bootstrap", report_name,
             utf8_to_utf16(std::to_string(win32::GetCurrentProcessId())),
             u"C:\\t\\credentials.json.dpapi", utf8_to_utf16(credential_sha256_),
             utf8_to_utf16(accounts_.offline_name), kRequestName, kResponseName, u"C:\\t"});
  ASSERT_TRUE(bootstrap.hProcess.valid());
  connect(report);
  // Read while the bootstrap may still be running; its exit code is checked only after the report
  // has been taken.
  auto frame = runner::read_runner_frame(report);
  ASSERT_TRUE(frame) << frame.error().display() << " / " << standard_error();
  const auto* reported = frame->get_if<runner::RunnerMessage::BootstrapRunner>();
  ASSERT_NE(reported, nullptr) << frame->wire_tag();
  EXPECT_EQ(exit_code(bootstrap), 0u) << standard_error();

  // The reported values are handles already placed in this process, so they are taken over here
  // and closed with their owners.
  auto runner = win32::take_handle_value(reported->process_handle);
  auto thread = win32::take_handle_value(reported->thread_handle);
  ASSERT_TRUE(runner && thread);
  // The logon SID exists only once the account has logged on, so the pipes cannot be made earlier.
  // The runner is still suspended and cannot look for them yet; resuming it first would let it
  // fail with a pipe not found.
  serve_runner_pipes(reported->logon_sid);
  ASSERT_TRUE(win32::ResumeThread(*thread));
  connect(request_pipe_);
  connect(response_pipe_);
  send_parent_identity(*runner);
  EXPECT_EQ(next_response().wire_tag(), "ready");

  // The command runs under the restricted token in the job, and its code
  // travels in the frame, not in the runner's own exit code.
  ASSERT_TRUE(runner::write_runner_frame(
      request_pipe_, runner::RunnerMessage::Spawn{
                         spawn_request(*runner, {u"Z:\\bin\\sh", u"-c", u"echo hi; exit 3"})}));
  runner::RunnerMessage spawned = next_response();
  ASSERT_NE(spawned.get_if<runner::RunnerMessage::Spawned>(), nullptr) << spawned.wire_tag();
  // Opened between the two responses, while the command may already be ending; the checks on its
  // token below therefore run only if this succeeded.
  auto command = win32::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false,
                                    spawned.get_if<runner::RunnerMessage::Spawned>()->process_id);
  runner::RunnerMessage exited = next_response();
  ASSERT_NE(exited.get_if<runner::RunnerMessage::Exited>(), nullptr) << exited.wire_tag();
  EXPECT_EQ(exited.get_if<runner::RunnerMessage::Exited>()->exit_code, 3u);
  // Gathers the two handles so that exit_code() can wait on them. They are moved, so runner and
  // thread must not be used after this; the thread id is not needed and stays 0.
  win32::ProcessInformation ended{std::move(*runner), std::move(*thread), reported->process_id, 0};
  EXPECT_EQ(exit_code(ended), 0u);
  if (command) {
    auto token = win32::OpenProcessToken(*command, TOKEN_QUERY);
    if (token) {
      EXPECT_EQ(identity_token_user_sid(*token).value_or("?"), accounts_.offline_sid);
    }
  }
  // The test's own write end has to go: a pipe reports its end only when every writer is closed,
  // and with this one open a command that printed nothing would leave the read blocked.
  output_.write.reset();
  std::uint8_t buffer[16];
  // "hi" and its newline make three bytes.
  EXPECT_EQ(win32::ReadFile(output_.read, buffer).value_or(0), 3u);
}

// A logon whose token holds two logon SIDs (as no Windows logon should)
// names no single logon to restrict the command to.
TEST_F(BootstrappedRunnerTest, ARunnerTokenWithTwoLogonSidsBuildsNoRestrictedToken) {
  std::optional<SecretUtf16> password = to_secret_utf16(accounts_.offline_password.view());
  ASSERT_TRUE(password);
  const std::u16string program = u"C:\\t\\bin\\quillmere-windows-command-runner.exe";
  // Joined without quotes, which works because neither the program's path nor the pipe names
  // contain a space.
  const std::u16string line = program + u" " + kRequestName + u" " + kResponseName;
  // Applies to the next logon, so it must directly precede the start below. The test logs on by
  // itself here, in place of the bootstrap.
  win32::testing::add_second_logon_sid_to_next_logon();
  win32::StartupInfo startup;
  // The domain "." stands for the local machine, where the account was provisioned. Suspended for
  // the same reason as in the bootstrap: the pipes do not exist yet.
  auto runner = win32::CreateProcessWithLogonW(
      utf8_to_utf16(accounts_.offline_name), std::u16string_view(u"."), password->view(), 0,
      std::u16string_view(program), line, CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr,
      std::u16string_view(u"C:\\t"), startup);
  ASSERT_TRUE(runner) << runner.error();
  // The account's SID serves here, as no bootstrap has reported a logon SID and the token holds
  // two.
  serve_runner_pipes(accounts_.offline_sid);
  ASSERT_TRUE(win32::ResumeThread(runner->hThread));
  connect(request_pipe_);
  connect(response_pipe_);
  send_parent_identity(runner->hProcess);
  // Authentication does not depend on the number of logon SIDs. The runner still becomes ready,
  // and the failure comes only when the spawn request makes it build the restricted token.
  EXPECT_EQ(next_response().wire_tag(), "ready");
  ASSERT_TRUE(runner::write_runner_frame(
      request_pipe_,
      runner::RunnerMessage::Spawn{spawn_request(runner->hProcess, {u"Z:\\bin\\true"})}));
  EXPECT_EQ(next_failure(),
            (runner::WindowsRunnerFailure{
                runner::RunnerStage::Token, runner::RunnerFailureCode::RestrictingSidParse,
                std::nullopt, "runner token contains more than one unique logon SID"}));
  EXPECT_EQ(exit_code(*runner), 125u);
}

}  // namespace
}  // namespace quillmere::windows::runner_program
