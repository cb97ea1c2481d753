/*
 * Checks how a launch's grant is merged into named-pipe DACLs, released again, and restored when a
 * launch died before releasing it. The fixture tests serve pipes in this process, note a DACL,
 * enforce policies, and compare the live DACL with the journalled records and with the noted one.
 * Steps that must happen in another process, because it has to die or compete for a lock, run as
 * child roles that rebuild the store from the state directory and answer with an exit code. While
 * a guard holds a pipe, the DACL is read through the guard's handle; reading by name comes before
 * the grant or after its end. The remaining tests pin the error texts and the SID format without
 * serving a pipe.
 */
#include "windows/runner/local_ipc_acl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "win32/child_role_testing.h"
#include "win32/constants.h"
#include "win32/file_security.h"
#include "win32/pipe.h"
#include "win32/random.h"
#include "windows/capability/store.h"
#include "windows/capability/store_testing.h"
#include "windows/runner/host_pipe_testing.h"

namespace quillmere::windows {
namespace {

using capability::CapabilityState;
using capability::testing::kChildSetupExitCode;
using capability::testing::number_argument;
using capability::testing::store_of_role;
using capability::testing::StoreTest;
using win32::testing_child::run_role;
using Kind = LocalIpcAclError::Kind;

// Passed to enforcement as the account to grant beside the launch's capability SID; the text is
// fixed so that a test can search a DACL for it.
constexpr std::string_view kAccount = "S-1-5-21-7-7-7-1001";
// Has an entry in the served DACL before the grant, so finding it afterwards shows that existing
// entries were kept and not replaced.
constexpr std::string_view kOtherTrustee = "S-1-5-21-9-9-9-500";

// Takes an access value for each pipe, which lets a case contain a Deny rule; allow() below is the
// short form for lists that only allow.
policy::NetworkPolicy pipes(
    std::initializer_list<std::pair<const char*, policy::NetworkAccess>> rules) {
  policy::NetworkPolicy network;
  for (const auto& [name, access] : rules)
    network.local_ipc.push_back(
        {policy::LocalIpcEndpoint::windows_named_pipe(NativeString(name)), access});
  return network;
}

policy::NetworkPolicy allow(std::initializer_list<const char*> names) {
  policy::NetworkPolicy network;
  for (const char* name : names)
    network.local_ipc.push_back({policy::LocalIpcEndpoint::windows_named_pipe(NativeString(name)),
                                 policy::NetworkAccess::Allow});
  return network;
}

// The views point into the by-value `policies`, so they hold only until this function returns. The
// order of the policies is kept, which matters to cases where only the second one is refused.
LocalIpcResult<std::optional<LocalIpcPipeGrant>> enforce_in(
    const capability::CapabilityStore& store, std::vector<policy::NetworkPolicy> policies) {
  std::vector<const policy::NetworkPolicy*> views;
  for (const auto& network : policies) views.push_back(&network);
  return enforce_local_ipc_pipe_acls(views, store, std::string(kAccount));
}

// Writes the number in decimal, the form a role reads back with number_argument; 8 becomes u"8".
std::u16string argument_of(std::uint64_t number) { return utf8_to_utf16(std::to_string(number)); }

// Policies refused before any lock or handle, with the refusal.
struct Refusal {
  const char* label;
  std::vector<policy::NetworkPolicy> policies;
  // Empty when enforcement is to succeed without making a grant, which is a different answer from
  // an error.
  std::optional<LocalIpcAclError> error;
};
// Built separately by the test and by the child role, which receives only an index. Both processes
// must therefore get the same cases in the same order: index 1 is the socket case on either side.
std::vector<Refusal> refusals() {
  using policy::NetworkAccess;
  // Keeps an acceptable pipe in front of the socket, so the refusal has to come from the socket
  // and not from a policy that allows nothing.
  policy::NetworkPolicy with_socket = allow({"\\\\.\\pipe\\a"});
  with_socket.local_ipc.push_back(
      {policy::LocalIpcEndpoint::unix_socket(NativeString("/tmp/s")), NetworkAccess::Allow});
  // In both error cases the first policy is acceptable and the second is at fault, so a check that
  // stopped after the first policy would give the wrong answer.
  return {
      {"nothing allowed", {policy::NetworkPolicy{}, policy::NetworkPolicy{}}, std::nullopt},
      {"socket in the ceiling",
       {allow({"\\\\.\\pipe\\a"}), with_socket},
       LocalIpcAclError::at(Kind::PosixEndpoint, "/tmp/s")},
      {"denied pipe",
       {allow({"\\\\.\\pipe\\a"}), pipes({{"\\\\.\\pipe\\b", NetworkAccess::Deny}})},
       LocalIpcAclError::at(Kind::DenyRule, "\\\\.\\pipe\\b")},
  };
}

// Given the state directory and the index of a refusal: enforces its
// policies, 0 when the answer is the refusal's (1 when not).
QM_TEST_ROLE(EnforceRefusal) {
  auto store = store_of_role(arguments);
  // Setup trouble is answered with kChildSetupExitCode instead of the 1 that stands for a wrong
  // answer from enforcement. The size check also has to come before arguments[1] is read.
  if (!store || arguments.size() != 2) return kChildSetupExitCode;
  const auto cases = refusals();
  const auto index = number_argument(arguments[1]);
  if (!index || *index >= cases.size()) return kChildSetupExitCode;
  const Refusal& c = cases[*index];
  auto result = enforce_in(*store, c.policies);
  if (c.error) return !result && result.error() == *c.error ? 0 : 1;
  // Success alone is not enough here: the optional inside must be empty, meaning that nothing was
  // granted.
  return result && !result->has_value() ? 0 : 1;
}

// Given the state directory: the construction's restore of its records,
// 0 when it succeeds.
QM_TEST_ROLE(RestorePipeAcls) {
  auto store = store_of_role(arguments);
  if (!store) return kChildSetupExitCode;
  return restore_interrupted_pipe_acls(*store) ? 0 : 1;
}

// Given the state directory: 0 when byte 2 of its lock file is free.
QM_TEST_ROLE(TryByteTwo) {
  auto store = store_of_role(arguments);
  if (!store) return kChildSetupExitCode;
  auto byte2 = store->try_lock_local_ipc_acl();
  // Only a lock really obtained gives 0; a failing call and a byte held by someone else both give
  // 1.
  return byte2 && byte2->has_value() ? 0 : 1;
}

// Exit code of the planned death, which lets the parent tell it from a grant that failed and
// returned 1.
constexpr int kCrashed = 77;

// Given the state directory, and a call and a count or none: grants
// \\.\pipe\a and dies at that use of the call, or after the grant
// with the child running (kCrashed); 1 when the grant failed instead.
QM_TEST_ROLE(CrashWhileGranting) {
  auto store = store_of_role(arguments);
  // One argument means dying after a completed grant; three add the call's name and which use of
  // it is fatal. Two would name a call without a count and are rejected.
  if (!store || (arguments.size() != 1 && arguments.size() != 3)) return kChildSetupExitCode;
  if (arguments.size() == 3) {
    auto nth = number_argument(arguments[2]);
    if (!nth) return kChildSetupExitCode;
    // Armed before enforcement starts, so that the process ends inside enforce_in and the lines
    // after it are not reached.
    win32::testing::exit_at_call(utf16_to_utf8_lossy(arguments[1]), *nth, kCrashed);
  }
  auto grant = enforce_in(*store, {allow({"\\\\.\\pipe\\a"})});
  std::_Exit(grant ? kCrashed : 1);  // a death skips the grant's drop
}

// Adds served pipes to the store fixture, along with helpers that look at one grant from three
// sides: the pipe by name, the pipe through a guard, and the journal. Helpers that return a value
// record a test failure and hand back an empty one when they can't read.
class LocalIpcAclTest : public StoreTest {
 protected:
  // Serves `name` with a DACL of the owner and one other trustee, protected
  // or not.
  void serve(const std::string& name, bool protected_dacl = true) {
    // With protection the text is D:P(A;;GA;;;owner)(A;;FR;;;S-1-5-21-9-9-9-500); without it the P
    // is missing. The owner's full access comes first, the foreign read entry second.
    std::string sddl = std::string("D:") + (protected_dacl ? "P" : "") + "(A;;GA;;;" + owner_ +
                       ")(A;;FR;;;" + std::string(kOtherTrustee) + ")";
    win32::SecurityAttributes attributes;
    attributes.security_descriptor = *win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        utf8_to_utf16(sddl), SDDL_REVISION_1);
    auto server = testing::serve_host_pipe(name, attributes);
    // A fatal assertion leaves only this helper, not the calling test, which goes on and fails
    // later when it opens the missing pipe.
    ASSERT_TRUE(server) << server.error();
    // The map owns the server from here on, so the pipe outlives this call. Clearing the map is
    // how a test makes the pipe disappear.
    servers_.emplace(name, std::move(*server));
  }

