// A fresh machine for the setup program's tests, its token elevated, with a
// scratch directory C:\t and helpers to plant objects with a chosen
// descriptor and to read one back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/native_string.h"
#include "base/secret.h"
#include "base/wine_testing.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/file_security.h"
#include "win32/filtering.h"
#include "win32/firewall.h"
#include "win32/memory.h"
#include "win32/security.h"
#include "win32/testing/test_machine.h"
#include "win32/token.h"
#include "windows/bin/windows_setup/request_boundary.h"
#include "windows/bin/windows_setup/sandbox_accounts.h"
#include "windows/contract/account_identity.h"
#include "windows/contract/owner_testing.h"
#include "windows/contract/wfp_contract.h"
#include "windows/setup/request.h"

// For a test that writes a protected file or directory of the installation:
// Wine keeps no file DACLs (it turns one into Unix mode bits and reads one
// back from them), so a protected DACL never reads back as set.
#define QM_SKIP_WITHOUT_PROTECTED_DACLS()                                                  \
  if (::quillmere::testing::running_under_wine())                                          \
  GTEST_SKIP() << "Wine keeps no file DACLs (it reads one back from the Unix mode bits), " \
                  "so the installation stops at a protected DACL read-back mismatch"

// For a test that plants a symbolic link: Wine makes none as Windows does
// (std::filesystem's creation fails there).
#define QM_SKIP_WITHOUT_SYMBOLIC_LINKS()                                               \
  if (::quillmere::testing::running_under_wine())                                      \
  GTEST_SKIP() << "Wine does not create symbolic links as Windows does (creating one " \
                  "fails: function not implemented)"

// For a test that provisions the sandbox accounts: Wine lacks
// NetUserSetInfo, and a call aborts the program (exception 0x80000100).
#define QM_SKIP_WITHOUT_NET_USER_SET_INFO()                   \
  if (::quillmere::testing::running_under_wine())             \
  GTEST_SKIP() << "Wine lacks NetUserSetInfo (a call aborts " \
                  "the program), which provisioning calls"

