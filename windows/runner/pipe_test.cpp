// The runner pipes: names, descriptors read back entry by entry, squatted
// names, and the accept of exactly the expected client within the deadline.
#include "windows/runner/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>

#include "win32/environment.h"
#include "win32/fault.h"
#include "win32/file_security.h"
#include "win32/pipe.h"
#include "win32/testing/test_machine.h"
#include "win32/time.h"
#include "windows/runner/host_testing.h"

namespace quillmere::windows::runner {
namespace {

using namespace testing_host;
using win32::standin::TestMachine;
using D = DescriptorDifference::Kind;

TEST(RunnerPipeNames, LaunchUniqueNamesFromTwoDraws) {
  TestMachine machine;
  // The identity is these bytes in order, two lowercase hex digits each, so 16 bytes give 32
  // characters. The largest product, 15 * 17 = 255, still fits in a byte.
  std::vector<std::uint8_t> bytes(16);
  for (std::uint8_t i = 0; i < 16; ++i) bytes[i] = std::uint8_t(i * 17);  // 00, 11, ... ff
  win32::testing::queue_random_bytes(bytes);
  auto identity = draw_pipe_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, "00112233445566778899aabbccddeeff");
  RunnerPipeNames names = runner_pipe_names(*identity);
  EXPECT_EQ(names.request,
            u"\\\\.\\pipe\\Quillmere-runner-00112233445566778899aabbccddeeff-request");
  EXPECT_EQ(names.response,
            u"\\\\.\\pipe\\Quillmere-runner-00112233445566778899aabbccddeeff-response");
  EXPECT_EQ(report_pipe_name("0f"), u"\\\\.\\pipe\\Quillmere-bootstrap-0f-report");

  // A failed draw must give no identity at all. Its cause has to appear twice: inside the
  // displayed message, and alone as source() for error chains.
  win32::testing::fail_call("ProcessPrng", 1, ERROR_GEN_FAILURE);
  auto failed = draw_pipe_identity();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "failed to generate a random runner pipe identity: unexpected situation");
  ASSERT_TRUE(failed.error().source());
  EXPECT_EQ(failed.error().source()->message(), "unexpected situation");
  win32::testing::clear_faults();
}

TEST(RunnerPipeDescriptor, TextsCarryTheDirectionsMask) {
  // The owner's SID appears twice, as the object's owner and in its own full-access entry. The
  // client's entry comes last, and its mask depends on the direction: 0x00120089 for Request and
  // 0x00120192 for Response.
  EXPECT_EQ(runner_pipe_sddl("S-1-5-21-1-2-3-1001", "S-1-5-5-0-7", RunnerPipeDirection::Request),
            u"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-5-21-1-2-3-1001)"
            u"(A;;0x00120089;;;S-1-5-5-0-7)");
  // Owner and client are the same SID here, and the client's entry with the direction's mask must
  // be present all the same.
  EXPECT_NE(runner_pipe_sddl("S-1-5-18", "S-1-5-18", RunnerPipeDirection::Response)
                .find(u"(A;;0x00120192;;;S-1-5-18)"),
            std::u16string::npos);
  EXPECT_EQ(runner_object_sddl("S-1-5-21-9"),
            u"O:S-1-5-21-9D:P(A;;0x001fffff;;;SY)(A;;0x001fffff;;;BA)(A;;0x001fffff;;;S-1-5-21-9)");
}

// Uses EXPECT because an ASSERT cannot leave a function that returns a value. Text that does not
// parse marks the test as failed and yields an empty buffer, so the caller runs on to its own
// checks. Copying the text unit by unit into a std::string for the message is right only because
// SDDL here is plain ASCII.
win32::SecurityBuffer parse(std::u16string_view text) {
  auto descriptor =
      win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1);
  EXPECT_TRUE(descriptor) << std::string(text.begin(), text.end());
  return descriptor ? *descriptor : win32::SecurityBuffer{};
}

