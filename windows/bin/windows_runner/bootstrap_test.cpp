/*
 * Drives the bootstrap in-process: the test is at once the bootstrap, the parent process named in
 * its arguments and the server of the report pipe. A fixture writes a credential record and keeps
 * its digest, a test opens the pipe and calls run_bootstrap, and then reads back the single frame
 * left in the pipe. That order matters, because everything runs on one thread. Failures before the
 * pipe is trusted are checked through the returned outcome, later ones through the reported frame.
 * A second fixture provisions real accounts so that the logon goes through, and plain tests cover
 * the helpers for process ids, logon limits, decrypted blocks and SID bounds.
 */
#include "windows/bin/windows_runner/bootstrap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/held.h"
#include "base/sha256.h"
#include "win32/environment.h"
#include "win32/memory.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/protect.h"
#include "win32/token.h"
#include "windows/bin/windows_runner/authentication.h"
#include "windows/bin/windows_setup/credentials.h"
#include "windows/bin/windows_setup/sandbox_accounts.h"
#include "windows/bin/windows_setup/windows_setup_testing.h"
#include "windows/setup/installation_records.h"

namespace quillmere::windows::runner_program {
namespace {

// Starts with kBootstrapPipePrefix, while the request and response pipes below share a different
// prefix. The argument checks tell the two apart, so the names cannot be swapped around freely.
const std::string kReportPipe = "\\\\.\\pipe\\Quillmere-bootstrap-0123456789abcdef";
const std::string kRequestPipe = "\\\\.\\pipe\\Quillmere-runner-request-0123";
const std::string kResponsePipe = "\\\\.\\pipe\\Quillmere-runner-response-0123";

using Outcome = BootstrapOutcome::Kind;

// A parent serving the report pipe, with the installation's credential
// record as the setup program writes it.
class BootstrapTest : public setup_program::testing::SetupMachine {
 protected:
  // The digest must come from the same write that made the record, since it is passed as an
  // argument and compared with the file's bytes. A test that rewrites the record has to renew
  // digest_ or pass its own digest.
  void SetUp() override {
    QM_SKIP_WITHOUT_PROTECTED_DACLS();
    SetupMachine::SetUp();
    auto digest = setup_program::write_protected_credentials(request_, accounts_);
    ASSERT_TRUE(digest) << digest.error().detail;
    digest_ = *digest;
  }

