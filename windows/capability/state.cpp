// The codec of capabilities.json: each record's members declared once, in a
// json::record table in declaration order, which drives the strict reader
// (the type texts of its messages are the record names given here), and the
// compact writer. A path is written as the text it is, with any unpaired
// UTF-16 surrogate (which a Windows name may hold) as a \u escape, and read
// back exactly.
#include "windows/capability/state.h"

#include <algorithm>
#include <utility>

#include "base/json_record.h"

namespace quillmere::windows::capability {
namespace {

template <auto M>
using RecordOf = typename json::detail::MemberTraits<decltype(M)>::Record;

template <auto M>
json::Status read_path(json::Reader& reader, RecordOf<M>& record) {
  QM_ASSIGN_OR_RETURN(std::string text, reader.read_windows_text());
  // The reader gives canonical WTF-8.
  record.*M = NativeString::from_wtf8(text).value_or(NativeString());
  return {};
}

template <auto M>
json::Status read_path_in_place(json::InPlace& in, RecordOf<M>& record) {
  return read_path<M>(in.reader, record);
}

// A captured value holds valid Unicode only; the state is never read so.
template <auto M>
json::Status read_path_value(const json::Value& value, RecordOf<M>& record) {
  return json::read_into(value, record.*M);
}

template <auto M>
void write_path(json::Writer& writer, const RecordOf<M>& record) {
  writer.windows_text((record.*M).wtf8());
}

// A path member: any text the platform returns, not only valid Unicode.
template <auto M>
constexpr auto path_member(std::string_view name) {
  json::MemberCodec<RecordOf<M>> codec =
      json::custom_member<RecordOf<M>>(name, &read_path<M>, &read_path_value<M>, &write_path<M>);
  codec.read_in_place = &read_path_in_place<M>;
  codec.readable_in_place = true;
  return codec;
}

}  // namespace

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
      json::member<&CapabilityEntry::role>("role"), path_member<&CapabilityEntry::path>("path"),
      json::member<&CapabilityEntry::sid>("sid"));
}

constexpr auto json_record(const ManagedAclParent*) {
  return json::record("ManagedAclParent", path_member<&ManagedAclParent::path>("path"),
                      json::member<&ManagedAclParent::identity>("identity"),
                      json::member<&ManagedAclParent::release_descriptor>("release_descriptor"));
}