  // Opens the pipe by name and so takes up a client instance for the length of the call. With a
  // live guard on a single-instance pipe that open would be refused as busy, and held_dacl has to
  // be used.
  PipeDacl dacl_of(const std::string& name) {
    auto handle = open_named_pipe_for_acl(name);
    if (!handle) {
      ADD_FAILURE() << handle.error().display();
      return {};
    }
    auto dacl = read_named_pipe_dacl(name, *handle);
    if (!dacl) {
      ADD_FAILURE() << dacl.error().display();
      return {};
    }
    return *std::move(dacl);
  }

  LocalIpcResult<std::optional<LocalIpcPipeGrant>> enforce(
      std::vector<policy::NetworkPolicy> policies) {
    return enforce_in(store(), std::move(policies));
  }

  std::u16string state_directory() const { return state_directory_.to_utf16(); }

  // While a guard holds the pipe's one client instance, its DACL is read
  // through the guard's handle.
  static PipeDacl held_dacl(const LocalIpcPipeGrant& grant, std::size_t index = 0) {
    // The at() call throws for an index without a guard, so a grant whose guards were released or
    // cleared can't be read this way.
    const auto& guard = grant.guards.at(index);
    auto dacl = read_named_pipe_dacl(guard.name, guard.handle);
    if (!dacl) {
      ADD_FAILURE() << dacl.error().display();
      return {};
    }
    return *std::move(dacl);
  }

