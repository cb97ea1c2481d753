// The Windows backend behind the runtime's interface: a launch prepares the
// command, then spawns it (WindowsBackend, windows/backend.h), and hands
// back the child boxed (WindowsChild, windows/child.h).
#pragma once

#include <memory>

#include "base/result.h"
#include "windows/backend.h"
#include "windows/backend_interface.h"
#include "windows/backend_options.h"
#include "windows/child.h"

namespace quillmere::windows {

// The backend behind the runtime's interface: prepare, then spawn.
class WindowsNativeBackend final : public NativeBackend {
 public:
  explicit WindowsNativeBackend(WindowsBackend backend) : backend_(std::move(backend)) {}

  const policy::InstanceToken& instance() const override { return backend_.instance(); }
  policy::CapabilitySet capabilities() const override { return backend_.capabilities(); }
  Result<std::unique_ptr<NativeChild>, policy::SandboxError> launch(
      const policy::CommandSpec& command, const policy::ComposedSandbox& sandbox,
      const policy::EffectivePathContext& path_context) override;

  const WindowsBackend& backend() const { return backend_; }

 private:
  WindowsBackend backend_;
};

Result<std::unique_ptr<NativeBackend>, BackendCreationError> box_windows_backend(
    WindowsBackendOptions options);

}  // namespace quillmere::windows
