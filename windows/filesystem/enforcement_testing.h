// Fixtures for the launch-time enforcement tests: plans made by hand from
// directories below C:\work (each target pinned as the planner pins it),
// the entry run in this process or in a child stopped at a crash point, and
// the checks the tests read objects with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/wine_testing.h"
#include "win32/constants.h"
#include "win32/file.h"
#include "win32/file_security.h"
#include "win32/standin/test_machine.h"
#include "windows/capability/transitions_testing.h"
#include "windows/filesystem/acl.h"
#include "windows/filesystem/enforce.h"
#include "windows/filesystem/profile_digest.h"

namespace quillmere::windows::filesystem::testing {

inline const std::string kGroupSid = "S-1-5-21-77-88-99-513";

struct TargetSpec {
  const char* path;
  TargetKind kind;
};

struct MissingSpec {
  const char* path;
  MissingTargetKind kind;
  const char* anchor;
};

class EnforcementTest : public capability::testing::JournalCrashTest {
 protected:
  // A test's own SetUp returns when this skipped or failed.
  void SetUp() override {
    if (quillmere::testing::running_under_wine()) {
      GTEST_SKIP() << "Wine keeps no file DACLs (it reads one back from the Unix mode bits): the "
                      "capability store refuses its lock and state files, which never read back "
                      "as protected and owner-only, and every DACL written reads back otherwise";
    }
    JournalCrashTest::SetUp();
    if (!HasFatalFailure()) ASSERT_TRUE(win32::create_directory_all(path(u"C:\\work")));
  }
  // A test's C:\work path; on Windows in the test machine's own directory.
  static NativeString path(const char* text) {
    return NativeString(win32::standin::on_test_machine(text));
  }
  static std::u16string path(const char16_t* text) { return win32::standin::on_test_machine(text); }

  static void make_directories(std::initializer_list<const char16_t*> directories) {
    for (const char16_t* directory : directories) {
      ASSERT_TRUE(win32::create_directory_all(path(directory)));
    }
  }
  static void make_file(const char16_t* file, std::string_view content = "x") {
    auto handle = win32::CreateFileW(path(file), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(win32::WriteFile(
        *handle, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  }

  // Sets `sddl`'s DACL on the object as another program would.
  static void set_dacl(std::u16string_view at, const std::string& sddl) {
    const std::u16string on_machine = win32::standin::on_test_machine(at);
    auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        utf8_to_utf16(sddl), SDDL_REVISION_1);
    ASSERT_TRUE(descriptor);
    ASSERT_TRUE(win32::testing::change_file_security(on_machine, *descriptor));
  }

  // The plan the planner would give for these targets (in key order) and
  // missing targets (each anchor pinned).
  static FilesystemEnforcementPlan plan_of(std::vector<TargetSpec> targets,
                                           std::vector<MissingSpec> missing = {}) {
    FilesystemEnforcementPlan plan;
    for (const TargetSpec& spec : targets) {
      const std::uint32_t access =
          spec.kind == TargetKind::PlatformReadRoot ? FILE_GENERIC_READ : WRITE_DAC | READ_CONTROL;
      auto pinned = open_pinned_path(path(spec.path), access, FILE_SHARE_READ | FILE_SHARE_WRITE);
      EXPECT_TRUE(pinned) << spec.path;
      if (pinned) plan.targets.push_back({std::move(*pinned), {}, spec.kind});
    }
    std::ranges::sort(plan.targets, [](const auto& a, const auto& b) {
      return policy::native_path_key(a.pinned.final_path) <
             policy::native_path_key(b.pinned.final_path);
    });
    for (const MissingSpec& spec : missing) {
      MissingTarget target;
      target.path = path(spec.path);
      target.kind = spec.kind;
      if (spec.anchor != nullptr) {
        auto anchor = open_pinned_path(path(spec.anchor), WRITE_DAC | READ_CONTROL,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE);
        EXPECT_TRUE(anchor) << spec.anchor;
        if (anchor) target.anchor = std::move(*anchor);
      }
      plan.missing.push_back(std::move(target));
    }
    for (const EnforcementTarget& target : plan.targets) {
      if (target.kind != TargetKind::DenyRoot &&
          target.kind != TargetKind::ReadOnlyInsideWriteRoot) {
        plan.base_path = target.pinned.final_path;
        break;
      }
    }
    plan.profile_sha256 = compute_filesystem_profile_sha256(plan.targets, plan.missing);
    return plan;
  }

  AclResult<FilesystemEnforcement> enforce(const FilesystemEnforcementPlan& plan) const {
    return enforce_filesystem_acls(plan, store(), kGroupSid);
  }

  // The entry in a forked child; its exit code: 0 done, 1 failed,
  // kCrashExitCode stopped.
  int enforce_in_child(const FilesystemEnforcementPlan& plan,
                       const std::function<void()>& arm) const {
    return capability::testing::run_in_child([&] {
      arm();
      auto done = enforce(plan);
      if (!done) std::fprintf(stderr, "child: %s\n", done.error().message().c_str());
      return done ? 0 : 1;
    });
  }

  // The capability SID the state holds for a role.
  std::optional<std::string> sid_of(const FilesystemEnforcementPlan& plan,
                                    capability::CapabilityRole role, const NativeString& at) const {
    for (const auto& entry : locked_state().entries) {
      if (entry.profile_sha256 == plan.profile_sha256 && entry.role == role &&
          policy::native_paths_equal(entry.path, at)) {
        return entry.sid;
      }
    }
    return std::nullopt;
  }

  // Whether the object's DACL holds `entry` exactly once, explicit (or
  // inherited when asked).
  static bool carries(const NativeString& at, const AclPlanEntry& entry, bool inherited = false) {
    auto dacl = dacl_of(at);
    auto sid = parse_sid(kAclEntryComponent, entry.sid);
    if (!dacl || !sid) return false;
    std::vector<std::uint8_t> bytes = dacl->bytes;
    bytes.resize((bytes.size() + 3) & ~std::size_t{3});
    return compare_sid_aces(at, win32::SecurityView(bytes), entry, *sid, inherited).has_value();
  }

  const capability::ManagedAclObject* record_of(const capability::CapabilityState& state,
                                                const NativeString& at) const {
    return capability::find_record_by_path(state.acl_objects, policy::object_path_key(at));
  }
};

}  // namespace quillmere::windows::filesystem::testing
