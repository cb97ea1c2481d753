// Fixtures for the journalled transitions and for the code that reconciles
// their journals: states holding every kind of record, DACLs told apart by a
// mask, and journalled changes of real objects on the test machine that a
// child (this test program in the role RunJournalledChange) can be made to
// die in, through the layer's fault injection, after the journal is
// durable, after the object changed, or not at all.
//
//   class ReconcileTest : public capability::testing::JournalCrashTest {};
//   TEST_F(ReconcileTest, ...) {
//     auto change = acl_grant_change(make_directory("granted"));
//     ASSERT_EQ(run_in_child_until(change, kAfterJournal), kCrashExitCode);
//     auto locked = store().lock_for_mutation();  // holds the journal; reconcile it
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "win32/child_role_testing.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/file_security.h"
#include "win32/security.h"
#include "windows/capability/store.h"
#include "windows/capability/store_testing.h"

namespace quillmere::windows::capability::testing {

// A valid DACL of one entry allowing `mask` to Everyone; masks tell DACLs
// apart.
inline PersistedDacl dacl_allowing(std::uint32_t mask, bool protected_dacl = false) {
  std::vector<std::uint8_t> bytes = {2, 0, 28, 0, 1, 0, 0, 0,  // header: size 28, one entry
                                     0, 0, 20, 0};             // allowed, size 20
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(mask >> (8 * i)));
  for (std::uint8_t b : {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}) bytes.push_back(b);  // S-1-1-0
  return {std::move(bytes), protected_dacl};
}

inline const PersistedDacl kDaclA = dacl_allowing(1);
inline const PersistedDacl kDaclB = dacl_allowing(2);
inline const PersistedDacl kDaclC = dacl_allowing(4);
inline const PersistedDacl kDaclD = dacl_allowing(8);

inline const NativeString kManaged("C:\\work\\managed");    // managed, with a parent link
inline const NativeString kManagedBare("C:\\work\\other");  // managed, without one
inline const NativeString kUnmanaged("C:\\work\\plain");    // no record
inline const NativeString kMade("C:\\work\\made");          // a created directory
inline const NativeString kFresh("C:\\work\\fresh");        // not created yet
inline const std::string kPipe = "\\\\.\\pipe\\tool";

inline ManagedAclParent work_parent() { return {NativeString("C:\\work"), identity(50), kDaclA}; }

// The example state with two managed objects (one linked to its parent),
// one named-pipe record and one created directory; no journal.
inline CapabilityState transition_state() {
  CapabilityState state = example_state();
  state.acl_objects = {
      {kManaged, identity(1), kDaclA, kDaclB, work_parent()},
      {kManagedBare, identity(3), kDaclA, kDaclB, std::nullopt},
  };
  state.named_pipe_acls.push_back({kPipe, "S-1-15-3-1", kDaclA, kDaclB});
  state.materialized_objects.push_back(materialized(kMade.wtf8(), 20));
  return state;
}

// The journals a transition state can hold, each consistent with it.
inline PendingAclMutation new_acl_journal() {
  return {kUnmanaged,   identity(2),
          kDaclA,       kDaclB,
          std::nullopt, ManagedAclObject{kUnmanaged, identity(2), kDaclA, kDaclB, std::nullopt}};
}
inline PendingAclMutation change_acl_journal() {
  const ManagedAclObject managed = transition_state().acl_objects[0];
  return {kManaged, identity(1),
          kDaclB,   kDaclC,
          managed,  ManagedAclObject{kManaged, identity(1), kDaclA, kDaclC, work_parent()}};
}
inline PendingAclMutation release_acl_journal() {
  const ManagedAclObject managed = transition_state().acl_objects[0];
  return {kManaged, identity(1), kDaclB, kDaclA, managed, std::nullopt};
}
inline PendingMaterialization materialization_journal() {
  return {kFresh, kDaclA, NativeString("C:\\work\\fresh\\.quillmere-materialized-path"), kDaclB,
          nonce(60)};
}
inline PendingMaterializationRemoval removal_journal(MaterializationRemovalPhase phase) {
  return {transition_state().materialized_objects[0], phase};
}

