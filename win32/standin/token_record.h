// The token registry's record: what a token holds. Every process the layer
// starts has one in its startup record (process_registry.h), written by its
// creator before it runs, so that any process of the machine can open that
// process's token; a process the layer did not start has the host user's
// (token.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "win32/error.h"

namespace quillmere::win32::standin {

// A SID (its standard text) and its SE_GROUP_* attributes.
struct TokenSid {
  std::string sid;
  DWORD attributes = 0;
  bool operator==(const TokenSid&) const = default;
};

// A privilege (the low part of its LUID; the high part is 0) and its
// SE_PRIVILEGE_* attributes.
struct TokenPrivilegeEntry {
  DWORD luid = 0;
  DWORD attributes = 0;
  bool operator==(const TokenPrivilegeEntry&) const = default;
};

struct TokenRecord {
  std::string user;
  // CreateRestrictedToken made the user SID deny-only.
  bool user_deny_only = false;
  // Without Administrators, which `administrator` adds as the elevation has
  // it (enabled while elevated, for deny entries only otherwise).
  std::vector<TokenSid> groups;
  bool administrator = false;
  // Absent: the machine's default (token.h), read when asked.
  std::optional<bool> elevated;
  std::vector<TokenPrivilegeEntry> privileges;
  std::vector<TokenSid> restricting;
  // WRITE_RESTRICTED: the restricting SIDs are checked for writes only.
  bool write_restricted = false;
  // The default DACL's bytes in hex; absent: none.
  std::optional<std::string> default_dacl;
  // The token object's own security descriptor (self-relative, in hex), as
  // its maker set it or SetSecurityInfo changed it; absent: the default of a
  // token no call made here, all rights for its user and SYSTEM.
  std::optional<std::string> descriptor;
  // The mandatory integrity level's RID (S-1-16-RID) as SetTokenInformation
  // set it; absent: the level the token's kind has (token.h).
  std::optional<std::uint32_t> integrity;
  bool operator==(const TokenRecord&) const = default;
};

constexpr auto json_record(const TokenSid*) {
  return json::record("TokenSid", json::member<&TokenSid::sid>("sid"),
                      json::member<&TokenSid::attributes>("attributes"));
}
constexpr auto json_record(const TokenPrivilegeEntry*) {
  return json::record("TokenPrivilegeEntry", json::member<&TokenPrivilegeEntry::luid>("luid"),
                      json::member<&TokenPrivilegeEntry::attributes>("attributes"));
}
constexpr auto json_record(const TokenRecord*) {
  return json::record(
      "TokenRecord", json::member<&TokenRecord::user>("user"),
      json::member<&TokenRecord::user_deny_only>("user_deny_only", json::Missing::kDefault),
      json::member<&TokenRecord::groups>("groups"),
      json::member<&TokenRecord::administrator>("administrator"),
      json::member<&TokenRecord::elevated>("elevated"),
      json::member<&TokenRecord::privileges>("privileges"),
      json::member<&TokenRecord::restricting>("restricting"),
      json::member<&TokenRecord::write_restricted>("write_restricted"),
      json::member<&TokenRecord::default_dacl>("default_dacl"),
      json::member<&TokenRecord::descriptor>("descriptor"),
      json::member<&TokenRecord::integrity>("integrity", json::Missing::kDefault));
}

}  // namespace quillmere::win32::standin
