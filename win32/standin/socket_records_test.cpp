#include "win32/standin/socket_records.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "win32/testing/test_machine.h"

namespace quillmere::win32::standin {
namespace {

// Threads that meet a socket without a record at the same moment, each
// with another time of its own, all come away with the one recorded.
TEST(SocketRecordsTest, ThreadsThatRecordOneSocketAtOnceAgree) {
  TestMachine machine;
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  const FileTime base = creation_clock_now();
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t inode = 900000 + round;
    std::latch ready(kThreads);
    std::vector<FileTime> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        seen[i] = creation_time_of(inode, base + FileTime(i) * 100000);
      });
    }
    for (std::thread& thread : threads) thread.join();
    const FileTime recorded = creation_time_of(inode, base + 99 * 100000ull);
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_EQ(seen[i], recorded) << "round " << round << ", thread " << i;
    }
  }
}

}  // namespace
}  // namespace quillmere::win32::standin