// The exit code of a process stopped at a crash point.
inline constexpr int kCrashExitCode = 77;
// The crash points of a change of three steps (journal, object, resolution;
// all below but the removal): after the journal is durable and before the
// object changes, and after the object changed and before the resolution is
// durable. The removal's five steps stop before steps 1 to 4.
inline constexpr std::size_t kAfterJournal = 1;
inline constexpr std::size_t kAfterObjectChange = 2;

// One step of a journalled change: a transition (which persists) or a
// change of the object through the layer. A process stopped before a step
// dies at the first use of `crash_call` in it: "ReplaceFileW" for a
// transition (its write is not durable), the first call that touches the
// object for an object step.
struct JournalStep {
  std::string name;
  std::function<bool(LockedCapabilityState&)> run;
  std::string crash_call;
};
// The steps of a change, and what a child is given to build the same change
// again: its builder's name and arguments (JournalCrashTest::rebuilt_change).
struct JournalledChange : std::vector<JournalStep> {
  using std::vector<JournalStep>::vector;
  std::vector<std::u16string> recipe;
};

// A transition as a step: its error is printed where the step fails.
template <class Transition>
JournalStep transition_step(std::string name, Transition transition) {
  return {name,
          [name, transition](LockedCapabilityState& locked) {
            auto done = transition(locked);
            if (!done) ADD_FAILURE() << name << ": " << done.error().display();
            return done.has_value();
          },
          "ReplaceFileW"};
}

// Runs the steps of `change` under one lock in this process; stops (the
// process dies with kCrashExitCode) before step `crash_before` when given.
// Gives 0 when every step succeeded, 1 otherwise.
inline int run_change(const CapabilityStore& store, const JournalledChange& change,
                      std::optional<std::size_t> crash_before = std::nullopt) {
  auto locked = store.lock_for_mutation();
  if (!locked) return 1;
  for (std::size_t i = 0; i < change.size(); ++i) {
    if (crash_before == i) win32::testing::exit_at_call(change[i].crash_call, 1, kCrashExitCode);
    if (!change[i].run(*locked)) return 1;
  }
  return 0;
}