  // The name allows one instance, and FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail while an
  // earlier one exists. A test that serves twice must therefore reset report_server_ first; the
  // assignment at the end would close the old handle too late. The 65536-byte buffer lets the
  // bootstrap finish writing its frame before anyone reads, which a single thread depends on.
  void serve_report_pipe() {
    auto server = win32::CreateNamedPipeW(
        utf8_to_utf16(kReportPipe), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    ASSERT_TRUE(server);
    report_server_ = std::move(*server);
  }
  // The one frame the bootstrap wrote. The bootstrap has closed its end
  // before this wait: the pipe is closing (ERROR_NO_DATA), its frame still
  // there to read.
  runner::RunnerMessage reported() {
    auto connected = win32::ConnectNamedPipe(report_server_);
    EXPECT_TRUE(connected || connected.error() == ERROR_PIPE_CONNECTED ||
                connected.error() == ERROR_NO_DATA)
        << (connected ? 0u : connected.error());
    auto message = runner::read_runner_frame(report_server_);
    // Expectations rather than assertions, because gtest's fatal assertions cannot be used in a
    // function that returns a value. On a failed read the caller gets an empty message and its own
    // checks fail next.
    EXPECT_TRUE(message) << message.error().display();
    return message ? *message : runner::RunnerMessage{};
  }
  // Takes the frame out of the pipe, so it can be called once per run. The failure is returned as
  // a copy, since `failed` points into the local message.
  runner::WindowsRunnerFailure reported_failure() {
    runner::RunnerMessage message = reported();
    const auto* failed = message.get_if<runner::RunnerMessage::Failed>();
    EXPECT_NE(failed, nullptr) << message.wire_tag();
    return failed ? failed->failure : runner::WindowsRunnerFailure{};
  }

  // The positions are what the tests index: 0 report pipe, 1 parent process id, 2 record path, 3
  // digest, 4 account name, 5 request pipe, 6 response pipe, 7 a directory. The process id is this
  // process's own, so that the pipe's server and the named parent agree.
  std::vector<NativeString> arguments() const {
    std::vector<std::string> texts = {kReportPipe,
                                      std::to_string(win32::GetCurrentProcessId()),
                                      "C:\\t\\credentials.json.dpapi",
                                      digest_,
                                      accounts_.offline_name,
                                      kRequestPipe,
                                      kResponsePipe,
                                      "C:\\t"};
    std::vector<NativeString> out;
    for (const std::string& text : texts) out.emplace_back(text);
    return out;
  }
  // Works on its own copy of the list, so each case differs from the valid arguments in one place.
  // The index is not checked and must be below the eight entries.
  static std::vector<NativeString> with(std::vector<NativeString> args, std::size_t index,
                                        std::string text) {
    args[index] = NativeString(text);
    return args;
  }

  SetupRequest request_ = setup_program::testing::sample_request();
  setup_program::SandboxAccounts accounts_ =
      setup_program::testing::sample_accounts("Q#k7offline", "Q#k7online");
  std::string digest_;
  win32::Handle report_server_;
};

TEST(ParseProcessId, TakesUnsignedThirtyTwoBitDecimalsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> id;
  };
  // 4294967295 is the largest 32-bit value and 4294967296 the first to overflow; the twenty-digit
  // number overflows 64 bits too, so a wider accumulator alone would not catch it. Zero parses
  // here, although run_bootstrap refuses it as a parent process id.
  const Case cases[] = {
      {"5", 5},   {"+5", 5},          {"0", 0},    {"4294967295", 4294967295u},
      {"-5", {}}, {"4294967296", {}}, {"", {}},    {"+", {}},
      {"5a", {}}, {" 5", {}},         {"++5", {}}, {"99999999999999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_process_id(c.text), c.id) << c.text;
}

// What CreateProcessWithLogonW would refuse is refused before the call,
// with a text that says why.
TEST(CheckLogonStart, LocalSystemAndOverlongCommandLinesAreRefusedClearly) {
  // The limit of 1024 counts the NUL: 1023 characters make 1024 and pass, 1024 make 1025 and are
  // refused, and the message gives the 1025. The LocalSystem case is only 10 characters long, so
  // its refusal can come only from the SID, and its lower-case "s" shows that the comparison
  // ignores case.
  struct Case {
    std::string caller;
    std::size_t length;  // of the command line, its NUL not counted
    std::string outcome;
  } cases[] = {
      {"S-1-5-21-1-2-3-1001", 1023, "started"},
      {"S-1-5-21-1-2-3-1001", 1024,
       "the sandbox runner command line of 1025 characters exceeds the 1024 "
       "CreateProcessWithLogonW takes; install to a shorter path"},
      {"s-1-5-18", 10,
       "a host running as LocalSystem cannot start the sandbox runner: CreateProcessWithLogonW "
       "needs a caller with a logon SID; run the host as a user"},
  };
  for (const Case& c : cases) {
    auto checked = check_logon_start(c.caller, std::u16string(c.length, u'x'));
    EXPECT_EQ(checked ? "started" : checked.error().failure().detail, c.outcome) << c.length;
    if (!checked) {
      EXPECT_EQ(checked.error().failure().code, runner::RunnerFailureCode::BootstrapRunnerStart);
    }
  }
}

TEST_F(BootstrapTest, ArgumentFailuresAreUnreportedAndTouchNoPipe) {
  // The pipe is served although no case should reach it, so that the last check can tell whether
  // anything opened it.
  serve_report_pipe();
  std::vector<NativeString> seven = arguments();
  seven.pop_back();
  std::vector<NativeString> nine = arguments();
  nine.emplace_back("extra");
  std::vector<NativeString> lone_surrogate = arguments();
  // A high surrogate with no low one after it is legal in a Windows string but has no UTF-8 form,
  // so the account name cannot be converted.
  lone_surrogate[4] = NativeString::from_utf16(u"QlmOff_\xD800");
  // Each entry breaks one rule: the count of arguments, Unicode, the process id's range, an empty
  // path, an embedded NUL, or a pipe prefix. The NUL case gives its length, 3, because a string
  // built from the bare literal would stop at "ab". The prefixes are matched case-sensitively and
  // in full, and the request pipe may not carry the report pipe's prefix.
  const std::vector<std::vector<NativeString>> refused = {
      seven,
      nine,
      lone_surrogate,
      with(arguments(), 1, "0"),
      with(arguments(), 1, "-5"),
      with(arguments(), 1, "4294967296"),
      with(arguments(), 1, ""),
      with(arguments(), 2, ""),
      with(arguments(), 3, std::string("ab\0", 3)),
      with(arguments(), 0, "\\\\.\\pipe\\quillmere-bootstrap-0123"),
      with(arguments(), 0, "\\\\.\\pipe\\Quillmere-bootstra"),
      with(arguments(), 5, "\\\\.\\pipe\\Quillmere-bootstrap-0123"),
      with(arguments(), 6, "\\\\.\\pipe\\Quillmere-Runner-0123"),
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    BootstrapOutcome outcome = run_bootstrap(refused[i]);
    ASSERT_EQ(outcome.kind, Outcome::Unreported) << i;
    EXPECT_EQ(held(outcome.error).debug(), "Arguments") << i;
  }
  // ERROR_BAD_PIPE is the answer of a server end that no client has opened. Had the bootstrap
  // connected and left again, the error would be a different one.
  EXPECT_EQ(win32::PeekNamedPipe(report_server_).error(), ERROR_BAD_PIPE);
}

TEST_F(BootstrapTest, TheReportPipeMustBeServedByTheParent) {
  // The exact prefix passes the argument checks; nobody serves it.
  BootstrapOutcome missing = run_bootstrap(with(arguments(), 0, std::string(kBootstrapPipePrefix)));
  ASSERT_EQ(missing.kind, Outcome::Unreported);
  // 2 is ERROR_FILE_NOT_FOUND, what opening a pipe name without a server gives. Getting this far
  // also shows that a name with nothing after the prefix is accepted.
  EXPECT_EQ(held(missing.error).debug(), "PipeOpen(2)");

  // A leading plus sign is accepted, but this process is the server.
  serve_report_pipe();
  // 4000000000 fits in 32 bits, so the argument checks pass and the comparison with the pipe's
  // server process is what fails. The outcome is unreported because a pipe served by some other
  // process is not one to report to.
  BootstrapOutcome other = run_bootstrap(with(arguments(), 1, "+4000000000"));
  ASSERT_EQ(other.kind, Outcome::Unreported);
  EXPECT_EQ(held(other.error).debug(), "PipeServerMismatch");
}

TEST_F(BootstrapTest, CredentialRecordFailuresAreReportedOnThePipe) {
  struct Case {
    std::string name;
    // The position in arguments() that the case replaces.
    std::size_t index;
    std::string value;
    runner::RunnerFailureCode code;
    std::string detail_start;
    std::optional<std::uint32_t> native_code;
  };
  std::string short_digest = digest_.substr(1);
  // The cases follow the order of the checks: opening the record, its digest, then the account
  // lookup, which the last case reaches with a correct digest. Account names match
  // case-sensitively. No case expects a native code, not even the missing file, since a refusal by
  // the protected open carries no I/O error to take one from.
  const Case cases[] = {
      {"missing record", 2, "C:\\t\\none.dpapi", runner::RunnerFailureCode::BootstrapCredentialRead,
       "open pinned credential record: pinned credential validation failed: failed to open "
       "protected Windows setup file",
       std::nullopt},
      {"relative record", 2, "t\\credentials.json.dpapi",
       runner::RunnerFailureCode::BootstrapCredentialRead,
       "open pinned credential record: pinned credential validation failed: protected Windows "
       "setup requires an absolute file path",
       std::nullopt},
      {"short digest", 3, short_digest, runner::RunnerFailureCode::BootstrapCredentialDigest,
       "bootstrap credential digest differed from verified setup state", std::nullopt},
      {"account in other case", 4, ascii_uppercase(accounts_.offline_name),
       runner::RunnerFailureCode::BootstrapCredentialDecode,
       "bootstrap credential record has no matching sandbox account", std::nullopt},
  };
  for (const Case& c : cases) {
    serve_report_pipe();
    BootstrapOutcome outcome = run_bootstrap(with(arguments(), c.index, c.value));
    EXPECT_EQ(outcome.kind, Outcome::FailureReported) << c.name;
    runner::WindowsRunnerFailure failure = reported_failure();
    EXPECT_EQ(failure.stage, runner::RunnerStage::Authentication) << c.name;
    EXPECT_EQ(failure.code, c.code) << c.name;
    EXPECT_TRUE(failure.detail.starts_with(c.detail_start)) << c.name << ": " << failure.detail;
    EXPECT_EQ(failure.native_code, c.native_code) << c.name;
    // Frees the pipe's only instance; without this the next round could not create it.
    report_server_.reset();
  }
}

TEST_F(BootstrapTest, AnUpperCaseDigestMatchesAndTheRecordIsDecoded) {
  // A failed protect yields an empty blob instead of stopping the test, so the trouble shows up as
  // a mismatch in the case that uses it.
  auto protect = [](std::string_view plain) {
    auto blob = setup_program::dpapi_protect_machine(
        std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    return blob ? *blob : std::vector<std::uint8_t>{};
  };
  // The blob under test goes into the offline account, the one arguments() names; the online
  // account keeps a valid blob. A damaged online blob would not be the one the bootstrap is asked
  // to decrypt.
  auto record_with = [&](std::uint32_t version, std::vector<std::uint8_t> offline) {
    ProtectedCredentials record{version, accounts_.offline_name, std::move(offline),
                                accounts_.online_name, protect("Q#k7online")};
    return *encode_record(record);
  };
  struct Case {
    std::string name;
    std::string bytes;
    runner::RunnerFailureCode code;
    std::string detail;
    std::optional<std::uint32_t> native_code;
  };
  // The version 2 record holds a blob that decrypts, so only the version can be refused. In the
  // 13-character `{"version":1}` the missing field is noticed at the closing brace, hence column
  // 13. Native code 13 is ERROR_INVALID_DATA from DPAPI. The last two blobs decrypt properly and
  // fail on the plaintext: one has a NUL as its fifth byte, the other ends in 0xFF, which cannot
  // occur in UTF-8.
  const Case cases[] = {
      {"version 2", record_with(2, protect("x")),
       runner::RunnerFailureCode::BootstrapCredentialDecode,
       "bootstrap credential record version mismatch: expected version 1, found 2", std::nullopt},
      {"not a record", "{\"version\":1}", runner::RunnerFailureCode::BootstrapCredentialDecode,
       "bootstrap rejected the pinned credential record: missing field `offline_name` at line 1 "
       "column 13",
       std::nullopt},
      {"damaged blob", record_with(1, {1, 2, 3}),
       runner::RunnerFailureCode::BootstrapCredentialDecrypt,
       "Windows DPAPI could not decrypt the pinned credential record", 13},
      {"NUL in the password", record_with(1, protect(std::string("Q#k7\0x", 6))),
       runner::RunnerFailureCode::BootstrapCredentialDecode,
       "bootstrap credential plaintext has invalid encoding", std::nullopt},
      {"password not UTF-8", record_with(1, protect("Q#k7\xff")),
       runner::RunnerFailureCode::BootstrapCredentialDecode,
       "bootstrap credential plaintext has invalid encoding", std::nullopt},
  };
  for (const Case& c : cases) {
    write_host("t/credentials.json.dpapi", c.bytes);
    serve_report_pipe();
    // Computed afresh because the line above replaced the record that digest_ describes. Every
    // expected error lies beyond the digest check, so reaching it proves that the upper-case form
    // matched.
    std::string upper_digest = sha256_hex(c.bytes);
    for (char& ch : upper_digest) ch = ascii_to_upper(ch);
    BootstrapOutcome outcome = run_bootstrap(with(arguments(), 3, upper_digest));
    EXPECT_EQ(outcome.kind, Outcome::FailureReported) << c.name;
    runner::WindowsRunnerFailure failure = reported_failure();
    EXPECT_EQ(failure.code, c.code) << c.name;
    EXPECT_EQ(failure.detail, c.detail) << c.name;
    EXPECT_EQ(failure.native_code, c.native_code) << c.name;
    report_server_.reset();
  }
}

TEST_F(BootstrapTest, AFailedReportIsTheUnreportedReportWrite) {
  serve_report_pipe();
  win32::testing::fail_call("WriteFile", 1, ERROR_NO_DATA);
  // The digest "00" gives the bootstrap a failure to report, and the injected WriteFile error then
  // stops the report. The outcome carries the write error, not the digest mismatch that came
  // first.
  BootstrapOutcome outcome = run_bootstrap(with(arguments(), 3, "00"));
  ASSERT_EQ(outcome.kind, Outcome::Unreported);
  EXPECT_EQ(held(outcome.error).debug(),
            "ReportWrite { source: " +
                runner::RunnerFrameError::write(runner::RunnerIoError::os(ERROR_NO_DATA)).debug() +
                " }");
  // ReportWrite takes its native code from the source chain, so the Windows code has to survive
  // inside the frame error.
  EXPECT_EQ(held(outcome.error).failure().native_code, ERROR_NO_DATA);
}

// The accounts as provisioning makes them, so that the logon can succeed.
class BootstrapLogonTest : public BootstrapTest {
 protected:
  // Calls SetupMachine::SetUp and passes over BootstrapTest's, which would write a record for the
  // sample accounts. Provisioning must come first, because the record has to hold the passwords
  // the accounts really have. One test calls this again halfway through to start over.
  void SetUp() override {
    QM_SKIP_WITHOUT_NET_USER_SET_INFO();
    SetupMachine::SetUp();
    auto provisioned = setup_program::provision_sandbox_accounts(testing::kOwner);
    ASSERT_TRUE(provisioned) << provisioned.error().detail;
    accounts_ = std::move(*provisioned);
    auto digest = setup_program::write_protected_credentials(request_, accounts_);
    ASSERT_TRUE(digest);
    digest_ = *digest;
  }
};

TEST_F(BootstrapLogonTest, TheSuspendedRunnerIsHandedToTheParent) {
  serve_report_pipe();
  BootstrapOutcome outcome = run_bootstrap(arguments());
  ASSERT_EQ(outcome.kind, Outcome::RunnerReported) << (outcome.error ? outcome.error->debug() : "");
  runner::RunnerMessage message = reported();
  const auto* report = message.get_if<runner::RunnerMessage::BootstrapRunner>();
  ASSERT_NE(report, nullptr) << message.wire_tag();
  EXPECT_TRUE(report->logon_sid.starts_with("S-1-5-5-")) << report->logon_sid;

  // This process is the parent: the values are its own handles now.
  auto process = win32::take_handle_value(report->process_handle);
  auto thread = win32::take_handle_value(report->thread_handle);
  ASSERT_TRUE(process && thread);
  EXPECT_EQ(win32::GetProcessId(*process).value_or(0), report->process_id);
  // STILL_ACTIVE shows that the process has not exited; a failed query falls back to 0 and fails
  // the check as well.
  EXPECT_EQ(win32::GetExitCodeProcess(*process).value_or(0), STILL_ACTIVE);
  auto token = win32::OpenProcessToken(*process, TOKEN_QUERY);
  ASSERT_TRUE(token);
  EXPECT_EQ(identity_token_user_sid(*token).value_or("?"), accounts_.offline_sid);
  // The console the secondary logon gives it shows no window.
  if (auto windows = win32::testing::started_windows(report->process_id)) {
    EXPECT_TRUE(windows->own_console);
    EXPECT_EQ(windows->show_window, std::optional<std::uint16_t>(SW_HIDE));
  }
  // Still suspended: the first resume finds the start's suspension.
  EXPECT_EQ(win32::ResumeThread(*thread).value_or(99), 1u);
  // Resumed, the runner goes on without its pipes and may end by itself
  // before it is ended here; ended either way.
  if (!win32::TerminateProcess(*process, 1)) {
    // TerminateProcess fails on a process that has already exited, so the wait is what confirms
    // the end, with up to five seconds for an exit still under way.
    EXPECT_EQ(win32::WaitForSingleObject(*process, 5000).value_or(99), WAIT_OBJECT_0);
  }
}

// The runner's pipes are given the logon SID of its own logon, never the
// caller's, which the secondary logon may give it instead or besides; with
// none of its own, the runner's account.
TEST_F(BootstrapLogonTest, TheReportedSidIsTheRunnersOwnWhicheverLogonSidsItHolds) {
  using win32::testing::SecondaryLogonSid;
  for (SecondaryLogonSid setting :
       {SecondaryLogonSid::Own, SecondaryLogonSid::Caller, SecondaryLogonSid::Both}) {
    if (!win32::testing::set_secondary_logon_sid(setting)) GTEST_SKIP() << "the machine decides";
    SCOPED_TRACE(int(setting));
    serve_report_pipe();
    BootstrapOutcome outcome = run_bootstrap(arguments());
    ASSERT_EQ(outcome.kind, Outcome::RunnerReported)
        << (outcome.error ? outcome.error->debug() : "");
    runner::RunnerMessage message = reported();
    const auto* report = message.get_if<runner::RunnerMessage::BootstrapRunner>();
    ASSERT_NE(report, nullptr) << message.wire_tag();
    auto process = win32::take_handle_value(report->process_handle);
    auto thread = win32::take_handle_value(report->thread_handle);
    ASSERT_TRUE(process && thread);
    auto own = win32::OpenProcessToken(win32::GetCurrentProcess(), TOKEN_QUERY);
    ASSERT_TRUE(own);
    // The caller's logon SID is read from this process's token, as the bootstrap runs in it. There
    // must be exactly one, or front() would not be a sound value to compare with.
    auto caller = token_logon_sids(*own);
    ASSERT_TRUE(caller && caller->size() == 1);
    EXPECT_NE(report->logon_sid, caller->front());
    // With just the caller's logon SID in the runner's token nothing is left once that one is set
    // aside, so the account's SID is reported. In the other two settings a logon SID of the
    // runner's own remains.
    if (setting == SecondaryLogonSid::Caller) {
      EXPECT_EQ(report->logon_sid, accounts_.offline_sid);
    } else {
      EXPECT_TRUE(report->logon_sid.starts_with("S-1-5-5-")) << report->logon_sid;
    }
    // The runner is still suspended here and would not end by itself, so each round ends its own.
    ASSERT_TRUE(win32::TerminateProcess(*process, 1));
    report_server_.reset();
  }
  win32::testing::set_secondary_logon_sid(std::nullopt);
}

TEST_F(BootstrapLogonTest, LogonAndTokenFailuresAreProcessFailures) {
  // The store holds a password the account no longer has.
  accounts_.offline_password = setup_program::testing::secret_text("Q#k7stale");
  // Rewrites the record only; the account keeps its provisioned password. The blob therefore
  // decrypts and the failure moves on to the logon itself.
  auto digest = setup_program::write_protected_credentials(request_, accounts_);
  ASSERT_TRUE(digest);
  digest_ = *digest;
  serve_report_pipe();
  EXPECT_EQ(run_bootstrap(arguments()).kind, Outcome::FailureReported);
  EXPECT_EQ(reported_failure(),
            (runner::WindowsRunnerFailure{
                runner::RunnerStage::Process, runner::RunnerFailureCode::BootstrapRunnerStart,
                ERROR_LOGON_FAILURE, "bootstrap could not start the suspended sandbox runner"}));
  report_server_.reset();

  // A token with two logon SIDs names no single logon.
  SetUp();
  // The repeated SetUp has provisioned again and written a matching record, so the stale password
  // is gone and the logon succeeds. The failure now comes from examining the token, and it has no
  // native code because no Windows call failed.
  serve_report_pipe();
  win32::testing::add_second_logon_sid_to_next_logon();
  EXPECT_EQ(run_bootstrap(arguments()).kind, Outcome::FailureReported);
  EXPECT_EQ(reported_failure(),
            (runner::WindowsRunnerFailure{
                runner::RunnerStage::Process, runner::RunnerFailureCode::BootstrapRunnerMetadata,
                std::nullopt, "bootstrap received invalid suspended-runner metadata"}));
}

// The decrypted password leaves no copy behind in the block Windows handed
// out: it is zero when it goes back, whatever the outcome.
TEST(TakeUnprotectedOutput, TheBlockIsWipedBeforeItIsReleasedOnEveryPath) {
  struct Case {
    std::size_t allocated;
    win32::DWORD declared;
    bool accepted;
  };
  // In order: the exact size, a block larger than its content, a declared length beyond the block,
  // and an empty plaintext, which is accepted. With 8 allocated and 3 declared the result is 3
  // bytes long.
  const Case cases[] = {{8, 8, true}, {8, 3, true}, {8, 16, false}, {0, 0, true}};
  for (const Case& c : cases) {
    // Flag 0 asks for fixed memory, whose handle is the pointer itself; that is why the block can
    // be filled and passed on as bytes without a lock.
    auto block = win32::LocalAlloc(0, c.allocated);
    ASSERT_TRUE(block);
    std::memset(*block, 'p', c.allocated);
    std::size_t releases = 0;
    bool wiped = false;
    // Stands in for LocalFree and looks at the bytes before really freeing them, the last moment
    // they may be read. `wiped` starts as false, so a block that is not released fails that check
    // too.
    auto probe = [&](win32::HLOCAL memory) {
      ++releases;
      const auto* bytes = static_cast<const unsigned char*>(memory);
      wiped = true;
      // The smaller of the two sizes keeps the probe inside the block: for 16 declared and 8
      // allocated it reads 8 bytes. For 3 declared of 8 it checks those 3 and leaves the rest
      // unjudged.
      for (std::size_t i = 0; i < std::min<std::size_t>(c.declared, c.allocated); ++i) {
        wiped = wiped && bytes[i] == 0;
      }
      return win32::LocalFree(memory);
    };
    auto taken = take_unprotected_output(
        win32::DATA_BLOB{c.declared, static_cast<win32::BYTE*>(*block)}, probe);
    EXPECT_EQ(releases, 1u) << c.declared;
    EXPECT_TRUE(wiped) << c.declared;
    ASSERT_EQ(bool(taken), c.accepted) << c.declared;
    if (taken) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(taken->data()), taken->size()),
                std::string(c.declared, 'p'));
    } else {
      EXPECT_EQ(taken.error().failure().detail,
                "bootstrap DPAPI output length exceeded its allocated buffer: declared 16 bytes, "
                "allocated 8 bytes");
    }
  }
  // Bytes announced without a buffer: nothing to release.
  auto missing = take_unprotected_output(win32::DATA_BLOB{4, nullptr},
                                         [](win32::HLOCAL) -> win32::HLOCAL { return nullptr; });
  ASSERT_FALSE(missing);
  // 13 is ERROR_INVALID_DATA, here chosen by the function itself, as no Windows call has failed.
  EXPECT_EQ(missing.error().debug(), "CredentialDecrypt(13)");
}

TEST(SidWithinBuffer, TheFixedPartAndEverySubAuthorityMustFit) {
  // S-1-5-32-544: 8 + 2 * 4 bytes.
  std::uint8_t buffer[32] = {};
  // A SID begins with a revision byte and a count of sub-authorities, followed by six bytes of
  // authority and four for each sub-authority. Only the revision and the count of 2 are set,
  // because the size follows from the count.
  buffer[8] = 1;
  buffer[9] = 2;
  struct Case {
    std::size_t offset;
    std::size_t length;
    bool inside;
  };
  // The SID starts at 8 and takes 16 bytes, so it ends at 24. Lengths 32 and 24 hold it, 23 cuts
  // the last sub-authority by a byte, 15 leaves 7 bytes for the 8-byte fixed part, and at 8 the
  // SID starts where the buffer ends.
  const Case cases[] = {
      {8, 32, true}, {8, 24, true}, {8, 23, false}, {8, 15, false}, {8, 8, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sid_within_buffer(buffer, c.length, buffer + c.offset), c.inside)
        << c.offset << "/" << c.length;
  }
  EXPECT_FALSE(sid_within_buffer(buffer + 8, 24, buffer));  // before the start
  // The tightest fit: a 16-byte window that the SID fills from its first byte to its last.
  EXPECT_TRUE(sid_within_buffer(buffer + 8, 16, buffer + 8));
  EXPECT_FALSE(sid_within_buffer(buffer, 32, nullptr));
}

}  // namespace
}  // namespace quillmere::windows::runner_program