  // Takes the mutation lock just to read, and returns a copy, so the lock is gone before the test
  // calls enforcement, release or restore. After a failed lock the list is empty too, but the test
  // is already marked as failed.
  std::vector<capability::NamedPipeAclObject> records() {
    auto locked = store().lock_for_mutation();
    if (!locked) {
      ADD_FAILURE() << locked.error().display();
      return {};
    }
    return locked->state.named_pipe_acls;
  }

  // Writes a record straight into the state, as a dead launch leaves it.
  void journal(capability::NamedPipeAclObject record) {
    // Touches the state only, never the pipe, so a test can pair any live DACL with the record.
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(CapabilityState::add_named_pipe_acl(*locked, std::move(record)));
  }

  // Searches the DACL's SDDL text for the SID. It shows that the SID is named there, not which
  // rights its entry carries. The DACL is first wrapped in a descriptor without owner or group,
  // because the conversion takes a whole descriptor.
  static bool grants(const PipeDacl& dacl, std::string_view sid) {
    auto text = win32::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        *win32::MakeSelfRelativeSD({SE_DACL_PRESENT, {}, {}, dacl.bytes, {}}), SDDL_REVISION_1,
        DACL_SECURITY_INFORMATION);
    return text && utf16_to_utf8_lossy(*text).find(std::string(sid)) != std::string::npos;
  }

