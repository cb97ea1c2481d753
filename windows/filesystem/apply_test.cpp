#include "windows/filesystem/apply.h"

#include <gtest/gtest.h>

#include "win32/fault.h"
#include "win32/file_security.h"
#include "windows/filesystem/enforcement_testing.h"

namespace quillmere::windows::filesystem {
namespace {

using Kind = FilesystemAclError::Kind;

const std::string kPlanned = "S-1-5-21-5-5-5-2";
const std::string kKept = "S-1-5-21-5-5-5-1";
const std::string kRemoved = "S-1-5-21-5-5-5-9";

class ApplyTest : public testing::EnforcementTest {
 protected:
  void SetUp() override {
    EnforcementTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    make_directories({u"C:\\work\\a\\x", u"C:\\work\\b", u"C:\\work\\c"});
  }

  // A required object asking for the planned SID's modify entry, without
  // the removal SID.
  static PinnedPlanObject required(const char* at) {
    PinnedPlanObject object;
    merge_plan_entries_into(object.object, path(at));
    object.pinned =
        open_pinned_path(path(at), WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE)
            .value();
    return object;
  }
  static void merge_plan_entries_into(AclPlanObject& object, const NativeString& at) {
    AclPlan plan;
    merge_plan_entries(plan, at, {{kPlanned, kModifyMask, false, true}}, {kRemoved}, {});
    object = std::move(plan.begin()->second);
  }

  AclResult<std::vector<PinnedPath>> apply(std::vector<PinnedPlanObject> plan) const {
    auto locked = store().lock_for_mutation();
    EXPECT_TRUE(locked) << locked.error().display();
    if (!locked) return Err(FilesystemAclError::from(locked.error()));
    return apply_managed_acls(std::move(plan), *locked);
  }
};

// Entries the object inherits reappear explicit (once each), the removal
// SID's go, an explicit entry of the planned SID with another mask is
// replaced, and the DACL is written protected and recorded.
TEST_F(ApplyTest, TheCanonicalDacl) {
  set_dacl(u"C:\\work\\a", "D:P(A;OICI;FA;;;" + owner_ + ")(A;OICI;0x1200a9;;;" + kKept +
                               ")(A;OICI;FA;;;" + kRemoved + ")");
  set_dacl(u"C:\\work\\a\\x", "D:(A;;0x1;;;" + kPlanned + ")(A;OICI;FA;;;" + owner_ +
                                  ")(A;OICIID;0x1200a9;;;" + kKept + ")(A;OICIID;FA;;;" + kRemoved +
                                  ")");
  std::vector<PinnedPlanObject> plan;
  plan.push_back(required("C:\\work\\a\\x"));
  auto applied = apply(std::move(plan));
  ASSERT_TRUE(applied) << applied.error().message();
  const NativeString x = path("C:\\work\\a\\x");
  const std::optional<PersistedDacl> now = dacl_of(x);
  ASSERT_TRUE(now && now->protected_dacl);
  EXPECT_TRUE(carries(x, {kPlanned, kModifyMask, false, true}));
  EXPECT_TRUE(carries(x, {kKept, 0x1200A9, false, true}));
  EXPECT_TRUE(carries(x, {owner_, 0x1F01FF, false, true}));
  EXPECT_FALSE(carries(x, {kRemoved, 0x1F01FF, false, true}));
  const capability::CapabilityState state = locked_state();
  const capability::ManagedAclObject* record = record_of(state, x);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->current, *now);
  EXPECT_EQ(record->original.protected_dacl, false);

  // Applied again: nothing to do, nothing written.
  win32::testing::fail_call("SetSecurityInfo", 1, ERROR_ACCESS_DENIED);
  std::vector<PinnedPlanObject> again;
  again.push_back(required("C:\\work\\a\\x"));
  auto second = apply(std::move(again));
  win32::testing::clear_faults();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->size(), 1u);
}

