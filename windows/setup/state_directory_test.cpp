#include "windows/setup/state_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/native_string_testing.h"
#include "base/quote.h"
#include "win32/environment.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/testing/test_machine.h"
#include "windows/backend_options.h"
#include "windows/contract/account_identity.h"
#include "windows/contract/owner_key.h"
#include "windows/contract/owner_testing.h"
#include "windows/setup/current_user.h"

namespace quillmere::windows {
namespace {

using OptionsKind = WindowsBackendOptionsError::Kind;
using quillmere::testing::N;
using testing::kOwner;
using testing::kOwnerKey;

std::vector<std::string> texts(const std::vector<NativeString>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.display());
  return out;
}

class SetupStateTest : public ::testing::Test {
 protected:
  void TearDown() override { win32::testing::clear_faults(); }
  win32::standin::TestMachine machine_;
};

TEST(WindowsSetupOptions, SettersRefuseRelativePaths) {
  struct Case {
    std::string_view path;
    bool absolute;
  } cases[] = {
      {"quillmere-windows-setup.exe", false},
      {"\\tools\\x.exe", false},
      {"C:tools\\x.exe", false},
      {"C:\\tools\\x.exe", true},
      {"\\\\server\\share\\x.exe", true},
      {"\\\\?\\C:\\x.exe", true},
  };
  const WindowsSetupOptions defaults;
  EXPECT_EQ(defaults.setup_helper_path.kind, SetupResourceLocation::Kind::Search);
  EXPECT_EQ(defaults.command_runner_path.kind, SetupResourceLocation::Kind::Search);
  EXPECT_FALSE(defaults.state_directory);
  for (const auto& c : cases) {
    auto helper = defaults.with_setup_helper_path(N(c.path));
    auto runner = defaults.with_command_runner_path(N(c.path));
    auto state = defaults.with_state_directory(N(c.path));
    ASSERT_EQ(helper.has_value(), c.absolute) << c.path;
    ASSERT_EQ(runner.has_value(), c.absolute) << c.path;
    ASSERT_EQ(state.has_value(), c.absolute) << c.path;
    if (c.absolute) {
      EXPECT_EQ(helper->setup_helper_path, SetupResourceLocation::explicit_path(N(c.path)));
      EXPECT_EQ(helper->command_runner_path, defaults.command_runner_path);
      EXPECT_EQ(runner->command_runner_path, SetupResourceLocation::explicit_path(N(c.path)));
      EXPECT_EQ(state->state_directory, N(c.path));
    } else {
      EXPECT_EQ(helper.error(),
                (WindowsBackendOptionsError{OptionsKind::RelativeSetupHelperPath, N(c.path)}));
      EXPECT_EQ(runner.error().kind, OptionsKind::RelativeCommandRunnerPath);
      EXPECT_EQ(state.error().kind, OptionsKind::RelativeStateDirectory);
    }
  }
}

TEST(WindowsSetupOptions, ErrorMessages) {
  struct Case {
    WindowsBackendOptionsError error;
    std::string_view message;
    std::string_view debug;
  } cases[] = {
      {{OptionsKind::ZeroDefaultTimeout, {}},
       "Windows backend default timeout must be greater than zero",
       "ZeroDefaultTimeout"},
      {{OptionsKind::RelativeStateDirectory, N("state")},
       "Windows setup state directory must be absolute: \"state\"",
       "RelativeStateDirectory(\"state\")"},
      {{OptionsKind::RelativeSetupHelperPath, N("\\tools\\x.exe")},
       "Windows setup helper path must be absolute: \"\\\\tools\\\\x.exe\"",
       "RelativeSetupHelperPath(\"\\\\tools\\\\x.exe\")"},
      {{OptionsKind::RelativeCommandRunnerPath, N("r.exe")},
       "Windows command runner path must be absolute: \"r.exe\"",
       "RelativeCommandRunnerPath(\"r.exe\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(WindowsBackendOptions, SetupSettingsWithTimeoutAndLimits) {
  const WindowsBackendOptions defaults;
  EXPECT_EQ(defaults.default_timeout, (policy::TimeoutDuration{300, 0}));
  EXPECT_EQ(defaults.gateway_limits, config::GatewayLimits{});
  auto helper = defaults.with_setup_helper_path(N("C:\\x.exe"));
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->setup.setup_helper_path, SetupResourceLocation::explicit_path(N("C:\\x.exe")));
  EXPECT_EQ(defaults.with_command_runner_path(N("x.exe")).error().kind,
            OptionsKind::RelativeCommandRunnerPath);
  EXPECT_EQ(defaults.with_default_timeout({0, 0}).error().kind, OptionsKind::ZeroDefaultTimeout);
  auto shorter = defaults.with_default_timeout({0, 1});
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->default_timeout, (policy::TimeoutDuration{0, 1}));
}

TEST_F(SetupStateTest, StateDirectoryOfAnOwner) {
  const std::string expected_default =
      "C:\\ProgramData\\Quillmere\\windows-sandbox\\" + std::string(kOwnerKey);
  for (std::string_view sid : {kOwner, std::string_view("s-1-5-21-1-2-3-1001")}) {
    auto by_default = resolve_setup_state_directory(WindowsSetupOptions{}, sid);
    ASSERT_TRUE(by_default) << by_default.error().message();
    EXPECT_EQ(by_default->display(), expected_default);
    EXPECT_EQ(default_state_directory(sid)->display(), expected_default);
    // The option names the root, never the directory itself.
    WindowsSetupOptions rooted;
    rooted.state_directory = N("D:\\state");
    EXPECT_EQ(resolve_setup_state_directory(rooted, sid)->display(),
              "D:\\state\\" + std::string(kOwnerKey));
  }
  // The account names come from the same key as the directory's last component.
  EXPECT_EQ(build_account_identity(kOwner).offline_name,
            "QlmOff_" + std::string(kOwnerKey.substr(0, 12)));
}

TEST_F(SetupStateTest, ProgramDataFailureIsItsHresult) {
  win32::testing::fail_call("SHGetKnownFolderPath", 1, 0x80004005u);
  EXPECT_EQ(default_state_directory(kOwner).error(), static_cast<std::int32_t>(0x80004005u));
  win32::testing::fail_call("SHGetKnownFolderPath", 1, 0x80004005u);
  auto resolved = resolve_setup_state_directory(WindowsSetupOptions{}, kOwner);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(),
            "failed to resolve the Windows ProgramData directory (HRESULT 0x80004005)");
  // A root from the options needs no known folder.
  WindowsSetupOptions rooted;
  rooted.state_directory = N("D:\\state");
  win32::testing::fail_call("SHGetKnownFolderPath", 1, 0x80004005u);
  EXPECT_TRUE(resolve_setup_state_directory(rooted, kOwner));
}

