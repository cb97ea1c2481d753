// Processes under another token: a logon of a local account, and a token
// the creator made (a restricted one), with what reaches the child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win32/account.h"
#include "win32/desktop.h"
#include "win32/file.h"
#include "win32/file_security.h"
#include "win32/job.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/process_test_child.h"
#include "win32/security.h"
#include "win32/security_testing.h"
#include "win32/testing/test_machine.h"
#include "win32/token.h"
#ifndef _WIN32
#include "win32/standin/account.h"
#endif

namespace quillmere::win32 {
namespace {

using standin::TestMachine;
using testing::sd;
using namespace testing_child;

// The account's name before the machine's suffix (a Windows name has 20
// characters at most).
#ifdef _WIN32
constexpr char16_t kUser[] = u"QlmOff";
#else
constexpr char16_t kUser[] = u"QlmOff_0123456789ab";
#endif
constexpr char16_t kPassword[] = u"Q#k7pass";

// Wine starts a process for any logon, a wrong one too, without the account's token.
constexpr char kWineLogon[] =
    "Wine's CreateProcessWithLogonW checks no logon and gives no token of the account";

std::string sid_text_of(std::u16string_view user, std::u16string_view password) {
#ifdef _WIN32
  (void)password;
  BYTE sid[68];
  DWORD sid_size = sizeof sid;
  char16_t domain[256];
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (!LookupAccountNameW(nullptr, user, sid, &sid_size, domain, &domain_size, &use)) return "";
  return NativeString::from_utf16(ConvertSidToStringSidW(SecurityView(sid, sid_size)).value_or(u""))
      .wtf8();
#else
  auto sid = standin::check_local_logon(user, password);
  if (!sid) return "";
  return NativeString::from_utf16(ConvertSidToStringSidW(*sid).value_or(u"")).wtf8();
#endif
}

Win32Result<ProcessInformation> logon_child(std::u16string_view user,
                                            std::optional<std::u16string_view> domain,
                                            std::u16string_view password,
                                            std::initializer_list<std::u16string> role) {
  StartupInfo startup;
  return CreateProcessWithLogonW(user, domain, password, 0, module_file_name().value(),
                                 child_command_line(role),
                                 CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                 nullptr, std::nullopt, startup);
}

TEST(CreateProcessWithLogon, RefusesAWrongLogonAndStartsNothing) {
  if (under_wine()) GTEST_SKIP() << kWineLogon;
  TestMachine machine;
  TestAccount account(machine, kUser, kPassword);
  ASSERT_TRUE(account.added());
  const std::u16string user = account.name();
  struct Case {
    std::u16string_view user;
    std::optional<std::u16string_view> domain;
    std::u16string_view password;
    DWORD error;
  } cases[] = {
      {user, u".", u"Q#k7Pass", ERROR_LOGON_FAILURE},
      {user, u".", u"", ERROR_LOGON_FAILURE},
      {u"QlmOff_nobody", u".", kPassword, ERROR_LOGON_FAILURE},
      {user, u"ELSEWHERE", kPassword, ERROR_LOGON_FAILURE},
  };
  std::string marker = machine.root() + "/ran";
  for (const Case& c : cases) {
    SetLastError(0);
    auto child = logon_child(c.user, c.domain, c.password, {u"touch", text16(marker)});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.error);
    EXPECT_EQ(GetLastError(), c.error);
  }
  StartupInfo wide;
  wide.cb = 112;
  EXPECT_EQ(CreateProcessWithLogonW(user, u".", kPassword, 0, module_file_name().value(),
                                    child_command_line({u"touch", text16(marker)}), 0, nullptr,
                                    std::nullopt, wide)
                .error(),
            ERROR_INVALID_PARAMETER);
  Sleep(100);
  EXPECT_FALSE(file_exists(marker));
}

// The suspended process already carries the account's token: its creator
// reads the user and one logon SID of its own, and the process, once
// resumed, sees the same.
TEST(CreateProcessWithLogon, TheProcessRunsWithTheAccountsTokenAndANewLogonSid) {
  if (under_wine()) GTEST_SKIP() << kWineLogon;
  TestMachine machine;
  // The account may use this station and desktop (the logon, as Windows XP's did, lets it).
  testing::set_secondary_logon_desktop_access(true);
  TestAccount account(machine, kUser, kPassword);
  ASSERT_TRUE(account.added());
  const std::u16string user = account.name();
  std::string report = machine.root() + "/identity";
  std::vector<std::string> logons;
  for (std::optional<std::u16string_view> domain :
       {std::optional<std::u16string_view>(u"."), std::optional<std::u16string_view>(u"quillmere"),
        std::optional<std::u16string_view>()}) {
    (void)DeleteFileW(layer_path(report));
    auto child = logon_child(user, domain, kPassword, {u"identity", text16(report)});
    ASSERT_TRUE(child) << child.error();
    TokenTexts seen = token_texts(child->hProcess);
    EXPECT_EQ(seen.user, sid_text_of(user, kPassword));
    ASSERT_EQ(seen.logon.size(), 1u);
    EXPECT_NE(seen.logon, token_texts(GetCurrentProcess()).logon);
    // Each logon is a new one.
    EXPECT_EQ(std::find(logons.begin(), logons.end(), seen.logon[0]), logons.end());
    logons.push_back(seen.logon[0]);
    EXPECT_TRUE(seen.restricting.empty());
    auto token = OpenProcessToken(child->hProcess, TOKEN_QUERY);
    ASSERT_TRUE(token);
    TOKEN_ELEVATION elevation{1};
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(
        *token, TokenElevation, std::span(reinterpret_cast<BYTE*>(&elevation), sizeof elevation),
        &length));
    EXPECT_EQ(elevation.TokenIsElevated, 0u);

    ASSERT_EQ(ResumeThread(child->hThread).value_or(99), 1u);
    ASSERT_EQ(WaitForSingleObject(child->hProcess, 10000).value_or(99), WAIT_OBJECT_0);
    EXPECT_EQ(GetExitCodeProcess(child->hProcess).value_or(99), 0u);
    EXPECT_EQ(await_text(report), seen.user + " " + seen.logon[0]);
  }
#ifndef _WIN32
  // The hook's broken logon, for the callers that must refuse it; once.
  testing::add_second_logon_sid_to_next_logon();
  for (std::size_t expected : {2u, 1u}) {
    auto child = logon_child(user, u".", kPassword, {u"exit", u"0"});
    ASSERT_TRUE(child);
    EXPECT_EQ(token_texts(child->hProcess).logon.size(), expected);
    ASSERT_TRUE(TerminateProcess(child->hProcess, 1));
  }
#endif
}

