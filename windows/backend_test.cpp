#include "windows/backend_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "win32/pipe.h"
#include "win32/testing/test_machine.h"

namespace quillmere::windows {
namespace {

using policy::BackendCapability;
using policy::SandboxError;

TEST(WindowsBackendCapabilities, ExactlyTheEnforcedOnesInOrder) {
  const policy::CapabilitySet supported = windows_supported_capabilities();
  EXPECT_EQ(supported.size(), 31u);
  EXPECT_EQ(windows_supported_capabilities(), supported);
  const std::vector<BackendCapability> refused = {
      BackendCapability::FilesystemUnrestricted,
      BackendCapability::FilesystemExternal,
      BackendCapability::FilesystemConventionalTemporaryScopes,
      BackendCapability::NetworkExternal,
      BackendCapability::NetworkLocalIpcIsolation,
      BackendCapability::NetworkLocalIpcRules,
      BackendCapability::NetworkLocalIpcDenyRules,
  };
  for (std::size_t i = 0; i < policy::kBackendCapabilityCount; ++i) {
    auto capability = static_cast<BackendCapability>(i);
    bool is_refused = std::find(refused.begin(), refused.end(), capability) != refused.end();
    EXPECT_EQ(supported.contains(capability), !is_refused) << policy::name_of(capability);
  }
  // Iteration is ascending.
  std::vector<BackendCapability> order(supported.begin(), supported.end());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(WindowsBackendWrapping, EachStepPrefixesTheBackendText) {
  const WindowsBackendError timed_out =
      WindowsBackendError::of(WindowsBackendError::Kind::ProcessTimedOut);
  const std::string text = timed_out.display();
  struct Case {
    SandboxError::Kind kind;
    std::string prefix;
  };
  for (const Case& c :
       std::vector<Case>{{SandboxError::Kind::Preparation, "sandbox preparation failed: "},
                         {SandboxError::Kind::Launch, "sandbox launch failed: "},
                         {SandboxError::Kind::Status, "sandbox status check failed: "},
                         {SandboxError::Kind::Wait, "sandbox wait failed: "},
                         {SandboxError::Kind::Termination, "sandbox termination failed: "}}) {
    SandboxError error = sandbox_error(c.kind, timed_out);
    EXPECT_EQ(error.display(), c.prefix + text);
    ASSERT_NE(error.source_as<WindowsBackendError>(), nullptr);
  }

  EXPECT_EQ(BackendCreationError::initialization(timed_out).display(),
            "native sandbox initialization failed: " + text);
  EXPECT_EQ(BackendCreationError::unavailable("linux").display(),
            "no native Quillmere backend is available for linux");
}

// Called off on its `calls`-th question.
Interrupt interrupt_after(int calls, std::atomic<int>& asked) {
  return [calls, &asked] { return ++asked >= calls; };
}

TEST(PipeStreams, AnInterruptCallsOffAWaitingReadOrWriteAndLeavesThePipeAsItWas) {
  win32::standin::TestMachine machine;
  auto ends = win32::CreatePipe(nullptr, 4096);
  ASSERT_TRUE(ends);
  PipeReader reader(std::move(ends->read));
  PipeWriter writer(std::move(ends->write));
  std::vector<std::uint8_t> buffer(64);

  std::atomic<int> asked = 0;
  auto read = read_interruptibly(reader, buffer, interrupt_after(2, asked));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().interrupted);
  EXPECT_EQ(asked, 2);

  // Each write takes what fits; filled, the pipe takes nothing more until
  // it is read.
  std::vector<std::uint8_t> data(1 << 20, 'x');
  std::size_t filled = 0;
  while (true) {
    std::atomic<int> once = 0;
    auto taken = writer.write_interruptibly(data, interrupt_after(1, once));
    if (!taken) {
      ASSERT_TRUE(taken.error().interrupted) << taken.error().message;
      break;
    }
    ASSERT_GT(*taken, 0u);
    filled += *taken;
    ASSERT_LT(filled, data.size());
  }
  ASSERT_GT(filled, 0u);
  asked = 0;
  auto written = writer.write_interruptibly(data, interrupt_after(2, asked));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().interrupted);
  EXPECT_GE(asked, 2);

  // Exactly what was written before comes out, then a write goes in again.
  std::size_t drained = 0;
  std::atomic<int> never = 0;
  while (drained < filled) {
    auto count = read_interruptibly(reader, buffer, interrupt_after(1 << 30, never));
    ASSERT_TRUE(count && *count > 0);
    drained += *count;
  }
  EXPECT_EQ(drained, filled);
  EXPECT_FALSE(reader.readable(std::chrono::milliseconds(0)));
  auto again =
      writer.write_interruptibly(std::span(data).first(3), interrupt_after(1 << 30, never));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(*read_interruptibly(reader, buffer, interrupt_after(1 << 30, never)), 3u);
}

}  // namespace
}  // namespace quillmere::windows
