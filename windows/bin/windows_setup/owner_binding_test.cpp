#include "windows/bin/windows_setup/owner_binding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32/child_role_testing.h"
#include "win32/registry.h"
#include "windows/bin/windows_setup/windows_setup_testing.h"
#include "windows/contract/firewall_contract.h"

namespace quillmere::windows::setup_program {
namespace {

using win32::DWORD;
using windows::testing::kOwner;

struct StoredValue {
  win32::DWORD type = 0;
  std::vector<win32::BYTE> bytes;
  friend bool operator==(const StoredValue&, const StoredValue&) = default;
};

std::vector<win32::BYTE> utf16_bytes(std::u16string_view units) {
  const auto* first = reinterpret_cast<const win32::BYTE*>(units.data());
  return {first, first + units.size() * 2};
}
// REG_SZ bytes as the program writes them: the text and its NUL.
StoredValue binding_of(std::string_view path) {
  std::u16string units = utf8_to_utf16(path);
  units.push_back(u'\0');
  return {REG_SZ, utf16_bytes(units)};
}

// An install of `state` whose ports the client derived from that spelling.
SetupRequest install_request_for(std::string_view state,
                                 SetupOperation operation = SetupOperation::Install) {
  SetupRequest request = testing::sample_request();
  request.operation = operation;
  request.state_directory = NativeString(state);
  const auto ports = derive_proxy_ports(request.state_directory);
  request.proxy_ports.assign(ports.begin(), ports.end());
  return request;
}

// The other process of the abandoned-mutex test: claims the owner's setup
// for C:\\t, says whether it holds it, and ends holding it when told to go on.
QM_TEST_ROLE(ClaimOwnerSetup) {
  auto held = claim_owner_setup(
      install_request_for("C:\\t"),
      [](std::string_view, std::span<const std::uint16_t>) { return SetupStep<void>(); });
  win32::testing_child::answer_parent(held ? 'y' : 'n');
  std::_Exit(0);
}

class OwnerBindingTest : public testing::SetupMachine {
 protected:
  // The binding starts absent and goes after the test: on Windows the
  // registry is the one machine's.
  void SetUp() override {
    SetupMachine::SetUp();
    forget_binding();
  }
  void TearDown() override {
    forget_binding();
    SetupMachine::TearDown();
  }
  static void forget_binding() {
    if (auto key = win32::RegOpenKeyExW(HKEY_LOCAL_MACHINE, owner_setup_subkey(kOwner), 0,
                                        KEY_SET_VALUE)) {
      (void)win32::RegDeleteValueW(*key, kOwnerBindingValue);
    }
  }

  static SetupRequest request_for(std::string_view state,
                                  SetupOperation operation = SetupOperation::Install) {
    return install_request_for(state, operation);
  }

  SetupStep<OwnerSetupClaim> claim(const SetupRequest& request) {
    return claim_owner_setup(
        request, [&](std::string_view owner, std::span<const std::uint16_t> ports) {
          removed_.push_back(std::string(owner) + " " + std::to_string(ports[0]) + "," +
                             std::to_string(ports[1]));
          if (remove_failure_) return SetupStep<void>(Err(*remove_failure_));
          return SetupStep<void>();
        });
  }
  static std::string removal_of(std::string_view state) {
    const auto ports = derive_proxy_ports(NativeString(state));
    return std::string(kOwner) + " " + std::to_string(ports[0]) + "," + std::to_string(ports[1]);
  }