TEST(RunnerPipeDescriptor, ReadBackDifferencesAreFoundEntryByEntry) {
  const std::u16string owner = u"S-1-5-21-1-2-3-1001", client = u"S-1-5-5-0-7";
  std::u16string expected =
      runner_pipe_sddl("S-1-5-21-1-2-3-1001", "S-1-5-5-0-7", RunnerPipeDirection::Response);
  std::u16string sy = u"(A;;FA;;;SY)", ba = u"(A;;FA;;;BA)", own = u"(A;;FA;;;" + owner + u")";
  std::u16string mine = u"(A;;0x00120192;;;" + client + u")";
  struct Case {
    std::u16string actual;
    std::optional<DescriptorDifference> difference;
  };
  // Entries count from zero: SYSTEM 0, Administrators 1, owner 2, client 3. After the matching
  // first row each row departs from the expected text in one respect. An extra or a missing entry
  // is reported as a count without an index, while swapping the first two entries changes both 0
  // and 1 but reports only 0, the first that differs. The client's entry fails at 3 for an
  // inherited flag, for another SID, and for 0x00120196, which has one more bit, 0x4, on a pipe
  // the right to create further instances.
  const Case cases[] = {
      {expected, std::nullopt},
      {u"O:" + owner + u"D:P" + sy + ba + own + mine + u"(A;;FR;;;WD)", {{D::AceCount}}},
      {u"O:" + owner + u"D:P" + sy + ba + own, {{D::AceCount}}},
      {u"O:" + owner + u"D:P" + ba + sy + own + mine, {{D::Ace, 0}}},
      {u"O:" + owner + u"D:P" + sy + ba + own + u"(A;ID;0x00120192;;;" + client + u")",
       {{D::Ace, 3}}},
      {u"O:" + owner + u"D:P" + sy + ba + own + u"(A;;0x00120196;;;" + client + u")",
       {{D::Ace, 3}}},
      {u"O:" + owner + u"D:P" + sy + u"(D;;FA;;;BA)" + own + mine, {{D::Ace, 1}}},
      {u"O:" + owner + u"D:P" + sy + ba + own + u"(A;;0x00120192;;;S-1-5-5-0-8)", {{D::Ace, 3}}},
      {u"O:S-1-5-21-1-2-3-1002D:P" + sy + ba + own + mine, {{D::Owner}}},
      {u"O:" + owner + u"D:" + sy + ba + own + mine, {{D::ProtectedDacl}}},
      {u"O:" + owner, {{D::Dacl}}},
  };
  auto wanted = parse(expected);
  for (const Case& c : cases) {
    auto actual = parse(c.actual);
    EXPECT_EQ(compare_pipe_descriptors(wanted, actual), c.difference)
        << std::string(c.actual.begin(), c.actual.end());
  }
  // Two bytes are too short to be a descriptor. The kind must tell which side was unusable, so the
  // same bytes are tried in both positions.
  EXPECT_EQ(compare_pipe_descriptors(win32::SecurityBuffer{1, 2}, wanted),
            DescriptorDifference{D::ExpectedInvalid});
  EXPECT_EQ(compare_pipe_descriptors(wanted, win32::SecurityBuffer{1, 2}),
            DescriptorDifference{D::ActualInvalid});
}

