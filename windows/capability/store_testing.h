// A provisioned state directory for the lock and store tests, as the setup
// program leaves it: C:\ProgramData\q (suffixed where the machine is shared)
// with capabilities.lock and capabilities.json, both owned by the current
// user with the owner-only protected DACL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/wine_testing.h"
#include "win32/child_role_testing.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/security.h"
#include "win32/testing/test_machine.h"
#include "win32/time.h"
#include "windows/capability/state_testing.h"
#include "windows/capability/store.h"
#include "windows/setup/current_user.h"

namespace quillmere::windows::capability::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = current_user_sid().value();
    ASSERT_TRUE(win32::create_directory_all(state_directory_.to_utf16()));
    store_.emplace(state_directory_, owner_);
    ASSERT_TRUE(write_protected(store_->lock_path(), ""));
    ASSERT_TRUE(write_protected(store_->state_path(), *example_state().encode()));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(host(state_directory_), ignored);
    win32::testing::clear_faults();
    win32::testing::write_fault_file("");
    win32::testing::set_test_clock(std::nullopt);
  }

  // A new file with the owner-only protected descriptor of the state
  // directory's files (`sddl` replaces it), holding `bytes`.
  bool write_protected(const NativeString& path, std::string_view bytes,
                       std::string sddl = {}) const {
    if (sddl.empty()) sddl = "O:" + owner_ + "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + owner_ + ")";
    win32::SecurityAttributes attributes;
    auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        utf8_to_utf16(sddl), SDDL_REVISION_1);
    if (!descriptor) return false;
    attributes.security_descriptor = std::move(*descriptor);
    auto file = win32::CreateFileW(path.to_utf16(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL);
    if (!file) return false;
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return data.empty() || win32::WriteFile(*file, data).has_value();
  }

  bool exists(const NativeString& path) const {
    return win32::GetFileAttributesW(path.to_utf16()).has_value();
  }

  // The state a fresh lock reads, or its error's text.
  std::string locked_state_or_error() const {
    auto locked = store_->lock_for_mutation();
    if (!locked) return locked.error().display();
    return *locked->state.encode();
  }

  const CapabilityStore& store() const { return *store_; }

  // The host path of a path on C:.
  std::string host(const NativeString& path) const {
    std::string text = path.wtf8().substr(3);
    for (char& c : text)
      if (c == '\\') c = '/';
    return machine_.drive_c(text);
  }

  win32::standin::TestMachine machine_;
  // C:\ProgramData\q, with the machine's suffix where the machine is shared
  // by the tests running at once (Windows), so that no test meets another's
  // files; removed after.
  NativeString state_directory_{"C:\\ProgramData\\" +
                                utf16_to_utf8_lossy(machine_.unique_name(u"q"))};
  std::string owner_;
  std::optional<CapabilityStore> store_;
};

// What a child of these tests returns when its arguments name nothing it
// can work on (no store, no change, no plan), apart from what it reports.
inline constexpr int kChildSetupExitCode = 78;

// The store of the state directory a child is given, owned by the current
// user as the test's store is; none when the user cannot be read.
inline std::optional<CapabilityStore> child_store(std::u16string_view state_directory) {
  auto owner = current_user_sid();
  if (!owner) return std::nullopt;
  return CapabilityStore(NativeString::from_utf16(state_directory), std::move(*owner));
}

using win32::testing_child::number_argument;

// In a child, the store of the state directory its parent passed as the
// first argument; none when that argument or the user is missing.
inline std::optional<CapabilityStore> store_of_role(std::span<const std::u16string> arguments) {
  if (arguments.empty()) return std::nullopt;
  return child_store(arguments[0]);
}

}  // namespace quillmere::windows::capability::testing
