/*
 * Hashes the upper-cased owner SID, so its ASCII letter case does not matter, and appends that
 * digest to the parent registry path.
 */
#include "windows/contract/owner_key.h"

#include "base/ascii.h"
#include "base/native_string.h"
#include "base/sha256.h"

namespace quillmere::windows {

std::string owner_sid_digest_hex(std::string_view owner_sid) {
  return sha256_hex(ascii_uppercase(owner_sid));
}

std::u16string owner_setup_subkey(std::string_view owner_sid) {
  std::u16string subkey(kOwnerSetupKeyParent);
  subkey += u'\\';
  subkey += utf8_to_utf16(owner_sid_digest_hex(owner_sid));
  return subkey;
}

}  // namespace quillmere::windows