TEST(RunnerPipe, CreationVerifiesTheKernelObjectsDescriptor) {
  TestMachine machine;
  std::string owner = owner_sid();
  RunnerPipeNames names = fresh_runner_pipe_names();
  {
    // The same SID serves as owner and client throughout this test. The inner scope closes this
    // pipe at its end, which frees the request name for the next creation.
    auto pipe = create_runner_pipe(names.request, owner, owner, RunnerPipeDirection::Request);
    ASSERT_TRUE(pipe) << pipe.error().display();
    EXPECT_EQ(pipe->direction(), RunnerPipeDirection::Request);
    // Single instance: the name is taken while the pipe lives.
    auto again = create_runner_pipe(names.request, owner, owner, RunnerPipeDirection::Request);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, RunnerPipeError::Kind::Create);
  }
  // Windows kept another descriptor than the one given: refused, and the
  // pipe is gone with the error.
  win32::testing::omit_entry_in_next_kernel_write(3);
  // Leaving out entry 3, the client's, makes the stored list three entries long instead of four,
  // so the count is reported and no single entry is named.
  auto missing = create_runner_pipe(names.request, owner, owner, RunnerPipeDirection::Request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "the Request runner pipe descriptor ACE count differs after Windows read-back");

  // The creation itself succeeds here and only the read-back fails. An unverified pipe must be
  // refused just like one with a wrong descriptor.
  win32::testing::fail_call("GetSecurityInfo", 1, ERROR_ACCESS_DENIED);
  auto unread = create_runner_pipe(names.response, owner, owner, RunnerPipeDirection::Response);
  win32::testing::clear_faults();
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().display(),
            "failed to read back the Response runner pipe descriptor: Windows error 5");
  // A malformed client SID has to show up as a descriptor that does not parse, not as a failed
  // creation.
  auto bad_sid = create_runner_pipe(names.response, owner, "S-1-x", RunnerPipeDirection::Response);
  ASSERT_FALSE(bad_sid);
  EXPECT_EQ(bad_sid.error().kind, RunnerPipeError::Kind::DescriptorParse);

  // Another holder of the pipe changed its descriptor before the read-back.
  bool wine_refused = false;
  // Runs inside create_runner_pipe, after the pipe exists and before its descriptor is read back,
  // which is the only moment when a change can be caught by the comparison.
  testing::set_pipe_created_hook([&](const win32::Handle& pipe) {
    // Owner, entries and their order equal the wanted descriptor. Only the P after D: is absent,
    // so the protected state is the one difference that can be reported.
    auto drift = parse(u"O:" + utf8_to_utf16(owner) + u"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" +
                       utf8_to_utf16(owner) + u")(A;;0x00120192;;;" + utf8_to_utf16(owner) + u")");
    auto changed = win32::testing::change_kernel_object_security(pipe, drift);
    if (!changed && changed.error() == ERROR_ACCESS_DENIED) {
      // The server's handle has no WRITE_DAC on Windows: a client opened
      // with that right changes the pipe's descriptor instead.
      auto client = win32::CreateFileW(names.response, GENERIC_WRITE | WRITE_DAC, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
      // An ASSERT in this lambda leaves only the lambda. The test body goes on and meets its own
      // checks afterwards.
      ASSERT_TRUE(client) << client.error();
      auto by_client = win32::testing::change_kernel_object_security(*client, drift);
      // A refusal counts as a reason to skip only under Wine; anywhere else the assertion below
      // fails the test.
      wine_refused = !by_client && quillmere::testing::running_under_wine();
      if (!wine_refused) {
        ASSERT_TRUE(by_client) << by_client.error();
      }
      return;
    }
    ASSERT_TRUE(changed) << changed.error();
  });
  auto drifted = create_runner_pipe(names.response, owner, owner, RunnerPipeDirection::Response);
  // Cleared before the skip and the assertions below can leave the test, because the hook refers
  // to local variables. It must also be gone before the last creation, which has to succeed with
  // an unchanged descriptor.
  testing::set_pipe_created_hook(nullptr);
  if (wine_refused) {
    GTEST_SKIP() << "Wine refuses to set a named pipe's descriptor (SetKernelObjectSecurity "
                    "fails with 5 even on a handle with WRITE_DAC)";
  }
  ASSERT_FALSE(drifted);
  EXPECT_EQ(drifted.error().display(),
            "the Response runner pipe descriptor protected DACL state differs after Windows "
            "read-back");
  // Succeeds only if the name is free again, so it also shows that the refused pipes on the
  // response name were closed along with their errors.
  EXPECT_TRUE(create_runner_pipe(names.response, owner, owner, RunnerPipeDirection::Response));
}

