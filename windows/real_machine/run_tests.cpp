// Runs the Windows test programs of a build tree, one after another, and
// prints a line for each and a total. The tree is build/windows as the
// cross build wrote it, copied whole to a Windows machine (or left where it
// is, under Wine); this program sits at its top, beside windows-tests.txt,
// the list of the programs (each a path below the tree and its arguments),
// which the build writes with the round on a real machine last.
//
//   quillmere-windows-tests.exe [NAME...]
//
// With names, only the programs of those names run. One at a time: several
// install for the current user, whose installation cannot be made apart.
// Each program runs in its own folder, as the build runs it, with
// QUILLMERE_BUILD_TREE naming this folder, so that it finds the programs it
// starts where the tree now is (win32/testing/windows_test_machine.h); its output
// goes to logs\NAME.log here. Exit code 0 when every program passed, 1 when
// one failed, 2 for a list or name it cannot read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "win32/command_line.h"
#include "win32/constants.h"
#include "win32/environment.h"
#include "win32/file.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/testing/windows_test_machine.h"

namespace quillmere::windows {
namespace {

// Longer than any program takes on a Windows machine; CTest's default.
constexpr win32::DWORD kTimeoutMilliseconds = 1500 * 1000;

struct Program {
  std::string name;     // the file's name without .exe
  std::u16string path;  // below the tree
  std::vector<std::u16string> arguments;
};

// What one run gave: its exit code (none when it could not start or was
// ended at the timeout) and the counts its test framework printed.
struct Ran {
  std::optional<win32::DWORD> exit_code;
  std::string trouble;  // why there is no exit code
  int passed = 0, failed = 0, skipped = 0;
  std::vector<std::string> failed_cases;
  double seconds = 0;
};

std::u16string folder_of(const std::u16string& path) {
  return path.substr(0, path.find_last_of(u'\\'));
}

std::optional<std::vector<Program>> read_list(const std::u16string& file) {
  std::ifstream in{std::filesystem::path(file)};
  if (!in) return std::nullopt;
  std::vector<Program> programs;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string path;
    words >> path;
    for (char& unit : path) {
      if (unit == '/') unit = '\\';
    }
    Program program;
    const std::size_t slash = path.find_last_of('\\') + 1;
    program.name = path.substr(slash, path.size() - slash - (path.ends_with(".exe") ? 4 : 0));
    program.path = utf8_to_utf16(path);
    for (std::string argument; words >> argument;) {
      program.arguments.push_back(utf8_to_utf16(argument));
    }
    programs.push_back(std::move(program));
  }
  return programs;
}

// The number a GoogleTest summary line gives after its tag ("[  PASSED  ]
// 12 tests."); none for a line of one case ("[  FAILED  ] A.B (3 ms)").
std::optional<int> count_after(std::string_view line, std::string_view tag) {
  if (!line.starts_with(tag) || line.size() <= tag.size() || line[tag.size()] < '0' ||
      line[tag.size()] > '9') {
    return std::nullopt;
  }
  return std::stoi(std::string(line.substr(tag.size())));
}

void read_counts(const std::u16string& log, Ran& ran) {
  std::ifstream in{std::filesystem::path(log)};
  std::set<std::string> failed;
  constexpr std::string_view kFailed = "[  FAILED  ] ";
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto n = count_after(line, "[  PASSED  ] ")) ran.passed = *n;
    if (auto n = count_after(line, "[  SKIPPED ] ")) ran.skipped = *n;
    if (auto n = count_after(line, kFailed)) {
      ran.failed = *n;
    } else if (line.starts_with(kFailed)) {
      const std::string name = line.substr(kFailed.size());
      failed.insert(name.substr(0, name.find(' ')));
    }
  }
  ran.failed_cases.assign(failed.begin(), failed.end());
}

