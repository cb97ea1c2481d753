// The firewall step of an installation's read-back: the marker's policy
// identifier is the owner's, local rules take effect, the firewall is on for
// every active profile, and the three block rules exist under their names
// with exactly their specified properties. It only reads, in a
// single-threaded apartment it opens and closes on the caller's thread.
//
//   QM_RETURN_IF_ERROR(verify_firewall_policy(installed, namespace_rid_sid));
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "win32/firewall.h"
#include "windows/contract/errors.h"
#include "windows/contract/firewall_contract.h"
#include "windows/setup/installed_setup.h"

namespace quillmere::windows {

// The rules apply to the offline account and `namespace_rid_sid`, the
// installation's namespace fixed SID (FirewallRuleSpec).
Result<void, SetupVerificationError> verify_firewall_policy(const InstalledSetup& installed,
                                                            std::string_view namespace_rid_sid);

// The active profiles of an open policy, each with the firewall on.
Result<void, SetupVerificationError> verify_firewall_profiles(win32::INetFwPolicy2& policy);

// The rule's properties against the expected rule, in the order of the table; the
// first difference or unreadable property is FirewallRulePropertyMismatch.
Result<void, SetupVerificationError> verify_firewall_rule(win32::INetFwRule3& rule,
                                                          const FirewallRuleSpec& spec);

// The mismatch of one property of the expected rule.
SetupVerificationError firewall_property_mismatch(const FirewallRuleSpec& spec,
                                                  std::string_view property, std::string expected,
                                                  std::string actual);

// UTF-8 of the BSTR (unpaired surrogates as U+FFFD); the BSTR is freed.
std::string bstr_to_string(win32::BSTR text);

}  // namespace quillmere::windows
