// Journalled changes stopped by a crash at each point: the state the next
// lock reads holds the journal in the phase the crash left, and the object
// shows what the steps before it made.
#include <gtest/gtest.h>

#include "windows/capability/transitions_testing.h"

namespace quillmere::windows::capability {
namespace {

using testing::kAfterJournal;
using testing::kAfterObjectChange;
using testing::kCrashExitCode;
using Phase = MaterializationRemovalPhase;

class JournalCrashTest : public testing::JournalCrashTest {
 protected:
  bool exists(const NativeString& path) const {
    return win32::GetFileAttributesW(path.to_utf16()).has_value();
  }
};

TEST_F(JournalCrashTest, AclMutation) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const NativeString path = make_directory("granted");
  const PersistedDacl original = *dacl_of(path);
  const PersistedDacl granted = granted_dacl();
  const PersistedFileIdentity id = *identity_of(path);

  // Stopped before the DACL write: journalled, the object unchanged; the
  // journal resolves from what the object shows.
  ASSERT_EQ(run_in_child_until(acl_grant_change(path), kAfterJournal), kCrashExitCode);
  CapabilityState state = locked_state();
  ASSERT_TRUE(state.pending_acl_mutation);
  EXPECT_FALSE(state.pending_acl_mutation->prior);
  EXPECT_EQ(state.pending_acl_mutation->after, granted);
  EXPECT_EQ(dacl_of(path), original);
  {
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    EXPECT_EQ(CapabilityState::resolve_acl_mutation(*locked, id, *dacl_of(path)).value(), false);
  }
  EXPECT_TRUE(locked_state().acl_objects.empty());

  // Stopped after the write, before the resolution was durable.
  ASSERT_EQ(run_in_child_until(acl_grant_change(path), kAfterObjectChange), kCrashExitCode);
  state = locked_state();
  ASSERT_TRUE(state.pending_acl_mutation);
  EXPECT_EQ(dacl_of(path), granted);
  EXPECT_FALSE(exists(store().replacement_path()));
  {
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    EXPECT_EQ(CapabilityState::resolve_acl_mutation(*locked, id, *dacl_of(path)).value(), true);
  }
  state = locked_state();
  ASSERT_EQ(state.acl_objects.size(), 1u);
  EXPECT_EQ(state.acl_objects[0].original, original);
  EXPECT_EQ(state.acl_objects[0].current, granted);

  // The release, stopped after its write: the managed record waits for the
  // resolution, the object already shows its original DACL.
  ASSERT_EQ(run_in_child_until(acl_release_change(path, original), kAfterObjectChange),
            kCrashExitCode);
  state = locked_state();
  ASSERT_TRUE(state.pending_acl_mutation);
  EXPECT_FALSE(state.pending_acl_mutation->next);
  EXPECT_EQ(state.acl_objects.size(), 1u);
  EXPECT_EQ(dacl_of(path), original);
  // Run to its end, a change leaves no journal.
  {
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    EXPECT_EQ(CapabilityState::resolve_acl_mutation(*locked, id, *dacl_of(path)).value(), true);
  }
  EXPECT_EQ(run_in_child_until(acl_grant_change(path)), 0);
  state = locked_state();
  EXPECT_FALSE(state.pending_acl_mutation);
  EXPECT_EQ(state.acl_objects.size(), 1u);
}

TEST_F(JournalCrashTest, InheritedAclRelease) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const NativeString path = make_directory("child");
  ASSERT_TRUE(run_to_end(acl_grant_change(path, work_path())));
  const PersistedFileIdentity id = *identity_of(path);
  ASSERT_EQ(locked_state().acl_objects.size(), 1u);
  ASSERT_TRUE(locked_state().acl_objects[0].restore_parent);

