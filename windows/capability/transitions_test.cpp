#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "windows/capability/store.h"
#include "windows/capability/transitions_testing.h"

namespace quillmere::windows::capability {
namespace {

using namespace testing;  // NOLINT: the fixtures' states and DACLs
using Phase = MaterializationRemovalPhase;

// One call from one state: the error it gives ("Kind: text") or, on
// success, the value and the state it leaves.
struct Case {
  std::string name;
  std::function<void(CapabilityState&)> setup;
  std::function<StateResult<bool>(LockedCapabilityState&)> call;
  std::string error;                                       // empty: success
  std::function<void(CapabilityState&)> change = nullptr;  // success: what it changes
  bool value = false;
};

template <class Call>
std::function<StateResult<bool>(LockedCapabilityState&)> returns_none(Call call) {
  return [call](LockedCapabilityState& locked) -> StateResult<bool> {
    QM_RETURN_IF_ERROR(call(locked));
    return false;
  };
}

void no_setup(CapabilityState&) {}

// `dacl` followed by an inherited entry allowing `mask`: what an object
// shows when `dacl` was written unprotected under a parent passing that
// entry down.
PersistedDacl rebuilt(PersistedDacl dacl, std::uint32_t mask, bool protected_dacl = false) {
  const PersistedDacl inherited = dacl_allowing(mask);
  std::vector<std::uint8_t> entry(inherited.bytes.begin() + 8, inherited.bytes.end());
  entry[1] = INHERITED_ACE;
  dacl.bytes.insert(dacl.bytes.end(), entry.begin(), entry.end());
  dacl.bytes[2] = static_cast<std::uint8_t>(dacl.bytes.size());
  dacl.bytes[4] += 1;
  dacl.protected_dacl = protected_dacl;
  return dacl;
}

class TransitionTest : public StoreTest {
 protected:
  // Every case from its own state, written first; a refusal leaves the state
  // in memory and on disk as it was, a success the changed state in both.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto locked = store().lock_for_mutation();
      ASSERT_TRUE(locked) << locked.error().display();
      locked->state = transition_state();
      c.setup(locked->state);
      auto written = CapabilityState::persist(*locked);
      ASSERT_TRUE(written) << written.error().display();
      CapabilityState expected = locked->state;
      auto result = c.call(*locked);
      if (c.error.empty()) {
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(*result, c.value);
        if (c.change) c.change(expected);
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(std::string(name_of(result.error().kind)) + ": " + result.error().display(),
                  c.error);
      }
      EXPECT_EQ(*locked->state.encode(), *expected.encode());
      std::move(*locked).release();
      EXPECT_EQ(locked_state_or_error(), *expected.encode());
    }
  }
};

