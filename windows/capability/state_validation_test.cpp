/*
 * Checks which capability states validate() accepts and which violation it reports first. A table
 * pairs small edits with the debug text of the expected error; the first test builds a new full
 * state for each row, applies the edit and compares the outcome. A row that breaks several rules
 * at once shows which of them is checked first. The second test calls the helpers for SIDs, paths,
 * pipe names and lookups directly. Error texts quote a path or pipe name with each backslash
 * doubled, and the C++ literal doubles it again, so one backslash appears here as four.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "windows/capability/state.h"
#include "windows/capability/state_testing.h"

namespace quillmere::windows::capability {
namespace {

using testing::empty_dacl;
using testing::full_state;
using testing::identity;
using testing::kProfile;
using testing::materialized;

// An ACL of `size` bytes whose header says `header` bytes.
PersistedDacl dacl_of(std::size_t size, std::size_t header) {
  PersistedDacl dacl{std::vector<std::uint8_t>(size, 0), false};
  // The header fields reach up to byte 3, so a shorter buffer stays all zero rather than being
  // written past its end.
  if (size >= 4) {
    dacl.bytes[0] = 2;
    // The size is a 16-bit little-endian field: 12 is stored as 0x0C, 0x00. A length of 65536 does
    // not fit, which is why the case of that size passes 0 as its header value.
    dacl.bytes[2] = static_cast<std::uint8_t>(header & 0xFF);
    dacl.bytes[3] = static_cast<std::uint8_t>(header >> 8);
  }
  return dacl;
}

// The full state without its journal, so that another can be added.
CapabilityState without_journal() {
  CapabilityState state = full_state();
  // A state may hold one journal at a time, so a case that adds its own has to clear this one
  // first; otherwise it would test the clash of two journals.
  state.pending_materialization_removal.reset();
  return state;
}

// A journal for an object the state has no record of yet: it carries the record to be added and no
// earlier one. The two DACLs differ, since a record whose descriptor is unchanged is refused.
PendingAclMutation new_object_mutation() {
  ManagedAclObject object{NativeString("C:\\work\\z"), identity(200), empty_dacl(false),
                          dacl_of(12, 12), std::nullopt};
  // Path, identity and both DACLs are copied from the object itself, so the journal and the record
  // it carries cannot disagree.
  return {object.path, object.identity, object.original, object.current, std::nullopt, object};
}

// One row of the table. The change edits a full state in place and may replace it completely; it
// must not rely on what another row did.
struct ValidationCase {
  std::string name;
  std::function<void(CapabilityState&)> change;
  std::string error;  // the debug form of the first violation; empty: valid
};

// The rows follow the numbered rule groups, so a new one belongs under the group whose rule it
// breaks. The returned lambdas outlive this function's locals, so those that use the namespace or
// the builders below capture them by value; a capture by reference would dangle once the table is
// returned.
std::vector<ValidationCase> cases() {
  // Has to stay the namespace of the full state: the cases below append a number to it to make
  // SIDs that belong to that namespace, such as the one ending in 44-2.
  const std::string ns = "S-1-5-21-11-22-33-44";
  auto entry = [](std::string path, CapabilityRole role, std::string sid) {
    return CapabilityEntry{kProfile, role, NativeString(path), std::move(sid)};
  };
  auto pipe = [](std::string name) {
    // The two DACLs are built with different flags because a pipe record whose descriptors are
    // equal is refused; the cases on names would otherwise have a second fault.
    return NamedPipeAclObject{std::move(name), "S-1-15-3-1", empty_dacl(false), empty_dacl(true)};
  };
  return {
      {"the full state", [](CapabilityState&) {}, ""},
      {"an empty state",
       [](CapabilityState& s) {
         // The assignment below clears the namespace too, and a state without entries still needs
         // a valid one, so it is saved first and put back.
         std::string ns = s.namespace_sid;
         s = CapabilityState();
         s.namespace_sid = ns;
       },
       ""},
      // 1-2: version and namespace.
      {"version 2",
       [](CapabilityState& s) {
         // Both the version and the namespace are wrong here; the expected error shows that the
         // version is checked first.
         s.version = 2;
         s.namespace_sid = "x";
       },
       "Version { expected: 1, actual: 2 }"},
      {"namespace printed otherwise",
       [](CapabilityState& s) { s.namespace_sid = "s-1-5-21-011-22-33-44"; }, "NonCanonicalSid"},
      {"namespace not a SID", [](CapabilityState& s) { s.namespace_sid = "S-1-x"; },
       "InvalidSid { code: 1337 }"},
      {"namespace with NUL",
       [](CapabilityState& s) { s.namespace_sid = std::string("S-1-5-21\0", 9); },
       "InvalidSid { code: 0 }"},
      // 3: entries.
      {"upper-case digest", [](CapabilityState& s) { s.entries[0].profile_sha256[5] = 'A'; },
       "InvalidProfileIdentity"},
      {"63-character digest", [](CapabilityState& s) { s.entries[0].profile_sha256.pop_back(); },
       "InvalidProfileIdentity"},
      {"relative root", [](CapabilityState& s) { s.entries[0].path = NativeString("work"); },
       "RelativeRoot { path: \"work\" }"},
      {"root with traversal",
       [](CapabilityState& s) { s.entries[0].path = NativeString("C:\\work\\..\\x"); },
       "ParentTraversal { path: \"C:\\\\work\\\\..\\\\x\" }"},
      {"roots differing in case",
       [=](CapabilityState& s) {
         // Letter case does not make a second root. The SID ends in -2, apart from the -1 in use
         // by the other entry, so the order of the roots is what fails and not a repeated SID.
         s.entries[1] = entry("C:\\WORK", CapabilityRole::ProfileGuard, ns + "-2");
       },
       "NonCanonicalOrder"},
      {"write root before guard", [](CapabilityState& s) { std::swap(s.entries[0], s.entries[1]); },
       "NonCanonicalOrder"},
      {"entry SID printed otherwise", [=](CapabilityState& s) { s.entries[1].sid = ns + "-02"; },
       "NonCanonicalSid"},
      {"entry SID is the namespace", [=](CapabilityState& s) { s.entries[1].sid = ns; },
       "ForeignAuthoritySid"},
      {"entry SID of another namespace",
       [](CapabilityState& s) { s.entries[1].sid = "S-1-5-21-11-22-33-45-2"; },
       "ForeignAuthoritySid"},
      {"entry SID reused",
       [=](CapabilityState& s) {
         // The path sorts after C:\work, so the order of entries holds and the repeated SID ending
         // in -1 is the fault left to find.
         s.entries.push_back(entry("C:\\x", CapabilityRole::WriteRoot, ns + "-1"));
       },
       "DuplicateSid"},
      // 4: managed ACL objects.
      {"object DACL of 7 bytes",
       [](CapabilityState& s) { s.acl_objects[0].original = dacl_of(7, 7); }, "InvalidDacl"},
      {"object DACL of 65536 bytes",
       [](CapabilityState& s) { s.acl_objects[0].current = dacl_of(65536, 0); }, "InvalidDacl"},
      {"header size differs", [](CapabilityState& s) { s.acl_objects[0].current = dacl_of(12, 8); },
       "InvalidDacl"},
      {"bad revision", [](CapabilityState& s) { s.acl_objects[0].current.bytes[0] = 9; },
       "InvalidDacl"},
      {"unchanged descriptor",
       [](CapabilityState& s) { s.acl_objects[0].current = s.acl_objects[0].original; },
       "RedundantAclObject"},
      {"parent is the object",
       [](CapabilityState& s) { s.acl_objects[0].restore_parent->path = s.acl_objects[0].path; },
       "InvalidInheritedAclDependency"},
      {"parent outside",
       [](CapabilityState& s) { s.acl_objects[0].restore_parent->path = NativeString("D:\\"); },
       "InvalidInheritedAclDependency"},
      {"parent of the same identity",
       [](CapabilityState& s) {
         // The parent's path is left alone: a parent must differ from its object in identity as
         // well as in path.
         s.acl_objects[0].restore_parent->identity = s.acl_objects[0].identity;
       },
       "InvalidInheritedAclDependency"},
      {"objects out of order",
       [](CapabilityState& s) {
         // Works on a copy: C:\a sorts before the recorded object but is appended after it. The
         // new identity keeps the duplicate rule out of play, and dropping the parent avoids a
         // dependency that no longer fits the new path.
         ManagedAclObject earlier = s.acl_objects[0];
         earlier.path = NativeString("C:\\a");
         earlier.identity = identity(90);
         earlier.restore_parent.reset();
         s.acl_objects.push_back(earlier);
       },
       "NonCanonicalAclOrder"},
      {"one identity at two paths",
       [](CapabilityState& s) {
         // The opposite of the case above: the path sorts later, so the order holds, while the
         // identity is kept and now stands at two paths.
         ManagedAclObject later = s.acl_objects[0];
         later.path = NativeString("C:\\work\\z");
         s.acl_objects.push_back(later);
       },
       "DuplicateAclObject"},
      // 5: named pipes.
      {"one-letter pipe", [=](CapabilityState& s) { s.named_pipe_acls = {pipe("\\\\.\\pipe\\a")}; },
       ""},
      {"256-character pipe",
       [=](CapabilityState& s) {
         // The limit counts the whole name: the prefix has 9 characters, and 9 + 247 = 256 is the
         // longest length accepted.
         s.named_pipe_acls = {pipe("\\\\.\\pipe\\" + std::string(247, 'a'))};
       },
       ""},
      {"257-character pipe",
       [=](CapabilityState& s) {
         // One character more, 9 + 248 = 257, is refused.
         s.named_pipe_acls = {pipe("\\\\.\\pipe\\" + std::string(248, 'a'))};
       },
       "InvalidNamedPipe { name: \"\\\\\\\\.\\\\pipe\\\\" + std::string(248, 'a') + "\" }"},
      {"upper-case prefix",
       [=](CapabilityState& s) { s.named_pipe_acls = {pipe("\\\\.\\PIPE\\a")}; },
       "InvalidNamedPipe { name: \"\\\\\\\\.\\\\PIPE\\\\a\" }"},
      {"upper-case name", [=](CapabilityState& s) { s.named_pipe_acls = {pipe("\\\\.\\pipe\\A")}; },
       "InvalidNamedPipe { name: \"\\\\\\\\.\\\\pipe\\\\A\" }"},
      {"bare prefix", [=](CapabilityState& s) { s.named_pipe_acls = {pipe("\\\\.\\pipe\\")}; },
       "InvalidNamedPipe { name: \"\\\\\\\\.\\\\pipe\\\\\" }"},
      {"prefix and ..", [=](CapabilityState& s) { s.named_pipe_acls = {pipe("\\\\.\\pipe\\..")}; },
       "InvalidNamedPipe { name: \"\\\\\\\\.\\\\pipe\\\\..\" }"},
      {"second backslash",
       [=](CapabilityState& s) { s.named_pipe_acls = {pipe("\\\\.\\pipe\\a\\b")}; },
       "InvalidNamedPipe { name: \"\\\\\\\\.\\\\pipe\\\\a\\\\b\" }"},
      {"non-ASCII pipe",
       [=](CapabilityState& s) { s.named_pipe_acls = {pipe("\\\\.\\pipe\\\xC3\xA9")}; },
       "InvalidNamedPipe { name: \"\\\\\\\\.\\\\pipe\\\\\xC3\xA9\" }"},
      {"pipe SID printed otherwise",
       [](CapabilityState& s) { s.named_pipe_acls[0].capability_sid = "S-1-15-3-01"; },
       "NonCanonicalSid"},
      {"unchanged pipe",
       [](CapabilityState& s) { s.named_pipe_acls[0].current = s.named_pipe_acls[0].original; },
       "InvalidNamedPipeAcl"},
      {"pipes out of order",
       [=](CapabilityState& s) {
         s.named_pipe_acls = {pipe("\\\\.\\pipe\\b"), pipe("\\\\.\\pipe\\a")};
       },
       "NonCanonicalNamedPipeOrder"},
      {"pipe repeated",
       [=](CapabilityState& s) {
         // Order is strict, so two equal neighbours break it; a repeated pipe gets the order error
         // and not one about duplicates.
         s.named_pipe_acls = {pipe("\\\\.\\pipe\\b"), pipe("\\\\.\\pipe\\b")};
       },
       "NonCanonicalNamedPipeOrder"},
      // 6-7: ACL journals.
      {"new object journal",
       [](CapabilityState& s) {
         // Replacing the whole state loses nothing, as it is rebuilt from the same full state the
         // test passed in.
         s = without_journal();
         s.pending_acl_mutation = new_object_mutation();
       },
       ""},
      {"new object journal with prior",
       [](CapabilityState& s) {
         s = without_journal();
         s.pending_acl_mutation = new_object_mutation();
         // The journal now names an earlier record for an object that is being added, and that
         // record belongs to another path.
         s.pending_acl_mutation->prior = s.acl_objects[0];
       },
       "InvalidAclMutation"},
      {"release journal",
       [](CapabilityState& s) {
         s = without_journal();
         // The reference is taken after the state was replaced, as the assignment may discard the
         // old elements. Setting the journal leaves the object list alone, so it stays valid
         // below.
         const ManagedAclObject& object = s.acl_objects[0];
         // A release runs the other way from an addition: from the current DACL back to the
         // original, with the record before it and none after it.
         s.pending_acl_mutation = PendingAclMutation{
             object.path, object.identity, object.current, object.original, object, std::nullopt};
       },
       ""},
      {"release journal not back to the original",
       [](CapabilityState& s) {
         s = without_journal();
         const ManagedAclObject& object = s.acl_objects[0];
         // The same release, except that it ends at a 12-byte DACL which is not the recorded
         // original.
         s.pending_acl_mutation = PendingAclMutation{
             object.path, object.identity, object.current, dacl_of(12, 12), object, std::nullopt};
       },
       "InvalidAclMutation"},
      {"inherited release of a recorded object",
       [](CapabilityState& s) {
         s = without_journal();
         // This journal holds a full copy of the record, and the copy must equal one in the state.
         s.pending_inherited_acl_release = PendingInheritedAclRelease{s.acl_objects[0]};
       },
       ""},
      {"inherited release of another object",
       [](CapabilityState& s) {
         s = without_journal();
         s.pending_inherited_acl_release = PendingInheritedAclRelease{s.acl_objects[0]};
         // Changes the journal's copy alone, so path and identity still match a record while the
         // DACL does not; a match on part of the record is not enough.
         s.pending_inherited_acl_release->object.current = dacl_of(12, 12);
       },
       "InvalidInheritedAclDependency"},
      // 8: created directories.
      {"marker in a subdirectory",
       [](CapabilityState& s) {
         // The marker must lie directly in the created directory, C:\work\new, and here it is one
         // level deeper.
         s.materialized_objects[0].marker_path =
             NativeString("C:\\work\\new\\sub\\.quillmere-materialized-path");
       },
       "InvalidMaterialization"},
      {"zero nonce", [](CapabilityState& s) { s.materialized_objects[0].marker_nonce = {}; },
       "InvalidMaterialization"},
      {"marker of the directory's identity",
       [](CapabilityState& s) {
         // Marker and directory are two file system objects, so one identity for both cannot be
         // right.
         s.materialized_objects[0].marker_identity = s.materialized_objects[0].identity;
       },
       "InvalidMaterialization"},
      {"directory at an earlier marker",
       [](CapabilityState& s) {
         s.pending_materialization_removal.reset();
         // The new directory takes the very path of the first one's marker. It sorts after
         // C:\work\new, so the order rule is satisfied and the clash between directory and marker
         // is what gets reported.
         s.materialized_objects.push_back(
             materialized("C:\\work\\new\\.quillmere-materialized-path", 60));
       },
       "DuplicateMaterializedObject"},
      {"directories out of order",
       [](CapabilityState& s) {
         s.pending_materialization_removal.reset();
         // C:\work\a sorts before C:\work\new, yet it is appended after it.
         s.materialized_objects.push_back(materialized("C:\\work\\a", 60));
       },
       "NonCanonicalMaterializedOrder"},
      // 9-11: journals.
      {"two journals at once",
       [](CapabilityState& s) {
         s = without_journal();
         s.pending_acl_mutation = new_object_mutation();
         // The marker lies directly in its directory, as it should, so the fault is that an ACL
         // journal is already set. The clash is reported under the materialization's error.
         s.pending_materialization = PendingMaterialization{
             NativeString("C:\\work\\more"), empty_dacl(true), NativeString("C:\\work\\more\\m"),
             empty_dacl(false), testing::nonce(3)};
       },
       "InvalidMaterialization"},
      {"materialization of a created directory",
       [](CapabilityState& s) {
         s = without_journal();
         // A directory already recorded as created cannot be about to be created. C:\WORK\new has
         // to match C:\work\new, so the comparison ignores case.
         s.pending_materialization = PendingMaterialization{
             NativeString("C:\\WORK\\new"), empty_dacl(true), NativeString("C:\\work\\new\\m"),
             empty_dacl(false), testing::nonce(3)};
       },
       "InvalidMaterialization"},
      {"removal of a changed record",
       [](CapabilityState& s) { s.pending_materialization_removal->object.marker_nonce[31] ^= 1; },
       "InvalidMaterializationRemoval"},
      // The first rule broken is the one reported.
      {"several faults",
       [](CapabilityState& s) {
         // Faults in groups 4, 5 and 8 together; the one from group 4 is reported and the later
         // two stay unseen.
         s.acl_objects[0].current = dacl_of(7, 7);
         s.named_pipe_acls[0].name = "x";
         s.materialized_objects[0].marker_nonce = {};
       },
       "InvalidDacl"},
  };
}

TEST(CapabilityStateValidation, FirstViolation) {
  for (const auto& c : cases()) {
    // The rows share the same assertions, so a failure can be told apart by this name alone.
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that no edit carries over into the next.
    CapabilityState state = full_state();
    c.change(state);
    auto valid = state.validate();
    if (c.error.empty()) {
      // The streamed text is evaluated when the expectation fails, so the error is read only if
      // there is one.
      EXPECT_TRUE(valid) << valid.error().debug();
    } else {
      // Ends the test if the state was accepted, since the next line needs an error to read; the
      // remaining rows then do not run.
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().debug(), c.error);
    }
  }
}

TEST(CapabilityStateValidation, ComponentRules) {
  EXPECT_EQ(*sid_to_canonical("s-1-5-18"), "S-1-5-18");
  // A hexadecimal authority is read and printed in decimal, 0x10 as 16. The comparison covers the
  // first six characters, S-1-16, and leaves the rest open.
  EXPECT_EQ(sid_to_canonical("S-1-0x10-1")->substr(0, 6), "S-1-16");
  EXPECT_EQ(validate_root_path(NativeString("\\\\srv\\share\\x")), ModelResult{});
  // A drive letter without a backslash names a path relative to that drive's current directory, so
  // it does not count as a root.
  EXPECT_EQ(validate_root_path(NativeString("C:x")),
            Err(CapabilityModelError::relative_root(NativeString("C:x"))));
  // Case and the "." component are ignored: the marker's parent comes out as C:\w.
  EXPECT_EQ(validate_materialization_paths(NativeString("C:\\w"), NativeString("C:\\W\\.\\m")),
            ModelResult{});
  // A drive root has no parent, so as a marker it cannot lie in any directory, not even in itself.
  EXPECT_EQ(validate_materialization_paths(NativeString("C:\\"), NativeString("C:\\")),
            Err(CapabilityModelError::of(CapabilityModelError::Kind::InvalidMaterialization)));
  // Folding is limited to ASCII: PIPE becomes pipe, while the two bytes of the accented capital
  // stay as they are.
  EXPECT_EQ(named_pipe_key("\\\\.\\PIPE\\\xC3\x89x"), "\\\\.\\pipe\\\xC3\x89x");
  const std::vector<MaterializedObject> objects = {materialized("C:\\a", 1),
                                                   materialized("C:\\b", 40)};
  // Slash direction, case and a trailing separator do not matter. The result points into the
  // vector, so it is valid no longer than the vector's elements are.
  EXPECT_EQ(find_by_normalized_path(objects, NativeString("c:/B/")), &objects[1]);
  EXPECT_EQ(find_by_normalized_path(objects, NativeString("C:\\c")), nullptr);
}

}  // namespace
}  // namespace quillmere::windows::capability
