// The model rules of a capability state, checked in one fixed order so that
// the first broken rule is the one reported.
#include <algorithm>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include "policy/path.h"
#include "win32/security.h"
#include "windows/capability/state.h"

namespace quillmere::windows::capability {
namespace {

using Kind = CapabilityModelError::Kind;
using policy::NativePathKey;
using policy::object_path_key;

// The bare error converts to ModelResult and also to the Result that holds a pair of keys.
auto fail(Kind kind) { return Err(CapabilityModelError::of(kind)); }

// A SID text that must already be canonical.
ModelResult check_canonical_sid(const std::string& sid) {
  // Parsing accepts more than one spelling: the SDDL alias BA, for example, prints as S-1-5-32-544
  // and is refused here. Later rules compare SIDs as text, which needs one spelling per SID.
  QM_ASSIGN_OR_RETURN(std::string canonical, sid_to_canonical(sid));
  if (canonical != sid) return fail(Kind::NonCanonicalSid);
  return {};
}

// The first managed or created record whose path has the key of `path`.
template <class Record>
const Record* same_path(const std::vector<Record>& records, const NativeString& path) {
  return find_record_by_path(records, object_path_key(path));
}

// Steps 1 to 5 of one entry; `previous` is the previous entry's identity.
using Authority = std::tuple<std::string_view, CapabilityRole, NativePathKey>;

// Entries must rise strictly by digest, then role, then path key. In the tests' full state both
// entries share digest and path, so the role decides and ProfileGuard comes before WriteRoot.
ModelResult validate_entries(const CapabilityState& state) {
  std::optional<Authority> previous;
  std::set<std::string_view> sids;
  // The closing hyphen matters: without it, namespace S-1-5-21-11-22-33-44 would also accept
  // S-1-5-21-11-22-33-445-1.
  const std::string namespace_prefix = state.namespace_sid + "-";
  for (const CapabilityEntry& entry : state.entries) {
    if (!is_lower_hex_digest(entry.profile_sha256)) return fail(Kind::InvalidProfileIdentity);
    QM_RETURN_IF_ERROR(validate_root_path(entry.path));
    Authority authority{entry.profile_sha256, entry.role, object_path_key(entry.path)};
    // A repeated authority is out of order as well.
    if (previous && !(authority > *previous)) return fail(Kind::NonCanonicalOrder);
    QM_RETURN_IF_ERROR(check_canonical_sid(entry.sid));
    if (!entry.sid.starts_with(namespace_prefix)) return fail(Kind::ForeignAuthoritySid);
    if (!sids.insert(entry.sid).second) return fail(Kind::DuplicateSid);
    previous = std::move(authority);
  }
  return {};
}

// Strictly rising keys rule out two records for one path, which the journals' lookups by path rely
// on. The identity set catches what the order cannot: one file recorded under two different paths.
ModelResult validate_acl_objects(const std::vector<ManagedAclObject>& objects) {
  std::optional<NativePathKey> previous;
  std::set<PersistedFileIdentity> identities;
  for (const ManagedAclObject& object : objects) {
    QM_RETURN_IF_ERROR(object.validate());
    NativePathKey key = object_path_key(object.path);
    if (previous && !(key > *previous)) return fail(Kind::NonCanonicalAclOrder);
    if (!identities.insert(object.identity).second) return fail(Kind::DuplicateAclObject);
    previous = std::move(key);
  }
  return {};
}

ModelResult validate_named_pipes(const std::vector<NamedPipeAclObject>& pipes) {
  std::optional<std::string> previous;
  for (const NamedPipeAclObject& pipe : pipes) {
    QM_RETURN_IF_ERROR(pipe.validate());
    std::string key = named_pipe_key(pipe.name);
    if (previous && !(key > *previous)) return fail(Kind::NonCanonicalNamedPipeOrder);
    previous = std::move(key);
  }
  return {};
}

// A value-initialised MarkerNonce is all zeros, so this catches a nonce that was never filled in.
bool all_zero(const MarkerNonce& nonce) {
  for (std::uint8_t byte : nonce) {
    if (byte != 0) return false;
  }
  return true;
}

// The native keys of a created directory and its marker, once both are valid
// roots and the marker lies directly inside the directory.
Result<std::pair<NativePathKey, NativePathKey>, CapabilityModelError> materialization_keys(
    const NativeString& directory, const NativeString& marker) {
  QM_RETURN_IF_ERROR(validate_root_path(directory));
  QM_RETURN_IF_ERROR(validate_root_path(marker));
  NativePathKey directory_key = object_path_key(directory);
  NativePathKey marker_key = object_path_key(marker);
  const auto& components = marker_key.components;
  // This std::equal compares lengths too. For directory C:\work\more the marker C:\work\more\m
  // passes, since dropping m leaves the directory's components, while C:\work\more\a\m fails. The
  // empty test comes first because back() and end() - 1 need at least one component.
  if (components.empty() || components.back().kind != policy::NativeComponentKind::Normal ||
      !std::equal(directory_key.components.begin(), directory_key.components.end(),
                  components.begin(), components.end() - 1))
    return fail(Kind::InvalidMaterialization);
  return std::pair{std::move(directory_key), std::move(marker_key)};
}

// The record's own rules; gives the keys of its directory and marker.
Result<std::pair<NativePathKey, NativePathKey>, CapabilityModelError> checked_keys(
    const MaterializedObject& object) {
  QM_ASSIGN_OR_RETURN(auto keys, materialization_keys(object.path, object.marker_path));
  QM_RETURN_IF_ERROR(validate_persisted_dacl(object.descriptor));
  QM_RETURN_IF_ERROR(validate_persisted_dacl(object.marker_descriptor));
  if (object.identity == object.marker_identity) return fail(Kind::InvalidMaterialization);
  if (all_zero(object.marker_nonce)) return fail(Kind::InvalidMaterialization);
  return keys;
}

}  // namespace

// 64 digits spell 32 bytes. Capitals are refused so that a digest has one spelling, as
// validate_entries() orders entries by its text.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string, CapabilityModelError> sid_to_canonical(std::string_view sid) {
  // The platform call reads a NUL-terminated string and would ignore whatever follows an embedded
  // NUL. Code 0 marks a refusal that has no platform error to pass on.
  if (sid.find('\0') != std::string_view::npos) return Err(CapabilityModelError::invalid_sid(0));
  auto parsed = win32::ConvertStringSidToSidW(NativeString(sid).to_utf16());
  if (!parsed) return Err(CapabilityModelError::invalid_sid(parsed.error()));
  if (!win32::IsValidSid(*parsed)) return Err(CapabilityModelError::invalid_sid(0));
  auto printed = win32::ConvertSidToStringSidW(*parsed);
  if (!printed) return Err(CapabilityModelError::invalid_sid(printed.error()));
  // The printed text must be valid UTF-16 (the system's own text always is).
  std::optional<std::string> text = NativeString::from_utf16(*printed).to_utf8();
  if (!text) return Err(CapabilityModelError::invalid_sid(0));
  return std::move(*text);
}