TEST_F(TransitionTest, AclMutation) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  auto unlinked = [](NativeString path, PersistedFileIdentity id, PersistedDacl before,
                     PersistedDacl after) {
    return returns_none([=](LockedCapabilityState& locked) {
      return CapabilityState::begin_acl_mutation_unlinked(locked, path, id, before, after);
    });
  };
  auto linked = [](NativeString path, PersistedFileIdentity id, PersistedDacl before,
                   PersistedDacl after, std::optional<ManagedAclParent> parent) {
    return returns_none([=](LockedCapabilityState& locked) {
      return CapabilityState::begin_acl_mutation_linked(locked, path, id, before, after, parent);
    });
  };
  auto resolve = [](PersistedFileIdentity id, PersistedDacl observed) {
    return [=](LockedCapabilityState& locked) {
      return CapabilityState::resolve_acl_mutation(locked, id, observed);
    };
  };
  auto pending = [](PendingAclMutation journal) {
    return [=](CapabilityState& s) { s.pending_acl_mutation = journal; };
  };
  ManagedAclParent other_parent = work_parent();
  other_parent.identity = identity(51);
  ManagedAclParent respelled_parent = work_parent();
  respelled_parent.path = NativeString("C:/work/.");
  ManagedAclParent new_parent{NativeString("C:\\work"), identity(52), kDaclC};
  const std::string before_mismatch =
      "Transition: managed ACL state for C:\\work\\managed does not match the handle-read "
      "descriptor: expected " +
      describe_dacl(kDaclB) + ", observed " + describe_dacl(kDaclC);
  const std::string inconsistent =
      "Transition: capability-SID state contains an incomplete or inconsistent ACL mutation "
      "journal";
  const std::string dependency =
      "Transition: capability-SID state contains an invalid inherited ACL restore dependency";
  const std::string invalid_dacl =
      "Transition: capability-SID state contains an invalid persisted DACL";
  const PersistedDacl bad_dacl{{2, 0, 9, 0}, false};

  run({
      // Begin, in the three shapes.
      {"new", no_setup, unlinked(kUnmanaged, identity(2), kDaclA, kDaclB), "",
       pending(new_acl_journal())},
      {"change", no_setup, unlinked(kManaged, identity(1), kDaclB, kDaclC), "",
       pending(change_acl_journal())},
      {"release", no_setup, unlinked(kManaged, identity(1), kDaclB, kDaclA), "",
       pending(release_acl_journal())},
      {"new, linked: the link becomes the record's parent", no_setup,
       linked(kUnmanaged, identity(2), kDaclA, kDaclB, new_parent), "",
       [&](CapabilityState& s) {
         s.pending_acl_mutation = new_acl_journal();
         s.pending_acl_mutation->next->restore_parent = new_parent;
       }},
      {"change, linked with the recorded parent in another spelling", no_setup,
       linked(kManaged, identity(1), kDaclB, kDaclC, respelled_parent), "",
       pending(change_acl_journal())},
      {"the record found in another letter case keeps the given path", no_setup,
       unlinked(NativeString("C:\\WORK\\Managed"), identity(1), kDaclB, kDaclC), "",
       [](CapabilityState& s) {
         s.pending_acl_mutation = change_acl_journal();
         s.pending_acl_mutation->path = NativeString("C:\\WORK\\Managed");
         s.pending_acl_mutation->next->path = NativeString("C:\\WORK\\Managed");
       }},
      // Begin refused.
      {"unmanaged, after equal to before", no_setup,
       unlinked(kUnmanaged, identity(2), kDaclA, kDaclA), inconsistent},
      {"another identity", no_setup, unlinked(kManaged, identity(9), kDaclB, kDaclC),
       "Transition: managed ACL object identity changed at C:\\work\\managed"},
      {"before differs from the recorded current", no_setup,
       unlinked(kManaged, identity(1), kDaclC, kDaclD), before_mismatch},
      {"linked with another parent", no_setup,
       linked(kManaged, identity(1), kDaclB, kDaclC, other_parent), dependency},
      {"linked while the record has no parent", no_setup,
       linked(kManagedBare, identity(3), kDaclB, kDaclC, work_parent()), dependency},
      {"relative path", no_setup, unlinked(NativeString("work\\x"), identity(2), kDaclA, kDaclB),
       "Transition: capability-SID state contains a non-absolute root: work\\x"},
      {"parent traversal", no_setup,
       unlinked(NativeString("C:\\work\\..\\x"), identity(2), kDaclA, kDaclB),
       "Transition: capability-SID state contains parent traversal in root C:\\work\\..\\x"},
      {"invalid before", no_setup, unlinked(kUnmanaged, identity(2), bad_dacl, kDaclB),
       invalid_dacl},
      {"invalid after", no_setup, unlinked(kUnmanaged, identity(2), kDaclA, bad_dacl),
       invalid_dacl},
      {"a journal pending", pending(new_acl_journal()),
       unlinked(kManaged, identity(1), kDaclB, kDaclC),
       "Transition: an ACL mutation journal is already pending for C:\\work\\plain"},
      // Resolve.
      {"new, not in effect", pending(new_acl_journal()), resolve(identity(2), kDaclA), "",
       [](CapabilityState& s) { s.pending_acl_mutation.reset(); }},
      {"new, in effect: recorded in path order", pending(new_acl_journal()),
       resolve(identity(2), kDaclB), "",
       [](CapabilityState& s) {
         s.pending_acl_mutation.reset();
         s.acl_objects.push_back(*new_acl_journal().next);  // "plain" after "other"
       },
       true},
      {"change, in effect", pending(change_acl_journal()), resolve(identity(1), kDaclC), "",
       [](CapabilityState& s) {
         s.pending_acl_mutation.reset();
         s.acl_objects[0] = *change_acl_journal().next;
       },
       true},
      {"release, in effect: no longer managed", pending(release_acl_journal()),
       resolve(identity(1), kDaclA), "",
       [](CapabilityState& s) {
         s.pending_acl_mutation.reset();
         s.acl_objects.erase(s.acl_objects.begin());
       },
       true},
      {"release, not in effect", pending(release_acl_journal()), resolve(identity(1), kDaclB), "",
       [](CapabilityState& s) { s.pending_acl_mutation.reset(); }},
      {"before equal to after: the prior record",
       [](CapabilityState& s) {
         PendingAclMutation same = change_acl_journal();
         same.after = kDaclB;
         same.next->current = kDaclB;
         s.pending_acl_mutation = same;
       },
       resolve(identity(1), kDaclB), "",
       [](CapabilityState& s) { s.pending_acl_mutation.reset(); }},
      // Windows rebuilt the inherited part of an unprotected write: the
      // side whose own entries and protection the object shows, recorded
      // as the object shows it.
      {"change, in effect with another inherited part", pending(change_acl_journal()),
       resolve(identity(1), rebuilt(kDaclC, 16)), "",
       [](CapabilityState& s) {
         s.pending_acl_mutation.reset();
         s.acl_objects[0] = *change_acl_journal().next;
         s.acl_objects[0].current = rebuilt(kDaclC, 16);
       },
       true},
      {"change, rolled back with another inherited part", pending(change_acl_journal()),
       resolve(identity(1), rebuilt(kDaclB, 16)), "",
       [](CapabilityState& s) {
         s.pending_acl_mutation.reset();
         s.acl_objects[0].current = rebuilt(kDaclB, 16);
       }},
      {"release, in effect with another inherited part", pending(release_acl_journal()),
       resolve(identity(1), rebuilt(kDaclA, 16)), "",
       [](CapabilityState& s) {
         s.pending_acl_mutation.reset();
         s.acl_objects.erase(s.acl_objects.begin());
       },
       true},
      // Resolve refused: the journal stays.
      {"protected, with the written entries and another inherited one",
       pending(change_acl_journal()), resolve(identity(1), rebuilt(kDaclC, 16, true)),
       "Transition: pending ACL mutation for C:\\work\\managed matches neither its before nor "
       "after descriptor"},
      {"drift", pending(new_acl_journal()), resolve(identity(2), kDaclD),
       "Transition: pending ACL mutation for C:\\work\\plain matches neither its before nor "
       "after descriptor"},
      {"resolved with another identity", pending(new_acl_journal()), resolve(identity(1), kDaclB),
       "Transition: managed ACL object identity changed at C:\\work\\plain"},
      {"nothing pending", no_setup, resolve(identity(2), kDaclB),
       "Transition: no ACL mutation journal is pending"},
      {"an invalid observation comes first", no_setup, resolve(identity(2), bad_dacl),
       invalid_dacl},
  });
}

