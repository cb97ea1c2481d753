#include "win32/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "win32/error_testing.h"
#include "win32/pipe.h"
#include "win32/testing/test_machine.h"
#include "win32/time.h"

namespace quillmere::win32 {
namespace {

using standin::TestMachine;
using testing::code_of;

Handle own_handle() {
  auto handle = DuplicateHandle(GetCurrentThread(), 0, false, DUPLICATE_SAME_ACCESS);
  EXPECT_TRUE(handle);
  return handle ? std::move(*handle) : Handle();
}

// A thread that publishes its own handle and then runs one blocking call.
struct Blocked {
  std::promise<Handle> published;
  std::future<DWORD> outcome;
  std::thread thread;

  template <class Call>
  explicit Blocked(Call call) {
    std::promise<DWORD> result;
    outcome = result.get_future();
    thread = std::thread([this, call, result = std::move(result)]() mutable {
      published.set_value(own_handle());
      result.set_value(call());
    });
  }
  ~Blocked() { thread.join(); }
};

// Cancels until the thread's call is registered: a cancellation that came
// first finds nothing (ERROR_NOT_FOUND) and leaves the later call alone.
DWORD cancel_once_blocked(const Handle& thread) {
  while (true) {
    DWORD code = code_of(CancelSynchronousIo(thread));
    if (code != ERROR_NOT_FOUND) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class ThreadTest : public ::testing::Test {
 protected:
  TestMachine machine_;
};

TEST_F(ThreadTest, ABlockedConnectOrReadEndsAborted) {
  auto server = CreateNamedPipeW(u"\\\\.\\pipe\\q-cancel",
                                 FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_ACCESS_INBOUND, 0, 1, 65536,
                                 65536, 0, nullptr);
  ASSERT_TRUE(server);
  auto pipe = CreatePipe(nullptr, 0);
  ASSERT_TRUE(pipe);
  struct Case {
    const char* what;
    std::function<DWORD()> call;
  } cases[] = {
      {"connect", [&] { return code_of(ConnectNamedPipe(*server)); }},
      {"read",
       [&] {
         std::uint8_t byte;
         auto n = ReadFile(pipe->read, std::span(&byte, 1));
         return n ? ERROR_SUCCESS : n.error();
       }},
  };
  for (const Case& c : cases) {
    Blocked blocked(c.call);
    Handle thread = blocked.published.get_future().get();
    EXPECT_EQ(cancel_once_blocked(thread), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(blocked.outcome.get(), ERROR_OPERATION_ABORTED) << c.what;
    // Nothing is pending any more.
    EXPECT_EQ(code_of(CancelSynchronousIo(thread)), ERROR_NOT_FOUND) << c.what;
  }
}

TEST_F(ThreadTest, ACancellationReachesOnlyTheThreadItNames) {
  auto first = CreatePipe(nullptr, 0);
  auto second = CreatePipe(nullptr, 0);
  ASSERT_TRUE(first && second);
  auto reader = [](const Handle& end) {
    return [&end] {
      std::uint8_t byte;
      auto n = ReadFile(end, std::span(&byte, 1));
      return n ? ERROR_SUCCESS : n.error();
    };
  };
  Blocked a(reader(first->read));
  Blocked b(reader(second->read));
  Handle thread_a = a.published.get_future().get();
  Handle thread_b = b.published.get_future().get();
  EXPECT_EQ(cancel_once_blocked(thread_a), ERROR_SUCCESS);
  EXPECT_EQ(a.outcome.get(), ERROR_OPERATION_ABORTED);
  // b still waits, and reads what comes.
  EXPECT_EQ(b.outcome.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  const std::uint8_t byte = 1;
  ASSERT_TRUE(WriteFile(second->write, std::span(&byte, 1)));
  EXPECT_EQ(b.outcome.get(), ERROR_SUCCESS);
}

TEST_F(ThreadTest, WithNothingPendingTheAnswerIsNotFound) {
  // An idle thread, one that has ended, and the caller itself.
  Handle self = own_handle();
  EXPECT_EQ(code_of(CancelSynchronousIo(self)), ERROR_NOT_FOUND);
  EXPECT_EQ(code_of(CancelSynchronousIo(GetCurrentThread())), ERROR_NOT_FOUND);
  Handle ended;
  std::thread([&] { ended = own_handle(); }).join();
  EXPECT_EQ(code_of(CancelSynchronousIo(ended)), ERROR_NOT_FOUND);
  auto pipe = CreatePipe(nullptr, 0);
  ASSERT_TRUE(pipe);
  EXPECT_EQ(code_of(CancelSynchronousIo(pipe->read)), ERROR_INVALID_HANDLE);

  // A cancellation before the call leaves the call alone.
  std::promise<void> cancelled;
  Blocked later([&] {
    cancelled.get_future().wait();
    std::uint8_t byte;
    auto n = ReadFile(pipe->read, std::span(&byte, 1));
    return n ? ERROR_SUCCESS : n.error();
  });
  Handle thread = later.published.get_future().get();
  EXPECT_EQ(code_of(CancelSynchronousIo(thread)), ERROR_NOT_FOUND);
  cancelled.set_value();
  const std::uint8_t byte = 1;
  ASSERT_TRUE(WriteFile(pipe->write, std::span(&byte, 1)));
  EXPECT_EQ(later.outcome.get(), ERROR_SUCCESS);
}

// The queued call's record: which thread ran it, with what.
struct Ran {
  std::thread::id on;
  std::uintptr_t data = 0;
};
void record_call(std::uintptr_t data) {
  auto* ran = reinterpret_cast<Ran*>(data);
  ran->on = std::this_thread::get_id();
  ran->data = data;
}

TEST_F(ThreadTest, AQueuedCallWakesOnlyAnAlertableSleepAndRunsOnItsThread) {
  // Queued before the sleep: not run by a plain one, run at the start of an
  // alertable one, which it ends at once.
  Ran early;
  Handle self = own_handle();
  ASSERT_TRUE(QueueUserAPC(record_call, self, reinterpret_cast<std::uintptr_t>(&early)));
  EXPECT_EQ(SleepEx(0, false), 0u);
  EXPECT_EQ(early.data, 0u);
  EXPECT_EQ(SleepEx(INFINITE, true), WAIT_IO_COMPLETION);
  EXPECT_EQ(early.on, std::this_thread::get_id());
  EXPECT_EQ(SleepEx(0, true), 0u);

  // Queued from another thread while the sleeper waits without a limit.
  Ran late;
  Blocked sleeper([] { return SleepEx(INFINITE, true); });
  Handle thread = sleeper.published.get_future().get();
  ASSERT_TRUE(QueueUserAPC(record_call, thread, reinterpret_cast<std::uintptr_t>(&late)));
  EXPECT_EQ(sleeper.outcome.get(), WAIT_IO_COMPLETION);
  EXPECT_EQ(late.on, sleeper.thread.get_id());
  EXPECT_EQ(late.data, reinterpret_cast<std::uintptr_t>(&late));

  auto pipe = CreatePipe(nullptr, 0);
  ASSERT_TRUE(pipe);
  EXPECT_EQ(code_of(QueueUserAPC(record_call, pipe->read, 0)), ERROR_INVALID_HANDLE);
}

// A call queued to a thread that ends without an alertable wait never runs:
// nothing of it is kept once that thread has ended.
TEST_F(ThreadTest, ACallTheThreadNeverRunsIsNotKept) {
  Ran never;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  {
    Blocked quitter([gate] {
      gate.wait();
      return DWORD(0);
    });
    Handle thread = quitter.published.get_future().get();
    EXPECT_TRUE(QueueUserAPC(record_call, thread, reinterpret_cast<std::uintptr_t>(&never)));
    go.set_value();
  }  // joined: the thread has ended
  EXPECT_EQ(testing::queued_calls_kept(), 0u);
  EXPECT_EQ(never.data, 0u);
}

TEST_F(ThreadTest, UnderAFixedClockAnAlertableSleepMovesItLikeASleep) {
  testing::set_test_clock(kUnixEpochFileTime);
  std::uint64_t start = GetTickCount64();
  EXPECT_EQ(SleepEx(15000, true), 0u);
  EXPECT_EQ(GetTickCount64() - start, 15000u);
  testing::set_test_clock(std::nullopt);
}

}  // namespace
}  // namespace quillmere::win32