// The secondary logon starts the process in a job of its own; whether the
// job lets the process's children break away the machine decides, and a
// child that stays in it cannot join a job with user-interface limits.
// The account's new logon may use its caller's window station and desktop
// only once the caller lets it: until then the process ends in its
// initialisation (STATUS_DLL_INIT_FAILED); an entry on the station alone is
// not enough, one on each lets it through.
TEST(CreateProcessWithLogon, TheNewLogonConnectsToTheStationOnlyOnceItsCallerLetsIt) {
  if (under_wine()) GTEST_SKIP() << kWineLogon;
  TestMachine machine;
  if (!testing::set_secondary_logon_desktop_access(false)) {
    GTEST_SKIP() << "the machine's secondary logon decides";
  }
  TestAccount account(machine, kUser, kPassword);
  ASSERT_TRUE(account.added());
  const std::u16string user = account.name();
  auto run = [&](std::u16string role) -> DWORD {
    auto child = logon_child(user, u".", kPassword, {role, u"0"});
    if (!child) return 0xFFFFFFFF;
    (void)ResumeThread(child->hThread);
    if (WaitForSingleObject(child->hProcess, 10000).value_or(99) != WAIT_OBJECT_0) return 99;
    return GetExitCodeProcess(child->hProcess).value_or(98);
  };
  EXPECT_EQ(run(u"exit"), STATUS_DLL_INIT_FAILED);
  // Every logon gets a new logon SID: the caller lets the account's user in.
  const std::string account_sid = sid_text_of(user, kPassword);
  for (bool station : {true, false}) {
    auto object = station ? OpenWindowStationW(u"WinSta0", false, READ_CONTROL | WRITE_DAC)
                          : OpenDesktopW(u"Default", 0, false, READ_CONTROL | WRITE_DAC);
    ASSERT_TRUE(object);
    auto descriptor = GetSecurityInfo(*object, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION);
    ASSERT_TRUE(descriptor);
    auto old = GetSecurityDescriptorDacl(*descriptor);
    ASSERT_TRUE(old && old->dacl);
    auto sid = ConvertStringSidToSidW(utf8_to_utf16(account_sid));
    ASSERT_TRUE(sid);
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = station ? WINSTA_READATTRIBUTES : DESKTOP_READOBJECTS;
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee = TRUSTEE_W(NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_UNKNOWN, *sid);
    auto dacl = SetEntriesInAclW(std::span(&entry, 1), *old->dacl);
    ASSERT_TRUE(dacl);
    ASSERT_TRUE(SetSecurityInfo(*object, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, std::nullopt,
                                std::nullopt, SecurityView(*dacl), std::nullopt));
    // The station alone is not enough.
    if (station) {
      EXPECT_EQ(run(u"exit"), STATUS_DLL_INIT_FAILED);
    }
  }
  EXPECT_EQ(run(u"exit"), 0u);
}