// The common body records and validates but writes nothing, and a refusal
// of its validation takes the journal out again.
TEST_F(TransitionTest, TheCommonBeginWritesNothing) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  auto locked = store().lock_for_mutation();
  ASSERT_TRUE(locked);
  locked->state = transition_state();
  ASSERT_TRUE(CapabilityState::persist(*locked));
  auto refused = CapabilityState::begin_acl_mutation(*locked, kUnmanaged, identity(2), kDaclA,
                                                     kDaclA, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CapabilityTransitionError::Kind::State);
  EXPECT_FALSE(locked->state.pending_acl_mutation);
  ASSERT_TRUE(CapabilityState::begin_acl_mutation(*locked, kUnmanaged, identity(2), kDaclA, kDaclB,
                                                  std::nullopt));
  EXPECT_EQ(locked->state.pending_acl_mutation, new_acl_journal());
  std::move(*locked).release();
  EXPECT_EQ(locked_state_or_error(), *transition_state().encode());
}

TEST_F(TransitionTest, InheritedAclRelease) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  auto begin = [](NativeString path, PersistedFileIdentity id) {
    return returns_none([=](LockedCapabilityState& locked) {
      return CapabilityState::begin_inherited_acl_release(locked, path, id);
    });
  };
  auto finish = [](PersistedFileIdentity id, bool remove) {
    return returns_none([=](LockedCapabilityState& locked) {
      return CapabilityState::finish_inherited_acl_release(locked, id, remove);
    });
  };
  auto pending = [](CapabilityState& s) {
    s.pending_inherited_acl_release = PendingInheritedAclRelease{s.acl_objects[0]};
  };
  const std::string dependency =
      "Transition: capability-SID state contains an invalid inherited ACL restore dependency";
  run({
      {"begin", no_setup, begin(NativeString("c:\\work\\MANAGED"), identity(1)), "", pending},
      {"begin, unmanaged", no_setup, begin(kUnmanaged, identity(2)),
       "Transition: managed ACL object identity changed at C:\\work\\plain"},
      {"begin, another identity", no_setup, begin(kManaged, identity(2)), dependency},
      {"begin, no parent link", no_setup, begin(kManagedBare, identity(3)), dependency},
      {"begin, a removal pending",
       [](CapabilityState& s) {
         s.pending_materialization_removal = removal_journal(Phase::MarkerDeleteArmed);
       },
       begin(kManaged, identity(1)),
       "Transition: a filesystem materialization removal is already pending for C:\\work\\made"},
      {"finish, removed", pending, finish(identity(1), true), "",
       [](CapabilityState& s) {
         s.pending_inherited_acl_release.reset();
         s.acl_objects.erase(s.acl_objects.begin());
       }},
      {"finish, kept managed", pending, finish(identity(1), false), "",
       [](CapabilityState& s) { s.pending_inherited_acl_release.reset(); }},
      {"finish, another identity", pending, finish(identity(3), true),
       "Transition: managed ACL object identity changed at C:\\work\\managed"},
      {"finish, nothing pending", no_setup, finish(identity(1), true),
       "Transition: no inherited ACL release journal is pending"},
  });
}