// A state directory and a work directory C:\work (the test machine's own on
// Windows) whose objects the changes below act on. The changes are built by
// static functions of nothing but their arguments and the objects on the
// machine, so that a child builds the same change again from its recipe.
class JournalCrashTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(win32::create_directory_all(work_path().to_utf16()));
  }

  // Runs `change` in a child (RunJournalledChange), stopped before step
  // `crash_before` when given; its exit code (kCrashExitCode when stopped).
  int run_in_child_until(const JournalledChange& change,
                         std::optional<std::size_t> crash_before = std::nullopt) const;
  // Runs `change` to its end in this process.
  bool run_to_end(const JournalledChange& change) const { return run_change(store(), change) == 0; }

  // The state a fresh lock reads (the test fails when it cannot lock).
  CapabilityState locked_state() const {
    auto locked = store().lock_for_mutation();
    EXPECT_TRUE(locked) << locked.error().display();
    return locked ? locked->state : CapabilityState{};
  }

 public:
  // C:\work, or C:\work\<below>, on the machine the test runs on.
  static NativeString work_path(std::string_view below = {}) {
    std::string path = "C:\\work";
    if (!below.empty()) path.append("\\").append(below);
    return NativeString(win32::standin::on_test_machine(path));
  }

  // The DACL an object shows, as the enforcement snapshots it.
  static std::optional<PersistedDacl> dacl_of(const NativeString& path) {
    auto descriptor = win32::GetNamedSecurityInfoW(path.to_utf16(), win32::SE_FILE_OBJECT,
                                                   DACL_SECURITY_INFORMATION);
    if (!descriptor) return std::nullopt;
    auto control = win32::GetSecurityDescriptorControl(*descriptor);
    auto dacl = win32::GetSecurityDescriptorDacl(*descriptor);
    if (!control || !dacl || !dacl->present || !dacl->dacl) return std::nullopt;
    auto size = win32::GetAclInformation(*dacl->dacl, win32::AclSizeInformation);
    if (!size) return std::nullopt;
    std::vector<std::uint8_t> bytes(dacl->dacl->begin(), dacl->dacl->begin() + size->AclBytesInUse);
    bytes[2] = static_cast<std::uint8_t>(bytes.size());
    bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return PersistedDacl{std::move(bytes), (*control & SE_DACL_PROTECTED) != 0};
  }
  static std::optional<PersistedFileIdentity> identity_of(const NativeString& path) {
    auto file = win32::CreateFileW(path.to_utf16(), READ_CONTROL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!file) return std::nullopt;
    win32::FileIdInfo info;
    if (!win32::GetFileInformationByHandleEx(*file, info)) return std::nullopt;
    return PersistedFileIdentity{info.volume_serial_number, info.file_id};
  }
  // Writes `dacl` on the object, protected or not as the DACL says.
  static bool write_dacl(const NativeString& path, const PersistedDacl& dacl) {
    auto file = win32::CreateFileW(path.to_utf16(), WRITE_DAC | READ_CONTROL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!file) return false;
    win32::SECURITY_INFORMATION information =
        DACL_SECURITY_INFORMATION | (dacl.protected_dacl ? PROTECTED_DACL_SECURITY_INFORMATION
                                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
    return win32::SetSecurityInfo(*file, win32::SE_FILE_OBJECT, information, std::nullopt,
                                  std::nullopt, win32::SecurityView(dacl.bytes), std::nullopt)
        .has_value();
  }

  // A protected DACL that keeps the current user's full access and grants
  // the example capability SID.
  static PersistedDacl granted_dacl() {
    std::string sddl =
        "D:P(A;;FA;;;" + current_user_sid().value_or("") + ")(A;;FA;;;S-1-5-21-11-22-33-44-55-66)";
    auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        utf8_to_utf16(sddl), SDDL_REVISION_1);
    EXPECT_TRUE(descriptor);
    auto dacl = win32::GetSecurityDescriptorDacl(*descriptor);
    EXPECT_TRUE(dacl && dacl->dacl);
    return {{dacl->dacl->begin(), dacl->dacl->end()}, true};
  }

  // A directory C:\work\<name> made now; its path.
  static NativeString make_directory(std::string_view name) {
    NativeString path = work_path(name);
    EXPECT_TRUE(win32::CreateDirectoryW(path.to_utf16(), nullptr));
    return path;
  }

  // The link of an object to its parent directory as it stands now.
  static ManagedAclParent parent_link(const NativeString& parent) {
    return {parent, *identity_of(parent), *dacl_of(parent)};
  }

  // The ACL mutation that grants an unmanaged directory the capability SID:
  // begin (linked to the directory `parent` as it stands now, when given),
  // the DACL write, the resolution from the DACL read back.
  static JournalledChange acl_grant_change(const NativeString& path,
                                           std::optional<NativeString> parent = std::nullopt) {
    JournalledChange change =
        acl_mutation_change(path, *identity_of(path), *dacl_of(path), granted_dacl(),
                            parent ? std::optional(parent_link(*parent)) : std::nullopt);
    change.recipe = {u"acl grant", path.to_utf16(), parent ? parent->to_utf16() : u""};
    return change;
  }
  // The ACL mutation that gives a directory granted by acl_grant_change its
  // original DACL back and ends its management.
  static JournalledChange acl_release_change(const NativeString& path,
                                             const PersistedDacl& original) {
    JournalledChange change =
        acl_mutation_change(path, *identity_of(path), *dacl_of(path), original);
    change.recipe = {u"acl release", path.to_utf16(), dacl_argument(original)};
    return change;
  }
  static JournalledChange acl_mutation_change(
      const NativeString& path, const PersistedFileIdentity& id, const PersistedDacl& before,
      const PersistedDacl& after, std::optional<ManagedAclParent> parent = std::nullopt) {
    return {
        transition_step("begin ACL mutation",
                        [=](LockedCapabilityState& locked) {
                          if (parent)
                            return CapabilityState::begin_acl_mutation_linked(
                                locked, path, id, before, after, parent);
                          return CapabilityState::begin_acl_mutation_unlinked(locked, path, id,
                                                                              before, after);
                        }),
        {"write DACL", [=](LockedCapabilityState&) { return write_dacl(path, after); },
         "SetSecurityInfo"},
        transition_step(
            "resolve ACL mutation",
            [=](LockedCapabilityState& locked) -> StateResult<bool> {
              auto observed = dacl_of(path);
              if (!observed)
                return Err(CapabilityStateError::of(CapabilityStateError::Kind::ReadBackMismatch));
              return CapabilityState::resolve_acl_mutation(locked, id, *observed);
            }),
    };
  }

  // The release of the inherited ACL of an object granted linked to its
  // parent: begin, the object's DACL made to inherit again (unprotected, no
  // entries of its own), the finish that ends its management.
  static JournalledChange inherited_release_change(const NativeString& path) {
    const PersistedFileIdentity id = *identity_of(path);
    JournalledChange change = {
        transition_step("begin inherited release",
                        [=](LockedCapabilityState& locked) {
                          return CapabilityState::begin_inherited_acl_release(locked, path, id);
                        }),
        {"inherit again",
         [=](LockedCapabilityState&) { return write_dacl(path, empty_dacl(false)); },
         "SetSecurityInfo"},
        transition_step("finish inherited release",
                        [=](LockedCapabilityState& locked) {
                          return CapabilityState::finish_inherited_acl_release(locked, id, true);
                        }),
    };
    change.recipe = {u"inherited release", path.to_utf16()};
    return change;
  }

  // The creation of a missing directory with its marker file: begin, the
  // directory and the marker with the nonce, the finish from what was made.
  static JournalledChange materialization_change(const NativeString& path) {
    const NativeString marker(path.wtf8() + "\\.quillmere-materialized-path");
    const PersistedDacl descriptor = granted_dacl();
    const MarkerNonce marker_nonce = nonce(90);
    JournalledChange change = {
        transition_step("begin materialization",
                        [=](LockedCapabilityState& locked) {
                          return CapabilityState::begin_materialization(
                              locked, path, descriptor, marker, descriptor, marker_nonce);
                        }),
        {"create directory and marker",
         [=](LockedCapabilityState&) {
           if (!win32::CreateDirectoryW(path.to_utf16(), nullptr)) return false;
           if (!write_dacl(path, descriptor)) return false;
           auto file = win32::CreateFileW(marker.to_utf16(), GENERIC_WRITE | WRITE_DAC, 0, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
           if (!file || !win32::WriteFile(*file, marker_nonce)) return false;
           (void)win32::CloseHandle(*file);
           return write_dacl(marker, descriptor);
         },
         "CreateDirectoryW"},
        transition_step("finish materialization",
                        [=](LockedCapabilityState& locked) -> StateResult<bool> {
                          ObservedMaterialization observed{
                              identity_of(path).value_or(PersistedFileIdentity{}),
                              dacl_of(path).value_or(PersistedDacl{}),
                              identity_of(marker).value_or(PersistedFileIdentity{}),
                              dacl_of(marker).value_or(PersistedDacl{}), marker_nonce};
                          return CapabilityState::finish_materialization(locked, observed);
                        }),
    };
    change.recipe = {u"materialization", path.to_utf16()};
    return change;
  }

  // The removal of a directory made by materialization_change: begin, the
  // marker's deletion, advance, the directory's removal, finish.
  static JournalledChange removal_change(const NativeString& path) {
    const NativeString marker(path.wtf8() + "\\.quillmere-materialized-path");
    const PersistedFileIdentity id = *identity_of(path);
    JournalledChange change = {
        transition_step("begin removal",
                        [=](LockedCapabilityState& locked) {
                          return CapabilityState::begin_materialization_removal(locked, path);
                        }),
        {"delete marker",
         [=](LockedCapabilityState&) { return win32::DeleteFileW(marker.to_utf16()).has_value(); },
         "DeleteFileW"},
        transition_step("advance removal",
                        [=](LockedCapabilityState& locked) {
                          return CapabilityState::advance_materialization_removal(locked, id);
                        }),
        {"remove directory",
         [=](LockedCapabilityState&) {
           return win32::RemoveDirectoryW(path.to_utf16()).has_value();
         },
         "RemoveDirectoryW"},
        transition_step("finish removal",
                        [=](LockedCapabilityState& locked) {
                          return CapabilityState::finish_materialization_removal(locked, id);
                        }),
    };
    change.recipe = {u"removal", path.to_utf16()};
    return change;
  }

  // The change a recipe names, built again by its builder (in a child);
  // none for a recipe no builder takes.
  static std::optional<JournalledChange> rebuilt_change(std::span<const std::u16string> recipe) {
    using Arguments = std::span<const std::u16string>;
    using Built = std::optional<JournalledChange>;
    auto path = [](const std::u16string& text) { return NativeString::from_utf16(text); };
    const struct {
      std::u16string_view name;
      std::size_t arguments;
      std::function<Built(Arguments)> build;
    } builders[] = {
        {u"acl grant", 2,
         [&](Arguments a) -> Built {
           if (a[1].empty()) return acl_grant_change(path(a[0]));
           return acl_grant_change(path(a[0]), path(a[1]));
         }},
        {u"acl release", 2,
         [&](Arguments a) -> Built {
           auto original = dacl_from_argument(a[1]);
           if (!original) return std::nullopt;
           return acl_release_change(path(a[0]), *original);
         }},
        {u"inherited release", 1,
         [&](Arguments a) -> Built { return inherited_release_change(path(a[0])); }},
        {u"materialization", 1,
         [&](Arguments a) -> Built { return materialization_change(path(a[0])); }},
        {u"removal", 1, [&](Arguments a) -> Built { return removal_change(path(a[0])); }},
    };
    if (recipe.empty()) return std::nullopt;
    for (const auto& builder : builders) {
      if (builder.name == recipe[0] && builder.arguments == recipe.size() - 1) {
        return builder.build(recipe.subspan(1));
      }
    }
    return std::nullopt;
  }

 private:
  // A DACL as one argument: "P" or "U" for protected or not, then its bytes
  // in hex.
  static std::u16string dacl_argument(const PersistedDacl& dacl) {
    return utf8_to_utf16((dacl.protected_dacl ? "P" : "U") + to_hex(dacl.bytes));
  }
  static std::optional<PersistedDacl> dacl_from_argument(std::u16string_view argument) {
    const std::string text = utf16_to_utf8_lossy(argument);
    if (text.empty() || text.size() % 2 != 1 || (text[0] != 'P' && text[0] != 'U')) {
      return std::nullopt;
    }
    PersistedDacl dacl{std::vector<std::uint8_t>(text.size() / 2), text[0] == 'P'};
    if (!decode_hex(std::string_view(text).substr(1), dacl.bytes)) return std::nullopt;
    return dacl;
  }
};

