// Elevated starts through "runas": the consent of the simulated user, the
// elevation the child sees and the start of an already elevated caller.
#include "win32/shell.h"

#include <gtest/gtest.h>

#include "win32/firewall.h"
#include "win32/process.h"
#include "win32/process_test_child.h"
#include "win32/testing/test_machine.h"
#include "win32/token.h"

namespace quillmere::win32 {
namespace {

using standin::TestMachine;
using namespace testing_child;

// The role's exit code: 1 when the child's token is elevated.
Win32Result<DWORD> run_elevation_child(std::optional<std::u16string> verb,
                                       std::u16string role = u"elevation") {
  ShellExecuteInfo info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = std::move(verb);
  info.lpFile = module_file_name().value();
  info.lpParameters = join_command_line(std::vector<std::u16string>{kRoleFilter, role});
  QM_RETURN_IF_ERROR(ShellExecuteExW(info));
  if (!info.hProcess) return Err(ERROR_INVALID_HANDLE);
  QM_ASSIGN_OR_RETURN(DWORD waited, WaitForSingleObject(info.hProcess, 10000));
  if (waited != WAIT_OBJECT_0) return Err(ERROR_TIMEOUT);
  return GetExitCodeProcess(info.hProcess);
}

#ifndef _WIN32
// The stand-in's simulated user and token elevation.
TEST(ShellExecute, RunasElevatesTheChildOnceTheUserConsents) {
  TestMachine machine;
  testing::set_token_elevation(false);
  EXPECT_EQ(run_elevation_child(u"runas").value_or(99), 1u);
  // So it is still for the last calls of the child's exit.
  EXPECT_EQ(run_elevation_child(u"runas", u"elevation-at-exit").value_or(99), 1u);
  // The caller stays as it was, and a plain start has its token.
  EXPECT_EQ(run_elevation_child(std::nullopt).value_or(99), 0u);
  EXPECT_EQ(run_elevation_child(u"open").value_or(99), 0u);

  testing::set_elevation_consent(false);
  auto refused = run_elevation_child(u"runas");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ERROR_CANCELLED);
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);

  // An elevated caller is not asked.
  testing::set_token_elevation(true);
  EXPECT_EQ(run_elevation_child(u"runas").value_or(99), 1u);
}

// A service's or a remote shell's window station has no visible display
// surfaces ("USEROBJECTFLAGS structure"; "Interactive Services"): no one
// sees the prompt there, while an elevated caller is not asked.
TEST(ShellExecute, AStationThatShowsNothingLeavesThePromptUnanswered) {
  TestMachine machine;
  struct Row {
    bool hidden;
    bool elevated;
    DWORD flags;
    DWORD error;  // 0: the child ran elevated
  };
  const Row rows[] = {
      {false, false, WSF_VISIBLE, 0},
      {true, false, 0, ERROR_CANCELLED},
      {true, true, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.hidden << row.elevated);
    testing::set_window_station_hidden(row.hidden);
    testing::set_token_elevation(row.elevated);
    EXPECT_EQ(GetProcessWindowStationFlags().value_or(99), row.flags);
    auto ran = run_elevation_child(u"runas");
    if (row.error == 0) {
      EXPECT_EQ(ran.value_or(99), 1u);
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error(), row.error);
    }
  }
  testing::set_window_station_hidden(false);
}

// Whether the caller was in a COM apartment, which the shell's extensions
// want ("ShellExecuteExW function", Remarks).
TEST(ShellExecute, KeepsWhetherItsCallerWasInAnApartment) {
  TestMachine machine;
  testing::set_token_elevation(true);
  ASSERT_TRUE(run_elevation_child(u"runas"));
  EXPECT_EQ(testing::last_shell_execute_in_apartment(), std::optional<bool>(false));
  ASSERT_TRUE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  ASSERT_TRUE(run_elevation_child(u"runas"));
  CoUninitialize();
  EXPECT_EQ(testing::last_shell_execute_in_apartment(), std::optional<bool>(true));
}
#else
bool current_token_elevated() {
  auto token = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY);
  TOKEN_ELEVATION elevation{};
  DWORD length = 0;
  return token &&
         GetTokenInformation(*token, TokenElevation,
                             std::span(reinterpret_cast<BYTE*>(&elevation), sizeof elevation),
                             &length) &&
         elevation.TokenIsElevated != 0;
}

// The machine's own user answers the prompt: this runs only where no one is
// asked, for an elevated caller.
TEST(ShellExecute, RunasStartsAnElevatedCallersChildElevated) {
  TestMachine machine;
  if (!current_token_elevated()) GTEST_SKIP() << "the user would be asked for consent";
  EXPECT_EQ(run_elevation_child(u"runas").value_or(99), 1u);
  EXPECT_EQ(run_elevation_child(std::nullopt).value_or(99), 1u);
}
#endif

TEST(ShellExecute, RefusesWhatItCannotStart) {
  TestMachine machine;
  ShellExecuteInfo info;
  info.lpVerb = u"runas";
  info.lpFile = u"C:\\missing.exe";
  // Wine's "runas" reports ERROR_INVALID_WINDOW_HANDLE for a missing program.
  if (!under_wine()) {
    EXPECT_EQ(ShellExecuteExW(info).error(), ERROR_FILE_NOT_FOUND);
  }
  info.cbSize = 60;
  EXPECT_EQ(ShellExecuteExW(info).error(), ERROR_INVALID_PARAMETER);
  info.cbSize = 112;
  info.lpVerb = u"print";
  info.lpFile = module_file_name().value();
  EXPECT_EQ(ShellExecuteExW(info).error(), ERROR_INVALID_PARAMETER);
  // Without SEE_MASK_NOCLOSEPROCESS no handle comes back.
  info.lpVerb = u"open";
  std::string marker = machine.root() + "/ran";
  info.lpParameters =
      join_command_line(std::vector<std::u16string>{kRoleFilter, u"touch", text16(marker)});
  ASSERT_TRUE(ShellExecuteExW(info));
  EXPECT_FALSE(info.hProcess);
  EXPECT_EQ(await_text(marker), "ran");  // the child runs all the same
}

}  // namespace
}  // namespace quillmere::win32