  static std::optional<StoredValue> stored() {
    auto key = win32::RegCreateKeyExW(HKEY_LOCAL_MACHINE, owner_setup_subkey(kOwner), 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, nullptr);
    EXPECT_TRUE(key);
    StoredValue value;
    win32::DWORD size = 0;
    if (!win32::RegQueryValueExW(*key, kOwnerBindingValue, nullptr, &value.type, nullptr, &size))
      return std::nullopt;
    value.bytes.resize(size);
    EXPECT_TRUE(win32::RegQueryValueExW(*key, kOwnerBindingValue, nullptr, &value.type,
                                        value.bytes.data(), &size));
    return value;
  }
  // Windows's RegSetValueExW stores a string's data with the NUL it finds
  // just past it: the planted bytes are followed by a unit that is none.
  static void plant(DWORD type, std::span<const win32::BYTE> bytes) {
    std::vector<win32::BYTE> followed(bytes.begin(), bytes.end());
    followed.insert(followed.end(), {'x', 'x'});
    win32::testing::plant_registry_value(owner_setup_subkey(kOwner), kOwnerBindingValue, type,
                                         std::span(followed).first(bytes.size()));
  }
  static SetupFailure registry_read(std::string detail) {
    return SetupFailure::plain(SetupStage::StateDirectory, SetupFailureCode::SetupRegistryRead,
                               std::move(detail));
  }
  static SetupFailure conflict(std::string_view bound, std::string_view requested) {
    return SetupFailure::plain(
        SetupStage::StateDirectory, SetupFailureCode::OwnerSetupConflict,
        "owner setup is bound to " + std::string(bound) + "; requested " + std::string(requested));
  }
  // Whether the owner's mutex is free: a claim from another thread is not
  // refused as a run already active (it may fail on the binding).
  bool claimable_elsewhere(const SetupRequest& request) {
    bool free = false;
    std::thread([&] {
      auto claimed = claim(request);
      free = claimed || claimed.error().code != SetupFailureCode::SetupLifecycleActive;
    }).join();
    return free;
  }

