// The command runner. The module starts it for every launch, first in
// bootstrap mode and then, as the sandbox account, in normal mode.
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "win32/command_line.h"
#include "win32/process.h"
#include "windows/bin/windows_runner/runner_main.h"

int main() {
  namespace win32 = quillmere::win32;
  std::vector<quillmere::NativeString> arguments;
  for (const std::u16string& argument : win32::split_command_line(win32::GetCommandLineW())) {
    arguments.push_back(quillmere::NativeString::from_utf16(argument));
  }
  std::uint32_t code =
      quillmere::windows::runner::runner_main(arguments, [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      });
  win32::ExitProcess(code);
}
