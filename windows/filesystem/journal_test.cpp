// The reconciliation of journals left by a crash, each reached by stopping a
// journalled change at one of its crash points in a child process.
#include "windows/filesystem/journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "windows/capability/transitions_testing.h"

namespace quillmere::windows::filesystem {
namespace {

using Kind = FilesystemAclError::Kind;
using capability::CapabilityState;
using capability::CapabilityTransitionError;
using capability::testing::kAfterJournal;
using capability::testing::kAfterObjectChange;
using capability::testing::kCrashExitCode;
using TK = CapabilityTransitionError::Kind;

// A DACL no step of the changes writes: a third party's.
const PersistedDacl kForeign = capability::testing::dacl_allowing(8, true);

class JournalTest : public capability::testing::JournalCrashTest {
 protected:
  // The transition kind of a carried refusal, if that is what `error` is.
  static std::optional<TK> transition_of(const FilesystemAclError& error) {
    if (error.kind != Kind::CapabilityTransition) return std::nullopt;
    return error.transition->kind;
  }
  // Replaces the object at `path` by another directory of the same name,
  // made while the first still exists so that it cannot reuse its identity.
  static void swap_identity(const NativeString& path) {
    const NativeString replacement(path.wtf8() + "-new");
    ASSERT_TRUE(win32::CreateDirectoryW(replacement.to_utf16(), nullptr));
    ASSERT_TRUE(win32::RemoveDirectoryW(path.to_utf16()));
    ASSERT_TRUE(win32::MoveFileExW(replacement.to_utf16(), path.to_utf16(), 0));
  }
  // Drops whatever journal a failed case left, so the next case can begin.
  void clear_journals() const {
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    locked->state.pending_acl_mutation.reset();
    locked->state.pending_inherited_acl_release.reset();
    ASSERT_TRUE(CapabilityState::persist(*locked));
  }
};

struct ReconcileCase {
  std::string name;
  std::size_t crash_before;
  // What happens to the object between the crash and the reconciliation.
  std::function<void(const NativeString& object, const NativeString& parent)> meanwhile;
  // Empty: reconciled. Else the failure: a transition kind or another kind.
  std::optional<TK> transition;
  std::optional<Kind> kind;
  // Reconciled: whether the object is managed afterwards.
  bool managed = false;
};

auto nothing = [](const NativeString&, const NativeString&) {};

TEST_F(JournalTest, PendingAclMutation) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const ReconcileCase cases[] = {
      {"journalled, object unchanged: back to prior", kAfterJournal, nothing, {}, {}, false},
      {"object changed: committed to next", kAfterObjectChange, nothing, {}, {}, true},
      {"a third party changed the DACL",
       kAfterJournal,
       [](const NativeString& object, const NativeString&) {
         ASSERT_TRUE(write_dacl(object, kForeign));
       },
       TK::AclMutationDrift,
       {}},
      {"another object at the path",
       kAfterObjectChange,
       [](const NativeString& object, const NativeString&) { swap_identity(object); },
       TK::AclObjectIdentityMismatch,
       {}},
      {"the object deleted",
       kAfterJournal,
       [](const NativeString& object, const NativeString&) {
         ASSERT_TRUE(win32::RemoveDirectoryW(object.to_utf16()));
       },
       {},
       Kind::InvalidPath},
  };
  int n = 0;
  for (const ReconcileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const NativeString object = make_directory("m" + std::to_string(n++));
    ASSERT_EQ(run_in_child_until(acl_grant_change(object), c.crash_before), kCrashExitCode);
    c.meanwhile(object, NativeString());
    const std::string before = locked_state_or_error();
    {
      auto locked = store().lock_for_mutation();
      ASSERT_TRUE(locked);
      auto reconciled = reconcile_pending_acl_mutation(*locked);
      if (!c.transition && !c.kind) {
        ASSERT_TRUE(reconciled) << reconciled.error().message();
      } else {
        ASSERT_FALSE(reconciled);
        if (c.transition) {
          EXPECT_EQ(transition_of(reconciled.error()), c.transition);
        }
        if (c.kind) {
          EXPECT_EQ(reconciled.error().kind, c.kind);
        }
      }
    }
    CapabilityState state = locked_state();
    if (c.transition || c.kind) {
      // The journal stays, and the state on disk was not rewritten.
      EXPECT_TRUE(state.pending_acl_mutation);
      EXPECT_EQ(locked_state_or_error(), before);
      clear_journals();
    } else {
      EXPECT_FALSE(state.pending_acl_mutation);
      EXPECT_EQ(find_record_by_path(state.acl_objects, policy::object_path_key(object)) != nullptr,
                c.managed);
    }
  }
  // Without a journal there is nothing to do.
  auto locked = store().lock_for_mutation();
  ASSERT_TRUE(locked);
  EXPECT_TRUE(reconcile_pending_acl_mutation(*locked));
}

TEST_F(JournalTest, PendingInheritedRelease) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const ReconcileCase cases[] = {
      {"journalled, object still current: stays managed", kAfterJournal, nothing, {}, {}, true},
      {"object inherits again: released", kAfterObjectChange, nothing, {}, {}, false},
      {"the parent's DACL changed",
       kAfterObjectChange,
       [](const NativeString&, const NativeString& parent) {
         ASSERT_TRUE(write_dacl(parent, kForeign));
       },
       TK::AclBeforeMismatch,
       {}},
      {"another parent at its path",
       kAfterObjectChange,
       [](const NativeString& object, const NativeString& parent) {
         // The child moves aside so that its parent can be replaced.
         const NativeString aside(parent.wtf8() + "-aside");
         ASSERT_TRUE(win32::MoveFileExW(object.to_utf16(), aside.to_utf16(), 0));
         swap_identity(parent);
         ASSERT_TRUE(win32::CreateDirectoryW(object.to_utf16(), nullptr));
       },
       TK::AclObjectIdentityMismatch,
       {}},
      {"the object neither current nor inherited",
       kAfterObjectChange,
       [](const NativeString& object, const NativeString&) {
         ASSERT_TRUE(write_dacl(object, kForeign));
       },
       TK::AclBeforeMismatch,
       {}},
      {"another object at the path",
       kAfterJournal,
       [](const NativeString& object, const NativeString&) { swap_identity(object); },
       TK::AclObjectIdentityMismatch,
       {}},
  };
  int n = 0;
  for (const ReconcileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "p" + std::to_string(n++);
    const NativeString parent = make_directory(name);
    const NativeString object = make_directory(name + "\\c");
    ASSERT_TRUE(run_to_end(acl_grant_change(object, parent)));
    const PersistedDacl current = *dacl_of(object);
    ASSERT_EQ(run_in_child_until(inherited_release_change(object), c.crash_before), kCrashExitCode);
    c.meanwhile(object, parent);
    const std::string before = locked_state_or_error();
    {
      auto locked = store().lock_for_mutation();
      ASSERT_TRUE(locked);
      auto reconciled = reconcile_pending_inherited_release(*locked);
      if (!c.transition) {
        ASSERT_TRUE(reconciled) << reconciled.error().message();
      } else {
        ASSERT_FALSE(reconciled);
        EXPECT_EQ(transition_of(reconciled.error()), c.transition);
        if (c.transition == TK::AclBeforeMismatch) {
          // Both descriptions are quoted.
          EXPECT_NE(reconciled.error().message().find("expected protected="), std::string::npos);
          EXPECT_NE(reconciled.error().message().find("observed protected="), std::string::npos);
        }
      }
    }
    CapabilityState state = locked_state();
    if (c.transition) {
      EXPECT_TRUE(state.pending_inherited_acl_release);
      EXPECT_EQ(locked_state_or_error(), before);
      clear_journals();
    } else {
      EXPECT_FALSE(state.pending_inherited_acl_release);
      EXPECT_EQ(find_record_by_path(state.acl_objects, policy::object_path_key(object)) != nullptr,
                c.managed);
      if (c.managed) {
        EXPECT_EQ(dacl_of(object), current);
      }
    }
  }
}

