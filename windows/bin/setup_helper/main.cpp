// The elevated setup program: started by the module's Windows setup, once
// per install or uninstall, with --request and --response.
#include <cstdio>
#include <vector>

#include "base/native_string.h"
#include "win32/process.h"
#include "windows/bin/setup_helper/protocol.h"
#include "windows/bin/setup_helper/reconcile.h"

int main(int argc, char** argv) {
  using namespace quillmere;
  // The arguments after the program name, as the command line split them.
  std::vector<NativeString> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  windows::SetupHelperExit exit = windows::run_setup_helper(arguments, windows::reconcile_setup);
  if (!exit.error_line.empty()) std::fputs(exit.error_line.c_str(), stderr);
  // Through the layer, so that a parent reads the full exit code.
  win32::ExitProcess(static_cast<win32::DWORD>(exit.code));
}