ModelResult validate_persisted_dacl(const PersistedDacl& dacl) {
  const std::vector<std::uint8_t>& bytes = dacl.bytes;
  // An ACL header is 8 bytes and its size field 16 bits wide, which gives both limits. The lower
  // one also keeps the reads of bytes 2 and 3 in range.
  if (bytes.size() < 8 || bytes.size() > 65535) return fail(Kind::InvalidDacl);
  // The size is stored low byte first: in 2,0,8,0,0,0,0,0 it is 8 | 0 << 8 = 8, the same as the
  // vector's size. Extra bytes at the end therefore fail.
  std::size_t header_size = static_cast<std::size_t>(bytes[2]) | static_cast<std::size_t>(bytes[3])
                                                                     << 8;
  if (header_size != bytes.size()) return fail(Kind::InvalidDacl);
  // The platform reads an ACL from 4-aligned memory padded to a multiple of 4.
  std::vector<std::uint8_t> aligned((bytes.size() + 3) / 4 * 4, 0);
  // For 10 bytes the buffer is (10 + 3) / 4 * 4 = 12 long, and the two zeros at the end lie
  // outside the size in the header.
  std::copy(bytes.begin(), bytes.end(), aligned.begin());
  if (!win32::IsValidAcl(aligned)) return fail(Kind::InvalidDacl);
  return {};
}