TEST_F(TransitionTest, Materialization) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const PendingMaterialization journal = materialization_journal();
  auto begin = [](PendingMaterialization j) {
    return returns_none([=](LockedCapabilityState& locked) {
      return CapabilityState::begin_materialization(locked, j.path, j.descriptor, j.marker_path,
                                                    j.marker_descriptor, j.marker_nonce);
    });
  };
  auto with = [&](std::function<void(PendingMaterialization&)> edit) {
    PendingMaterialization j = journal;
    edit(j);
    return j;
  };
  auto finish = [](std::optional<ObservedMaterialization> observed) {
    return [=](LockedCapabilityState& locked) {
      return CapabilityState::finish_materialization(locked, observed);
    };
  };
  auto pending = [&](CapabilityState& s) { s.pending_materialization = journal; };
  const ObservedMaterialization seen{identity(70), kDaclA, identity(71), kDaclB, nonce(60)};
  auto seen_with = [&](std::function<void(ObservedMaterialization&)> edit) {
    ObservedMaterialization o = seen;
    edit(o);
    return std::optional(o);
  };
  const std::string incomplete =
      "Transition: capability-SID state contains an incomplete materialization record";
  run({
      {"begin", no_setup, begin(journal), "", pending},
      {"begin, already made (other letter case)", no_setup, begin(with([](auto& j) {
         j.path = NativeString("C:\\WORK\\MADE");
         j.marker_path = NativeString("C:\\WORK\\MADE\\m");
       })),
       "Transition: capability-SID state repeats one materialized filesystem object"},
      {"begin, marker outside the directory", no_setup,
       begin(with([](auto& j) { j.marker_path = NativeString("C:\\work\\m"); })), incomplete},
      {"begin, zero nonce", no_setup, begin(with([](auto& j) { j.marker_nonce = {}; })),
       incomplete},
      {"begin, relative", no_setup, begin(with([](auto& j) { j.path = NativeString("fresh"); })),
       "Transition: capability-SID state contains a non-absolute root: fresh"},
      {"begin, invalid marker descriptor", no_setup,
       begin(with([](auto& j) { j.marker_descriptor.bytes.pop_back(); })),
       "Transition: capability-SID state contains an invalid persisted DACL"},
      {"begin, an inherited release pending",
       [](CapabilityState& s) {
         s.pending_inherited_acl_release = PendingInheritedAclRelease{s.acl_objects[0]};
       },
       begin(journal),
       "Transition: an inherited ACL release journal is already pending for C:\\work\\managed"},
      {"finish, recorded in path order", pending, finish(seen), "",
       [&](CapabilityState& s) {
         s.pending_materialization.reset();
         s.materialized_objects.insert(
             s.materialized_objects.begin(),
             MaterializedObject{journal.path, seen.identity, seen.descriptor, journal.marker_path,
                                seen.marker_identity, seen.marker_descriptor, seen.marker_nonce});
       },
       true},
      {"finish without an observation", pending, finish(std::nullopt), "",
       [](CapabilityState& s) { s.pending_materialization.reset(); }},
      {"finish, one nonce byte differs", pending,
       finish(seen_with([](auto& o) { o.marker_nonce[31] ^= 1; })),
       "Transition: materialized filesystem object at C:\\work\\fresh failed identity or marker "
       "verification"},
      {"finish, another descriptor", pending,
       finish(seen_with([](auto& o) { o.descriptor = kDaclC; })),
       "Transition: materialized filesystem object at C:\\work\\fresh failed identity or marker "
       "verification"},
      {"finish, the identity of a directory already made", pending,
       finish(seen_with([](auto& o) { o.identity = identity(20); })),
       "Transition: materialized filesystem state at C:\\work\\fresh failed validation: "
       "capability-SID state repeats one materialized filesystem object"},
      {"finish, nothing pending", no_setup, finish(seen),
       "Transition: no filesystem materialization journal is pending"},
  });
}