  // Server ends by pipe name, kept for the whole test unless it clears them; the drift test also
  // changes a DACL through one of them.
  std::map<std::string, testing::HostPipe> servers_;
};

TEST_F(LocalIpcAclTest, RefusalsComeBeforeAnyLockOrHandle) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  // Byte 2 held by another process: an attempt on it would wait and fail
  // with Lock, so the expected answers show that none was made.
  auto held = store().try_lock_local_ipc_acl();
  // Both levels count: the call has to succeed and the byte has to be obtained. Otherwise the
  // children would meet no contention and the test would prove nothing.
  ASSERT_TRUE(held && *held);
  const auto cases = refusals();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // Enforcement runs in a child because the byte is held by this process, and the refusal must
    // come from a process that does not own it.
    EXPECT_EQ(run_role("EnforceRefusal", {state_directory(), argument_of(i)}), 0);
  }
  EXPECT_EQ(LocalIpcAclError::at(Kind::PosixEndpoint, "/tmp/s").display(),
            "Windows local-IPC policy contains a POSIX endpoint on Windows: /tmp/s");
}

TEST_F(LocalIpcAclTest, GrantsBothEntriesKeepsTheRestAndReleases) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  for (bool protected_dacl : {true, false}) {
    SCOPED_TRACE(protected_dacl);
    // Each round uses a name of its own, since the first round's server is still in the map when
    // the second one starts.
    const std::string name = protected_dacl ? "\\\\.\\pipe\\p" : "\\\\.\\pipe\\u";
    serve(name, protected_dacl);
    PipeDacl before = dacl_of(name);
    // The same pipe in both policies is processed once (a second record
    // would be refused as a duplicate).
    auto grant = enforce({allow({name.c_str()}), allow({name.c_str()})});
    ASSERT_TRUE(grant) << grant.error().display();
    ASSERT_TRUE(grant->has_value());
    auto& g = **grant;
    ASSERT_EQ(g.guards.size(), 1u);
    EXPECT_TRUE(g.capability_sid.starts_with("S-1-5-21-"));
    PipeDacl during = held_dacl(g);
    EXPECT_TRUE(grants(during, g.capability_sid));
    EXPECT_TRUE(grants(during, kAccount));
    EXPECT_TRUE(grants(during, kOtherTrustee));
    // The merge may add entries but must leave the protected flag as it was, whichever way the
    // pipe was served.
    EXPECT_EQ(during.protected_dacl, protected_dacl);
    auto journalled = records();
    ASSERT_EQ(journalled.size(), 1u);
    EXPECT_EQ(journalled[0].capability_sid, g.capability_sid);
    // The record keeps both states: the original to go back to, and the current one, by which a
    // later restore can tell the launch's own DACL from a foreign change.
    EXPECT_EQ(journalled[0].original, before.persisted());
    EXPECT_EQ(journalled[0].current, during.persisted());

    ASSERT_TRUE(release_named_pipe_acls(g));
    EXPECT_TRUE(g.guards.empty());
    // Reading by name works again at this point because the release emptied the guards and so gave
    // up the client instance.
    EXPECT_EQ(dacl_of(name), before);
    EXPECT_TRUE(records().empty());
    // Nothing left to do: only the state lock is taken.
    EXPECT_TRUE(release_named_pipe_acls(g));
  }
}

TEST_F(LocalIpcAclTest, CaseVariantsAreBothProcessedAndTheSecondIsRefused) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  // One server answers to both spellings, since Windows compares pipe names without regard to
  // case, yet enforcement treats the two names as different entries.
  serve("\\\\.\\pipe\\tool");
  PipeDacl before = dacl_of("\\\\.\\pipe\\tool");
  auto grant = enforce({allow({"\\\\.\\pipe\\tool", "\\\\.\\pipe\\TOOL"})});
  ASSERT_FALSE(grant);
  // The journal refuses the duplicate; where the pipe has a single
  // instance, the first spelling's guard already holds it and the second
  // open is refused as busy before.
  EXPECT_TRUE(grant.error().kind == Kind::Lock ||
              grant.error() ==
                  LocalIpcAclError::at(Kind::DescriptorRead, "\\\\.\\pipe\\TOOL", ERROR_PIPE_BUSY))
      << grant.error().display();
  // The first spelling may have been granted before the second was refused, so this also checks
  // that a partial grant is undone.
  EXPECT_EQ(dacl_of("\\\\.\\pipe\\tool"), before);
}