TEST(CreateProcessWithLogon, TheProcessRunsInTheSecondaryLogonsJob) {
  if (under_wine()) GTEST_SKIP() << kWineLogon;
  TestMachine machine;
  // The account may use this station and desktop (the logon, as Windows XP's did, lets it).
  testing::set_secondary_logon_desktop_access(true);
  TestAccount account(machine, kUser, kPassword);
  ASSERT_TRUE(account.added());
  struct Case {
    bool breakaway;
    const char* report;  // in job, limit flags, breakaway code, nested code
  } cases[] = {{true, "1 2048 0 5"}, {false, "1 0 5 5"}};
  for (const Case& c : cases) {
    if (!testing::set_secondary_logon_breakaway(c.breakaway)) {
      GTEST_SKIP() << "the machine's secondary logon decides its job";
    }
    std::string report = machine.root() + "/job-" + std::to_string(c.breakaway);
    auto child = logon_child(account.name(), u".", kPassword, {u"own-job", text16(report)});
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(ResumeThread(child->hThread).value_or(99), 1u);
    ASSERT_EQ(WaitForSingleObject(child->hProcess, 20000).value_or(99), WAIT_OBJECT_0);
    EXPECT_EQ(read_text(report).value_or(""), c.report) << c.breakaway;
  }
}

// --- Under a token the creator made ----------------------------------------

constexpr char kCapability[] = "S-1-15-3-1024-11-22-33";
constexpr char kOtherCapability[] = "S-1-15-3-1024-44-55-66";

Handle inheritable_file(const std::u16string& path) {
  SecurityAttributes inheritable;
  inheritable.inherit_handle = true;
  auto file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(file) << file.error();
  return file ? std::move(*file) : Handle();
}

