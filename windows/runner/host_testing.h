// What the runner-session tests share: the owner SID of this process, child
// processes of the test program in a role (runner_test_child.cpp) that a
// guard ends even when the test fails, and short pipe names.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/wine_testing.h"
#include "win32/constants.h"
#include "win32/process.h"
#include "win32/process_test_child.h"
#include "win32/random.h"
#include "windows/runner/boundary.h"
#include "windows/runner/pipe.h"
#include "windows/setup/current_user.h"

namespace quillmere::windows::runner::testing_host {

using namespace win32::testing_child;

inline std::string owner_sid() {
  auto sid = current_user_sid();
  EXPECT_TRUE(sid);
  return sid ? *sid : std::string();
}

// A started child that is ended (exit code 1) when the guard goes, whatever
// the test found.
class ChildGuard {
 public:
  explicit ChildGuard(win32::Win32Result<win32::ProcessInformation> started) {
    EXPECT_TRUE(started) << (started ? 0u : started.error());
    if (started) child_ = std::move(*started);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (child_ && child_->hProcess) {
      (void)win32::TerminateProcess(child_->hProcess, 1);
      (void)win32::WaitForSingleObject(child_->hProcess, 5000);
    }
  }
  bool started() const { return child_.has_value(); }
  win32::ProcessInformation& operator*() { return *child_; }
  win32::ProcessInformation* operator->() { return &*child_; }

 private:
  std::optional<win32::ProcessInformation> child_;
};

// Closes the handles other processes placed into this one that nobody took
// (and those left protected from close): values come from the machine
// root's counter, so the next test's machine would hand the same values out
// again while these still hold them.
inline void drop_unclaimed_handles() {
  for (win32::HandleValue value = 0x40000000; value < 0x40000400; value += 4) {
    if (auto left = win32::take_handle_value(value)) {
      (void)win32::SetHandleInformation(*left, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0);
    }
  }
}

// The skip reason when the runner's job fails as it does under Wine, which
// reads a job object's limits back as zero; any other failure stays one.
inline std::optional<std::string> wine_zero_job_limits() {
  if (!quillmere::testing::running_under_wine()) return std::nullopt;
  auto job = create_runner_job();
  if (job || job.error().kind != JobObjectError::Kind::LimitMismatch) return std::nullopt;
  return "Wine reads a job object's limits back as zero, so the runner's job fails its "
         "read-back: " +
         job.error().display();
}

// Fresh names for the pipes of one test.
inline RunnerPipeNames fresh_runner_pipe_names() {
  auto identity = draw_pipe_identity();
  EXPECT_TRUE(identity);
  return runner_pipe_names(identity ? *identity : "");
}

}  // namespace quillmere::windows::runner::testing_host

// Skips the test where the runner's job cannot be made as under Wine.
#define QM_SKIP_IF_WINE_ZERO_JOB_LIMITS()                                                    \
  if (auto wine_reason = ::quillmere::windows::runner::testing_host::wine_zero_job_limits()) \
  GTEST_SKIP() << *wine_reason
