#include "windows/contract/account_identity.h"

#include <cassert>

#include "windows/contract/owner_key.h"

namespace quillmere::windows {

AccountIdentity build_account_identity(std::string_view owner_sid) {
  std::string key = owner_sid_digest_hex(owner_sid);
  // A SHA-256 key always has 64 digits; a shorter one is a program fault.
  assert(key.size() >= 12);
  std::string suffix = key.substr(0, 12);
  return AccountIdentity{"QlmOff_" + suffix, "QlmOn_" + suffix, "QlmGrp_" + suffix};
}

}  // namespace quillmere::windows