TEST_F(LocalIpcAclTest, AReadBackLackingAnEntryIsUndoneAtOnce) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  serve("\\\\.\\pipe\\a");
  PipeDacl before = dacl_of("\\\\.\\pipe\\a");
  // Armed after the DACL was noted and right before enforcement, so the write that loses an entry
  // is the grant's own.
  win32::testing::omit_entry_in_next_kernel_write(0);
  auto grant = enforce({allow({"\\\\.\\pipe\\a"})});
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error(), LocalIpcAclError::at(Kind::DescriptorReadBack, "\\\\.\\pipe\\a"));
  // The original must be back although the faulty write did reach the pipe.
  EXPECT_EQ(dacl_of("\\\\.\\pipe\\a"), before);
}

TEST_F(LocalIpcAclTest, AFailedThirdPipeLeavesOriginalsAndRecordsTheNextRestoreRemoves) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  serve("\\\\.\\pipe\\a");
  serve("\\\\.\\pipe\\b");
  PipeDacl a = dacl_of("\\\\.\\pipe\\a");
  PipeDacl b = dacl_of("\\\\.\\pipe\\b");
  // The missing pipe is last, so a and b have already been changed when the failure comes and both
  // have to be undone.
  auto grant = enforce({allow({"\\\\.\\pipe\\a", "\\\\.\\pipe\\b", "\\\\.\\pipe\\none"})});
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error(),
            LocalIpcAclError::at(Kind::DescriptorRead, "\\\\.\\pipe\\none", ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(dacl_of("\\\\.\\pipe\\a"), a);
  EXPECT_EQ(dacl_of("\\\\.\\pipe\\b"), b);
  // Undoing the grant puts the DACLs back but leaves the journal alone: one record each for a and
  // b, none for the pipe that could not be opened.
  EXPECT_EQ(records().size(), 2u);
  // The restore finds both pipes at their originals and only has records to remove. That it does
  // any work shows that the failed launch no longer holds byte 2, since a restore skips while the
  // byte is held.
  ASSERT_TRUE(restore_interrupted_pipe_acls(store()));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(dacl_of("\\\\.\\pipe\\a"), a);
}

TEST_F(LocalIpcAclTest, AFailedLaunchsRecordsAreResolvedByTheNextEnforcement) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  serve("\\\\.\\pipe\\a");
  // Fails on the second pipe on purpose, after the first was journalled, which leaves exactly one
  // stale record for a.
  ASSERT_FALSE(enforce({allow({"\\\\.\\pipe\\a", "\\\\.\\pipe\\none"})}));
  ASSERT_EQ(records().size(), 1u);
  // Without the resolution the leftover record would refuse this launch
  // as a duplicate until a new runtime is built.
  auto grant = enforce({allow({"\\\\.\\pipe\\a"})});
  ASSERT_TRUE(grant) << grant.error().display();
  auto journalled = records();
  ASSERT_EQ(journalled.size(), 1u);
  // The single record carries the new launch's SID, so the stale one was removed and not taken
  // over.
  EXPECT_EQ(journalled[0].capability_sid, (*grant)->capability_sid);
}