// The launch of the command runner: three standard handles in the handle
// list, the job in the job list, the restricted token. A fourth inheritable
// handle stays behind, the child is in the job from its creation, and its
// token with the restricting SIDs is in the registry for others to read.
// A start under another logon opens the program file as that logon: a
// machine program only the caller may run is refused to the account.
TEST(CreateProcessWithLogon, TheProgramMustBeRunnableByTheAccount) {
  if (under_wine()) GTEST_SKIP() << kWineLogon;
  TestMachine machine;
  // The account may use this station and desktop (the logon, as Windows XP's did, lets it).
  testing::set_secondary_logon_desktop_access(true);
  TestAccount added(machine, kUser, kPassword);
  ASSERT_TRUE(added.added());
  const std::u16string user = added.name();
#ifdef _WIN32
  const std::filesystem::path self(module_file_name().value());
  const std::u16string program = utf8_to_utf16(machine.root() + "\\program.exe");
  const std::filesystem::path copy(program);
#else
  std::string self = NativeString::from_utf16(module_file_name().value().substr(2)).wtf8();
  std::replace(self.begin(), self.end(), '\\', '/');
  std::filesystem::create_directories(machine.drive_c("bin"));
  const std::u16string program = u"C:\\bin\\program.exe";
  const std::string copy = machine.drive_c("bin/program.exe");
#endif
  std::string caller = token_texts(GetCurrentProcess()).user;
  std::string account = sid_text_of(user, kPassword);
  struct Case {
    std::string sddl;
    DWORD expected;
  } cases[] = {
      {"D:P(A;;FA;;;" + caller + ")", ERROR_ACCESS_DENIED},
      {"D:P(A;;FA;;;" + caller + ")(A;;FRFX;;;" + account + ")", 0},
  };
  for (const Case& c : cases) {
    std::filesystem::copy_file(self, copy, std::filesystem::copy_options::overwrite_existing);
    auto descriptor = ConvertStringSecurityDescriptorToSecurityDescriptorW(
        NativeString(c.sddl).to_utf16(), SDDL_REVISION_1);
    ASSERT_TRUE(descriptor) << c.sddl;
    ASSERT_TRUE(SetFileSecurityW(program, DACL_SECURITY_INFORMATION, *descriptor));
    std::string marker = machine.root() + "/ran";
    StartupInfo startup;
    auto child = CreateProcessWithLogonW(user, u".", kPassword, 0, program,
                                         join_command_line(std::vector<std::u16string>{
                                             program, kRoleFilter, u"touch", text16(marker)}),
                                         CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, nullptr,
                                         std::nullopt, startup);
    if (c.expected != 0) {
      ASSERT_FALSE(child) << c.sddl;
      EXPECT_EQ(child.error(), c.expected) << c.sddl;
      continue;
    }
    ASSERT_TRUE(child) << c.sddl << ": " << child.error();
    ASSERT_EQ(WaitForSingleObject(child->hProcess, 10000).value_or(99), WAIT_OBJECT_0);
    EXPECT_EQ(GetExitCodeProcess(child->hProcess).value_or(99), 0u);
    EXPECT_EQ(await_text(marker), "ran");
  }
}

TEST(CreateProcessAsUser, TheChildGetsTheListedHandlesTheJobAndTheToken) {
  TestMachine machine;
  TokenTexts mine = token_texts(GetCurrentProcess());
  ASSERT_EQ(mine.logon.size(), 1u);
  auto token = restricted_token({kCapability, mine.logon[0]});
  ASSERT_TRUE(token) << token.error();
  // Wine's restricted token keeps no restricting SIDs, nor its child's.
  const bool restricting = !under_wine();
  TokenTexts made = token_texts_of(*token);
  EXPECT_EQ(made.user, mine.user);
  if (restricting) {
    EXPECT_EQ(made.restricting, (std::vector<std::string>{kCapability, mine.logon[0]}));
  }
  Handle in = inheritable_file(machine_file(machine, "in").path);
  Handle out = inheritable_file(machine_file(machine, "out").path);
  Handle err = inheritable_file(machine_file(machine, "err").path);
  Handle extra = inheritable_file(machine_file(machine, "extra").path);
  auto job = CreateJobObjectW(nullptr, std::nullopt);
  ASSERT_TRUE(job);

  std::size_t size = 0;
  EXPECT_EQ(InitializeProcThreadAttributeList(nullptr, 2, 0, &size).error(),
            ERROR_INSUFFICIENT_BUFFER);
  ProcThreadAttributeList list;
  ASSERT_TRUE(InitializeProcThreadAttributeList(&list, 2, 0, &size));
  HandleValue jobs[] = {job->value()};
  ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs));
  HandleValue standard[] = {in.value(), out.value(), err.value()};
  ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, standard));
  StartupInfoEx startup;
  startup.StartupInfo.lpDesktop = u"Winsta0\\Default";
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = &in;
  startup.StartupInfo.hStdOutput = &out;
  startup.StartupInfo.hStdError = &err;
  startup.lpAttributeList = &list;
  auto child =
      CreateProcessAsUserW(*token, module_file_name().value(),
                           child_command_line({u"launched", text16(in.value()), text16(out.value()),
                                               text16(err.value()), text16(extra.value())}),
                           nullptr, nullptr, true, 0x08080400, nullptr, std::nullopt, startup);
  ASSERT_TRUE(child) << child.error();
  (void)DeleteProcThreadAttributeList(list);
  EXPECT_TRUE(IsProcessInJob(child->hProcess, *job).value_or(false));
  TokenTexts seen = token_texts(child->hProcess);
  EXPECT_EQ(seen.user, mine.user);
  EXPECT_EQ(seen.logon, mine.logon);
  if (restricting) {
    EXPECT_EQ(seen.restricting, (std::vector<std::string>{kCapability, mine.logon[0]}));
  }
  ASSERT_EQ(WaitForSingleObject(child->hProcess, 10000).value_or(99), WAIT_OBJECT_0);
  EXPECT_EQ(GetExitCodeProcess(child->hProcess).value_or(99), 0u);
}

