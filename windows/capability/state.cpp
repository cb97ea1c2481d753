// The codec of capabilities.json: each record's members declared once, in a
// json::record table in declaration order, which drives the strict reader
// (the type texts of its messages are the record names given here), and the
// compact writer. Paths are refused when written unless valid Unicode.
#include "windows/capability/state.h"

#include "base/json_record.h"

namespace quillmere::windows::capability {

constexpr auto json_record(const PersistedFileIdentity*) {
  return json::record(
      "PersistedFileIdentity",
      json::member<&PersistedFileIdentity::volume_serial_number>("volume_serial_number"),
      json::member<&PersistedFileIdentity::file_id>("file_id"));
}

constexpr auto json_record(const PersistedDacl*) {
  return json::record("PersistedDacl", json::member<&PersistedDacl::bytes>("bytes"),
                      json::member<&PersistedDacl::protected_dacl>("protected"));
}

// The reader's messages call this record "struct FilesystemCapability".
constexpr auto json_record(const CapabilityEntry*) {
  return json::record(
      "FilesystemCapability", json::member<&CapabilityEntry::profile_sha256>("profile_sha256"),
      json::member<&CapabilityEntry::role>("role"), json::member<&CapabilityEntry::path>("path"),
      json::member<&CapabilityEntry::sid>("sid"));
}

constexpr auto json_record(const ManagedAclParent*) {
  return json::record("ManagedAclParent", json::member<&ManagedAclParent::path>("path"),
                      json::member<&ManagedAclParent::identity>("identity"),
                      json::member<&ManagedAclParent::release_descriptor>("release_descriptor"));
}

// The only record whose array form may stop early: without its parent.
constexpr auto json_record(const ManagedAclObject*) {
  return json::record(
      "ManagedAclObject", json::member<&ManagedAclObject::path>("path"),
      json::member<&ManagedAclObject::identity>("identity"),
      json::member<&ManagedAclObject::original>("original"),
      json::member<&ManagedAclObject::current>("current"),
      json::member<&ManagedAclObject::restore_parent>("restore_parent", json::Missing::kDefault));
}

constexpr auto json_record(const NamedPipeAclObject*) {
  return json::record("NamedPipeAclObject", json::member<&NamedPipeAclObject::name>("name"),
                      json::member<&NamedPipeAclObject::capability_sid>("capability_sid"),
                      json::member<&NamedPipeAclObject::original>("original"),
                      json::member<&NamedPipeAclObject::current>("current"));
}

constexpr auto json_record(const PendingAclMutation*) {
  return json::record(
      "PendingAclMutation", json::member<&PendingAclMutation::path>("path"),
      json::member<&PendingAclMutation::identity>("identity"),
      json::member<&PendingAclMutation::before>("before"),
      json::member<&PendingAclMutation::after>("after"),
      json::member<&PendingAclMutation::prior>("prior", json::Missing::kAbsentInObject),
      json::member<&PendingAclMutation::next>("next", json::Missing::kAbsentInObject));
}

constexpr auto json_record(const PendingInheritedAclRelease*) {
  return json::record("PendingInheritedAclRelease",
                      json::member<&PendingInheritedAclRelease::object>("object"));
}

constexpr auto json_record(const MaterializedObject*) {
  return json::record("MaterializedObject", json::member<&MaterializedObject::path>("path"),
                      json::member<&MaterializedObject::identity>("identity"),
                      json::member<&MaterializedObject::descriptor>("descriptor"),
                      json::member<&MaterializedObject::marker_path>("marker_path"),
                      json::member<&MaterializedObject::marker_identity>("marker_identity"),
                      json::member<&MaterializedObject::marker_descriptor>("marker_descriptor"),
                      json::member<&MaterializedObject::marker_nonce>("marker_nonce"));
}

constexpr auto json_record(const PendingMaterialization*) {
  return json::record("PendingMaterialization", json::member<&PendingMaterialization::path>("path"),
                      json::member<&PendingMaterialization::descriptor>("descriptor"),
                      json::member<&PendingMaterialization::marker_path>("marker_path"),
                      json::member<&PendingMaterialization::marker_descriptor>("marker_descriptor"),
                      json::member<&PendingMaterialization::marker_nonce>("marker_nonce"));
}

constexpr auto json_record(const PendingMaterializationRemoval*) {
  return json::record("PendingMaterializationRemoval",
                      json::member<&PendingMaterializationRemoval::object>("object"),
                      json::member<&PendingMaterializationRemoval::phase>("phase"));
}

// Absent journals are empty and an absent pipe list is empty; in the array
// form only the pipe list and the inherited-ACL release may be left off (the
// shorter array then stops at the next required member).
constexpr auto json_record(const CapabilityState*) {
  using json::Missing;
  return json::record(
      "CapabilityState", json::member<&CapabilityState::version>("version"),
      json::member<&CapabilityState::namespace_sid>("namespace_sid"),
      json::member<&CapabilityState::entries>("entries"),
      json::member<&CapabilityState::acl_objects>("acl_objects"),
      json::member<&CapabilityState::named_pipe_acls>("named_pipe_acls", Missing::kDefault),
      json::member<&CapabilityState::pending_acl_mutation>("pending_acl_mutation",
                                                           Missing::kAbsentInObject),
      json::member<&CapabilityState::pending_inherited_acl_release>("pending_inherited_acl_release",
                                                                    Missing::kDefault),
      json::member<&CapabilityState::materialized_objects>("materialized_objects"),
      json::member<&CapabilityState::pending_materialization>("pending_materialization",
                                                              Missing::kAbsentInObject),
      json::member<&CapabilityState::pending_materialization_removal>(
          "pending_materialization_removal", Missing::kAbsentInObject));
}

json::JsonResult<std::string> CapabilityState::encode() const { return json::try_to_json(*this); }

json::JsonResult<CapabilityState> CapabilityState::decode(std::string_view bytes) {
  return json::from_json<CapabilityState>(bytes);
}

}  // namespace quillmere::windows::capability
