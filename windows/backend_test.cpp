#include "windows/backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

}  // namespace
}  // namespace quillmere::windows