TEST_F(LocalIpcAclTest, ReleaseReportsDriftAndLeavesThePipeAlone) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  serve("\\\\.\\pipe\\a");
  auto grant = enforce({allow({"\\\\.\\pipe\\a"})});
  ASSERT_TRUE(grant);
  auto foreign = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      utf8_to_utf16("D:P(A;;FA;;;" + std::string(kOtherTrustee) + ")"), SDDL_REVISION_1);
  // The change goes through the server's handle, because the guard occupies the client side while
  // the grant lives.
  ASSERT_TRUE(win32::testing::change_kernel_object_security(servers_.at("\\\\.\\pipe\\a").server(),
                                                            *foreign));
  PipeDacl drifted = held_dacl(**grant);
  auto released = release_named_pipe_acls(**grant);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().display(),
            "named-pipe DACL for \\\\.\\pipe\\a changed outside Quillmere while the child was "
            "active");
  grant->reset();  // the guard's drop leaves a drifted pipe alone too
  // Has to follow the reset: only then is the client instance free for a read by name.
  EXPECT_EQ(dacl_of("\\\\.\\pipe\\a"), drifted);
  // The record survives both the refused release and the drop, so the restore below still has
  // something to compare the pipe with and reports the drift again.
  EXPECT_EQ(records().size(), 1u);
  auto restored = restore_interrupted_pipe_acls(store());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind, Kind::DescriptorDrift);
}

TEST_F(LocalIpcAclTest, ConstructionResolvesEachKindOfRecord) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  serve("\\\\.\\pipe\\a");
  PipeDacl original = dacl_of("\\\\.\\pipe\\a");
  auto grant = enforce({allow({"\\\\.\\pipe\\a"})});
  ASSERT_TRUE(grant);
  PipeDacl current = held_dacl(**grant);
  // Copied while the grant is live, when it already holds the current DACL; the later cases write
  // this same record again.
  auto record = records().at(0);
  (*grant)->guards.clear();  // back at original, the record stays
  (*grant)->lock.release();
  ASSERT_EQ(dacl_of("\\\\.\\pipe\\a"), original);

  // Opens the pipe by name for each change, so it only works while no guard holds the pipe and the
  // server is still there.
  auto set_pipe = [&](const PipeDacl& dacl) {
    ASSERT_TRUE(
        apply_named_pipe_dacl("\\\\.\\pipe\\a", *open_named_pipe_for_acl("\\\\.\\pipe\\a"), dacl));
  };
  // Keeps the pipe's flags and swaps in the bytes of an empty DACL, which gives a state equal to
  // neither the original nor the current one.
  PipeDacl other = dacl_of("\\\\.\\pipe\\a");
  other.bytes = capability::testing::empty_dacl(true).bytes;
  struct Case {
    const char* label;
    std::optional<PipeDacl> live;  // absent: the server is gone
    std::optional<Kind> error;
  };
  const Case cases[] = {
      {"at original", original, std::nullopt},
      {"at current", current, std::nullopt},
      {"drift", other, Kind::DescriptorDrift},
      {"pipe gone", std::nullopt, std::nullopt},
  };
  // The case without a pipe has to stay last: it clears the servers, and set_pipe would have
  // nothing to open in a later round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The first round uses the record left by the enforcement above. Each later round finds the
    // journal emptied by the one before it and writes the record again.
    if (records().empty()) journal(record);
    if (c.live)
      set_pipe(*c.live);
    else
      servers_.clear();
    auto restored = restore_interrupted_pipe_acls(store());
    if (c.error) {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().kind, *c.error);
      EXPECT_EQ(records().size(), 1u);
      // Drift is not permanent: once the pipe is back at its original, the same record is resolved
      // and removed, which also leaves a clean start for the next case.
      set_pipe(original);
      ASSERT_TRUE(restore_interrupted_pipe_acls(store()));
    } else {
      ASSERT_TRUE(restored) << restored.error().display();
      if (c.live) {
        EXPECT_EQ(dacl_of("\\\\.\\pipe\\a"), original);
      }
    }
    EXPECT_TRUE(records().empty());
  }
}