// An object in plan state at the pre-pass whose DACL changes before its
// turn fails the pass; the object already changed is put back.
TEST_F(ApplyTest, AChangeAfterThePrePassFails) {
  auto plan_of_two = [] {
    std::vector<PinnedPlanObject> plan;
    plan.push_back(required("C:\\work\\a"));
    plan.push_back(required("C:\\work\\b"));
    return plan;
  };
  std::vector<PinnedPlanObject> b_only;
  b_only.push_back(required("C:\\work\\b"));
  ASSERT_TRUE(apply(std::move(b_only)));
  const PersistedDacl a = *dacl_of(path("C:\\work\\a"));
  // Inside the journal write of the first object's change.
  capability::testing::before_next_read_back(
      [&] { set_dacl(u"C:\\work\\b", "D:P(A;OICI;FA;;;" + owner_ + ")"); });
  auto applied = apply(plan_of_two());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, Kind::DescriptorSnapshotMismatch);
  EXPECT_EQ(applied.error().path, path("C:\\work\\b"));
  EXPECT_EQ(dacl_of(path("C:\\work\\a")), a);
}

// The object written is the one pinned for the plan: a directory renamed
// away after it was pinned and replaced by another under its name is
// refused, and neither directory is written.
TEST_F(ApplyTest, AnObjectReplacedAfterPinningIsRefused) {
  std::vector<PinnedPlanObject> plan;
  plan.push_back(required("C:\\work\\b"));
  ASSERT_TRUE(win32::MoveFileExW(path(u"C:\\work\\b"), path(u"C:\\work\\b-old"), 0));
  make_directories({u"C:\\work\\b"});
  const std::optional<PersistedDacl> old_b = dacl_of(path("C:\\work\\b-old"));
  const std::optional<PersistedDacl> new_b = dacl_of(path("C:\\work\\b"));
  auto applied = apply(std::move(plan));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, Kind::CapabilityTransition) << applied.error().message();
  EXPECT_EQ(dacl_of(path("C:\\work\\b-old")), old_b);
  EXPECT_EQ(dacl_of(path("C:\\work\\b")), new_b);
  EXPECT_TRUE(locked_state().acl_objects.empty());
}

// A removal SID inside an entry that is not a plain allowed or denied one
// cannot be stripped safely: nothing is written.
TEST_F(ApplyTest, ARemovalSidInAnotherKindOfEntryIsRefused) {
  const win32::SecurityBuffer sid = parse_sid(kAclEntryComponent, kRemoved).value();
  std::vector<std::uint8_t> entry = {0x09, 0, 0, 0, 0xFF, 0x01, 0x1F, 0x00};  // callback allow
  entry.insert(entry.end(), sid.begin(), sid.end());
  entry[2] = static_cast<std::uint8_t>(entry.size());
  win32::SecurityBuffer acl = win32::InitializeAcl(8 + entry.size(), ACL_REVISION).value();
  ASSERT_TRUE(win32::AddAce(acl, ACL_REVISION, MAXDWORD, entry));
  win32::AbsoluteSecurityDescriptor absolute;
  absolute.Control = SE_DACL_PRESENT | SE_DACL_PROTECTED;
  absolute.Dacl = acl;
  ASSERT_TRUE(win32::testing::change_file_security(path(u"C:\\work\\b"),
                                                   win32::MakeSelfRelativeSD(absolute).value()));
  const PersistedDacl before = *dacl_of(path("C:\\work\\b"));
  std::vector<PinnedPlanObject> plan;
  plan.push_back(required("C:\\work\\b"));
  auto applied = apply(std::move(plan));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, Kind::UnsupportedGuardAce);
  EXPECT_EQ(applied.error().ace_type, 0x09);
  EXPECT_EQ(dacl_of(path("C:\\work\\b")), before);
  EXPECT_FALSE(locked_state().pending_acl_mutation);
}

// A descendant gone since the scan is passed over; a planned root that is
// gone fails the pin.
TEST_F(ApplyTest, GoneObjects) {
  PinnedPlanObject optional;
  optional.object.path = path("C:\\work\\a\\gone");
  optional.object.planned = true;
  std::vector<PinnedPlanObject> plan;
  plan.push_back(required("C:\\work\\a"));
  plan.push_back(std::move(optional));
  auto applied = apply(std::move(plan));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->size(), 1u);

  std::vector<PinnedPlanObject> missing;
  missing.push_back(required("C:\\work\\c"));
  missing.back().pinned.reset();  // the plan's pin closed, so the directory can go
  ASSERT_TRUE(win32::RemoveDirectoryW(path(u"C:\\work\\c")));
  missing.back().pinned = PinnedPath{};  // required, as planned
  auto failed = apply(std::move(missing));
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().kind, Kind::InvalidPath);
  EXPECT_EQ(failed.error().invalid_path->kind, EnforcementPathError::Kind::Open);
  EXPECT_TRUE(failed.error().invalid_path->code == ERROR_FILE_NOT_FOUND ||
              failed.error().invalid_path->code == ERROR_PATH_NOT_FOUND);
}

