// Processes as another program of the host meets them: by their id, and a
// program run with its standard error into a file. The system's own calls
// through the layer on Windows; on the stand-in, whose processes are the
// host's, the host's table, signals and shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#ifdef _WIN32
#include "base/native_string.h"
#include "win32/file.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/testing/test_machine.h"
#else
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#endif

namespace quillmere::win32::testing {

// The start time of a process that is still running (one that has ended,
// a zombie on the host, has none), in the platform's own units.
inline std::optional<std::uint64_t> running_since(std::uint32_t pid) {
#ifdef _WIN32
  auto process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, false, pid);
  if (!process) return std::nullopt;
  auto state = WaitForSingleObject(*process, 0);
  auto times = GetProcessTimes(*process);
  if (!state || *state != WAIT_TIMEOUT || !times) return std::nullopt;
  return times->creation_time;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') {
    return std::nullopt;
  }
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return std::stoull(field);
#endif
}

// Ends the process by its id, as another program of the host would.
inline bool end_process(std::uint32_t pid) {
#ifdef _WIN32
  auto process = OpenProcess(PROCESS_TERMINATE, false, pid);
  return process && TerminateProcess(*process, 1);
#else
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
#endif
}

// Runs the built program at `program` (its path as the build host names
// it) with `arguments`, shell words in single quotes where they need any,
// and its standard error into the host file `error_file` (UTF-8); its exit
// code, -1 when it did not run or did not exit.
inline int run_with_error_file(std::string_view program, std::string_view arguments,
                               const std::string& error_file) {
#ifdef _WIN32
  // The words as a Windows command line.
  std::string words(arguments);
  for (char& c : words) {
    if (c == '\'') c = '"';
  }
  const std::u16string command_line =
      u"\"" + standin::to_windows_path(program) + u"\" " + utf8_to_utf16(words);
  SecurityAttributes inherited;
  inherited.inherit_handle = true;
  auto error = CreateFileW(utf8_to_utf16(error_file), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!error) return -1;
  StartupInfo startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = &*error;
  auto child = CreateProcessW(std::nullopt, command_line, nullptr, nullptr, true, CREATE_NO_WINDOW,
                              nullptr, std::nullopt, startup);
  error->reset();
  if (child && WaitForSingleObject(child->hProcess, INFINITE)) {
    return static_cast<int>(GetExitCodeProcess(child->hProcess).value_or(-1));
  }
  return -1;
#else
  const std::string command =
      "'" + std::string(program) + "' " + std::string(arguments) + " 2>'" + error_file + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

}  // namespace quillmere::win32::testing
