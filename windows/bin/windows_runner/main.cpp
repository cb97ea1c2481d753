// The command runner. The module starts it for every launch, first in
// bootstrap mode and then, as the sandbox account, in normal mode.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "win32/command_line.h"
#include "win32/file.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "windows/bin/windows_runner/runner_main.h"

int main() {
  namespace win32 = quillmere::win32;
  std::vector<quillmere::NativeString> arguments;
  for (const std::u16string& argument : win32::split_command_line(win32::GetCommandLineW())) {
    arguments.push_back(quillmere::NativeString::from_utf16(argument));
  }
  std::uint32_t code =
      quillmere::windows::runner_program::runner_main(arguments, [](std::string_view line) {
        // As bytes through the handle: the C runtime's text-mode stream
        // would end the line with a carriage return the parent does not
        // expect.
        auto error = win32::GetStdHandle(STD_ERROR_HANDLE);
        if (!error || !*error) return;
        auto bytes = std::as_bytes(std::span(line));
        while (!bytes.empty()) {
          auto written = win32::WriteFile(
              *error, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
          if (!written || *written == 0) return;
          bytes = bytes.subspan(*written);
        }
      });
  win32::ExitProcess(code);
}