// Windows may keep a DACL in another byte form than the one computed: the
// read-back catches it, the object gets its DACL back and the journal
// settles on `prior`.
TEST_F(ApplyTest, AStoredFormThatDiffersIsRolledBack) {
  const PersistedDacl before = *dacl_of(path("C:\\work\\b"));
  // Armed inside the journal's write, so that the object's write is next.
  capability::testing::before_next_read_back(
      [] { win32::testing::pad_entries_in_next_file_write(); });
  std::vector<PinnedPlanObject> plan;
  plan.push_back(required("C:\\work\\b"));
  auto applied = apply(std::move(plan));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, Kind::DescriptorSnapshotMismatch);
  EXPECT_EQ(dacl_of(path("C:\\work\\b")), before);
  const capability::CapabilityState state = locked_state();
  EXPECT_FALSE(state.pending_acl_mutation);
  EXPECT_EQ(record_of(state, path("C:\\work\\b")), nullptr);
}

// The third object fails: the first two are put back, newest first (a
// failure restoring the second stops there and names it).
TEST_F(ApplyTest, AFailureRestoresEarlierObjectsNewestFirst) {
  const PersistedDacl a = *dacl_of(path("C:\\work\\a"));
  const PersistedDacl b = *dacl_of(path("C:\\work\\b"));
  auto three = [] {
    std::vector<PinnedPlanObject> plan;
    for (const char* at : {"C:\\work\\a", "C:\\work\\b", "C:\\work\\c"})
      plan.push_back(required(at));
    return plan;
  };
  win32::testing::fail_call("SetSecurityInfo", 3, ERROR_ACCESS_DENIED);
  auto applied = apply(three());
  win32::testing::clear_faults();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, Kind::AclApply);
  EXPECT_EQ(applied.error().path, path("C:\\work\\c"));
  EXPECT_EQ(dacl_of(path("C:\\work\\a")), a);
  EXPECT_EQ(dacl_of(path("C:\\work\\b")), b);
  EXPECT_TRUE(locked_state().acl_objects.empty());
  EXPECT_FALSE(locked_state().pending_acl_mutation);

  // The restoration's first write (the second object's) fails.
  win32::testing::fail_call("SetSecurityInfo", 3, ERROR_ACCESS_DENIED, 2);
  auto unrecovered = apply(three());
  win32::testing::clear_faults();
  ASSERT_FALSE(unrecovered);
  ASSERT_EQ(unrecovered.error().kind, Kind::JournalRecovery);
  EXPECT_EQ(unrecovered.error().original->path, path("C:\\work\\c"));
  EXPECT_EQ(unrecovered.error().recovery->path, path("C:\\work\\b"));
  EXPECT_NE(dacl_of(path("C:\\work\\a")), a);
}

// An optional object below an ancestor that is already in plan state is
// still checked: a file moved into a read-only directory from the writable
// part keeps the write root's entries and lacks the deny entry, and is
// repaired (linked to that ancestor) rather than passed over.
TEST_F(ApplyTest, AMovedFileUnderAnUnchangedAncestorIsRepaired) {
  make_directories({u"C:\\work\\w\\.git"});
  make_file(u"C:\\work\\w\\f");
  const FilesystemEnforcementPlan plan =
      plan_of({{"C:\\work\\w", TargetKind::WriteRoot},
               {"C:\\work\\w\\.git", TargetKind::ReadOnlyInsideWriteRoot}});
  ASSERT_TRUE(enforce(plan));
  ASSERT_TRUE(win32::MoveFileExW(path(u"C:\\work\\w\\f"), path(u"C:\\work\\w\\.git\\f"), 0));
  auto second = enforce(plan);
  ASSERT_TRUE(second) << second.error().message();
  const std::string guard = *sid_of(plan, capability::CapabilityRole::ProfileGuard, plan.base_path);
  const NativeString moved = path("C:\\work\\w\\.git\\f");
  EXPECT_TRUE(carries(moved, {guard, kDenyWriteMask, true, false}));
  const capability::CapabilityState state = locked_state();
  const capability::ManagedAclObject* record = record_of(state, moved);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->restore_parent);
  EXPECT_TRUE(policy::native_paths_equal(record->restore_parent->path, path("C:\\work\\w\\.git")));
}

}  // namespace
}  // namespace quillmere::windows::filesystem