TEST(RunnerPipe, ASquattedNameIsNeverServed) {
  TestMachine machine;
  std::string owner = owner_sid();
  std::u16string report = report_pipe_name("squatted");
  // The squatter holds the name with a limit of one instance, so a second server cannot join it.
  // The runner's creation has to fail rather than become another instance behind someone else's
  // pipe.
  auto squatter = win32::CreateNamedPipeW(report, PIPE_ACCESS_INBOUND, 0, 1, 0, 0, 0, nullptr);
  ASSERT_TRUE(squatter);
  auto pipe = create_runner_pipe(report, owner, owner, RunnerPipeDirection::Response);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, RunnerPipeError::Kind::Create);
  // The number is taken from the error itself, so the test checks that the code reaches the
  // message without fixing which code Windows returns for a taken name.
  EXPECT_EQ(pipe.error().display(), "failed to create the Response runner pipe: Windows error " +
                                        std::to_string(pipe.error().code));
}

// --- Accept ----------------------------------------------------------------

struct AcceptFixture : ::testing::Test {
  // Members are built in this order, so the machine is in place before the owner's SID is looked
  // up and the names are drawn, and it is destroyed after them.
  TestMachine machine;
  std::string owner = owner_sid();
  RunnerPipeNames names = fresh_runner_pipe_names();

  // Picks the name that belongs to the direction, so that a test opening names.request or
  // names.response reaches the pipe made here.
  RunnerPipe make(RunnerPipeDirection direction) {
    auto pipe = create_runner_pipe(
        direction == RunnerPipeDirection::Request ? names.request : names.response, owner, owner,
        direction);
    EXPECT_TRUE(pipe);
    return std::move(*pipe);
  }
  // Runs after a failed assertion too, so the hook, faults and clock of one test do not reach the
  // next. The last line holds each accept test to the same rule: no connect thread may outlive its
  // accept.
  void TearDown() override {
    testing::set_connect_thread_pause(nullptr);
    win32::testing::clear_faults();
    win32::testing::set_test_clock(std::nullopt);
    EXPECT_EQ(testing::live_connect_threads(), 0);
  }
};

// Also one that wrote and closed again before it: the pipe is closing then
// (ERROR_NO_DATA to the connect), with the client's bytes still to read.
TEST_F(AcceptFixture, AClientThatOpenedBeforeTheConnectIsAccepted) {
  RunnerPipe pipe = make(RunnerPipeDirection::Response);
  // A named pipe can be opened as soon as it is created, before the server waits for a connection.
  // ConnectNamedPipe then fails with ERROR_PIPE_CONNECTED, and the accept has to take that as a
  // client that is present.
  auto client =
      win32::CreateFileW(names.response, kResponseClientMask, 0, nullptr, OPEN_EXISTING, 0);
  ASSERT_TRUE(client) << client.error();
  ReadinessChannel ready;
  auto accepted = accept_runner_pipe(pipe, win32::GetCurrentProcessId(), kRunnerPipeAcceptTimeout,
                                     ready.sender());
  EXPECT_TRUE(accepted) << accepted.error().display();
  // Readiness must be sent even when the client was there first, or whoever waits for it would be
  // left waiting.
  EXPECT_TRUE(ready.receive());
}

TEST_F(AcceptFixture, AClientThatWroteAndClosedBeforeTheConnectIsAccepted) {
  RunnerPipe pipe = make(RunnerPipeDirection::Response);
  {
    // The inner scope closes the client's handle before the accept begins, leaving one unread byte
    // in the pipe.
    auto client =
        win32::CreateFileW(names.response, kResponseClientMask, 0, nullptr, OPEN_EXISTING, 0);
    ASSERT_TRUE(client) << client.error();
    const std::uint8_t byte = 'x';
    ASSERT_EQ(win32::WriteFile(*client, std::span(&byte, 1)).value_or(0), 1u);
  }
  ReadinessChannel ready;
  auto accepted = accept_runner_pipe(pipe, win32::GetCurrentProcessId(), kRunnerPipeAcceptTimeout,
                                     ready.sender());
  EXPECT_TRUE(accepted) << accepted.error().display();
  EXPECT_TRUE(ready.receive());
  std::uint8_t read[4] = {};
  // The accept must leave the pipe connected, because disconnecting the server's end would discard
  // the unread byte. The buffer has room for four bytes, so a result of 1 also shows that nothing
  // else was queued.
  EXPECT_EQ(win32::ReadFile(pipe.handle(), read).value_or(0), 1u);
  EXPECT_EQ(read[0], 'x');
}

