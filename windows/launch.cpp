#include "windows/launch.h"

#include <utility>

namespace quillmere::windows {

Result<std::unique_ptr<NativeChild>, policy::SandboxError> WindowsNativeBackend::launch(
    const policy::CommandSpec& command, const policy::ComposedSandbox& sandbox,
    const policy::EffectivePathContext& path_context) {
  auto request = backend_.prepare(command, sandbox, path_context);
  if (!request) {
    return Err(sandbox_error(policy::SandboxError::Kind::Preparation, std::move(request).error()));
  }
  auto child = backend_.spawn(std::move(*request));
  if (!child)
    return Err(sandbox_error(policy::SandboxError::Kind::Launch, std::move(child).error()));
  return box_windows_child(std::move(*child));
}

Result<std::unique_ptr<NativeBackend>, BackendCreationError> box_windows_backend(
    WindowsBackendOptions options) {
  auto backend = WindowsBackend::create(std::move(options));
  if (!backend) return Err(BackendCreationError::initialization(std::move(backend).error()));
  return std::unique_ptr<NativeBackend>(
      std::make_unique<WindowsNativeBackend>(std::move(*backend)));
}

}  // namespace quillmere::windows
