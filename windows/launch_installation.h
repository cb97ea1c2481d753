// A machine installed by the built setup program, for the launch tests and
// the launch benchmark: C:\t holds the state, C:\work is the workspace and
// C:\sys a further root; and the read of a launched command's stream.
#pragma once

#include <cstdint>
#include <string>

#include "base/native_string.h"
#include "win32/file.h"
#include "win32/testing/test_machine.h"
#include "windows/launch.h"
#include "windows/setup/elevated_run.h"
#include "windows/setup/installation_fixture.h"

namespace quillmere::windows::launch_testing {

// A stream read to its end.
inline std::string read_all(StreamReader& reader) {
  std::string out;
  std::uint8_t buffer[256];
  while (true) {
    auto got = reader.read(buffer);
    if (!got || *got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

// The options of an installation whose state is in `state_directory`, made
// by the built programs at these host paths.
inline WindowsSetupOptions built_setup_options(const NativeString& state_directory,
                                               const char* setup_program,
                                               const char* runner_program) {
  return WindowsSetupOptions{}
      .with_state_directory(state_directory)
      .value()
      .with_setup_helper_path(
          NativeString::from_utf16(win32::standin::to_windows_path(setup_program)))
      .value()
      .with_command_runner_path(
          NativeString::from_utf16(win32::standin::to_windows_path(runner_program)))
      .value();
}

struct LaunchInstallation {
  WindowsSetupOptions setup;
  policy::EffectivePathContext context = policy::EffectivePathContext::make();
};

// Installs with the programs at these host paths; the error is a message.
inline Result<LaunchInstallation, std::string> install_for_launch(const char* setup_program,
                                                                  const char* runner_program) {
  for (const char16_t* path : {u"C:\\t", u"C:\\work", u"C:\\sys"}) {
    if (!win32::create_directory_all(path)) return Err(std::string("cannot create directories"));
  }
  LaunchInstallation out;
  out.setup = built_setup_options(NativeString("C:\\t"), setup_program, runner_program);
  auto installed = run_elevated_setup_helper(out.setup, SetupOperation::Install);
  if (!installed) return Err(installed.error().message());
  out.context = policy::EffectivePathContext::add_workspace_root(std::move(out.context),
                                                                 NativeString("C:\\work"))
                    .value();
  out.context =
      policy::EffectivePathContext::add_root(std::move(out.context), NativeString("C:\\sys"))
          .value();
  out.context.current_directory = NativeString("C:\\work");
  return out;
}

}  // namespace quillmere::windows::launch_testing