TEST_F(LocalIpcAclTest, ConstructionSkipsWhileALiveLaunchHoldsByteTwo) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  serve("\\\\.\\pipe\\a");
  auto grant = enforce({allow({"\\\\.\\pipe\\a"})});
  ASSERT_TRUE(grant);
  PipeDacl during = held_dacl(**grant);
  // The child cannot get byte 2, which this process holds through its grant. It must report
  // success without touching the pipe or the journal, because the records belong to a live launch
  // and not a dead one.
  EXPECT_EQ(run_role("RestorePipeAcls", {state_directory()}), 0);
  EXPECT_EQ(held_dacl(**grant), during);
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(LocalIpcAclTest, ACrashAtEachPointIsUndoneByTheNextConstruction) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  serve("\\\\.\\pipe\\a");
  const PipeDacl original = dacl_of("\\\\.\\pipe\\a");
  struct Case {
    const char* label;
    const char* call;  // the process dies at its first use of it
    // Counts uses of the call, so it depends on how many come earlier. Adding or dropping a file
    // check ahead of the read-back moves the fatal GetSecurityInfo away from 8, and the row has to
    // follow.
    std::uint64_t nth;
    // Zero only when death comes before the first replacement of the state file. From then on
    // there is one record, whether or not the pipe was written.
    std::size_t records;  // what the crash leaves in the journal
    bool granted;         // whether the pipe was left with the entries
  };
  // GetSecurityInfo: the protected-file checks of the lock file and the
  // state file, and the read of the original, come before the read-back.
  const Case cases[] = {
      {"before the journal is durable", "ReplaceFileW", 1, 0, false},
      {"after the journal, before the write", "SetSecurityInfo", 1, 1, false},
      {"after the write, before the read-back", "GetSecurityInfo", 8, 1, true},
      {"after the read-back, before it is recorded", "ReplaceFileW", 2, 1, true},
      {"with the child running", nullptr, 0, 1, true},
  };
  // Each round ends with an empty journal and the original DACL, so no case depends on the one
  // before. In the two rows that die between the write and its recording, the restore must
  // recognise the entries although the read-back was never journalled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::u16string> arguments{state_directory()};
    if (c.call) arguments.insert(arguments.end(), {utf8_to_utf16(c.call), argument_of(c.nth)});
    ASSERT_EQ(run_role("CrashWhileGranting", std::move(arguments)), kCrashed);
    EXPECT_EQ(records().size(), c.records);
    // Any difference from the original counts as granted; the check does not look at which entries
    // were added.
    EXPECT_EQ(dacl_of("\\\\.\\pipe\\a") != original, c.granted);
    ASSERT_TRUE(restore_interrupted_pipe_acls(store()));
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(dacl_of("\\\\.\\pipe\\a"), original);
  }
}

TEST_F(LocalIpcAclTest, ErrorsBeforeAnyChangeReleaseByteTwo) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  // A pipe served with a NULL DACL has nothing to merge into.
  win32::SecurityAttributes attributes;
  attributes.security_descriptor = *win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      u"D:NO_ACCESS_CONTROL", SDDL_REVISION_1);
  auto server = testing::serve_host_pipe("\\\\.\\pipe\\open", attributes);
  ASSERT_TRUE(server) << server.error();
  auto grant = enforce({allow({"\\\\.\\pipe\\open"})});
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error(), LocalIpcAclError::at(Kind::DescriptorInvalid, "\\\\.\\pipe\\open"));

  // The same pipe would again give DescriptorInvalid, so getting the generator's error instead
  // shows that the SID is made before the pipe's DACL is examined.
  win32::testing::fail_call("ProcessPrng", 1, ERROR_ACCESS_DENIED);
  auto second = enforce({allow({"\\\\.\\pipe\\open"})});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "failed to generate the launch-unique local-IPC capability SID: unexpected situation");
  // Byte 2 is free again, for another process too.
  EXPECT_EQ(run_role("TryByteTwo", {state_directory()}), 0);
}

