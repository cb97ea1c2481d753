// An installation of the current user made by the setup program's own
// steps on a fresh machine, for the read-back tests: the state directory
// C:\state\{owner key} (on Windows in the test machine's directory) with its
// capability state, accounts, logon rights, credentials, staged programs and
// manifest, firewall rules (removed after the test) and marker, and helpers
// to change what was installed through the layer.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/sha256.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/file_security.h"
#include "win32/firewall.h"
#include "win32/firewall_testing.h"
#include "win32/security.h"
#include "win32/testing/test_machine.h"
#include "win32/time.h"
#include "win32/token.h"
#include "windows/bin/windows_setup/windows_setup_testing.h"
#include "windows/capability/state.h"
#include "windows/capability/store_testing.h"
#include "windows/contract/firewall_contract.h"
#include "windows/setup/current_user.h"
#include "windows/setup/installation_fixture.h"
#include "windows/setup/installed_setup.h"
#include "windows/setup/state_directory.h"
#include "windows/setup/verification.h"
#include "windows/setup/wine_install_testing.h"

namespace quillmere::windows::testing {

inline constexpr std::string_view kSetupHelperBytes = "the staged setup program";
inline constexpr std::string_view kCommandRunnerBytes = "the staged command runner";

class InstalledMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::testing::set_token_elevation(true);
    owner_ = current_user_sid().value();
    const NativeString root = NativeString(win32::standin::on_test_machine("C:\\state"));
    options_ = WindowsSetupOptions{}.with_state_directory(root).value();
    state_ = resolve_setup_state_directory(options_, owner_).value();
    paths_ = InstallationPaths::of(state_);
    ASSERT_TRUE(win32::create_directory_all(root.to_utf16()));
    // The owner's rules go after the test: a Windows machine's stay.
    for (const FirewallRuleSpec& spec : firewall_rule_specs(owner_, "", "", {})) {
      firewall_rules_.add(utf8_to_utf16(spec.name));
    }
    ASSERT_NO_FATAL_FAILURE(install());
  }
  void TearDown() override {
    win32::testing::clear_faults();
    win32::testing::write_fault_file("");
    win32::testing::set_test_clock(std::nullopt);
    win32::testing::set_token_elevation(std::nullopt);
  }

  // What the setup program's install run makes, step by step.
  void install() {
    auto request = install_with_setup_steps(state_, owner_, kSetupHelperBytes, kCommandRunnerBytes);
    QM_SKIP_IF_WINE_STOPPED_INSTALL(request);
    ASSERT_TRUE(request) << request.error();
    request_ = std::move(*request);
  }

  // The decoded marker as installed.
  SetupMarker marker() const { return decode_setup_marker(read(paths_.marker)).value(); }
  // The capability state's namespace fixed SID, which the firewall rules'
  // and filters' user conditions name besides the offline account.
  std::string namespace_rid_sid() const {
    return read_verified_capability_state(state_, owner_).value();
  }
  InstalledSetup installed() const { return InstalledSetup::from_marker(state_, marker()); }
  void write_marker(const SetupMarker& record) const {
    rewrite(paths_.marker, encode_record(record).value());
  }
  void edit_marker(const std::function<void(SetupMarker&)>& change) const {
    SetupMarker record = marker();
    change(record);
    write_marker(record);
  }

  // A file's bytes replaced in place: same object, same descriptor.
  static void rewrite(const NativeString& path, std::string_view bytes) {
    auto file = win32::CreateFileW(path.to_utf16(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(file);
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(data.empty() || win32::WriteFile(*file, data).has_value());
  }
  static std::string read(const NativeString& path) {
    auto file = win32::CreateFileW(path.to_utf16(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!file) return {};
    return read_rest_of_file(*file).value_or("");
  }
  // Owner and DACL replaced.
  static void set_descriptor(const NativeString& path, std::string_view sddl) {
    auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        utf8_to_utf16(sddl), SDDL_REVISION_1);
    ASSERT_TRUE(descriptor);
    ASSERT_TRUE(win32::SetFileSecurityW(
        path.to_utf16(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, *descriptor));
  }

  // The verification of the installation as it now stands, the marker
  // opened as the status read opens it.
  VerificationResult<void> verify() const { return verify(installed()); }
  VerificationResult<void> verify(const InstalledSetup& setup) const {
    auto handle = win32::CreateFileW(paths_.marker.to_utf16(), FILE_GENERIC_READ, FILE_SHARE_READ,
                                     nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    EXPECT_TRUE(handle);
    return verify_installed_setup(setup, std::move(*handle));
  }
  std::string verify_message() const {
    auto verified = verify();
    return verified ? "verified" : verified.error().message();
  }

  win32::standin::TestMachine machine_;
  win32::testing::FirewallRuleGuard firewall_rules_;
  std::string owner_;
  WindowsSetupOptions options_;
  NativeString state_;
  InstallationPaths paths_;
  SetupRequest request_;
};

}  // namespace quillmere::windows::testing