// The only record whose array form may stop early: without its parent.
constexpr auto json_record(const ManagedAclObject*) {
  return json::record(
      "ManagedAclObject", path_member<&ManagedAclObject::path>("path"),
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
      "PendingAclMutation", path_member<&PendingAclMutation::path>("path"),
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
  return json::record("MaterializedObject", path_member<&MaterializedObject::path>("path"),
                      json::member<&MaterializedObject::identity>("identity"),
                      json::member<&MaterializedObject::descriptor>("descriptor"),
                      path_member<&MaterializedObject::marker_path>("marker_path"),
                      json::member<&MaterializedObject::marker_identity>("marker_identity"),
                      json::member<&MaterializedObject::marker_descriptor>("marker_descriptor"),
                      json::member<&MaterializedObject::marker_nonce>("marker_nonce"));
}

constexpr auto json_record(const PendingMaterialization*) {
  return json::record("PendingMaterialization", path_member<&PendingMaterialization::path>("path"),
                      json::member<&PendingMaterialization::descriptor>("descriptor"),
                      path_member<&PendingMaterialization::marker_path>("marker_path"),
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
  return json::from_json<CapabilityState>(bytes, {.wide_integers_out_of_range = true});
}

}  // namespace quillmere::windows::capability

namespace quillmere::windows::capability {

bool same_path_components(const NativeString& a, const NativeString& b) {
  if (a == b) return true;
  policy::SplitPath x = policy::split_native_path(a.to_utf16());
  policy::SplitPath y = policy::split_native_path(b.to_utf16());
  if (x.prefix != y.prefix) return false;
  std::erase_if(x.pieces,
                [](const auto& p) { return p.kind == policy::NativeComponentKind::CurDir; });
  std::erase_if(y.pieces,
                [](const auto& p) { return p.kind == policy::NativeComponentKind::CurDir; });
  return std::equal(
      x.pieces.begin(), x.pieces.end(), y.pieces.begin(), y.pieces.end(),
      [](const auto& p, const auto& q) { return p.kind == q.kind && p.text == q.text; });
}

namespace {

// Read-back equality of the records that hold paths; the others compare as
// values. Declared first, for the list and optional forms to find them all.
bool same(const CapabilityEntry& a, const CapabilityEntry& b);
bool same(const ManagedAclParent& a, const ManagedAclParent& b);
bool same(const ManagedAclObject& a, const ManagedAclObject& b);
bool same(const NamedPipeAclObject& a, const NamedPipeAclObject& b);
bool same(const PendingAclMutation& a, const PendingAclMutation& b);
bool same(const PendingInheritedAclRelease& a, const PendingInheritedAclRelease& b);
bool same(const MaterializedObject& a, const MaterializedObject& b);
bool same(const PendingMaterialization& a, const PendingMaterialization& b);
bool same(const PendingMaterializationRemoval& a, const PendingMaterializationRemoval& b);
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b);
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b);

bool same(const CapabilityEntry& a, const CapabilityEntry& b) {
  return a.profile_sha256 == b.profile_sha256 && a.role == b.role &&
         same_path_components(a.path, b.path) && a.sid == b.sid;
}
bool same(const ManagedAclParent& a, const ManagedAclParent& b) { return same_parent(a, b); }
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const T& x, const T& y) { return same(x, y); });
}
bool same(const ManagedAclObject& a, const ManagedAclObject& b) {
  return same_path_components(a.path, b.path) && a.identity == b.identity &&
         a.original == b.original && a.current == b.current &&
         same(a.restore_parent, b.restore_parent);
}
bool same(const NamedPipeAclObject& a, const NamedPipeAclObject& b) { return a == b; }
bool same(const PendingAclMutation& a, const PendingAclMutation& b) {
  return same_path_components(a.path, b.path) && a.identity == b.identity && a.before == b.before &&
         a.after == b.after && same(a.prior, b.prior) && same(a.next, b.next);
}
bool same(const PendingInheritedAclRelease& a, const PendingInheritedAclRelease& b) {
  return same(a.object, b.object);
}
bool same(const MaterializedObject& a, const MaterializedObject& b) {
  return same_path_components(a.path, b.path) && a.identity == b.identity &&
         a.descriptor == b.descriptor && same_path_components(a.marker_path, b.marker_path) &&
         a.marker_identity == b.marker_identity && a.marker_descriptor == b.marker_descriptor &&
         a.marker_nonce == b.marker_nonce;
}
bool same(const PendingMaterialization& a, const PendingMaterialization& b) {
  return same_path_components(a.path, b.path) && a.descriptor == b.descriptor &&
         same_path_components(a.marker_path, b.marker_path) &&
         a.marker_descriptor == b.marker_descriptor && a.marker_nonce == b.marker_nonce;
}
bool same(const PendingMaterializationRemoval& a, const PendingMaterializationRemoval& b) {
  return same(a.object, b.object) && a.phase == b.phase;
}

}  // namespace

Result<CapabilityState, CapabilityModelError> CapabilityState::decode_and_validate(
    std::string_view bytes) {
  auto state = decode(bytes);
  if (!state) return Err(CapabilityModelError::decode(std::move(state).error()));
  QM_RETURN_IF_ERROR(state->validate());
  return std::move(*state);
}

bool CapabilityState::read_back_equals(const CapabilityState& a, const CapabilityState& b) {
  return a.version == b.version && a.namespace_sid == b.namespace_sid &&
         same(a.entries, b.entries) && same(a.acl_objects, b.acl_objects) &&
         same(a.named_pipe_acls, b.named_pipe_acls) &&
         same(a.pending_acl_mutation, b.pending_acl_mutation) &&
         same(a.pending_inherited_acl_release, b.pending_inherited_acl_release) &&
         same(a.materialized_objects, b.materialized_objects) &&
         same(a.pending_materialization, b.pending_materialization) &&
         same(a.pending_materialization_removal, b.pending_materialization_removal);
}

}  // namespace quillmere::windows::capability