TEST_F(JournalTest, AParentChangeNamesTheParent) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const NativeString parent = make_directory("p");
  const NativeString object = make_directory("p\\c");
  ASSERT_TRUE(run_to_end(acl_grant_change(object, parent)));
  ASSERT_EQ(run_in_child_until(inherited_release_change(object), kAfterObjectChange),
            kCrashExitCode);
  const capability::ManagedAclParent link = *locked_state().acl_objects.at(0).restore_parent;
  ASSERT_TRUE(write_dacl(parent, kForeign));
  auto locked = store().lock_for_mutation();
  ASSERT_TRUE(locked);
  auto pinned = pin_for_dacl(object);
  ASSERT_TRUE(pinned);
  auto checked = check_released_parent(*pinned, link);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            FilesystemAclError::from(CapabilityTransitionError::acl_before_mismatch(
                parent, describe_dacl(link.release_descriptor), describe_dacl(kForeign))));
}

TEST_F(JournalTest, ARecordWithoutItsParentLinkIsRefused) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  auto locked = store().lock_for_mutation();
  ASSERT_TRUE(locked);
  locked->state.pending_inherited_acl_release =
      capability::PendingInheritedAclRelease{{work_path(), {}, {}, {}, std::nullopt}};
  auto reconciled = reconcile_pending_inherited_release(*locked);
  ASSERT_FALSE(reconciled);
  EXPECT_EQ(reconciled.error().message(),
            "capability-SID state contains an invalid inherited ACL restore dependency");
}