  std::vector<std::string> removed_;
  std::optional<SetupFailure> remove_failure_;
};

TEST_F(OwnerBindingTest, TheKeyNamesTheMutexAndRegistryKeyWhateverTheSidsCase) {
  EXPECT_EQ(owner_setup_key("s-1-5-21-1-2-3-1001"), owner_setup_key(kOwner));
  EXPECT_EQ(owner_setup_key(kOwner).size(), 64u);
  EXPECT_EQ(owner_setup_subkey(kOwner), u"SOFTWARE\\Quillmere\\WindowsSandbox\\Owners\\" +
                                            utf8_to_utf16(owner_setup_key(kOwner)));
}

// First install binds; the same directory is accepted again; uninstall clears
// the value at its end and a second clear is no error.
TEST_F(OwnerBindingTest, BindAcceptAndClear) {
  {
    auto first = claim(request_for("C:\\t\\state"));
    ASSERT_TRUE(first) << first.error().detail;
    EXPECT_EQ(stored(), binding_of("C:\\t\\state"));
  }
  auto again = claim(request_for("C:\\t\\state", SetupOperation::Uninstall));
  ASSERT_TRUE(again);
  EXPECT_EQ(stored(), binding_of("C:\\t\\state"));
  ASSERT_TRUE(clear_owner_binding(again->key()));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(clear_owner_binding(again->key()));
  EXPECT_TRUE(removed_.empty());

  // The bound text is capped at 32,768 units with its NUL.
  EXPECT_TRUE(write_owner_binding(again->key(), NativeString(std::string(32767, 'a'))));
  EXPECT_EQ(write_owner_binding(again->key(), NativeString(std::string(32768, 'a'))).error(),
            SetupFailure::plain(SetupStage::StateDirectory, SetupFailureCode::SetupRegistryWrite,
                                "requested state directory exceeds the supported path bound"));
}

// The same directory spelt otherwise keeps the binding while the request's
// ports are those of the bound spelling; when the client derived another
// pair from its spelling, the bound pair's filters are removed and the
// binding takes the new spelling, so the bound spelling always names the
// pair installed last.
TEST_F(OwnerBindingTest, AnotherSpellingOfTheBoundDirectory) {
  struct Case {
    std::string_view requested;
    bool bound_ports;  // the request carries the bound spelling's pair
    bool moved;
  } cases[] = {
      {"C:\\t\\state", false, false},
      {"c:\\T\\STATE", true, false},
      {"c:\\T\\STATE", false, true},
      {"\\\\?\\C:\\t\\.\\state", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    removed_.clear();
    plant(REG_SZ, binding_of("C:\\t\\state").bytes);
    SetupRequest request = request_for(c.requested);
    if (c.bound_ports) request.proxy_ports = request_for("C:\\t\\state").proxy_ports;
    ASSERT_TRUE(claim(request));
    EXPECT_EQ(stored(), binding_of(c.moved ? c.requested : "C:\\t\\state"));
    EXPECT_EQ(removed_,
              c.moved ? std::vector{removal_of("C:\\t\\state")} : std::vector<std::string>{});
  }

  // A failed removal fails the claim and keeps the old spelling.
  plant(REG_SZ, binding_of("C:\\t\\state").bytes);
  remove_failure_ = SetupFailure::plain(SetupStage::Wfp, SetupFailureCode::WfpFilter, "gone wrong");
  EXPECT_EQ(claim(request_for("c:\\T\\STATE")).error(), *remove_failure_);
  EXPECT_EQ(stored(), binding_of("C:\\t\\state"));
}

// A respelt re-install followed by an uninstall of that spelling: every pair
// ever installed has been removed by one of the two runs.
TEST_F(OwnerBindingTest, ARespeltReinstallLeavesOnlyThePairUninstallRemoves) {
  ASSERT_TRUE(claim(request_for("C:\\t\\state")));
  const SetupRequest respelt = request_for("C:\\T\\State");
  ASSERT_TRUE(claim(respelt));
  EXPECT_EQ(removed_, std::vector{removal_of("C:\\t\\state")});
  auto uninstall = claim(request_for("C:\\T\\State", SetupOperation::Uninstall));
  ASSERT_TRUE(uninstall);
  // The uninstall removes the request's pair, which is the bound one.
  EXPECT_EQ(stored(), binding_of("C:\\T\\State"));
  EXPECT_EQ(removed_.size(), 1u);
}

TEST_F(OwnerBindingTest, AnotherDirectoryConflictsUntilTheOldOneIsGone) {
  ASSERT_TRUE(win32::CreateDirectoryW(u"C:\\t\\old", nullptr));
  ASSERT_TRUE(claim(request_for("C:\\t\\old")));
  EXPECT_EQ(claim(request_for("C:\\t\\new")).error(), conflict("C:\\t\\old", "C:\\t\\new"));
  // Whatever stands there counts, a file as much as a directory.
  ASSERT_TRUE(win32::RemoveDirectoryW(u"C:\\t\\old"));
  ASSERT_TRUE(win32::CreateFileW(u"C:\\t\\old", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0));
  EXPECT_EQ(claim(request_for("C:\\t\\new")).error(), conflict("C:\\t\\old", "C:\\t\\new"));
  ASSERT_TRUE(win32::DeleteFileW(u"C:\\t\\old"));
  EXPECT_TRUE(removed_.empty());
  EXPECT_EQ(stored(), binding_of("C:\\t\\old"));
  win32::testing::fail_call("GetFileAttributesW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(claim(request_for("C:\\t\\new")).error(),
            registry_read("failed to inspect the existing owner setup root C:\\t\\old: " +
                          win32::os_error_text(ERROR_ACCESS_DENIED)));
  win32::testing::clear_faults();

  // An uninstall never rebinds, even once the bound directory is gone.
  EXPECT_EQ(claim(request_for("C:\\t\\new", SetupOperation::Uninstall)).error(),
            conflict("C:\\t\\old", "C:\\t\\new"));
  remove_failure_ = SetupFailure::plain(SetupStage::Wfp, SetupFailureCode::WfpFilter, "no");
  EXPECT_EQ(claim(request_for("C:\\t\\new")).error(), *remove_failure_);
  EXPECT_EQ(stored(), binding_of("C:\\t\\old"));
  remove_failure_.reset();
  removed_.clear();
  ASSERT_TRUE(claim(request_for("C:\\t\\new")));
  EXPECT_EQ(removed_, std::vector{removal_of("C:\\t\\old")});
  EXPECT_EQ(stored(), binding_of("C:\\t\\new"));
}

TEST_F(OwnerBindingTest, TheStoredValueIsCheckedBeforeUse) {
  const std::vector<win32::BYTE> odd{'C', 0, ':'};
  const std::vector<win32::BYTE> only_nul{0, 0};
  const std::vector<win32::BYTE> too_long(65538, 'a');
  const std::string invalid = "owner setup binding has an invalid registry value type or size";
  struct Case {
    const char* name;
    win32::DWORD type;
    std::vector<win32::BYTE> bytes;
    std::string detail;
  } cases[] = {
      {"expand", REG_EXPAND_SZ, binding_of("C:\\t").bytes, invalid},
      {"odd", REG_SZ, odd, invalid},
      {"zero", REG_SZ, {}, invalid},
      {"only a NUL", REG_SZ, only_nul, "owner setup binding is empty"},
      {"too long", REG_SZ, too_long, "owner setup binding exceeds the supported path bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.type, c.bytes);
    EXPECT_EQ(claim(request_for("C:\\t")).error(), registry_read(c.detail));
    EXPECT_EQ(stored(), (StoredValue{c.type, c.bytes}));
  }
  // A failed claim holds nothing.
  EXPECT_TRUE(claimable_elsewhere(request_for("C:\\t")));

  // Without a NUL the text runs to the end of the data; at the largest size
  // the bound admits the whole text is read (its ports are those of all
  // 32,768 units), and as nothing stands there the install rebinds.
  plant(REG_SZ, utf16_bytes(u"C:\\t"));
  EXPECT_TRUE(claim(request_for("C:\\t")));
  EXPECT_EQ(stored(), (StoredValue{REG_SZ, utf16_bytes(u"C:\\t")}));
  std::vector<win32::BYTE> largest(65536, 'a');
  plant(REG_SZ, largest);
  removed_.clear();
  ASSERT_TRUE(claim(request_for("C:\\t")));
  EXPECT_EQ(removed_, std::vector{removal_of(
                          NativeString::from_utf16(std::u16string(32768, u'\x6161')).display())});
  EXPECT_EQ(stored(), binding_of("C:\\t"));
}

TEST_F(OwnerBindingTest, PlatformFailuresHoldNothing) {
  struct Case {
    const char* call;
    std::string detail;
  } cases[] = {
      {"CreateMutexW", "failed to create the owner setup lifecycle mutex: Windows error 5"},
      {"RegCreateKeyExW", "failed to open the owner setup registry: Windows error 5"},
      {"RegQueryValueExW", "failed to query the owner setup binding size: Windows error 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    win32::testing::fail_call(c.call, 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(claim(request_for("C:\\t")).error(), registry_read(c.detail));
    win32::testing::clear_faults();
    EXPECT_TRUE(claimable_elsewhere(request_for("C:\\t")));
    ASSERT_TRUE(clear_owner_binding(claim(request_for("C:\\t"))->key()));
  }
  win32::testing::fail_call("RegSetValueExW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(claim(request_for("C:\\t")).error(),
            SetupFailure::plain(SetupStage::StateDirectory, SetupFailureCode::SetupRegistryWrite,
                                "failed to claim the owner setup binding: Windows error 5"));
  win32::testing::fail_call("RegDeleteValueW", 1, ERROR_ACCESS_DENIED);
  auto held = claim(request_for("C:\\t"));
  ASSERT_TRUE(held);
  EXPECT_EQ(clear_owner_binding(held->key()).error(),
            SetupFailure::plain(SetupStage::StateDirectory, SetupFailureCode::SetupRegistryWrite,
                                "failed to clear the owner setup binding: Windows error 5"));
}

// A second run of the same owner is refused at once; another owner is not
// held up; the run may start once the first ends.
TEST_F(OwnerBindingTest, OneRunPerOwnerAtATime) {
  const SetupRequest request = request_for("C:\\t");
  std::optional<OwnerSetupClaim> first;
  {
    auto claimed = claim(request);
    ASSERT_TRUE(claimed);
    first.emplace(std::move(*claimed));
  }
  std::optional<SetupFailure> refused;
  std::thread([&] {
    auto second = claim(request);
    if (!second) refused = second.error();
  }).join();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, SetupFailure::windows(SetupStage::StateDirectory,
                                            SetupFailureCode::SetupLifecycleActive, WAIT_TIMEOUT,
                                            "another Windows setup lifecycle is active for this "
                                            "user"));
  SetupRequest other = request;
  other.owner_sid = "S-1-5-21-1-2-3-1002";
  EXPECT_TRUE(claimable_elsewhere(other));
  first.reset();
  EXPECT_TRUE(claimable_elsewhere(request));
}

// A run that crashed holding the mutex does not lock its owner out.
TEST_F(OwnerBindingTest, AnAbandonedMutexIsTakenOver) {
  const SetupRequest request = request_for("C:\\t");
  {
    win32::testing_child::RoleChild child("ClaimOwnerSetup");
    ASSERT_EQ(child.answer(), 'y');
    child.finish();
  }
  auto taken = claim(request);
  ASSERT_TRUE(taken) << taken.error().detail;
  EXPECT_EQ(stored(), binding_of("C:\\t"));
}

}  // namespace
}  // namespace quillmere::windows::setup_program