TEST(SetupResources, CandidatesInOrder) {
  constexpr std::string_view kName = "quillmere-windows-setup.exe";
  struct Case {
    std::string_view executable;
    std::vector<std::string> candidates;
  } cases[] = {
      {"C:\\app\\bin\\python.exe",
       {"C:\\app\\bin\\quillmere-windows-setup.exe",
        "C:\\app\\quillmere-resources\\quillmere-windows-setup.exe",
        "C:\\app\\bin\\quillmere-resources\\quillmere-windows-setup.exe"}},
      // Only a directory named exactly "bin" has the resources beside it.
      {"C:\\app\\Bin\\python.exe",
       {"C:\\app\\Bin\\quillmere-windows-setup.exe",
        "C:\\app\\Bin\\quillmere-resources\\quillmere-windows-setup.exe"}},
      {"C:\\python.exe",
       {"C:\\quillmere-windows-setup.exe", "C:\\quillmere-resources\\quillmere-windows-setup.exe"}},
      {"C:\\bin\\python.exe",
       {"C:\\bin\\quillmere-windows-setup.exe",
        "C:\\quillmere-resources\\quillmere-windows-setup.exe",
        "C:\\bin\\quillmere-resources\\quillmere-windows-setup.exe"}},
      {"C:\\", {}},
      {"python.exe", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(setup_resource_candidates(N(c.executable), kName)), c.candidates)
        << c.executable;
}

TEST_F(SetupStateTest, LocationsOfAProgram) {
  auto executable = win32::module_file_name();
  ASSERT_TRUE(executable);
  NativeString executable_path = NativeString::from_utf16(*executable);
  // A name no other test uses, so runs in parallel do not meet.
  const std::string name = "qm-locate-" + std::to_string(win32::GetCurrentProcessId()) + ".exe";
  const auto candidates = setup_resource_candidates(executable_path, name);
  ASSERT_EQ(candidates.size(), 2u);  // the test program does not live in a bin directory
  const std::u16string beside = candidates[0].to_utf16();
  const std::u16string resources = candidates[1].to_utf16();
  const std::u16string resources_dir = resources.substr(0, resources.rfind(u'\\'));

  auto missing = locate_setup_resource(name);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "bundled Windows setup resource " + quillmere::quoted(name) +
                                           " was not found beside executable " +
                                           quillmere::quoted(executable_path));

  // A directory of the program's name does not count; a file further on does.
  ASSERT_TRUE(win32::CreateDirectoryW(beside, nullptr));
  bool made_resources = win32::CreateDirectoryW(resources_dir, nullptr).has_value();
  {
    auto file =
        win32::CreateFileW(resources, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(file);
  }
  auto found = locate_setup_resource(name);
  EXPECT_TRUE(found && *found == candidates[1])
      << (found ? found->display() : found.error().message());

  // Beside the executable is taken unchecked; an explicit path as it is.
  EXPECT_EQ(setup_resource_beside_executable(name), candidates[0]);
  EXPECT_EQ(resolve_setup_resource(SetupResourceLocation::beside_executable(), name),
            candidates[0]);
  EXPECT_EQ(resolve_setup_resource(SetupResourceLocation::explicit_path(N("C:\\x.exe")), name),
            N("C:\\x.exe"));
  EXPECT_EQ(resolve_setup_resource(SetupResourceLocation::search(), name), candidates[1]);

  EXPECT_TRUE(win32::DeleteFileW(resources));
  if (made_resources) {
    EXPECT_TRUE(win32::RemoveDirectoryW(resources_dir));
  }
  EXPECT_TRUE(win32::RemoveDirectoryW(beside));

  win32::testing::fail_call("GetModuleFileNameW", 1, ERROR_ACCESS_DENIED);
  auto no_executable = setup_resource_beside_executable(name);
  ASSERT_FALSE(no_executable);
  EXPECT_EQ(no_executable.error().message(),
            "failed to resolve the current executable while locating a Windows setup resource: " +
                win32::os_error_text(ERROR_ACCESS_DENIED));
}

TEST_F(SetupStateTest, CurrentUserSid) {
  auto sid = current_user_sid();
  ASSERT_TRUE(sid) << sid.error().message();
  EXPECT_EQ(sid->rfind("S-1-5-21-", 0), 0u) << *sid;
  EXPECT_EQ(current_user_sid(), sid);

  struct Fault {
    std::string_view call;
    std::uint64_t nth;
  } faults[] = {
      {"OpenProcessToken", 1},
      {"GetTokenInformation", 1},
      {"GetTokenInformation", 2},
      {"ConvertSidToStringSidW", 1},
  };
  const std::string denied = win32::os_error_text(ERROR_ACCESS_DENIED);
  for (const auto& f : faults) {
    win32::testing::fail_call(f.call, f.nth, ERROR_ACCESS_DENIED);
    auto failed = current_user_sid();
    win32::testing::clear_faults();
    ASSERT_FALSE(failed) << f.call;
    EXPECT_EQ(failed.error().message(), denied) << f.call;
    EXPECT_EQ(WindowsSetupError(WindowsSetupError::CurrentUserSid{failed.error()}).message(),
              "failed to read the current Windows user SID: " + denied);
  }
}

}  // namespace
}  // namespace quillmere::windows
