// The hooks through which tests bend what a descriptor call writes or
// hands out (win32/file_security.h), for either implementation: applied to
// the bytes on their way to or from the object.
#pragma once

#include <optional>

#include "win32/security.h"

namespace quillmere::win32::security_detail {

// The read-back hooks of the tests (file_security.h): each kind of object
// has one slot for a change that the next DACL it takes meets on its way to
// where it is kept, spent by that write.
enum class StoredDaclSlot { KernelObject, File };
enum class StoredDaclChange {
  OmitEntry,   // the entry at the given index is dropped
  PadEntries,  // every entry four zero bytes longer: the same entries in another byte form
};
void arm_stored_dacl_change(StoredDaclSlot slot, StoredDaclChange change, WORD index = 0);
// Applies and disarms the slot's change, if one is armed.
Win32Result<void> apply_stored_dacl_change(StoredDaclSlot slot,
                                           std::optional<SecurityBuffer>& dacl);

// GetSecurityInfo's hook: the first entry of the DACL handed out, bent as
// asked, once.
void apply_malformed_entry(SecurityBuffer& descriptor);

}  // namespace quillmere::win32::security_detail