TEST_F(JournalTest, RevertAfterError) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const NativeString parent = make_directory("p");
  const NativeString object = make_directory("p\\c");
  ASSERT_TRUE(run_to_end(acl_grant_change(object, parent)));
  const capability::ManagedAclObject record = locked_state().acl_objects.at(0);
  const FilesystemAclError original = FilesystemAclError::at(Kind::AclApply, object, 5);

  // The revert fails: both errors come back.
  ASSERT_EQ(run_in_child_until(inherited_release_change(object), kAfterObjectChange),
            kCrashExitCode);
  {
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    auto pinned = pin_for_dacl(object);
    ASSERT_TRUE(pinned);
    win32::testing::fail_call("SetSecurityInfo", 1, ERROR_ACCESS_DENIED);
    FilesystemAclError error =
        revert_inherited_release_after_error(*locked, *pinned, pinned->identity, record, original);
    EXPECT_EQ(error, FilesystemAclError::journal_recovery(
                         original, FilesystemAclError::at(Kind::AclApply, object, 5)));
  }
  // It succeeds: the original error alone, the object current and managed.
  {
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    auto pinned = pin_for_dacl(object);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(
        revert_inherited_release_after_error(*locked, *pinned, pinned->identity, record, original),
        original);
  }
  EXPECT_EQ(dacl_of(object), record.current);
  CapabilityState state = locked_state();
  EXPECT_FALSE(state.pending_inherited_acl_release);
  EXPECT_EQ(state.acl_objects.size(), 1u);
}

TEST_F(JournalTest, UndoAppliedDacls) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const FilesystemAclError original = FilesystemAclError::at(Kind::NullDacl, NativeString("C:\\x"));
  std::vector<AppliedDacl> applied;
  for (const char* name : {"a", "b", "c"}) {
    const NativeString path = make_directory(name);
    applied.push_back({path, *dacl_of(path), *identity_of(path)});
    ASSERT_TRUE(run_to_end(acl_grant_change(path)));
  }
  const PersistedDacl granted = *dacl_of(applied[0].path);
  {
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    EXPECT_EQ(undo_applied_dacls({}, *locked, original), original);
  }
  // The middle object replaced: the last is undone, the first left as it was.
  swap_identity(applied[1].path);
  {
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    FilesystemAclError error = undo_applied_dacls(applied, *locked, original);
    EXPECT_EQ(error, FilesystemAclError::journal_recovery(
                         original, FilesystemAclError::from(CapabilityTransitionError::at(
                                       TK::AclObjectIdentityMismatch, applied[1].path))));
    EXPECT_NE(error.message().find(original.message()), std::string::npos);
  }
  EXPECT_EQ(dacl_of(applied[2].path), applied[2].dacl);
  EXPECT_EQ(dacl_of(applied[0].path), granted);
  CapabilityState state = locked_state();
  EXPECT_FALSE(state.pending_acl_mutation);
  EXPECT_EQ(state.acl_objects.size(), 2u);  // a and b are still recorded

  // Objects already at their recorded DACLs: nothing written, no journal.
  const std::string before = locked_state_or_error();
  {
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    EXPECT_EQ(undo_applied_dacls({applied[2]}, *locked, original), original);
  }
  EXPECT_EQ(locked_state_or_error(), before);
}

}  // namespace
}  // namespace quillmere::windows::filesystem