// A child under a restricted token: its process and thread take the token's
// default DACL unless the creator gives them descriptors, its token keeps the
// one its maker's default DACL gave it until someone sets another, and every
// right is checked, the limited query and SYNCHRONIZE too.
TEST(CreateProcessAsUser, TheChildsProcessThreadAndTokenAreOpenAsTheirDescriptorsSay) {
  if (under_wine()) GTEST_SKIP() << "Wine enforces no process, thread or token DACLs";
  TestMachine machine;
  testing::set_token_elevation(false);
  TokenTexts mine = token_texts(GetCurrentProcess());
  ASSERT_EQ(mine.logon.size(), 1u);
  struct Case {
    std::string name;
    std::optional<std::string> process_sddl;  // absent: the token's default DACL
    std::optional<std::string> token_sddl;    // absent: as its maker left it
    DWORD limited_query;
    DWORD create_thread;
    DWORD token_query;
    DWORD thread_query;  // the thread's limited query and SYNCHRONIZE
    DWORD set_context;
  } cases[] = {
      {"defaults", std::nullopt, std::nullopt, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0,
       ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {"query rights given", "D:P(A;;0x101000;;;" + mine.user + ")",
       "D:P(A;;GA;;;SY)(A;;0x8;;;" + mine.user + ")", 0, ERROR_ACCESS_DENIED, 0, 0,
       ERROR_ACCESS_DENIED},
      {"token closed", std::nullopt, "D:P(A;;GA;;;SY)", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED,
       ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = restricted_token({kCapability, mine.logon[0]});
    ASSERT_TRUE(token) << token.error();
    // The command's default DACL names its capability only.
    auto dacl = ConvertStringSecurityDescriptorToSecurityDescriptorW(
        text16("D:(A;;GA;;;" + std::string(kCapability) + ")"), SDDL_REVISION_1);
    ASSERT_TRUE(dacl);
    TOKEN_DEFAULT_DACL record{GetSecurityDescriptorDacl(*dacl).value().dacl->data()};
    ASSERT_TRUE(SetTokenInformation(*token, TokenDefaultDacl, &record, sizeof record));
    if (c.token_sddl) {
      auto wanted = ConvertStringSecurityDescriptorToSecurityDescriptorW(text16(*c.token_sddl), 1);
      ASSERT_TRUE(wanted);
      ASSERT_TRUE(SetSecurityInfo(*token, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, std::nullopt,
                                  std::nullopt, GetSecurityDescriptorDacl(*wanted).value().dacl,
                                  std::nullopt));
    }
    // The thread's descriptor as the process's, its query right in place
    // of the process's.
    SecurityAttributes process_attributes, thread_attributes;
    if (c.process_sddl) {
      process_attributes.security_descriptor =
          ConvertStringSecurityDescriptorToSecurityDescriptorW(text16(*c.process_sddl), 1).value();
      std::string thread_sddl = *c.process_sddl;
      thread_sddl.replace(thread_sddl.find("0x101000"), 8, "0x100800");
      thread_attributes.security_descriptor =
          ConvertStringSecurityDescriptorToSecurityDescriptorW(text16(thread_sddl), 1).value();
    }
    StartupInfo startup;
    auto child = CreateProcessAsUserW(*token, module_file_name().value(),
                                      child_command_line({u"exit", u"0"}), &process_attributes,
                                      &thread_attributes, false, CREATE_SUSPENDED, nullptr,
                                      std::nullopt, startup);
    ASSERT_TRUE(child) << child.error();
    auto code = [](const auto& result) { return result ? DWORD(0) : result.error(); };
    EXPECT_EQ(code(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, false,
                               child->dwProcessId)),
              c.limited_query);
    EXPECT_EQ(code(OpenProcess(PROCESS_CREATE_THREAD, false, child->dwProcessId)), c.create_thread);
    // Through the creator's own handle, which holds every right.
    EXPECT_EQ(code(OpenProcessToken(child->hProcess, TOKEN_QUERY)), c.token_query);
    EXPECT_EQ(
        code(OpenThread(THREAD_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, false, child->dwThreadId)),
        c.thread_query);
    EXPECT_EQ(code(OpenThread(THREAD_SET_CONTEXT, false, child->dwThreadId)), c.set_context);
    ASSERT_TRUE(TerminateProcess(child->hProcess, 1));
  }
  testing::set_token_elevation(std::nullopt);
}

TEST(CreateProcessAsUser, RefusesATokenItMayNotAssign) {
  TestMachine machine;
  TestAccount account(machine, kUser, kPassword);
  ASSERT_TRUE(account.added());
  StartupInfo startup;
  auto start = [&](const Handle& token) {
    return CreateProcessAsUserW(token, module_file_name().value(),
                                child_command_line({u"exit", u"0"}), nullptr, nullptr, false, 0,
                                nullptr, std::nullopt, startup);
  };
  auto query_only = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY);
  ASSERT_TRUE(query_only);
  EXPECT_EQ(start(*query_only).error(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(start(Handle()).error(), ERROR_INVALID_HANDLE);
  // Another logon's token, though its creator may read it.
  if (under_wine()) GTEST_SKIP() << kWineLogon;
  auto other = logon_child(account.name(), u".", kPassword, {u"exit", u"0"});
  ASSERT_TRUE(other) << other.error();
  auto foreign = OpenProcessToken(other->hProcess, TOKEN_ALL_ACCESS);
  ASSERT_TRUE(foreign);
  SetLastError(0);
  EXPECT_EQ(start(*foreign).error(), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  ASSERT_TRUE(TerminateProcess(other->hProcess, 1));
}

// Files and pipes opened by a child under a write-restricted token: a write
// needs a grant to the user and to a restricting SID, a read only the
// user's. The same opens under the unrestricted token show what the
// restriction alone refuses.
TEST(CreateProcessAsUser, AWriteRestrictedChildWritesOnlyWhereARestrictingSidIsGranted) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine enforces neither file and pipe DACLs nor a token's restricting SIDs";
  }
  TestMachine machine;
  const std::u16string logon_pipe = u"\\\\.\\pipe\\" + machine.unique_name(u"q-logon");
  const std::u16string other_pipe = u"\\\\.\\pipe\\" + machine.unique_name(u"q-other");
  TokenTexts mine = token_texts(GetCurrentProcess());
  ASSERT_EQ(mine.logon.size(), 1u);
  const std::string user = mine.user, logon = mine.logon[0];
  struct Object {
    std::u16string path;
    std::string dacl;
  } objects[] = {
      {machine_file(machine, "user-only").path, "(A;;FA;;;" + user + ")"},
      {machine_file(machine, "user-and-capability").path,
       "(A;;FA;;;" + user + ")(A;;FA;;;" + std::string(kCapability) + ")"},
      {machine_file(machine, "capability-only").path, "(A;;FA;;;" + std::string(kCapability) + ")"},
      {logon_pipe, "(A;;FA;;;" + user + ")(A;;FA;;;" + logon + ")"},
      {other_pipe, "(A;;FA;;;" + user + ")(A;;FA;;;" + std::string(kOtherCapability) + ")"},
  };
  auto is_pipe = [](const Object& object) { return object.path.starts_with(u"\\\\.\\pipe\\"); };
  for (const Object& object : objects) {
    if (!is_pipe(object)) {
      SecurityAttributes attributes;
      attributes.security_descriptor = sd("O:" + user + "D:P" + object.dacl);
      ASSERT_TRUE(CreateFileW(object.path, GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL));
    }
  }
  struct Open {
    const char* access;
    std::size_t object;
    DWORD restricted;
    DWORD unrestricted;
  } opens[] = {
      {"120116", 0, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {"120089", 0, ERROR_SUCCESS, ERROR_SUCCESS},
      {"120116", 1, ERROR_SUCCESS, ERROR_SUCCESS},
      {"120089", 2, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {"120116", 3, ERROR_SUCCESS, ERROR_SUCCESS},
      {"120116", 4, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
  };
  auto restricted = restricted_token({kCapability, logon});
  auto unrestricted = OpenProcessToken(GetCurrentProcess(), 0x1AB);
  ASSERT_TRUE(restricted && unrestricted);
  for (bool restricting : {true, false}) {
    // Each run its own pipe servers: an open that passes takes the instance.
    std::vector<Handle> servers;
    for (const Object& object : objects) {
      if (!is_pipe(object)) continue;
      SecurityAttributes attributes;
      attributes.security_descriptor = sd("O:" + user + "D:P" + object.dacl);
      auto server =
          CreateNamedPipeW(object.path, FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_ACCESS_DUPLEX,
                           PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, &attributes);
      ASSERT_TRUE(server) << server.error();
      servers.push_back(std::move(*server));
    }
    std::string report = machine.root() + (restricting ? "/restricted" : "/unrestricted");
    std::vector<std::u16string> line{module_file_name().value(), kRoleFilter, u"opens",
                                     text16(report)};
    std::string expected;
    for (const Open& open : opens) {
      line.push_back(text16(open.access));
      line.push_back(objects[open.object].path);
      expected += (expected.empty() ? "" : " ") +
                  std::to_string(restricting ? open.restricted : open.unrestricted);
    }
    StartupInfo startup;
    auto child = CreateProcessAsUserW(restricting ? *restricted : *unrestricted, std::nullopt,
                                      join_command_line(line), nullptr, nullptr, false,
                                      CREATE_NO_WINDOW, nullptr, std::nullopt, startup);
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(WaitForSingleObject(child->hProcess, 10000).value_or(99), WAIT_OBJECT_0);
    EXPECT_EQ(await_text(report), expected) << (restricting ? "restricted" : "unrestricted");
  }
}

#ifndef _WIN32
// --- Desktops of processes that died -----------------------------------------

TEST(Desktop, TheFileOfADesktopWhoseHolderDiedGoesWithTheNextCreation) {
  TestMachine machine;
  auto files = [&] {
    std::size_t count = 0;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(machine.root() + "/desktop", ignored)) {
      count += entry.path().extension() == ".desktop";
    }
    return count;
  };
  auto child = start_child({u"abandon-desktop", u"Quillmere-abandoned"});
  ASSERT_TRUE(child);
  ASSERT_EQ(WaitForSingleObject(child->hProcess, 10000).value_or(99), WAIT_OBJECT_0);
  ASSERT_EQ(GetExitCodeProcess(child->hProcess).value_or(99), 0u);
  EXPECT_EQ(files(), 1u);
  auto desktop = CreateDesktopW(u"Quillmere-next", nullptr, nullptr, 0, 0x000F01FF, nullptr);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(files(), 1u);
  ASSERT_TRUE(CloseDesktop(*desktop));
  EXPECT_EQ(files(), 0u);
}

#endif  // _WIN32

}  // namespace
}  // namespace quillmere::win32