TEST_F(TransitionTest, MaterializationRemoval) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const PersistedFileIdentity directory = identity(20);
  const PersistedFileIdentity marker = identity(120);
  auto begin = [](NativeString path) {
    return returns_none([=](LockedCapabilityState& locked) {
      return CapabilityState::begin_materialization_removal(locked, path);
    });
  };
  auto advance = [](PersistedFileIdentity id) {
    return returns_none([=](LockedCapabilityState& locked) {
      return CapabilityState::advance_materialization_removal(locked, id);
    });
  };
  auto finish = [](PersistedFileIdentity id) {
    return returns_none([=](LockedCapabilityState& locked) {
      return CapabilityState::finish_materialization_removal(locked, id);
    });
  };
  auto in = [](Phase phase) {
    return [=](CapabilityState& s) { s.pending_materialization_removal = removal_journal(phase); };
  };
  const std::string out_of_order =
      "Transition: capability-SID state contains an incomplete materialization-removal journal";
  run({
      {"begin", no_setup, begin(NativeString("c:\\Work\\MADE")), "", in(Phase::MarkerDeleteArmed)},
      {"begin, nothing made there", no_setup, begin(NativeString("C:\\work\\none")),
       "Transition: materialized filesystem object at C:\\work\\none failed identity or marker "
       "verification"},
      {"begin, a materialization pending",
       [](CapabilityState& s) { s.pending_materialization = materialization_journal(); },
       begin(kMade),
       "Transition: a filesystem materialization journal is already pending for C:\\work\\fresh"},
      {"advance", in(Phase::MarkerDeleteArmed), advance(directory), "",
       in(Phase::DirectoryDeleteArmed)},
      {"advance with the marker's identity", in(Phase::MarkerDeleteArmed), advance(marker),
       out_of_order},
      {"advance twice", in(Phase::DirectoryDeleteArmed), advance(directory), out_of_order},
      {"finish", in(Phase::DirectoryDeleteArmed), finish(directory), "",
       [](CapabilityState& s) {
         s.pending_materialization_removal.reset();
         s.materialized_objects.clear();
       }},
      {"finish before advancing", in(Phase::MarkerDeleteArmed), finish(directory), out_of_order},
      {"finish with the marker's identity", in(Phase::DirectoryDeleteArmed), finish(marker),
       out_of_order},
      {"advance, nothing pending", no_setup, advance(directory),
       "Transition: no filesystem materialization removal is pending"},
      {"finish, nothing pending", no_setup, finish(directory),
       "Transition: no filesystem materialization removal is pending"},
  });
}

