// The tests' damage to the array LsaEnumerateAccountRights hands out
// (testing::corrupt_next_account_rights), for either implementation.
#pragma once

#include "win32/rights.h"

namespace quillmere::win32::detail {

// Bends the array as the armed fault asks, once: NullArray frees it and
// leaves null in its place.
void apply_account_rights_fault(LSA_UNICODE_STRING*& rights);

}  // namespace quillmere::win32::detail