TEST_F(AcceptFixture, AnotherProcessConnectingFirstIsRefused) {
  RunnerPipe pipe = make(RunnerPipeDirection::Request);
  // The child opens the pipe before the accept and is not stopped by the descriptor. Only the
  // comparison of process IDs can refuse it, since the accept expects this test's own process.
  ChildGuard other(start_child({u"connect", names.request, u"r"}));
  ASSERT_TRUE(other.started());
  ReadinessChannel ready;
  auto accepted = accept_runner_pipe(pipe, win32::GetCurrentProcessId(), kRunnerPipeAcceptTimeout,
                                     ready.sender());
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind, RunnerPipeError::Kind::ClientPidMismatch);
  EXPECT_EQ(accepted.error().display(),
            "the Request runner pipe client PID " + std::to_string(other->dwProcessId) +
                " differs from runner PID " + std::to_string(win32::GetCurrentProcessId()));
}

TEST_F(AcceptFixture, NoClientWithinTheDeadlineLeavesNoThread) {
  win32::testing::set_test_clock(win32::kUnixEpochFileTime);
  RunnerPipe pipe = make(RunnerPipeDirection::Response);
  ReadinessChannel ready;
  auto accepted = accept_runner_pipe(pipe, win32::GetCurrentProcessId(), kRunnerPipeAcceptTimeout,
                                     ready.sender());
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().display(), "timed out waiting for the Response runner pipe");
  // Readiness arrives although no client ever comes, so receiving it must not be taken as proof of
  // a connection.
  EXPECT_TRUE(ready.receive());
  // The thread has to be gone by the time the accept returns, not some time later, because it
  // works on a pipe that the caller may close next.
  EXPECT_EQ(testing::live_connect_threads(), 0);
}

TEST_F(AcceptFixture, AConnectThreadLateIntoItsCallIsStillEnded) {
  // The connect thread has published its handle but enters ConnectNamedPipe
  // only after the first cancel found nothing to cancel.
  win32::testing::set_test_clock(win32::kUnixEpochFileTime);
  RunnerPipe pipe = make(RunnerPipeDirection::Request);
  // The cancel count keeps running across tests, so it is compared with this starting value and
  // not with zero.
  int before = testing::connect_cancels();
  testing::set_connect_thread_pause([&] {
    // Holds the connect thread until one cancel has been counted. CancelSynchronousIo affects only
    // a call already in progress, so that first cancel is lost and the accept must cancel again
    // once the thread is blocked. The bound of 10000 rounds of at least 1 ms keeps a missing
    // cancel from hanging the test forever.
    for (int i = 0; i < 10000 && testing::connect_cancels() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ReadinessChannel ready;
  auto accepted = accept_runner_pipe(pipe, win32::GetCurrentProcessId(), kRunnerPipeAcceptTimeout,
                                     ready.sender());
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind, RunnerPipeError::Kind::ConnectTimeout);
  EXPECT_GT(testing::connect_cancels(), before);
}

TEST_F(AcceptFixture, AFailedCancelIsReportedAndTheThreadStillEnds) {
  win32::testing::set_test_clock(win32::kUnixEpochFileTime);
  RunnerPipe pipe = make(RunnerPipeDirection::Response);
  // The error must name the failed cancel, not the timeout that led to it. TearDown still requires
  // that no connect thread is left, even though cancelling was refused.
  win32::testing::fail_call("CancelSynchronousIo", 1, ERROR_ACCESS_DENIED, 1'000'000);
  ReadinessChannel ready;
  auto accepted = accept_runner_pipe(pipe, win32::GetCurrentProcessId(), kRunnerPipeAcceptTimeout,
                                     ready.sender());
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().display(),
            "failed to cancel the timed-out Response runner pipe connect: Windows error 5");
}

}  // namespace
}  // namespace quillmere::windows::runner
