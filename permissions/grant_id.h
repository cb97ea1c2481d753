// The stable identity of a permission request: the 32 bytes of its digest,
// written as 64 lower-case hex digits and read in either case. It keys the
// grant store.
//
//   QM_ASSIGN_OR_RETURN(GrantId id, GrantId::from_hex(text));
//   id.to_hex();  // lower case
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sha256.h"
#include "permissions/error.h"

namespace quillmere::permissions {

struct GrantId {
  Sha256Digest bytes{};

  // Exactly 64 hex digits, "0"-"9", "a"-"f" or "A"-"F"; else InvalidGrantId.
  static Result<GrantId, PermissionModelError> from_hex(std::string_view text);
  std::string to_hex() const;

  friend bool operator==(const GrantId&, const GrantId&) = default;
  friend std::strong_ordering operator<=>(const GrantId&, const GrantId&) = default;
};

// The 64 lower-case hex digits of a digest, for texts that embed one.
std::string fmt_digest_hex(const Sha256Digest& digest);

}  // namespace quillmere::permissions