  // Stopped before the object inherits again, then after: the journal holds
  // the record either way; the object is protected only before.
  for (std::size_t crash_before : {kAfterJournal, kAfterObjectChange}) {
    SCOPED_TRACE(crash_before);
    ASSERT_EQ(run_in_child_until(inherited_release_change(path), crash_before), kCrashExitCode);
    CapabilityState state = locked_state();
    ASSERT_TRUE(state.pending_inherited_acl_release);
    EXPECT_EQ(state.pending_inherited_acl_release->object, state.acl_objects.at(0));
    EXPECT_EQ(dacl_of(path)->protected_dacl, crash_before == kAfterJournal);
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(CapabilityState::finish_inherited_acl_release(*locked, id, false));
  }
  EXPECT_EQ(run_in_child_until(inherited_release_change(path)), 0);
  CapabilityState state = locked_state();
  EXPECT_FALSE(state.pending_inherited_acl_release);
  EXPECT_TRUE(state.acl_objects.empty());
}

TEST_F(JournalCrashTest, Materialization) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const NativeString path = work_path("made");
  const NativeString marker = work_path("made\\.quillmere-materialized-path");
  ASSERT_EQ(run_in_child_until(materialization_change(path), kAfterJournal), kCrashExitCode);
  CapabilityState state = locked_state();
  ASSERT_TRUE(state.pending_materialization);
  EXPECT_FALSE(exists(path));
  {
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(CapabilityState::finish_materialization(*locked, std::nullopt));
  }

  ASSERT_EQ(run_in_child_until(materialization_change(path), kAfterObjectChange), kCrashExitCode);
  state = locked_state();
  ASSERT_TRUE(state.pending_materialization);
  EXPECT_TRUE(exists(marker));
  EXPECT_TRUE(state.materialized_objects.empty());
  // What a reconciliation finds, it removes before the journal is dropped.
  ASSERT_TRUE(win32::DeleteFileW(marker.to_utf16()));
  ASSERT_TRUE(win32::RemoveDirectoryW(path.to_utf16()));
  {
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(CapabilityState::finish_materialization(*locked, std::nullopt));
  }

  EXPECT_EQ(run_in_child_until(materialization_change(path)), 0);
  state = locked_state();
  EXPECT_FALSE(state.pending_materialization);
  ASSERT_EQ(state.materialized_objects.size(), 1u);
  EXPECT_EQ(state.materialized_objects[0].identity, identity_of(path));
  EXPECT_EQ(state.materialized_objects[0].marker_identity, identity_of(marker));
}

TEST_F(JournalCrashTest, MaterializationRemoval) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const NativeString path = work_path("made");
  const NativeString marker = work_path("made\\.quillmere-materialized-path");
  struct Point {
    std::optional<std::size_t> crash_before;
    bool marker_left;
    bool directory_left;
    std::optional<Phase> phase;  // absent: no journal
  };
  const Point points[] = {
      {1, true, true, Phase::MarkerDeleteArmed},     {2, false, true, Phase::MarkerDeleteArmed},
      {3, false, true, Phase::DirectoryDeleteArmed}, {4, false, false, Phase::DirectoryDeleteArmed},
      {std::nullopt, false, false, std::nullopt},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.crash_before.value_or(0));
    // A directory made afresh, its record the only one.
    (void)win32::DeleteFileW(marker.to_utf16());
    (void)win32::RemoveDirectoryW(path.to_utf16());
    {
      auto locked = store().lock_for_mutation();
      ASSERT_TRUE(locked);
      locked->state = testing::example_state();
      ASSERT_TRUE(CapabilityState::persist(*locked));
    }
    ASSERT_TRUE(run_to_end(materialization_change(path)));

    int code = run_in_child_until(removal_change(path), point.crash_before);
    EXPECT_EQ(code, point.crash_before ? kCrashExitCode : 0);
    CapabilityState state = locked_state();
    EXPECT_EQ(exists(marker), point.marker_left);
    EXPECT_EQ(exists(path), point.directory_left);
    if (point.phase) {
      ASSERT_TRUE(state.pending_materialization_removal);
      EXPECT_EQ(state.pending_materialization_removal->phase, *point.phase);
      EXPECT_EQ(state.materialized_objects.size(), 1u);
    } else {
      EXPECT_FALSE(state.pending_materialization_removal);
      EXPECT_TRUE(state.materialized_objects.empty());
    }
  }
}

}  // namespace
}  // namespace quillmere::windows::capability
