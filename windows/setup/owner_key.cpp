/*
 * Upper-cases ASCII letters before hashing, so "s-1-5-18" and "S-1-5-18" share a digest.
 */
#include "windows/setup/owner_key.h"

#include "base/ascii.h"
#include "base/sha256.h"

namespace quillmere::windows {

std::string owner_sid_digest_hex(std::string_view owner_sid) { return sha256_hex(ascii_uppercase(owner_sid)); }

}  // namespace quillmere::windows
