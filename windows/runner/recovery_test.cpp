// The teardown of a given-up launch: in place when it can, else on the
// recovery thread, and the lifetime lock (byte 1) released last.
#include "windows/runner/recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "win32/fault.h"
#include "win32/time.h"
#include "windows/capability/store_testing.h"
#include "windows/runner/host_testing.h"

namespace quillmere::windows::runner {
namespace {

using namespace testing_host;

class RecoveryTest : public capability::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Every case holds the store's lifetime lock.
    QM_SKIP_WITHOUT_FILE_DACLS();
  }
  void TearDown() override {
    // The recovery thread must be done before the machine goes.
    for (int i = 0; i < 2000 && testing::live_recovery_threads() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(testing::live_recovery_threads(), 0);
    StoreTest::TearDown();
  }

  RunnerRecoveryRecord locked_record() {
    RunnerRecoveryRecord record;
    auto lifetime = store().lock_sandbox_lifetime();
    EXPECT_TRUE(lifetime);
    if (lifetime) record.lifetime_lock.emplace(std::move(*lifetime));
    return record;
  }
  // Whether uninstall could take byte 1 now (no launch holds it).
  bool lifetime_released() { return static_cast<bool>(store().lock_uninstall_exclusion()); }
  void await_recovery() {
    for (int i = 0; i < 2000 && testing::live_recovery_threads() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST_F(RecoveryTest, ARecordWithoutABoundaryFinishesAtOnce) {
  // A failed session's record: the session consumed the launch result.
  RunnerRecoveryRecord record = locked_record();
  auto route = std::make_shared<const network::IngressRoute>();
  std::weak_ptr<const network::IngressRoute> route_alive = route;
  record.route_registration.emplace("S-1-5-21-1-2-3-4", std::move(route), nullptr);
  ASSERT_FALSE(lifetime_released());
  recover_runner_boundary(std::move(record));
  EXPECT_EQ(testing::live_recovery_threads(), 0);
  EXPECT_TRUE(route_alive.expired());
  EXPECT_TRUE(lifetime_released());
}

TEST_F(RecoveryTest, AnEndedLaunchIsTornDownInPlace) {
  ChildGuard runner(start_child({u"sleep"}));
  ASSERT_TRUE(runner.started());
  auto job = create_runner_job();
  ASSERT_TRUE(job) << job.error().display();
  auto boundary = duplicate_runner_boundary(std::move(*job), runner->hProcess);
  ASSERT_TRUE(boundary);
  RunnerRecoveryRecord record = locked_record();
  record.boundary = *boundary;
  boundary->reset();
  recover_runner_boundary(std::move(record));
  EXPECT_EQ(testing::live_recovery_threads(), 0);
  EXPECT_EQ(win32::GetExitCodeProcess(runner->hProcess).value_or(0), 125u);
  EXPECT_TRUE(lifetime_released());
}

TEST_F(RecoveryTest, ARunnerThatCannotBeEndedAtOnceIsEndedByTheRecoveryThread) {
  win32::testing::set_test_clock(win32::kUnixEpochFileTime);
  ChildGuard runner(start_child({u"sleep"}));
  ASSERT_TRUE(runner.started());
  auto job = create_runner_job();
  ASSERT_TRUE(job) << job.error().display();
  auto boundary = duplicate_runner_boundary(std::move(*job), runner->hProcess);
  ASSERT_TRUE(boundary);
  RunnerRecoveryRecord record = locked_record();
  record.boundary = std::move(*boundary);
  win32::testing::fail_call("TerminateProcess", 1, ERROR_ACCESS_DENIED);
  recover_runner_boundary(std::move(record));
  await_recovery();
  EXPECT_EQ(win32::WaitForSingleObject(runner->hProcess, 5000).value_or(99), WAIT_OBJECT_0);
  EXPECT_EQ(win32::GetExitCodeProcess(runner->hProcess).value_or(0), 125u);
  EXPECT_TRUE(lifetime_released());
}

TEST_F(RecoveryTest, AFailedPipeRestoreIsRetriedAndTheLifetimeLockWaitsForIt) {
  win32::testing::set_test_clock(win32::kUnixEpochFileTime);
  RunnerRecoveryRecord record = locked_record();
  auto byte2 = store().try_lock_local_ipc_acl();
  ASSERT_TRUE(byte2 && *byte2);
  record.local_ipc_pipe_grant.emplace(store(), std::vector<NamedPipeAclGuard>{}, "S-1-5-21-1-2-3-4",
                                      std::move(**byte2));
  // The restore's byte-0 lock fails twice, then works.
  win32::testing::fail_call("LockFileEx", 1, ERROR_ACCESS_DENIED, 2);
  recover_runner_boundary(std::move(record));
  await_recovery();
  EXPECT_TRUE(lifetime_released());
  EXPECT_TRUE(store().try_lock_local_ipc_acl().value_or(std::nullopt));
}

}  // namespace
}  // namespace quillmere::windows::runner
