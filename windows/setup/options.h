// The options of the setup operations: the root of the per-owner state
// directories and where the two programs are. The Windows backend takes the
// same settings with its own (windows/backend_options.h).
//
//   QM_ASSIGN_OR_RETURN(auto options,
//                       WindowsSetupOptions{}.with_setup_helper_path(NativeString("C:\\app\\setup.exe")));
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error_list.h"
#include "base/native_string.h"
#include "base/result.h"

namespace quillmere::windows {

// Where one of the two programs is.
struct SetupResourceLocation {
  enum class Kind : std::uint8_t {
    Search,            // locate_setup_resource
    BesideExecutable,  // setup_resource_beside_executable, unchecked
    Explicit,          // `path`, absolute
  };
  Kind kind = Kind::Search;
  NativeString path;

  static SetupResourceLocation search() { return {}; }
  static SetupResourceLocation beside_executable() { return {Kind::BesideExecutable, {}}; }
  static SetupResourceLocation explicit_path(NativeString path) {
    return {Kind::Explicit, std::move(path)};
  }

  friend bool operator==(const SetupResourceLocation&, const SetupResourceLocation&) = default;
};

// The kinds of WindowsBackendOptionsError, one row each: name and message.
#define QM_WINDOWS_BACKEND_OPTIONS_ERROR_KINDS(X)                                    \
  X(ZeroDefaultTimeout, "Windows backend default timeout must be greater than zero") \
  X(RelativeStateDirectory, "Windows setup state directory must be absolute: {}")    \
  X(RelativeSetupHelperPath, "Windows setup helper path must be absolute: {}")       \
  X(RelativeCommandRunnerPath, "Windows command runner path must be absolute: {}")

struct WindowsBackendOptionsError {
  enum class Kind : std::uint8_t { QM_WINDOWS_BACKEND_OPTIONS_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  Kind kind = Kind::ZeroDefaultTimeout;
  NativeString path;  // the refused path

  // "Windows setup helper path must be absolute: \"x.exe\"" and so on.
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const WindowsBackendOptionsError&,
                         const WindowsBackendOptionsError&) = default;
};

template <class T>
using OptionsResult = Result<T, WindowsBackendOptionsError>;

struct WindowsSetupOptions {
  // The root under which the owner's state directory lies; absent: the
  // program-data default.
  std::optional<NativeString> state_directory;
  SetupResourceLocation setup_helper_path;    // quillmere-windows-setup.exe
  SetupResourceLocation command_runner_path;  // quillmere-windows-command-runner.exe

  // Each returns the options with the setting changed, or refuses a path
  // that is not absolute in the Windows sense (a drive or UNC prefix and a
  // root: C:\..., \\server\share\...).
  OptionsResult<WindowsSetupOptions> with_state_directory(NativeString path) const;
  OptionsResult<WindowsSetupOptions> with_setup_helper_path(NativeString path) const;
  OptionsResult<WindowsSetupOptions> with_command_runner_path(NativeString path) const;

  friend bool operator==(const WindowsSetupOptions&, const WindowsSetupOptions&) = default;
};

// The file names of the two programs.
inline constexpr std::string_view kSetupHelperFileName = "quillmere-windows-setup.exe";
inline constexpr std::string_view kCommandRunnerFileName = "quillmere-windows-command-runner.exe";

}  // namespace quillmere::windows
