/*
 * Drives a process state over a fake command, often with a second thread inside a blocking call,
 * and checks outcomes, call counters and pipe contents. The test holds the same command object as
 * the fake child, so it can end the command, make it time out, fill or drain its pipes, and then
 * see what the state did to it. Threaded tests first wait until a stream has left its slot, which
 * proves the other thread's operation has begun. Blocked threads are then released by a kill, a
 * drain, output or an exit before they are joined.
 */
#include "bindings/python/runtime/sandbox_process_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "bindings/python/runtime/sandbox_process_testing.h"

namespace quillmere::runtime {
namespace {

using testing::FakeChild;
using testing::FakeCommand;
using Lock = SandboxProcessState::Lock;

// What a look reports after a successful kill. The code stays 0 because equality compares it too,
// even where it carries no exit code.
constexpr ExitState kKilled{ExitState::Kind::EndedWithoutCode, 0};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the message. The value is never touched, which lets it take void outcomes as well.
template <class T>
std::string failure_of(const ProcessOutcome<T>& outcome) {
  return outcome ? std::string("<success>") : outcome.error().message;
}

// SetUp builds the state from a command that is still running with its streams piped. A test that
// must change the command before its streams are taken, or needs a second one, builds its own
// pair.
class ProcessState : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = SandboxProcessState::make(std::make_unique<FakeChild>(command_));
  }

