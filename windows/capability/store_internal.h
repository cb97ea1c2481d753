// For the operations of the store's own library only.
#pragma once

#include "windows/capability/store.h"

namespace quillmere::windows::capability {

// CapabilityState::persist without its validation, for a caller that has
// just validated the very state it writes (the transitions): a state of
// thousands of records takes longer to validate than to write.
StateResult<void> persist_validated(LockedCapabilityState& locked);

}  // namespace quillmere::windows::capability
