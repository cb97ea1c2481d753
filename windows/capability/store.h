// The capability state on disk: read only under byte 0 of the lock file and
// written only whole, through a protected replacement file swapped in with a
// write-through replace and read back.
//
//   QM_ASSIGN_OR_RETURN(LockedCapabilityState locked, store.lock_for_mutation());
//   QM_RETURN_IF_ERROR(CapabilityState::add_named_pipe_acl(locked, record));  // persists
//   std::move(locked).release();
//
// Files: capabilities.json (the state), capabilities.json.next (the
// replacement, only between its creation and the replace) and
// capabilities.json.backup (the previous state; after a write it is deleted,
// so it remains only after an interrupted or failed write: the source of
// recovery when the state file is missing, stale otherwise).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "windows/capability/lock.h"
#include "windows/capability/state.h"

namespace quillmere::windows::capability {

// The bytes of the state file and the validated state they decode to.
struct DecodedStateFile {
  std::string bytes;
  CapabilityState state;
};

// The state read and validated under byte 0, which it holds until released
// or dropped; every change edits `state` and ends with CapabilityState::persist.
class LockedCapabilityState {
 public:
  LockedCapabilityState(CapabilityState state, CapabilityLockGuard guard,
                        const CapabilityStore& store)
      : state(std::move(state)), guard(std::move(guard)), store(store) {}
  LockedCapabilityState(LockedCapabilityState&&) noexcept = default;

  // Unlocks byte 0 and closes its handle, then drops the state. Cannot fail.
  void release() && { guard.release(); }

  CapabilityState state;
  CapabilityLockGuard guard;
  const CapabilityStore& store;
  // The state file as last read under this lock, its state validated: a
  // read-back of the same bytes is not decoded again, and a state still
  // equal to it not validated again. Nothing before the first read.
  std::optional<DecodedStateFile> file;
};

// Deletes a leftover regular file at `path`; nothing there is success. A
// directory or a reparse point is refused (ReplacementOpen) and kept.
StateResult<void> remove_stale_replacement_path(const NativeString& path);

namespace testing {
// Runs `hook` once, in the next CapabilityState::persist of this process,
// between the replace and the re-read: where another writer could change
// the file.
void before_next_read_back(std::function<void()> hook);
}  // namespace testing

}  // namespace quillmere::windows::capability