namespace quillmere::windows::setup_program::testing {

// Owner and DACL in SDDL, read by name.
inline std::string sddl_of(const NativeString& path) {
  auto descriptor =
      win32::GetNamedSecurityInfoW(path.to_utf16(), win32::SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  if (!descriptor) return "unreadable";
  auto text = win32::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      *descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  return text ? utf16_to_utf8_lossy(*text) : "unformattable";
}

// Beside the owner's SID (kOwner, owner_testing.h): its group's and its
// accounts' SIDs.
inline constexpr std::string_view kGroup = "S-1-5-21-1-2-3-2001";
inline constexpr std::string_view kOfflineSid = "S-1-5-21-1-2-3-3001";
// A namespace fixed SID, which the confinement's user conditions name too.
inline constexpr std::string_view kNamespaceRidSid = "S-1-5-21-4-5-6-7-1";
inline constexpr std::string_view kOnlineSid = "S-1-5-21-1-2-3-3002";

inline SecretText secret_text(std::string_view text) {
  SecretText secret(text.size());
  (void)secret.append(text);
  return secret;
}
// The owner's accounts as provisioning leaves them, with fixed SIDs.
inline SandboxAccounts sample_accounts(std::string_view offline_password,
                                       std::string_view online_password) {
  AccountIdentity names = build_account_identity(windows::testing::kOwner);
  return SandboxAccounts{
      names.offline_name, std::string(kOfflineSid), secret_text(offline_password),
      names.online_name,  std::string(kOnlineSid),  secret_text(online_password),
      names.group_name,   std::string(kGroup)};
}
// An install request for the state directory C:\t.
inline SetupRequest sample_request() {
  SetupRequest request;
  request.owner_sid = std::string(windows::testing::kOwner);
  request.state_directory = NativeString("C:\\t");
  request.setup_helper_sha256 = std::string(64, 'a');
  request.command_runner_source = NativeString("C:\\t\\source\\runner.exe");
  request.command_runner_sha256 = std::string(64, 'b');
  request.proxy_ports = {49151, 49150};
  return request;
}

// A filtering-platform session of the test's own.
inline win32::Handle test_wfp_engine() {
  std::u16string name = u"test";
  win32::FWPM_SESSION0 session{};
  session.displayData.name = name.data();
  return win32::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &session).value();
}
// How many of the filters the machine holds.
inline std::size_t filters_present(const std::vector<WfpFilterSpec>& filters) {
  win32::Handle engine = test_wfp_engine();
  std::size_t count = 0;
  for (const WfpFilterSpec& spec : filters) {
    auto filter = win32::FwpmFilterGetByKey0(engine, spec.key);
    if (!filter) continue;
    ++count;
    void* memory = *filter;
    win32::FwpmFreeMemory0(&memory);
  }
  (void)win32::FwpmEngineClose0(engine);
  return count;
}

// Runs `use` on the machine's firewall rule collection inside an apartment.
template <class F>
void with_firewall_rules(F use) {
  ASSERT_TRUE(win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  {
    auto policy = win32::CoCreateInstance<win32::INetFwPolicy2>(win32::CLSID_NetFwPolicy2, nullptr,
                                                                CLSCTX_INPROC_SERVER);
    ASSERT_TRUE(policy);
    auto rules = (*policy)->get_Rules();
    ASSERT_TRUE(rules);
    use(*rules->get());
  }
  win32::CoUninitialize();
}
// How many rules the machine's firewall holds.
inline win32::LONG firewall_rule_count() {
  win32::LONG count = -1;
  with_firewall_rules([&](win32::INetFwRules& rules) { count = rules.get_Count().value_or(-1); });
  return count;
}

class SetupMachine : public ::testing::Test {
 protected:
  // C:\t starts empty and goes after the test: on Windows it is a folder of
  // the one machine, where the stand-in's lies in this test's fresh root.
  void SetUp() override {
    win32::testing::set_token_elevation(true);
    // As the program does first: the objects are owned by kOwner, not by
    // the test's own user.
    ASSERT_TRUE(enable_restore_privilege());
    remove_scratch();
    ASSERT_TRUE(win32::create_directory_all(u"C:\\t"));
  }
  void TearDown() override {
    win32::testing::clear_faults();
    win32::testing::set_token_elevation(std::nullopt);
    remove_scratch();
  }
  void remove_scratch() const {
    std::error_code ignored;
    std::filesystem::remove_all(host("t"), ignored);
  }

  // The host path of a C: path (C:\t\x is host("t/x")).
  std::string host(const std::string& below) const { return machine_.drive_c(below); }

  static bool exists(const NativeString& path) {
    return bool(win32::GetFileAttributesW(path.to_utf16()));
  }
  std::string host_contents(const std::string& below) const {
    std::ifstream in(host(below), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write_host(const std::string& below, std::string_view bytes) const {
    std::ofstream out(host(below), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // The names in a directory, sorted.
  std::vector<std::string> names_in(const std::string& below) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(host(below)))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Creates a directory or an empty file carrying exactly the descriptor
  // the SDDL gives (the DACL written again, so that an unprotected one
  // gains nothing from the parent).
  static void plant(const NativeString& path, std::string_view sddl, bool directory) {
    win32::SecurityAttributes attributes;
    attributes.security_descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                         utf8_to_utf16(sddl), SDDL_REVISION_1)
                                         .value();
    if (directory) {
      ASSERT_TRUE(win32::CreateDirectoryW(path.to_utf16(), &attributes));
    } else {
      ASSERT_TRUE(win32::CreateFileW(path.to_utf16(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL));
    }
    ASSERT_TRUE(win32::SetFileSecurityW(path.to_utf16(),
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        *attributes.security_descriptor));
  }

  win32::standin::TestMachine machine_;
};

}  // namespace quillmere::windows::setup_program::testing
