#include "win32/standin/machine_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "win32/testing/test_machine.h"

namespace quillmere::win32::standin {
namespace {

struct Counter {
  std::uint64_t value = 0;
};
constexpr auto json_record(const Counter*) {
  return json::record("Counter", json::member<&Counter::value>("value"));
}

Win32Result<void> increment() {
  return update_json_store<Counter>("counter", [](Counter& counter) -> Win32Result<bool> {
    ++counter.value;
    return true;
  });
}

// Read, change and replace happen under one lock: no increment of another
// thread or process is lost.
TEST(MachineStoreTest, ConcurrentChangesAreAllKept) {
  TestMachine machine;
  constexpr int kEach = 25;
  pid_t child = ::fork();
  if (child == 0) {
    bool ok = true;
    for (int i = 0; i < kEach; ++i) ok = ok && increment();
    ::_exit(ok ? 0 : 1);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(increment());
    });
  }
  for (auto& thread : threads) thread.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_json_store<Counter>("counter")->value, 3u * kEach);
}

// A child forked while other threads change the store finds it free: neither
// the process's lock nor the file lock of a change in progress stays held in
// it, and its changes count like any other.
TEST(MachineStoreTest, AChildForkedAmidChangesChangesItToo) {
  TestMachine machine;
  constexpr int kForks = 40;
  std::atomic<bool> stop = false;
  std::atomic<unsigned> made = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) made += increment() ? 1 : 0;
    });
  }
  int ended = 0;
  for (int i = 0; i < kForks; ++i) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(increment() ? 0 : 1);
    int status = 0;
    for (int wait = 0; wait < 2000 && ::waitpid(child, &status, WNOHANG) != child; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::kill(child, 0) == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ADD_FAILURE() << "fork " << i << ": the child hung";
      break;
    }
    ended += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ended, kForks);
  EXPECT_EQ(read_json_store<Counter>("counter")->value, made + unsigned(ended));
}

// A read of unchanged text takes its earlier parse; a change by this
// process or another, or another machine's store of the same name, is what
// the next read gives.
TEST(MachineStoreTest, EachReadGivesTheStoreAsItIsNow) {
  TestMachine machine;
  auto value = [] { return read_json_store<Counter>("counter").value().value; };
  ASSERT_TRUE(increment());
  EXPECT_EQ(value(), 1u);
  EXPECT_EQ(value(), 1u);
  pid_t child = ::fork();
  if (child == 0) ::_exit(increment() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(value(), 2u);
  {
    TestMachine other;
    EXPECT_EQ(value(), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(increment());
    EXPECT_EQ(value(), 3u);
  }
  EXPECT_EQ(value(), 2u);
}

TEST(MachineStoreTest, UnchangedStoresAreNotWrittenAndBadOnesRefused) {
  TestMachine machine;
  ASSERT_TRUE(update_machine_store("quiet", [](std::string& text) -> Win32Result<bool> {
    text = "ignored";
    return false;
  }));
  EXPECT_FALSE(std::filesystem::exists(machine.root() + "/quiet"));
  EXPECT_EQ(read_machine_store("quiet")->size(), 0u);
  EXPECT_EQ(read_json_store<Counter>("quiet")->value, 0u);

  // A failing change leaves the store as it was.
  ASSERT_TRUE(increment());
  EXPECT_EQ(update_json_store<Counter>("counter",
                                       [](Counter& counter) -> Win32Result<bool> {
                                         counter.value = 99;
                                         return Err(ERROR_ACCESS_DENIED);
                                       })
                .error(),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_json_store<Counter>("counter")->value, 1u);

  std::ofstream(machine.root() + "/counter") << "{\"value\": ";
  EXPECT_EQ(read_json_store<Counter>("counter").error(), ERROR_INVALID_DATA);
  EXPECT_EQ(increment().error(), ERROR_INVALID_DATA);
}

}  // namespace
}  // namespace quillmere::win32::standin
