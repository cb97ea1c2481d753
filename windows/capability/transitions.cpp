// The journalled transitions of the capability state: every change the
// system makes to a Windows object outside its own files is first recorded
// here and written durably, then made, then resolved from what the object
// shows. Each transition checks its preconditions on the locked state, edits
// it, validates and persists it; on any failure the state in memory is put
// back as it was, so nothing half-done can be written by a later call.
#include <string>
#include <utility>

#include "base/sha256.h"
#include "policy/path.h"
#include "windows/capability/store.h"
#include "windows/capability/store_internal.h"

namespace quillmere::windows::capability {
namespace {

using ModelKind = CapabilityModelError::Kind;
using TransitionKind = CapabilityTransitionError::Kind;
using policy::object_path_key;

template <class T>
using StateOr = Result<T, CapabilityStateError>;

CapabilityStateError refused(TransitionKind kind) {
  return CapabilityStateError::from(CapabilityTransitionError::of(kind));
}
CapabilityStateError refused(TransitionKind kind, NativeString path) {
  return CapabilityStateError::from(CapabilityTransitionError::at(kind, std::move(path)));
}
// A model rule broken inside a filesystem transition.
CapabilityStateError broken(CapabilityModelError error) {
  return CapabilityStateError::from(CapabilityTransitionError::state(std::move(error)));
}
CapabilityStateError broken(ModelKind kind) { return broken(CapabilityModelError::of(kind)); }

// A model failure of a filesystem transition: Transition(State(...)).
Result<void, CapabilityStateError> as_state(ModelResult result) {
  if (!result) return Err(broken(std::move(result).error()));
  return {};
}
// A model failure of a named-pipe operation: Model(...).
Result<void, CapabilityStateError> as_model(ModelResult result) {
  if (!result) return Err(CapabilityStateError::from(std::move(result).error()));
  return {};
}

// The first check of every begin: no journal of the four is pending.
Result<void, CapabilityTransitionError> no_journal_pending(const CapabilityState& state) {
  using E = CapabilityTransitionError;
  if (state.pending_acl_mutation)
    return Err(E::at(TransitionKind::PendingAclMutation, state.pending_acl_mutation->path));
  if (state.pending_inherited_acl_release)
    return Err(E::at(TransitionKind::PendingInheritedAclRelease,
                     state.pending_inherited_acl_release->object.path));
  if (state.pending_materialization)
    return Err(E::at(TransitionKind::PendingMaterialization, state.pending_materialization->path));
  if (state.pending_materialization_removal)
    return Err(E::at(TransitionKind::PendingMaterializationRemoval,
                     state.pending_materialization_removal->object.path));
  return {};
}
Result<void, CapabilityStateError> nothing_pending(const CapabilityState& state) {
  if (auto free = no_journal_pending(state); !free)
    return Err(CapabilityStateError::from(std::move(free).error()));
  return {};
}

// Whether a transition's edit ends with the whole-state validation itself
// (its failure then has the transition's form) or leaves it to persist.
enum class Validation : std::uint8_t { InEdit, ByPersist };

// Runs `edit` on the locked state, then persists it; on a failure of either
// the state is put back as it was. `edit` returns the transition's value.
template <class Edit>
auto transact(LockedCapabilityState& locked, Edit edit, Validation validation = Validation::InEdit)
    -> decltype(edit(locked.state)) {
  CapabilityState saved = locked.state;
  auto result = edit(locked.state);
  if (result) {
    auto persisted = validation == Validation::InEdit ? persist_validated(locked)
                                                      : CapabilityState::persist(locked);
    if (!persisted) result = Err(std::move(persisted).error());
  }
  if (!result) locked.state = std::move(saved);
  return result;
}

template <class Record>
void erase_path(std::vector<Record>& records, const policy::NativePathKey& key) {
  std::erase_if(records, [&](const Record& r) { return object_path_key(r.path) == key; });
}

auto path_key_of = [](const auto& record) { return object_path_key(record.path); };

template <class Record>
const Record* record_of(const std::vector<Record>& records, const NativeString& path) {
  return find_record_by_path(records, object_path_key(path));
}

// The first pipe record whose name matches without ASCII case.
NamedPipeAclObject* pipe_named(std::vector<NamedPipeAclObject>& pipes, std::string_view name) {
  for (NamedPipeAclObject& pipe : pipes) {
    if (ascii_case_insensitive_equals(pipe.name, name)) return &pipe;
  }
  return nullptr;
}

}  // namespace

std::string describe_dacl(const PersistedDacl& dacl) {
  std::string_view bytes(reinterpret_cast<const char*>(dacl.bytes.data()), dacl.bytes.size());
  return std::string("protected=") + (dacl.protected_dacl ? "true" : "false") +
         " bytes=" + std::to_string(dacl.bytes.size()) + " sha256=" + sha256_hex(bytes);
}

Result<void, CapabilityStateError> CapabilityState::add_named_pipe_acl(
    LockedCapabilityState& locked, NamedPipeAclObject record) {
  return transact(locked, [&](CapabilityState& state) -> StateOr<void> {
    if (pipe_named(state.named_pipe_acls, record.name))
      return Err(
          CapabilityStateError::from(CapabilityModelError::of(ModelKind::DuplicateNamedPipe)));
    state.named_pipe_acls.push_back(std::move(record));
    std::stable_sort(state.named_pipe_acls.begin(), state.named_pipe_acls.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    return as_model(state.validate());
  });
}

Result<void, CapabilityStateError> CapabilityState::set_named_pipe_current_dacl(
    LockedCapabilityState& locked, std::string_view name, PersistedDacl dacl) {
  return transact(locked, [&](CapabilityState& state) -> StateOr<void> {
    NamedPipeAclObject* pipe = pipe_named(state.named_pipe_acls, name);
    if (!pipe)
      return Err(
          CapabilityStateError::from(CapabilityModelError::of(ModelKind::InvalidNamedPipeAcl)));
    pipe->current = std::move(dacl);
    return as_model(state.validate());
  });
}

Result<void, CapabilityStateError> CapabilityState::remove_named_pipe_acl(
    LockedCapabilityState& locked, std::string_view name, const PersistedDacl& restored) {
  return transact(locked, [&](CapabilityState& state) -> StateOr<void> {
    const NamedPipeAclObject* pipe = pipe_named(state.named_pipe_acls, name);
    // The pipe must show its original DACL again before its record goes.
    if (!pipe || pipe->original != restored)
      return Err(
          CapabilityStateError::from(CapabilityModelError::of(ModelKind::InvalidNamedPipeAcl)));
    std::erase_if(state.named_pipe_acls, [&](const NamedPipeAclObject& p) {
      return ascii_case_insensitive_equals(p.name, name);
    });
    return as_model(state.validate());
  });
}

Result<void, CapabilityTransitionError> CapabilityState::begin_acl_mutation(
    LockedCapabilityState& locked, NativeString path, const PersistedFileIdentity& identity,
    PersistedDacl before, PersistedDacl after, std::optional<ManagedAclParent> parent) {
  using E = CapabilityTransitionError;
  CapabilityState& state = locked.state;
  QM_RETURN_IF_ERROR(no_journal_pending(state));
  auto model = [](ModelResult result) -> Result<void, E> {
    if (!result) return Err(E::state(std::move(result).error()));
    return {};
  };
  QM_RETURN_IF_ERROR(model(validate_root_path(path)));
  QM_RETURN_IF_ERROR(model(validate_persisted_dacl(before)));
  QM_RETURN_IF_ERROR(model(validate_persisted_dacl(after)));

  std::optional<ManagedAclObject> prior;
  if (const ManagedAclObject* managed = record_of(state.acl_objects, path)) prior = *managed;
  std::optional<ManagedAclParent> restore_parent = std::move(parent);
  if (prior) {
    if (prior->identity != identity)
      return Err(E::at(TransitionKind::AclObjectIdentityMismatch, std::move(path)));
    if (prior->current != before)
      return Err(E::acl_before_mismatch(std::move(path), describe_dacl(prior->current),
                                        describe_dacl(before)));
    // A link given for a managed object must be the one it already has.
    if (restore_parent &&
        !(prior->restore_parent && same_parent(*prior->restore_parent, *restore_parent)))
      return Err(E::state(CapabilityModelError::of(ModelKind::InvalidInheritedAclDependency)));
    restore_parent = prior->restore_parent;
  }
  const PersistedDacl& original = prior ? prior->original : before;
  std::optional<ManagedAclObject> next;
  if (after != original)
    next = ManagedAclObject{path, identity, original, after, std::move(restore_parent)};
  state.pending_acl_mutation =
      PendingAclMutation{std::move(path),  identity,         std::move(before),
                         std::move(after), std::move(prior), std::move(next)};
  if (auto valid = state.validate(); !valid) {
    // No journal was pending before the call.
    state.pending_acl_mutation.reset();
    return Err(E::state(std::move(valid).error()));
  }
  return {};
}

namespace {

Result<void, CapabilityStateError> begin_and_persist(LockedCapabilityState& locked,
                                                     NativeString path,
                                                     const PersistedFileIdentity& identity,
                                                     PersistedDacl before, PersistedDacl after,
                                                     std::optional<ManagedAclParent> parent) {
  auto begun = CapabilityState::begin_acl_mutation(
      locked, std::move(path), identity, std::move(before), std::move(after), std::move(parent));
  if (!begun) return Err(CapabilityStateError::from(std::move(begun).error()));
  if (auto persisted = persist_validated(locked); !persisted) {
    locked.state.pending_acl_mutation.reset();
    return Err(std::move(persisted).error());
  }
  return {};
}

}  // namespace

Result<void, CapabilityStateError> CapabilityState::begin_acl_mutation_unlinked(
    LockedCapabilityState& locked, NativeString path, const PersistedFileIdentity& identity,
    PersistedDacl before, PersistedDacl after) {
  return begin_and_persist(locked, std::move(path), identity, std::move(before), std::move(after),
                           std::nullopt);
}

Result<void, CapabilityStateError> CapabilityState::begin_acl_mutation_linked(
    LockedCapabilityState& locked, NativeString path, const PersistedFileIdentity& identity,
    PersistedDacl before, PersistedDacl after, std::optional<ManagedAclParent> parent) {
  return begin_and_persist(locked, std::move(path), identity, std::move(before), std::move(after),
                           std::move(parent));
}

Result<bool, CapabilityStateError> CapabilityState::resolve_acl_mutation(
    LockedCapabilityState& locked, const PersistedFileIdentity& identity,
    const PersistedDacl& observed) {
  return transact(locked, [&](CapabilityState& state) -> StateOr<bool> {
    QM_RETURN_IF_ERROR(as_state(validate_persisted_dacl(observed)));
    if (!state.pending_acl_mutation) return Err(refused(TransitionKind::MissingAclMutation));
    const PendingAclMutation& journal = *state.pending_acl_mutation;
    if (journal.identity != identity)
      return Err(refused(TransitionKind::AclObjectIdentityMismatch, journal.path));
    // Tested against `before` first: a journal whose DACLs are equal
    // resolves to its prior record. Exact matches come before those of an
    // unprotected DACL whose inherited part Windows rebuilt, and the
    // written side before the side it replaced.
    bool in_effect = false;
    if (observed == journal.before) {
      in_effect = false;
    } else if (observed == journal.after) {
      in_effect = true;
    } else if (shows_written_dacl(observed, journal.after)) {
      in_effect = true;
    } else if (shows_written_dacl(observed, journal.before)) {
      in_effect = false;
    } else {
      return Err(refused(TransitionKind::AclMutationDrift, journal.path));
    }
    PendingAclMutation taken = std::move(*state.pending_acl_mutation);
    state.pending_acl_mutation.reset();
    erase_path(state.acl_objects, object_path_key(taken.path));
    std::optional<ManagedAclObject>& chosen = in_effect ? taken.next : taken.prior;
    // The record holds what the object shows, rebuilt inherited part and
    // all, since later launches compare it byte for byte; a record that
    // shows its original is no record.
    if (chosen) chosen->current = observed;
    if (chosen && chosen->current == chosen->original) chosen.reset();
    if (chosen) state.acl_objects.push_back(std::move(*chosen));
    stable_sort_by_key(state.acl_objects, path_key_of);
    QM_RETURN_IF_ERROR(as_state(state.validate()));
    return in_effect;
  });
}

Result<void, CapabilityStateError> CapabilityState::begin_inherited_acl_release(
    LockedCapabilityState& locked, const NativeString& path,
    const PersistedFileIdentity& identity) {
  return transact(locked, [&](CapabilityState& state) -> StateOr<void> {
    QM_RETURN_IF_ERROR(nothing_pending(state));
    const ManagedAclObject* managed = record_of(state.acl_objects, path);
    if (!managed) return Err(refused(TransitionKind::AclObjectIdentityMismatch, path));
    if (managed->identity != identity || !managed->restore_parent)
      return Err(broken(ModelKind::InvalidInheritedAclDependency));
    state.pending_inherited_acl_release = PendingInheritedAclRelease{*managed};
    return as_state(state.validate());
  });
}

Result<void, CapabilityStateError> CapabilityState::finish_inherited_acl_release(
    LockedCapabilityState& locked, const PersistedFileIdentity& identity, bool remove) {
  return transact(locked, [&](CapabilityState& state) -> StateOr<void> {
    if (!state.pending_inherited_acl_release)
      return Err(refused(TransitionKind::MissingInheritedAclRelease));
    const ManagedAclObject& object = state.pending_inherited_acl_release->object;
    if (object.identity != identity)
      return Err(refused(TransitionKind::AclObjectIdentityMismatch, object.path));
    if (remove) erase_path(state.acl_objects, object_path_key(object.path));
    state.pending_inherited_acl_release.reset();
    return as_state(state.validate());
  });
}

Result<void, CapabilityStateError> CapabilityState::begin_materialization(
    LockedCapabilityState& locked, NativeString path, PersistedDacl descriptor,
    NativeString marker_path, PersistedDacl marker_descriptor, const MarkerNonce& nonce) {
  return transact(locked, [&](CapabilityState& state) -> StateOr<void> {
    QM_RETURN_IF_ERROR(nothing_pending(state));
    if (find_by_normalized_path(state.materialized_objects, path))
      return Err(refused(TransitionKind::DuplicateMaterializedObject));
    QM_RETURN_IF_ERROR(as_state(validate_materialization_paths(path, marker_path)));
    QM_RETURN_IF_ERROR(as_state(validate_persisted_dacl(descriptor)));
    QM_RETURN_IF_ERROR(as_state(validate_persisted_dacl(marker_descriptor)));
    if (nonce == MarkerNonce{}) return Err(refused(TransitionKind::InvalidMaterialization));
    state.pending_materialization =
        PendingMaterialization{std::move(path), std::move(descriptor), std::move(marker_path),
                               std::move(marker_descriptor), nonce};
    return as_state(state.validate());
  });
}

Result<bool, CapabilityStateError> CapabilityState::finish_materialization(
    LockedCapabilityState& locked, std::optional<ObservedMaterialization> observed) {
  return transact(
      locked,
      [&](CapabilityState& state) -> StateOr<bool> {
        if (!state.pending_materialization)
          return Err(refused(TransitionKind::MissingMaterialization));
        const PendingMaterialization& journal = *state.pending_materialization;
        if (!observed) {
          // The caller found nothing to record: the journal is dropped.
          state.pending_materialization.reset();
          return false;
        }
        if (observed->descriptor != journal.descriptor ||
            observed->marker_descriptor != journal.marker_descriptor ||
            observed->marker_nonce != journal.marker_nonce)
          return Err(refused(TransitionKind::MaterializationDrift, journal.path));
        std::vector<MaterializedObject> objects = state.materialized_objects;
        objects.push_back(
            MaterializedObject{journal.path, observed->identity, std::move(observed->descriptor),
                               journal.marker_path, observed->marker_identity,
                               std::move(observed->marker_descriptor), observed->marker_nonce});
        stable_sort_by_key(objects, path_key_of);
        if (auto valid = validate_materialized_objects(objects); !valid)
          return Err(
              CapabilityStateError::from(CapabilityTransitionError::materialization_validation(
                  journal.path, std::move(valid).error())));
        state.materialized_objects = std::move(objects);
        state.pending_materialization.reset();
        return true;
      },
      Validation::ByPersist);
}

Result<void, CapabilityStateError> CapabilityState::begin_materialization_removal(
    LockedCapabilityState& locked, const NativeString& path) {
  return transact(locked, [&](CapabilityState& state) -> StateOr<void> {
    QM_RETURN_IF_ERROR(nothing_pending(state));
    const MaterializedObject* object = find_by_normalized_path(state.materialized_objects, path);
    if (!object) return Err(refused(TransitionKind::MaterializationDrift, path));
    state.pending_materialization_removal =
        PendingMaterializationRemoval{*object, MaterializationRemovalPhase::MarkerDeleteArmed};
    return as_state(state.validate());
  });
}

namespace {

// The removal journal in `phase` for the directory `identity` (never the
// marker's), or the refusal.
Result<PendingMaterializationRemoval*, CapabilityStateError> removal_in(
    CapabilityState& state, MaterializationRemovalPhase phase,
    const PersistedFileIdentity& identity) {
  if (!state.pending_materialization_removal)
    return Err(refused(TransitionKind::MissingMaterializationRemoval));
  PendingMaterializationRemoval& journal = *state.pending_materialization_removal;
  if (journal.phase != phase || journal.object.identity != identity)
    return Err(refused(TransitionKind::InvalidMaterializationRemoval));
  return &journal;
}

}  // namespace

Result<void, CapabilityStateError> CapabilityState::advance_materialization_removal(
    LockedCapabilityState& locked, const PersistedFileIdentity& identity) {
  return transact(locked, [&](CapabilityState& state) -> StateOr<void> {
    QM_ASSIGN_OR_RETURN(
        PendingMaterializationRemoval * journal,
        removal_in(state, MaterializationRemovalPhase::MarkerDeleteArmed, identity));
    journal->phase = MaterializationRemovalPhase::DirectoryDeleteArmed;
    return as_state(state.validate());
  });
}

Result<void, CapabilityStateError> CapabilityState::finish_materialization_removal(
    LockedCapabilityState& locked, const PersistedFileIdentity& identity) {
  return transact(locked, [&](CapabilityState& state) -> StateOr<void> {
    QM_ASSIGN_OR_RETURN(
        PendingMaterializationRemoval * journal,
        removal_in(state, MaterializationRemovalPhase::DirectoryDeleteArmed, identity));
    erase_path(state.materialized_objects, object_path_key(journal->object.path));
    state.pending_materialization_removal.reset();
    return as_state(state.validate());
  });
}

}  // namespace quillmere::windows::capability
