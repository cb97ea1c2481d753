/*
 * Makes changed copies of the setup options, taking only absolute paths, and words the error for a
 * refused one. The three setters share one check and differ in the field they set and the error
 * kind they give. A refusal returns before any copy is made, and the object called on is never
 * modified.
 */
#include "windows/setup/options.h"

#include "base/quote.h"
#include "policy/path.h"

namespace quillmere::windows {
namespace {

using Kind = WindowsBackendOptionsError::Kind;

// Both tables and the enum expand from the same rows, so a kind's value is its index in each.
constexpr std::string_view kNames[] = {QM_WINDOWS_BACKEND_OPTIONS_ERROR_KINDS(QM_KIND_NAME)};
constexpr std::string_view kMessages[] = {QM_WINDOWS_BACKEND_OPTIONS_ERROR_KINDS(QM_KIND_TEXT)};

OptionsResult<NativeString> absolute(NativeString path, Kind refusal) {
  if (!policy::native_path_is_absolute(path))
    return Err(WindowsBackendOptionsError{refusal, std::move(path)});
  return path;
}

}  // namespace

std::string WindowsBackendOptionsError::message() const {
  std::string_view text = kMessages[static_cast<int>(kind)];
  // ZeroDefaultTimeout concerns no path and its text has no placeholder, so it skips the fill.
  return kind == Kind::ZeroDefaultTimeout ? std::string(text) : fill(text, {quoted(path)});
}

std::string WindowsBackendOptionsError::debug() const {
  std::string name(kNames[static_cast<int>(kind)]);
  return kind == Kind::ZeroDefaultTimeout ? name : name + "(" + quoted(path) + ")";
}

OptionsResult<WindowsSetupOptions> WindowsSetupOptions::with_state_directory(
    NativeString path) const {
  QM_ASSIGN_OR_RETURN(auto directory, absolute(std::move(path), Kind::RelativeStateDirectory));
  WindowsSetupOptions options = *this;
  options.state_directory = std::move(directory);
  return options;
}

OptionsResult<WindowsSetupOptions> WindowsSetupOptions::with_setup_helper_path(
    NativeString path) const {
  QM_ASSIGN_OR_RETURN(auto program, absolute(std::move(path), Kind::RelativeSetupHelperPath));
  WindowsSetupOptions options = *this;
  // Setting the whole location also switches its kind to Explicit, so the program is no longer
  // searched for.
  options.setup_helper_path = SetupResourceLocation::explicit_path(std::move(program));
  return options;
}

OptionsResult<WindowsSetupOptions> WindowsSetupOptions::with_command_runner_path(
    NativeString path) const {
  QM_ASSIGN_OR_RETURN(auto program, absolute(std::move(path), Kind::RelativeCommandRunnerPath));
  WindowsSetupOptions options = *this;
  options.command_runner_path = SetupResourceLocation::explicit_path(std::move(program));
  return options;
}

}  // namespace quillmere::windows