TEST_F(TransitionTest, NamedPipes) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  auto add = [](std::string name, PersistedDacl current) {
    return returns_none([=](LockedCapabilityState& locked) {
      return CapabilityState::add_named_pipe_acl(locked, {name, "S-1-15-3-2", kDaclA, current});
    });
  };
  auto set = [](std::string name, PersistedDacl dacl) {
    return returns_none([=](LockedCapabilityState& locked) {
      return CapabilityState::set_named_pipe_current_dacl(locked, name, dacl);
    });
  };
  auto remove = [](std::string name, PersistedDacl restored) {
    return returns_none([=](LockedCapabilityState& locked) {
      return CapabilityState::remove_named_pipe_acl(locked, name, restored);
    });
  };
  const std::string incomplete =
      "Model: capability-SID state contains an incomplete named-pipe ACL journal";
  run({
      {"add: sorted by name", no_setup, add("\\\\.\\pipe\\alpha", kDaclC), "",
       [](CapabilityState& s) {
         s.named_pipe_acls.insert(s.named_pipe_acls.begin(),
                                  {"\\\\.\\pipe\\alpha", "S-1-15-3-2", kDaclA, kDaclC});
       }},
      {"add: the name in another letter case", no_setup, add("\\\\.\\pipe\\TOOL", kDaclC),
       "Model: capability-SID state repeats one named-pipe ACL object"},
      {"add: an invalid name", no_setup, add("\\\\.\\pipe\\Zed", kDaclC),
       "Model: capability-SID state contains an invalid local named-pipe name: \\\\.\\pipe\\Zed"},
      {"add: current equal to original", no_setup, add("\\\\.\\pipe\\zed", kDaclA), incomplete},
      {"set, found without letter case", no_setup, set("\\\\.\\PIPE\\Tool", kDaclC), "",
       [](CapabilityState& s) { s.named_pipe_acls[0].current = kDaclC; }},
      {"set back to the original", no_setup, set(kPipe, kDaclA), incomplete},
      {"set, unknown pipe", no_setup, set("\\\\.\\pipe\\zed", kDaclC), incomplete},
      {"remove, found without letter case", no_setup, remove("\\\\.\\pipe\\TOOL", kDaclA), "",
       [](CapabilityState& s) { s.named_pipe_acls.clear(); }},
      {"remove while the pipe shows its changed DACL", no_setup, remove(kPipe, kDaclB), incomplete},
      {"remove, unknown pipe", no_setup, remove("\\\\.\\pipe\\zed", kDaclA), incomplete},
  });
}