// Pins the complete texts. Where a kind does not print everything it is given, the row shows that:
// the name "p" and code 5 passed to SidGeneration do not appear in its message.
TEST(LocalIpcAclErrorTest, Displays) {
  const std::pair<LocalIpcAclError, std::string_view> cases[] = {
      {LocalIpcAclError::at(Kind::DenyRule, "\\\\.\\pipe\\x"),
       "Windows local-IPC policy contains a denied named-pipe rule for \\\\.\\pipe\\x"},
      {LocalIpcAclError::at(Kind::DescriptorRead, "p", 2),
       "failed to read the named-pipe DACL for p: Windows error 2"},
      {LocalIpcAclError::at(Kind::DescriptorBuild, "p", 1337),
       "failed to construct the named-pipe DACL for p: Windows error 1337"},
      {LocalIpcAclError::at(Kind::DescriptorWrite, "p", 5),
       "failed to apply the named-pipe DACL for p: Windows error 5"},
      {LocalIpcAclError::at(Kind::DescriptorReadBack, "p"),
       "named-pipe DACL read-back for p does not contain the launch capability"},
      {LocalIpcAclError::at(Kind::DescriptorRestore, "p", 5),
       "failed to restore the named-pipe DACL for p: Windows error 5"},
      {LocalIpcAclError::at(Kind::DescriptorInvalid, "p"),
       "named-pipe DACL for p is absent or malformed"},
      {LocalIpcAclError::at(Kind::DescriptorDrift, "p"),
       "named-pipe DACL for p changed outside Quillmere while the child was active"},
      {LocalIpcAclError::at(Kind::PosixEndpoint, "/tmp/s"),
       "Windows local-IPC policy contains a POSIX endpoint on Windows: /tmp/s"},
      {LocalIpcAclError::at(Kind::SidGeneration, "p", 5),
       "failed to generate the launch-unique local-IPC capability SID: unexpected situation"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // The Lock kind wraps an error of the capability store, so the expected text is a fixed prefix
  // joined to whatever the wrapped error displays.
  auto lock =
      LocalIpcAclError::from(capability::CapabilityStateError::replace(NativeString("C:\\s"), 5));
  EXPECT_EQ(lock.display(),
            "failed to coordinate Windows named-pipe ACLs: " + lock.lock->display());
}

// Pins the debug texts, in which strings are quoted and their backslashes doubled: \\.\pipe\x is
// printed as "\\\\.\\pipe\\x".
TEST(LocalIpcAclErrorTest, DebugFormsNameTheVariantAndItsFields) {
  const std::pair<LocalIpcAclError, std::string_view> cases[] = {
      {LocalIpcAclError::at(Kind::DenyRule, R"(\\.\pipe\x)"),
       R"(DenyRule { name: "\\\\.\\pipe\\x" })"},
      {LocalIpcAclError::at(Kind::PosixEndpoint, "/tmp/s"),
       "PosixEndpoint { endpoint: \"/tmp/s\" }"},
      {LocalIpcAclError::at(Kind::DescriptorWrite, "p", 5),
       "DescriptorWrite { name: \"p\", code: 5 }"},
      {LocalIpcAclError::at(Kind::SidGeneration, ""),
       "SidGeneration { source: \"unexpected situation\" }"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.debug(), text);
  auto lock = LocalIpcAclError::from(
      capability::CapabilityStateError::of(capability::CapabilityStateError::Kind::RecoveryMove));
  EXPECT_EQ(lock.debug(), "Lock(" + lock.lock->debug() + ")");
}

// Sixteen queued bytes form four words, low byte first: 1,0,0,0 is 1; 0,1,0,0 is 256; four times
// 0xff is 4294967295; 0,0,0,1 is 16777216. Each word becomes one number after S-1-5-21.
TEST_F(LocalIpcAclTest, SidTextIsFourLittleEndianWords) {
  win32::testing::queue_random_bytes({1, 0, 0, 0, 0, 1, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1});
  EXPECT_EQ(generate_local_ipc_capability_sid(), "S-1-5-21-1-256-4294967295-16777216");
}

}  // namespace
}  // namespace quillmere::windows
