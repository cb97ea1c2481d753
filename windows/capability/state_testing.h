// States for the capability-state tests: the example document of one entry,
// and a valid state that holds every kind of record.
#pragma once

#include <string>
#include <string_view>

#include "windows/capability/state.h"

namespace quillmere::windows::capability::testing {

inline const std::string kProfile(64, 'a');

inline constexpr std::string_view kExampleDocument =
    R"({"version":1,"namespace_sid":"S-1-5-21-11-22-33-44","entries":[{"profile_sha256":)"
    R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","role":"write_root",)"
    R"("path":"C:\\work","sid":"S-1-5-21-11-22-33-44-55-66"}],"acl_objects":[],"named_pipe_acls":[],)"
    R"("pending_acl_mutation":null,"pending_inherited_acl_release":null,"materialized_objects":[],)"
    R"("pending_materialization":null,"pending_materialization_removal":null})";

inline CapabilityState example_state() {
  CapabilityState state;
  state.namespace_sid = "S-1-5-21-11-22-33-44";
  state.entries.push_back({kProfile, CapabilityRole::WriteRoot, NativeString("C:\\work"),
                           "S-1-5-21-11-22-33-44-55-66"});
  return state;
}

// An empty ACL of revision 2, protected or not.
inline PersistedDacl empty_dacl(bool protected_dacl) {
  return {{2, 0, 8, 0, 0, 0, 0, 0}, protected_dacl};
}

inline PersistedFileIdentity identity(std::uint8_t first) {
  PersistedFileIdentity id{7, {}};
  for (std::size_t i = 0; i < id.file_id.size(); ++i)
    id.file_id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

inline MarkerNonce nonce(std::uint8_t first) {
  MarkerNonce out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

inline MaterializedObject materialized(std::string_view directory, std::uint8_t first) {
  std::string marker = std::string(directory) + "\\.quillmere-materialized-path";
  return {NativeString(directory), identity(first),   empty_dacl(true), NativeString(marker),
          identity(first + 100),   empty_dacl(false), nonce(first)};
}

// Valid under the model rules: two entries of one profile and root, a managed
// object with a parent, a named pipe, a created directory and its removal
// journal.
inline CapabilityState full_state() {
  CapabilityState state = example_state();
  state.entries = {
      {kProfile, CapabilityRole::ProfileGuard, NativeString("C:\\work"), "S-1-5-21-11-22-33-44-1"},
      {kProfile, CapabilityRole::WriteRoot, NativeString("C:\\work"), "S-1-5-21-11-22-33-44-2"},
  };
  state.acl_objects.push_back(
      {NativeString("C:\\work\\d\u00e9j\u00e0"), identity(1), empty_dacl(false), empty_dacl(true),
       ManagedAclParent{NativeString("C:\\work"), identity(50), empty_dacl(false)}});
  state.named_pipe_acls.push_back(
      {"\\\\.\\pipe\\tool", "S-1-15-3-1", empty_dacl(false), empty_dacl(true)});
  state.materialized_objects.push_back(materialized("C:\\work\\new", 20));
  state.pending_materialization_removal = PendingMaterializationRemoval{
      state.materialized_objects[0], MaterializationRemovalPhase::DirectoryDeleteArmed};
  return state;
}

}  // namespace quillmere::windows::capability::testing