  // Waits until another thread has taken the stream out of its slot.
  void until_in_use(StreamIndex stream) {
    while (*state_->has_stream(stream)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Counted under the command's mutex because another thread may be polling the child at that
  // moment.
  int try_wait_calls() {
    std::lock_guard lock(command_->mutex);
    return command_->try_wait_calls;
  }
  int kill_calls() {
    std::lock_guard lock(command_->mutex);
    return command_->kill_calls;
  }

  // Held here as well as by the child, so counters and pipes stay readable after the state has let
  // the child go.
  std::shared_ptr<FakeCommand> command_ = std::make_shared<FakeCommand>();
  std::shared_ptr<SandboxProcessState> state_;
};

TEST_F(ProcessState, TheFirstObservedStatusIsKeptWithoutAskingAgain) {
  EXPECT_EQ(*state_->id(), 4242u);
  EXPECT_EQ(*state_->try_wait(), std::nullopt);
  command_->exit(3);
  const ExitState exited{ExitState::Kind::Exited, 3};
  EXPECT_EQ(*state_->try_wait(), exited);
  // Taken after the exit was first seen: the next try_wait and wait must both answer from the
  // recorded status, leaving this count unchanged.
  const int asked = try_wait_calls();
  EXPECT_EQ(*state_->try_wait(), exited);
  EXPECT_EQ(*state_->wait(), exited);
  EXPECT_EQ(try_wait_calls(), asked);
  // Killing an observed exit does not touch the child.
  EXPECT_TRUE(state_->kill());
  EXPECT_EQ(kill_calls(), 0);
  EXPECT_EQ(state_->wait()->exit_code(), 3);
}

TEST_F(ProcessState, AKillBeforeAnyObservedExitEndsWithoutCode) {
  // The waiter may start before or after the kill. Either way it ends with the same status, found
  // by a later poll or already recorded.
  std::thread waiter([&] { EXPECT_EQ(*state_->wait(), kKilled); });
  EXPECT_TRUE(state_->kill());
  waiter.join();
  EXPECT_EQ(*state_->try_wait(), kKilled);
  EXPECT_EQ(state_->try_wait()->value().exit_code(), std::nullopt);
  EXPECT_TRUE(state_->kill());
  // The second kill succeeded on the recorded status alone, so the child was asked just once.
  EXPECT_EQ(kill_calls(), 1);

  // An exit nobody observed before the kill is not reported either.
  auto command = std::make_shared<FakeCommand>();
  auto state = SandboxProcessState::make(std::make_unique<FakeChild>(command));
  // Nobody asks for the status between this exit and the kill, so the state still holds Unknown
  // and the kill fixes the outcome. Code 5 is lost.
  command->exit(5);
  EXPECT_TRUE(state->kill());
  EXPECT_EQ(*state->wait(), kKilled);
}

TEST_F(ProcessState, ATimeoutIsTheOutcomeOfEveryLaterLookAndLeavesNothingToKill) {
  {
    std::lock_guard lock(command_->mutex);
    command_->timed_out = true;
  }
  const std::string timeout =
      "sandbox status check failed: the sandboxed Windows command exceeded its prepared timeout";
  // The first wait gets this text from the failed status check and records it; the later calls
  // must repeat it word for word.
  EXPECT_EQ(failure_of(state_->wait()), timeout);
  EXPECT_EQ(failure_of(state_->try_wait()), timeout);
  EXPECT_EQ(failure_of(state_->wait()), timeout);
  EXPECT_TRUE(state_->kill());
  // A timeout counts as a known status, so kill succeeds without reaching the child.
  EXPECT_EQ(kill_calls(), 0);
  EXPECT_TRUE(state_->close());
  EXPECT_TRUE(state_->close());

  // Seen first by try_wait, the same.
  auto command = std::make_shared<FakeCommand>();
  // Set without the mutex, as no child or other thread shares this command yet.
  command->timed_out = true;
  auto state = SandboxProcessState::make(std::make_unique<FakeChild>(command));
  EXPECT_EQ(failure_of(state->try_wait()), timeout);
  EXPECT_EQ(failure_of(state->wait()), timeout);
  EXPECT_TRUE(state->close());
}

// An interruption that calls the operation off on its `calls`-th question,
// counting them.
struct CountedInterrupt {
  explicit CountedInterrupt(int calls) : calls(calls) {}
  // The returned function points back at this object, which must outlive the call it is passed to.
  // With calls = 3 it answers false, false, then true, and stays true if asked again.
  windows::Interrupt function() {
    return [this] { return ++asked >= calls; };
  }
  int calls;
  std::atomic<int> asked = 0;
};

TEST_F(ProcessState, AnInterruptedBlockingCallLeavesTheCommandAndItsStreamsAsTheyWere) {
  using Kind = ProcessFailure::Kind;
  {
    CountedInterrupt interrupt(3);
    auto waited = state_->wait(interrupt.function());
    // An unexpected success is mapped to Process, which can't equal Interrupted, so the check
    // fails without asking a successful outcome for its error.
    EXPECT_EQ(waited ? Kind::Process : waited.error().kind, Kind::Interrupted);
    // Exactly three questions: the wait went on through two refusals and stopped at the first yes.
    EXPECT_EQ(interrupt.asked, 3);
  }
  {
    CountedInterrupt interrupt(2);
    auto read = state_->read_stream(kStdout, 16, interrupt.function());
    EXPECT_EQ(read ? Kind::Process : read.error().kind, Kind::Interrupted);
    EXPECT_EQ(interrupt.asked, 2);
  }
  {
    // Fills stdin to its capacity, so the next write has no room and must block until it is
    // interrupted.
    std::vector<std::uint8_t> fill(command_->in->capacity, 'x');
    EXPECT_EQ(*state_->write_stdin(fill), fill.size());
    CountedInterrupt interrupt(2);
    auto written = state_->write_stdin(bytes("more"), interrupt.function());
    EXPECT_EQ(written ? Kind::Process : written.error().kind, Kind::Interrupted);
    EXPECT_EQ(command_->in->drain().size(), fill.size());  // nothing more went in
  }
  EXPECT_EQ(kill_calls(), 0);
  EXPECT_EQ(*state_->try_wait(), std::nullopt);
  // Both interrupted operations had taken their stream out of its slot; seeing them here shows
  // they were put back.
  EXPECT_TRUE(*state_->has_stream(kStdout));
  EXPECT_TRUE(*state_->has_stream(kStdin));
  bool broken = false;
  command_->out->write(bytes("out"), broken);
  // A limit far beyond what these calls can ask, so the interruption is consulted but doesn't call
  // anything off.
  CountedInterrupt never(1 << 30);
  EXPECT_EQ(*state_->read_stream(kStdout, 16, never.function()), bytes("out"));
  EXPECT_EQ(*state_->write_stdin(bytes("in"), never.function()), 2u);
  command_->exit(4);
  EXPECT_EQ(state_->wait(never.function())->exit_code(), 4);
}

TEST_F(ProcessState, AnInterruptedCloseLeavesTheObjectOpenForTheNextClose) {
  // A write into a full stdin outlives the kill: close waits for it.
  std::vector<std::uint8_t> fill(command_->in->capacity, 'x');
  EXPECT_EQ(*state_->write_stdin(fill), fill.size());
  std::thread writer([&] { EXPECT_TRUE(state_->write_stdin(bytes("late"))); });
  // Without this the close could start first and the write would be refused instead of being
  // waited for.
  until_in_use(kStdin);
  CountedInterrupt interrupt(2);
  auto closed = state_->close(interrupt.function());
  EXPECT_EQ(closed ? ProcessFailure::Kind::Process : closed.error().kind,
            ProcessFailure::Kind::Interrupted);
  EXPECT_EQ(kill_calls(), 1);
  // An answer other than the closed message shows the interrupted close reopened the object, with
  // the kill already recorded.
  EXPECT_EQ(*state_->try_wait(), kKilled);
  // Making room lets the blocked write finish, so the next close has no operation left to wait
  // for.
  command_->in->drain();
  writer.join();
  EXPECT_TRUE(state_->close());
  EXPECT_EQ(kill_calls(), 1);
  EXPECT_EQ(failure_of(state_->id()), "sandbox process is closed");
}

TEST_F(ProcessState, CloseKillsWaitsForTheOperationsInProgressAndRefusesTheRest) {
  {
    std::lock_guard pipe(command_->out->mutex);
    // Stretches the read so that a close which failed to wait for it would return before it was
    // done.
    command_->out->read_delay = std::chrono::milliseconds(30);
  }
  std::thread reader([&] {
    auto data = state_->read_stream(kStdout, 4096);
    EXPECT_TRUE(data && data->empty()) << failure_of(data);  // end of the killed command's output
  });
  until_in_use(kStdout);
  std::thread second_close([&] { EXPECT_TRUE(state_->close()); });
  EXPECT_TRUE(state_->close());
  // Checked before the reader is joined: after the join the count would be 1 whether or not close
  // had waited.
  EXPECT_EQ(command_->out->reads_done, 1);
  second_close.join();
  reader.join();
  EXPECT_EQ(kill_calls(), 1);
  EXPECT_TRUE(state_->close());

  // Each call is reduced to its message so that operations with different result types fit one
  // table. Close is left out because repeating it succeeds.
  const std::vector<std::pair<const char*, std::function<std::string()>>> refused = {
      {"id", [&] { return failure_of(state_->id()); }},
      {"has_stream", [&] { return failure_of(state_->has_stream(kStdin)); }},
      {"read_stream", [&] { return failure_of(state_->read_stream(kStdout, 1)); }},
      {"write_stdin", [&] { return failure_of(state_->write_stdin(bytes("x"))); }},
      {"close_stdin", [&] { return failure_of(state_->close_stdin()); }},
      {"try_wait", [&] { return failure_of(state_->try_wait()); }},
      {"wait", [&] { return failure_of(state_->wait()); }},
      {"kill", [&] { return failure_of(state_->kill()); }},
  };
  for (const auto& [name, call] : refused) EXPECT_EQ(call(), "sandbox process is closed") << name;
  EXPECT_EQ(state_->id().error().kind, ProcessFailure::Kind::Process);
}

TEST_F(ProcessState, AFailedKillClosesWithoutWaitingForABlockedRead) {
  // The command keeps running, so the read would never return: close must
  // not wait for it, and only one of two closes reports the failure.
  command_->kill_fails = true;
  std::thread reader([&] { EXPECT_TRUE(state_->read_stream(kStdout, 16)); });
  until_in_use(kStdout);
  ProcessOutcome<void> first, second;
  std::thread other([&] { second = state_->close(); });
  first = state_->close();
  other.join();
  // Which close reports the failure depends on timing, so the test asks only that exactly one
  // does.
  EXPECT_NE(first.has_value(), second.has_value());
  EXPECT_EQ(failure_of(first.has_value() ? second : first),
            "sandbox termination failed: Access is denied. (os error 5)");
  // The failed kill still left the object closed, so a further close has nothing to report.
  EXPECT_TRUE(state_->close());
  EXPECT_EQ(failure_of(state_->id()), "sandbox process is closed");
  // The command was never ended, so the read is still blocked; ending the output lets it return
  // and the join finish.
  command_->end_output();
  reader.join();
}

TEST_F(ProcessState, StreamsInUseLookAbsentAndEachCallMakesOneReadOrWrite) {
  std::thread reader([&] { EXPECT_EQ(*state_->read_stream(kStdout, 64), bytes("out")); });
  until_in_use(kStdout);
  // The slot is empty while the first read runs, so a second read gets the same message as for a
  // stream that was never piped.
  EXPECT_EQ(failure_of(state_->read_stream(kStdout, 1)), "stream is not piped or is closed");
  EXPECT_TRUE(*state_->has_stream(kStderr));
  bool broken = false;
  command_->out->write(bytes("out"), broken);
  reader.join();
  EXPECT_TRUE(*state_->has_stream(kStdout));

  // One write fills the pipe and returns short; a second blocks until the
  // command reads. close_stdin meanwhile finds nothing to close.
  std::vector<std::uint8_t> large(200 * 1024, 'x');
  EXPECT_EQ(*state_->write_stdin(large), command_->in->capacity);
  // Blocks on the full pipe. Only a positive count is expected, since one write may accept less
  // than it was offered.
  std::thread writer([&] { EXPECT_GT(*state_->write_stdin(large), 0u); });
  until_in_use(kStdin);
  EXPECT_TRUE(state_->close_stdin());
  command_->in->drain();
  writer.join();
  // The close_stdin made during the write had no effect on the stream: the finished write put it
  // back, and the next close_stdin really closes it.
  EXPECT_TRUE(*state_->has_stream(kStdin));
  EXPECT_TRUE(state_->close_stdin());
  EXPECT_FALSE(*state_->has_stream(kStdin));
  EXPECT_TRUE(command_->in->writer_closed);
  EXPECT_EQ(failure_of(state_->write_stdin(bytes("x"))), "stdin is not piped or is closed");
  // Stdin is already closed here, yet the message is about reading: the wrong index is refused
  // whatever the slot holds.
  EXPECT_EQ(failure_of(state_->read_stream(kStdin, 1)), "stdin is not readable");
  EXPECT_EQ(state_->read_stream(kStdin, 1).error().kind, ProcessFailure::Kind::Stream);

  command_->exit(0);
  EXPECT_EQ(*state_->read_stream(kStdout, 4096), bytes(""));
}

TEST_F(ProcessState, AStreamThatWasNotPipedIsRefused) {
  auto command = std::make_shared<FakeCommand>();
  // Must be cleared before make, which takes the streams out of the child.
  command->err = nullptr;
  auto state = SandboxProcessState::make(std::make_unique<FakeChild>(command));
  EXPECT_FALSE(*state->has_stream(kStderr));
  EXPECT_EQ(failure_of(state->read_stream(kStderr, 1)), "stream is not piped or is closed");
}

TEST_F(ProcessState, AHugeReadSizeAsksForOneBoundedChunk) {
  // Allocating the named size would end the process.
  std::vector<std::uint8_t> output(kMaxReadChunk + 10, 'o');
  auto command = std::make_shared<FakeCommand>();
  command->out = std::make_shared<testing::FakePipe>(output.size());
  auto state = SandboxProcessState::make(std::make_unique<FakeChild>(command));
  bool broken = false;
  command->out->write(output, broken);
  auto first = state->read_stream(kStdout, std::size_t{1} << 60);
  ASSERT_TRUE(first) << failure_of(first);
  EXPECT_EQ(first->size(), kMaxReadChunk);
  EXPECT_EQ(state->read_stream(kStdout, std::size_t{1} << 60)->size(), 10u);
}

TEST_F(ProcessState, AFailureUnderALockPoisonsItForLaterOperations) {
  using Call = std::function<std::string(SandboxProcessState&)>;
  const Call id = [](SandboxProcessState& s) { return failure_of(s.id()); };
  const Call try_wait = [](SandboxProcessState& s) { return failure_of(s.try_wait()); };
  const Call kill = [](SandboxProcessState& s) { return failure_of(s.kill()); };
  const Call close = [](SandboxProcessState& s) { return failure_of(s.close()); };
  const Call write = [](SandboxProcessState& s) { return failure_of(s.write_stdin(bytes("x"))); };
  const Call close_stdin = [](SandboxProcessState& s) { return failure_of(s.close_stdin()); };
  const Call has_stdin = [](SandboxProcessState& s) { return failure_of(s.has_stream(kStdin)); };
  const Call has_stdout = [](SandboxProcessState& s) { return failure_of(s.has_stream(kStdout)); };
  const Call read = [](SandboxProcessState& s) { return failure_of(s.read_stream(kStdout, 1)); };
  // One injected failure: the lock it strikes, the call that meets it, that call's message, and
  // the calls then made in order on the same state.
  struct Case {
    Lock lock;
    Call failing;
    std::string message;
    std::vector<std::pair<Call, std::string>> later;
  };
  // The message belongs to the operation, not the lock: after a failure under the stdin lock,
  // close_stdin names stdin while has_stream speaks of a stream. Stdout has its own lock and still
  // answers.
  const Case cases[] = {
      {Lock::Process,
       id,
       "process is poisoned",
       {{id, "process is poisoned"},
        {try_wait, "process is poisoned"},
        {kill, "process is poisoned"},
        {close, "process is poisoned"}}},
      {Lock::Status,
       try_wait,
       "process status is poisoned",
       // Only held under the process lock, which the failure poisons too.
       {{try_wait, "process is poisoned"}, {id, "process is poisoned"}}},
      {Lock::Stdin,
       write,
       "stdin is poisoned",
       {{close_stdin, "stdin is poisoned"},
        {has_stdin, "stream is poisoned"},
        {has_stdout, "<success>"}}},
      {Lock::Stdout,
       read,
       "stream is poisoned",
       {{has_stdout, "stream is poisoned"}, {read, "stream is poisoned"}}},
      {Lock::Lifecycle,
       id,
       "process lifecycle is poisoned",
       {{id, "process lifecycle is poisoned"}, {close, "process lifecycle is poisoned"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.lock));
    // Each case needs a new state, because a poisoned lock stays poisoned.
    auto command = std::make_shared<FakeCommand>();
    auto state = SandboxProcessState::make(std::make_unique<FakeChild>(command));
    state->fail_next_hold_for_testing(c.lock);
    EXPECT_EQ(c.failing(*state), c.message);
    for (const auto& [call, expected] : c.later) EXPECT_EQ(call(*state), expected);
  }
}

TEST_F(ProcessState, TheLastReferenceReleasesTheChild) {
  // The lambda copies the shared pointer, so after the reset below this thread keeps the state
  // alive.
  std::thread reader([state = state_] { EXPECT_TRUE(state->read_stream(kStdout, 1)); });
  until_in_use(kStdout);
  state_.reset();
  EXPECT_FALSE(command_->child_dropped);  // the read holds its own reference
  // Ends the output, which releases the blocked read. The child is checked only after the join,
  // once the thread's reference is gone.
  command_->exit(0);
  reader.join();
  EXPECT_TRUE(command_->child_dropped);
}

}  // namespace
}  // namespace quillmere::runtime