// Beginning any filesystem journal while any other is pending names the
// pending one's path, whatever was asked.
TEST_F(TransitionTest, OneJournalAtATime) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  struct Pending {
    std::function<void(CapabilityState&)> set;
    std::string error;
  };
  const Pending pendings[] = {
      {[](CapabilityState& s) { s.pending_acl_mutation = new_acl_journal(); },
       "Transition: an ACL mutation journal is already pending for C:\\work\\plain"},
      {[](CapabilityState& s) {
         s.pending_inherited_acl_release = PendingInheritedAclRelease{s.acl_objects[0]};
       },
       "Transition: an inherited ACL release journal is already pending for C:\\work\\managed"},
      {[](CapabilityState& s) { s.pending_materialization = materialization_journal(); },
       "Transition: a filesystem materialization journal is already pending for C:\\work\\fresh"},
      {[](CapabilityState& s) {
         s.pending_materialization_removal = removal_journal(Phase::DirectoryDeleteArmed);
       },
       "Transition: a filesystem materialization removal is already pending for C:\\work\\made"},
  };
  const std::pair<std::string, std::function<StateResult<bool>(LockedCapabilityState&)>> begins[] =
      {
          {"ACL mutation", returns_none([](LockedCapabilityState& l) {
             return CapabilityState::begin_acl_mutation_unlinked(l, kManagedBare, identity(3),
                                                                 kDaclB, kDaclC);
           })},
          {"inherited release", returns_none([](LockedCapabilityState& l) {
             return CapabilityState::begin_inherited_acl_release(l, kManaged, identity(1));
           })},
          {"materialization", returns_none([](LockedCapabilityState& l) {
             PendingMaterialization j = materialization_journal();
             j.path = NativeString("C:\\work\\other2");
             j.marker_path = NativeString("C:\\work\\other2\\m");
             return CapabilityState::begin_materialization(l, j.path, j.descriptor, j.marker_path,
                                                           j.marker_descriptor, j.marker_nonce);
           })},
          {"removal", returns_none([](LockedCapabilityState& l) {
             return CapabilityState::begin_materialization_removal(l, kMade);
           })},
      };
  std::vector<Case> cases;
  for (const Pending& p : pendings) {
    for (const auto& [name, call] : begins)
      cases.push_back({name + " / " + p.error, p.set, call, p.error});
  }
  run(cases);
}

// A transition whose write fails leaves the state in memory as it was: a
// caller that goes on cannot write half a change.
TEST_F(TransitionTest, AFailedWriteLeavesTheStateAsItWas) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  auto locked = store().lock_for_mutation();
  ASSERT_TRUE(locked);
  locked->state = transition_state();
  ASSERT_TRUE(CapabilityState::persist(*locked));
  const CapabilityState before = locked->state;
  win32::testing::fail_call("ReplaceFileW", 1, ERROR_ACCESS_DENIED, 3);
  EXPECT_FALSE(CapabilityState::begin_acl_mutation_unlinked(*locked, kUnmanaged, identity(2),
                                                            kDaclA, kDaclB));
  EXPECT_FALSE(CapabilityState::begin_materialization_removal(*locked, kMade));
  EXPECT_FALSE(CapabilityState::remove_named_pipe_acl(*locked, kPipe, kDaclA));
  win32::testing::clear_faults();
  EXPECT_EQ(locked->state, before);
  // The next transition writes only its own change.
  ASSERT_TRUE(CapabilityState::begin_materialization_removal(*locked, kMade));
  std::move(*locked).release();
  CapabilityState expected = before;
  expected.pending_materialization_removal = removal_journal(Phase::MarkerDeleteArmed);
  EXPECT_EQ(locked_state_or_error(), *expected.encode());
}

TEST(DescribeDaclTest, FlagCountAndDigest) {
  EXPECT_EQ(describe_dacl(empty_dacl(true)),
            "protected=true bytes=8 sha256="
            "d2b884fe824d62a59e91b77a2c383f049834e86292f4999d0d094fabdce635f2");
  EXPECT_EQ(describe_dacl({{}, false}),
            "protected=false bytes=0 "
            "sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace quillmere::windows::capability