namespace {

// The entries without INHERITED_ACE, in their order, each as its bytes.
std::vector<std::span<const std::uint8_t>> explicit_entries(const std::vector<std::uint8_t>& acl) {
  // The spans point into acl, so they must not outlive it. The caller has to pass at least the
  // 8-byte header, from which the count is read directly.
  std::vector<std::span<const std::uint8_t>> entries;
  const std::size_t count = static_cast<std::size_t>(acl[4]) | static_cast<std::size_t>(acl[5])
                                                                   << 8;
  std::size_t at = 8;
  for (std::size_t i = 0; i < count && at + 4 <= acl.size(); ++i) {
    const std::size_t size =
        static_cast<std::size_t>(acl[at + 2]) | static_cast<std::size_t>(acl[at + 3]) << 8;
    // A size below 4 cannot hold the entry's own header, and 0 would not move at forward. An entry
    // running past the end also stops the walk, which keeps what it has found so far.
    if (size < 4 || at + size > acl.size()) break;
    if ((acl[at + 1] & INHERITED_ACE) == 0) entries.emplace_back(acl.data() + at, size);
    at += size;
  }
  return entries;
}

}  // namespace

// Tells whether a DACL read back is the one that was written. Windows may add inherited entries to
// an unprotected DACL, so if neither is protected the explicit entries are compared, in order:
// written A matches observed A plus an inherited B. If either is protected, the two must be equal
// in full.
bool shows_written_dacl(const PersistedDacl& observed, const PersistedDacl& written) {
  if (observed == written) return true;
  if (written.protected_dacl || observed.protected_dacl) return false;
  return std::ranges::equal(explicit_entries(observed.bytes), explicit_entries(written.bytes),
                            std::ranges::equal);
}

// Other rules compare paths component by component, which says little about the real location when
// a path is relative or climbs with .. as in C:\work\..\other.
ModelResult validate_root_path(const NativeString& path) {
  if (!policy::native_path_is_absolute(path)) return Err(CapabilityModelError::relative_root(path));
  if (policy::path_has_parent_traversal(path))
    return Err(CapabilityModelError::parent_traversal(path));
  return {};
}

ModelResult validate_materialization_paths(const NativeString& directory,
                                           const NativeString& marker) {
  QM_RETURN_IF_ERROR(materialization_keys(directory, marker));
  return {};
}

// Folding ASCII letters is enough, because NamedPipeAclObject::validate() refuses bytes from 0x80
// up before it calls this.
std::string named_pipe_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = ascii_to_lower(c);
  return key;
}

ModelResult ManagedAclObject::validate() const {
  QM_RETURN_IF_ERROR(validate_root_path(path));
  QM_RETURN_IF_ERROR(validate_persisted_dacl(original));
  QM_RETURN_IF_ERROR(validate_persisted_dacl(current));
  if (original == current) return fail(Kind::RedundantAclObject);
  if (!restore_parent) return {};
  QM_RETURN_IF_ERROR(validate_root_path(restore_parent->path));
  QM_RETURN_IF_ERROR(validate_persisted_dacl(restore_parent->release_descriptor));
  // Needs its own test because a path also starts with itself. The parent must be a true ancestor,
  // as C:\work is for C:\work\new, and a different object by identity.
  if (policy::same_object_path(path, restore_parent->path))
    return fail(Kind::InvalidInheritedAclDependency);
  if (policy::native_path_starts_with(path, restore_parent->path) &&
      identity != restore_parent->identity)
    return {};
  return fail(Kind::InvalidInheritedAclDependency);
}

