// An installation of the current user made by the setup program's own
// steps on a fresh machine, for the read-back tests: the state directory
// C:\state\{owner key} with its capability state, accounts, logon rights,
// credentials, staged programs and manifest, firewall rules and marker, and
// helpers to change what was installed through the layer.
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
#include "win32/security.h"
#include "win32/standin/test_machine.h"
#include "win32/time.h"
#include "win32/token.h"
#include "windows/bin/setup_helper/credentials.h"
#include "windows/bin/setup_helper/firewall_rules.h"
#include "windows/bin/setup_helper/logon_rights.h"
#include "windows/bin/setup_helper/protected_state.h"
#include "windows/bin/setup_helper/runner_install.h"
#include "windows/bin/setup_helper/sandbox_accounts.h"
#include "windows/bin/setup_helper/setup_marker.h"
#include "windows/capability/state.h"
#include "windows/capability/store_testing.h"
#include "windows/firewall_contract.h"
#include "windows/setup/current_user.h"
#include "windows/setup/installed_setup.h"
#include "windows/setup/state_directory.h"
#include "windows/setup/verification.h"

namespace quillmere::windows::testing {

inline constexpr std::string_view kSetupHelperBytes = "the staged setup program";
inline constexpr std::string_view kCommandRunnerBytes = "the staged command runner";
inline constexpr std::string_view kProviderId = "{6d27a6ef-979d-42bf-97e7-6c7a61c86281}";

using capability::testing::run_in_child;

class InstalledMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::testing::set_token_elevation(true);
    owner_ = current_user_sid().value();
    options_ = WindowsSetupOptions{}.with_state_directory(NativeString("C:\\state")).value();
    state_ = resolve_setup_state_directory(options_, owner_).value();
    paths_ = InstallationPaths::of(state_);
    ASSERT_TRUE(win32::create_directory_all(u"C:\\state"));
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
    SetupRequest request;
    request.owner_sid = owner_;
    request.state_directory = state_;
    request.setup_helper_sha256 = sha256_hex(kSetupHelperBytes);
    request.command_runner_source = NativeString("C:\\source\\runner.exe");
    request.command_runner_sha256 = sha256_hex(kCommandRunnerBytes);
    auto ports = derive_proxy_ports(state_);
    request.proxy_ports = {ports[0], ports[1]};

    ASSERT_TRUE(prepare_state_directory(state_, owner_));
    write_new_protected(paths_.capability_lock, "");
    write_new_protected(paths_.capability_state,
                        *capability::CapabilityState::create_new()->encode());
    auto accounts = provision_sandbox_accounts(owner_);
    ASSERT_TRUE(accounts) << accounts.error().detail;
    ASSERT_TRUE(apply_logon_rights(accounts->offline_sid));
    ASSERT_TRUE(apply_logon_rights(accounts->online_sid));
    auto credential_sha256 = write_protected_credentials(request, *accounts);
    ASSERT_TRUE(credential_sha256);
    HelperResources resources{std::string(kSetupHelperBytes), std::string(kCommandRunnerBytes)};
    auto manifest_sha256 = stage_runner_resources(request, *accounts, resources);
    ASSERT_TRUE(manifest_sha256) << manifest_sha256.error().detail;
    auto policy_id = install_firewall_policy(request, accounts->offline_sid,
                                             [](SetupStage, std::string_view) {});
    ASSERT_TRUE(policy_id) << policy_id.error().detail;
    ASSERT_TRUE(write_setup_marker(request, std::move(*accounts), *credential_sha256,
                                   *manifest_sha256, *policy_id, kProviderId));
  }

  void write_new_protected(const NativeString& path, std::string_view bytes) {
    auto file = create_protected_file(path, owner_, ProtectedDescriptor::owner_only());
    ASSERT_TRUE(file) << file.error().detail;
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(data.empty() || win32::WriteFile(*file, data).has_value());
  }

  // The decoded marker as installed.
  SetupMarker marker() const { return decode_setup_marker(read(paths_.marker)).value(); }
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
  VerificationResult<void> verify() const {
    auto handle = win32::CreateFileW(paths_.marker.to_utf16(), FILE_GENERIC_READ, FILE_SHARE_READ,
                                     nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    EXPECT_TRUE(handle);
    return verify_installed_setup(installed(), std::move(*handle));
  }
  std::string verify_message() const {
    auto verified = verify();
    return verified ? "verified" : verified.error().message();
  }

  win32::standin::TestMachine machine_;
  std::string owner_;
  WindowsSetupOptions options_;
  NativeString state_;
  InstallationPaths paths_;
};

}  // namespace quillmere::windows::testing