// Starts the program with its output to `log` and its input from NUL; the
// handles here close once the child holds its own.
win32::Win32Result<win32::ProcessInformation> start(const std::u16string& path,
                                                    const Program& program,
                                                    const std::u16string& log) {
  std::vector<std::u16string> line{path};
  line.insert(line.end(), program.arguments.begin(), program.arguments.end());
  win32::SecurityAttributes inherited;
  inherited.inherit_handle = true;
  QM_ASSIGN_OR_RETURN(win32::Handle input,
                      win32::CreateFileW(u"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  QM_ASSIGN_OR_RETURN(win32::Handle output,
                      win32::CreateFileW(log, GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
  win32::StartupInfo startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = &input;
  startup.hStdOutput = &output;
  startup.hStdError = &output;
  return win32::CreateProcessW(path, win32::join_command_line(line), nullptr, nullptr, true,
                               CREATE_UNICODE_ENVIRONMENT, nullptr, folder_of(path), startup);
}

Ran run(const std::u16string& tree, const Program& program, const std::u16string& log) {
  Ran ran;
  const std::u16string path = tree + u"\\" + program.path;
  const auto began = std::chrono::steady_clock::now();
  auto child = start(path, program, log);
  if (!child) {
    ran.trouble = "did not start (Windows error " + std::to_string(child.error()) + ")";
    return ran;
  }
  auto waited = win32::WaitForSingleObject(child->hProcess, kTimeoutMilliseconds);
  if (!waited || *waited != WAIT_OBJECT_0) {
    (void)win32::TerminateProcess(child->hProcess, 1);
    (void)win32::WaitForSingleObject(child->hProcess, INFINITE);
    ran.trouble = "ended after " + std::to_string(kTimeoutMilliseconds / 1000) + " s";
  } else if (auto code = win32::GetExitCodeProcess(child->hProcess)) {
    ran.exit_code = *code;
  } else {
    ran.trouble = "no exit code (Windows error " + std::to_string(code.error()) + ")";
  }
  ran.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  read_counts(log, ran);
  return ran;
}

std::string counts(int passed, int failed, int skipped) {
  std::string text = std::to_string(passed) + " passed";
  if (failed != 0) text += ", " + std::to_string(failed) + " failed";
  return text + ", " + std::to_string(skipped) + " skipped";
}

int run_all(const std::vector<std::u16string>& arguments) {
  auto self = win32::module_file_name();
  if (!self) return 2;
  const std::u16string tree = folder_of(*self);
  auto programs = read_list(tree + u"\\windows-tests.txt");
  if (!programs) {
    std::fprintf(stderr, "no windows-tests.txt beside this program\n");
    return 2;
  }
  if (arguments.size() > 1) {
    std::vector<Program> chosen;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      const std::string name = utf16_to_utf8_lossy(arguments[i]);
      auto found = std::find_if(programs->begin(), programs->end(),
                                [&](const Program& p) { return p.name == name; });
      if (found == programs->end()) {
        std::fprintf(stderr, "no test program %s in windows-tests.txt\n", name.c_str());
        return 2;
      }
      chosen.push_back(*found);
    }
    programs = std::move(chosen);
  }
  const std::u16string logs = tree + u"\\logs";
  if (!win32::create_directory_all(logs) ||
      !win32::SetEnvironmentVariableW(win32::standin::kBuildTreeVariable, tree)) {
    std::fprintf(stderr, "cannot make %s\n", utf16_to_utf8_lossy(logs).c_str());
    return 2;
  }
  int programs_failed = 0, passed = 0, failed = 0, skipped = 0;
  double seconds = 0;
  for (const Program& program : *programs) {
    const std::u16string log = logs + u"\\" + utf8_to_utf16(program.name) + u".log";
    const Ran ran = run(tree, program, log);
    const bool ok = ran.exit_code == 0u;
    programs_failed += ok ? 0 : 1;
    passed += ran.passed;
    failed += ran.failed;
    skipped += ran.skipped;
    seconds += ran.seconds;
    std::string text = (ok ? "pass  " : "FAIL  ") + program.name;
    if (ran.passed + ran.failed + ran.skipped != 0) {
      text += ": " + counts(ran.passed, ran.failed, ran.skipped);
    }
    char time[32];
    std::snprintf(time, sizeof time, " (%.1f s)", ran.seconds);
    text += time;
    if (!ok) {
      text += ran.exit_code ? "; exit code " + std::to_string(*ran.exit_code) : "; " + ran.trouble;
      for (const std::string& name : ran.failed_cases) text += "\n        failed: " + name;
      text += "\n        log: " + utf16_to_utf8_lossy(log);
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
  std::printf("total: %zu programs, %zu passed, %d failed; cases: %s (%.0f s)\n", programs->size(),
              programs->size() - programs_failed, programs_failed,
              counts(passed, failed, skipped).c_str(), seconds);
  return programs_failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quillmere::windows

int main() {
  namespace win32 = quillmere::win32;
  return quillmere::windows::run_all(win32::split_command_line(win32::GetCommandLineW()));
}
