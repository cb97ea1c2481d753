// The names of an installation's sandbox accounts and managed group, derived
// from the owner SID alone so that the extension module, the setup program
// and the command runner compute byte-identical names without asking
// anybody: a 12-digit suffix from the owner key behind fixed prefixes.
//
//   AccountIdentity names = build_account_identity("S-1-5-21-1-2-3-1001");
//   names.offline_name;  // "QlmOff_c169ebe52e9c"
#pragma once

#include <string>
#include <string_view>

namespace quillmere::windows {

struct AccountIdentity {
  std::string offline_name;  // "QlmOff_" + suffix, 19 characters
  std::string online_name;   // "QlmOn_" + suffix, 18 characters
  std::string group_name;    // "QlmGrp_" + suffix, 19 characters

  friend bool operator==(const AccountIdentity&, const AccountIdentity&) = default;
};

// The SID is taken as the caller has it, neither parsed nor checked: any
// text gives well-formed names.
AccountIdentity build_account_identity(std::string_view owner_sid);

}  // namespace quillmere::windows