ModelResult NamedPipeAclObject::validate() const {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  auto invalid = [&] { return Err(CapabilityModelError::invalid_named_pipe(name)); };
  if (name.size() <= kPrefix.size()) return invalid();
  for (char c : name) {
    // char may be signed, and without the cast a byte such as 0xE9 would then be negative and
    // pass.
    if (static_cast<unsigned char>(c) >= 0x80) return invalid();
  }
  if (named_pipe_key(name.substr(0, kPrefix.size())) != kPrefix) return invalid();
  std::string_view rest = std::string_view(name).substr(kPrefix.size());
  // The length 4 is given because the set ends in a NUL, where a view built from the bare literal
  // would stop.
  if (rest.find_first_of(std::string_view("\\/:\0", 4)) != std::string_view::npos) return invalid();
  if (rest == "." || rest == "..") return invalid();
  if (name.size() > 256) return invalid();
  // The prefix was compared after folding, so \\.\PIPE\tool gets this far and is refused here for
  // its capitals.
  if (named_pipe_key(name) != name) return invalid();
  QM_RETURN_IF_ERROR(check_canonical_sid(capability_sid));
  QM_RETURN_IF_ERROR(validate_persisted_dacl(original));
  QM_RETURN_IF_ERROR(validate_persisted_dacl(current));
  if (original == current) return fail(Kind::InvalidNamedPipeAcl);
  return {};
}

ModelResult MaterializedObject::validate() const {
  QM_RETURN_IF_ERROR(checked_keys(*this));
  return {};
}

// Directories and markers share one set of paths and one of identities, so a marker cannot be
// recorded as another record's directory either.
ModelResult validate_materialized_objects(const std::vector<MaterializedObject>& objects) {
  std::optional<NativePathKey> previous;
  std::set<NativePathKey> paths;
  std::set<PersistedFileIdentity> identities;
  for (const MaterializedObject& object : objects) {
    QM_ASSIGN_OR_RETURN(auto keys, checked_keys(object));
    auto& [key, marker_key] = keys;
    if (previous && !(key > *previous)) return fail(Kind::NonCanonicalMaterializedOrder);
    // Directory path, marker path, directory identity, marker identity: each
    // against the directories and markers of the earlier records.
    if (paths.contains(key) || paths.contains(marker_key) || identities.contains(object.identity) ||
        identities.contains(object.marker_identity))
      return fail(Kind::DuplicateMaterializedObject);
    // Inserted as copies, and before key is moved from below.
    paths.insert(key);
    paths.insert(marker_key);
    identities.insert(object.identity);
    identities.insert(object.marker_identity);
    previous = std::move(key);
  }
  return {};
}

// Three shapes are valid. For a path without a record, prior is absent and next runs from before
// to after. For a recorded path with next, prior equals the record and next keeps its original.
// For a recorded path without next, after must equal that original. acl_objects is thus the list
// as it stood before the mutation.
ModelResult PendingAclMutation::validate(const std::vector<ManagedAclObject>& acl_objects) const {
  auto invalid = [] { return fail(Kind::InvalidAclMutation); };
  QM_RETURN_IF_ERROR(validate_root_path(path));
  QM_RETURN_IF_ERROR(validate_persisted_dacl(before));
  QM_RETURN_IF_ERROR(validate_persisted_dacl(after));
  const NativePathKey key = object_path_key(path);
  const ManagedAclObject* managed = find_record_by_path(acl_objects, key);
  // The record that takes over: its path, identity and DACLs must follow from
  // the journal.
  auto check_next = [&](const PersistedDacl& expected_original) -> ModelResult {
    // next is dereferenced without a test, so both callers make sure first that it is set.
    QM_RETURN_IF_ERROR(next->validate());
    if (object_path_key(next->path) != key || next->identity != identity) return invalid();
    if (next->original != expected_original || next->current != after) return invalid();
    return {};
  };
  if (managed == nullptr) {
    // A newly managed object.
    if (prior || !next) return invalid();
    return check_next(before);
  }
  if (!prior || *prior != *managed) return invalid();
  QM_RETURN_IF_ERROR(prior->validate());
  if (object_path_key(prior->path) != key || prior->identity != identity ||
      prior->current != before)
    return invalid();
  // A changed object keeps its original; a released one gets it back.
  if (next) return check_next(prior->original);
  if (after != prior->original) return invalid();
  return {};
}

