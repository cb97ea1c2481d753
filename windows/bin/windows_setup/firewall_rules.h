// The three outbound block rules that confine the offline account, made or
// taken over, read back property by property, and removed at uninstall;
// reached only through the firewall's COM interfaces, in an apartment each
// call opens and closes itself.
//
//   QM_ASSIGN_OR_RETURN(std::string policy_id,
//                       install_firewall_policy(request, offline_sid, namespace_rid_sid,
//                                               progress));
//   QM_RETURN_IF_ERROR(remove_firewall_rules(owner_sid));
#pragma once

#include <string>
#include <string_view>

#include "win32/firewall.h"
#include "win32/guid.h"
#include "windows/bin/windows_setup/protected_state.h"
#include "windows/bin/windows_setup/protocol.h"
#include "windows/contract/firewall_contract.h"
#include "windows/setup/request.h"

namespace quillmere::windows::setup_program {

// Returns the firewall policy identifier of the owner. The rules apply to
// the offline account and the installation's namespace fixed SID
// (FirewallRuleSpec).
SetupStep<std::string> install_firewall_policy(const SetupRequest& request,
                                               std::string_view offline_sid,
                                               std::string_view namespace_rid_sid,
                                               ProgressSink progress);
// Removes the owner's three rules by name; rules already gone are no error,
// every other rule stays.
SetupStep<void> remove_firewall_rules(std::string_view owner_sid);

// Sets the rule's properties in order (the remote ports only for TCP and
// UDP, the protocol before them), each reported first.
SetupStep<void> configure_firewall_rule(win32::INetFwRule3& rule, const FirewallRuleSpec& spec,
                                        ProgressSink progress);

// "{6d27a6ef-979d-42bf-97e7-6c7a61c86281}".
std::string format_guid(const win32::GUID& guid);

// The text of a failed COM call: Windows' message and the HRESULT,
// "Access is denied. (0x80070005)", or the HRESULT alone.
std::string hresult_text(win32::HRESULT result);

}  // namespace quillmere::windows::setup_program