// The child of run_in_child_until: the state directory, the crash point
// (empty: none) and the change's recipe. Its exit code is run_change's, or
// kChildSetupExitCode when its arguments name no store or change.
inline int run_journalled_change_role() {
  const std::vector<std::u16string> arguments = win32::testing_child::role_arguments();
  if (arguments.size() < 3) return kChildSetupExitCode;
  auto store = child_store(arguments[0]);
  auto change = JournalCrashTest::rebuilt_change(std::span(arguments).subspan(2));
  std::optional<std::size_t> crash_before;
  if (!arguments[1].empty()) {
    auto index = number_argument(arguments[1]);
    if (!index) return kChildSetupExitCode;
    crash_before = static_cast<std::size_t>(*index);
  }
  if (!store || !change) return kChildSetupExitCode;
  return run_change(*store, *change, crash_before);
}
// Registered once however many sources of a test program include this.
inline const bool kJournalledChangeRole =
    ::quillmere::testing::register_test_role("RunJournalledChange", &run_journalled_change_role);

inline int JournalCrashTest::run_in_child_until(const JournalledChange& change,
                                                std::optional<std::size_t> crash_before) const {
  std::vector<std::u16string> arguments = {
      store().state_directory().to_utf16(),
      crash_before ? utf8_to_utf16(std::to_string(*crash_before)) : u""};
  arguments.insert(arguments.end(), change.recipe.begin(), change.recipe.end());
  return win32::testing_child::run_role("RunJournalledChange", std::move(arguments));
}

}  // namespace quillmere::windows::capability::testing