ModelResult PendingInheritedAclRelease::validate(
    const std::vector<ManagedAclObject>& acl_objects) const {
  QM_RETURN_IF_ERROR(object.validate());
  const ManagedAclObject* managed = same_path(acl_objects, object.path);
  // The journal has to repeat the whole record, so a copy that no longer matches the list is
  // refused, as is one without restore_parent. The null test must come before the comparison
  // through the pointer.
  if (!object.restore_parent || managed == nullptr || *managed != object)
    return fail(Kind::InvalidInheritedAclDependency);
  return {};
}

ModelResult PendingMaterialization::validate(
    const std::vector<MaterializedObject>& materialized_objects) const {
  QM_RETURN_IF_ERROR(validate_materialization_paths(path, marker_path));
  QM_RETURN_IF_ERROR(validate_persisted_dacl(descriptor));
  QM_RETURN_IF_ERROR(validate_persisted_dacl(marker_descriptor));
  if (all_zero(marker_nonce)) return fail(Kind::InvalidMaterialization);
  // Here a match is the error, as the directory is not recorded yet. A removal journal is the
  // reverse: its record must still be in the list, unchanged.
  if (find_by_normalized_path(materialized_objects, path) != nullptr)
    return fail(Kind::InvalidMaterialization);
  return {};
}

ModelResult PendingMaterializationRemoval::validate(
    const std::vector<MaterializedObject>& materialized_objects) const {
  QM_RETURN_IF_ERROR(object.validate());
  const MaterializedObject* recorded = find_by_normalized_path(materialized_objects, object.path);
  if (recorded == nullptr || *recorded != object) return fail(Kind::InvalidMaterializationRemoval);
  return {};
}

// Lists are checked before the journals that look into them, since a lookup by path is clear once
// the keys are known to be unique. The namespace SID is checked before it serves as the prefix for
// entry SIDs.
ModelResult CapabilityState::validate() const {
  if (version != 1) return Err(CapabilityModelError::version(version));
  QM_RETURN_IF_ERROR(check_canonical_sid(namespace_sid));
  QM_RETURN_IF_ERROR(validate_entries(*this));
  QM_RETURN_IF_ERROR(validate_acl_objects(acl_objects));
  QM_RETURN_IF_ERROR(validate_named_pipes(named_pipe_acls));
  if (pending_acl_mutation) {
    QM_RETURN_IF_ERROR(pending_acl_mutation->validate(acl_objects));
  }
  if (pending_inherited_acl_release) {
    QM_RETURN_IF_ERROR(pending_inherited_acl_release->validate(acl_objects));
  }
  QM_RETURN_IF_ERROR(validate_materialized_objects(materialized_objects));
  // The braces turn each bool into 0 or 1. The count comes after the ACL journals' own checks and
  // before those of the materialization journals, so a broken mutation is reported ahead of a
  // surplus of journals.
  int journals =
      int{pending_acl_mutation.has_value()} + int{pending_inherited_acl_release.has_value()} +
      int{pending_materialization.has_value()} + int{pending_materialization_removal.has_value()};
  if (journals > 1) return fail(Kind::InvalidMaterialization);
  if (pending_materialization) {
    QM_RETURN_IF_ERROR(pending_materialization->validate(materialized_objects));
  }
  if (pending_materialization_removal) {
    QM_RETURN_IF_ERROR(pending_materialization_removal->validate(materialized_objects));
  }
  return {};
}

}  // namespace quillmere::windows::capability
