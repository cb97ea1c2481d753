// The elevated setup program: started by the module's Windows setup, once
// per install or uninstall, with --request and --response.
#include <vector>

#include "base/native_string.h"
#include "win32/command_line.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "windows/bin/windows_setup/durable_write.h"
#include "windows/bin/windows_setup/protocol.h"
#include "windows/bin/windows_setup/reconcile.h"

int main() {
  using namespace quillmere;
  // The arguments after the program name, as the command line split them:
  // from its UTF-16 text, since a Windows argv is in the ANSI code page,
  // where a path under a user's folder need not fit.
  std::vector<NativeString> arguments;
  const std::vector<std::u16string> words = win32::split_command_line(win32::GetCommandLineW());
  for (std::size_t i = 1; i < words.size(); ++i) {
    arguments.push_back(NativeString::from_utf16(words[i]));
  }
  windows::setup_program::SetupHelperExit exit =
      windows::setup_program::run_setup_helper(arguments, windows::setup_program::reconcile_setup);
  // As bytes through the handle: the C runtime's text-mode stream would end
  // the line with a carriage return.
  if (auto error = win32::GetStdHandle(STD_ERROR_HANDLE);
      !exit.error_line.empty() && error && *error) {
    (void)windows::setup_program::write_all_bytes(*error, exit.error_line);
  }
  // Through the layer, so that a parent reads the full exit code.
  win32::ExitProcess(static_cast<win32::DWORD>(exit.code));
}
