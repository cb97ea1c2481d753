/*
 * Compares the firewall's state with what the installation's data calls for and returns the first
 * difference as a typed error. verify_firewall_policy compares the identifier as text, then enters
 * the thread's apartment, opens the policy, looks at its modify state and active profiles, and
 * last looks up and compares one rule per expected spec. Getter results pass through small readers
 * that turn a failed call into an error and a BSTR into an owned string. Since each step returns
 * at once on failure, cleanup rests on destructors and on freeing BSTRs before the result is
 * examined.
 */
#include "windows/setup/firewall_verification.h"

#include <cstdio>
#include <optional>

#include "base/native_string.h"
#include "win32/constants.h"

namespace quillmere::windows {

namespace {

using V = SetupVerificationErrorVariants;

// Fills the expected field when a property could not be read at all, which sets that case apart
// from a wrong value. The test compares this text exactly.
constexpr std::string_view kReadableProperty = "readable COM property";

// "HRESULT 0x80070005": lower-case hex without leading zeros.
std::string hresult_word(win32::HRESULT code) {
  // Ten characters of prefix, at most eight hex digits and the terminator need 19 bytes.
  char text[24];
  // Failure codes are negative as signed values; the cast prints their 32 bits instead.
  std::snprintf(text, sizeof text, "HRESULT 0x%x", static_cast<std::uint32_t>(code));
  return text;
}

// A failed read leaves an error object on the thread; it is taken and
// released so that nothing of it outlives the check.
void drop_error_info() { (void)win32::GetErrorInfo(0); }

// Reads a property: the value, or the mismatch of an unreadable one.
template <class T>
Result<T, SetupVerificationError> read_property(const FirewallRuleSpec& spec,
                                                std::string_view property, win32::HResult<T> read) {
  // The COM call has already run by now, and `read` holds its outcome. The code in `read` stays
  // available after the error object is dropped.
  if (!read) {
    drop_error_info();
    return Err(firewall_property_mismatch(spec, property, std::string(kReadableProperty),
                                          hresult_word(read.error())));
  }
  // Moves the value out, so a BSTR now belongs to the caller, who has to free it.
  return std::move(*read);
}

Result<std::string, SetupVerificationError> read_text(const FirewallRuleSpec& spec,
                                                      std::string_view property,
                                                      win32::HResult<win32::BSTR> read) {
  // The macro returns on a failed read, so only the BSTR of a successful getter goes on to
  // bstr_to_string, which frees it.
  QM_ASSIGN_OR_RETURN(win32::BSTR text, read_property(spec, property, std::move(read)));
  return bstr_to_string(text);
}

// A policy read's failure, its error object dropped.
SetupVerificationError policy_read_failure(win32::HRESULT code) {
  drop_error_info();
  return V::FirewallPolicyRead{code};
}

// The thread's apartment for the length of one check.
class Apartment {
 public:
  // The failure path returns before an Apartment exists, which keeps CoUninitialize paired with a
  // successful call. A thread already in the multithreaded apartment gets 0x80010106 here, and its
  // own initialization is left alone.
  static Result<Apartment, SetupVerificationError> enter() {
    auto entered = win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (!entered) return Err(SetupVerificationError(V::FirewallComInitialization{entered.error()}));
    return Apartment();
  }
  // Marks the source as not entered. Otherwise moving the result out of enter() would uninitialize
  // the thread once for each object, the first time while the check still needs COM.
  Apartment(Apartment&& other) noexcept : entered_(std::exchange(other.entered_, false)) {}
  Apartment(const Apartment&) = delete;
  ~Apartment() {
    if (entered_) win32::CoUninitialize();
  }

 private:
  Apartment() = default;
  bool entered_ = true;
};

}  // namespace

std::string bstr_to_string(win32::BSTR text) {
  // The length comes from the BSTR itself, so text after an embedded null is kept and a null BSTR
  // reads as empty. The copy must be made before the free below.
  std::string out = utf16_to_utf8_lossy(std::u16string_view(text, win32::SysStringLen(text)));
  win32::SysFreeString(text);
  return out;
}

SetupVerificationError firewall_property_mismatch(const FirewallRuleSpec& spec,
                                                  std::string_view property, std::string expected,
                                                  std::string actual) {
  return V::FirewallRulePropertyMismatch{spec.name, property, std::move(expected),
                                         std::move(actual)};
}

Result<void, SetupVerificationError> verify_firewall_profiles(win32::INetFwPolicy2& policy) {
  auto mask = policy.get_CurrentProfileTypes();
  if (!mask) return Err(policy_read_failure(mask.error()));
  // The profile bits are 1, 2 and 4, so a usable mask lies between 1 and 7. Zero would skip every
  // profile in the loop and pass unchecked, while -1 has all three bits set, so both must be
  // refused before the loop.
  if (*mask < 1 || *mask > 7)
    return Err(SetupVerificationError(V::FirewallActiveProfilesInvalid{*mask}));
  for (win32::NET_FW_PROFILE_TYPE2 profile :
       {win32::NET_FW_PROFILE2_DOMAIN, win32::NET_FW_PROFILE2_PRIVATE,
        win32::NET_FW_PROFILE2_PUBLIC}) {
    // With a mask of 3 the public profile (4) is skipped, and its firewall may be off without
    // failing the check.
    if ((*mask & profile) == 0) continue;
    auto enabled = policy.get_FirewallEnabled(profile);
    if (!enabled) return Err(policy_read_failure(enabled.error()));
    if (*enabled != VARIANT_TRUE)
      return Err(SetupVerificationError(V::FirewallProfileDisabled{profile}));
  }
  return {};
}

Result<void, SetupVerificationError> verify_firewall_rule(win32::INetFwRule3& rule,
                                                          const FirewallRuleSpec& spec) {
  // Compares exactly, including case. The getter runs while the arguments are evaluated, so once
  // one property fails, the later ones are not read.
  auto text_equal = [&](std::string_view property, win32::HResult<win32::BSTR> read,
                        const std::string& expected) -> Result<void, SetupVerificationError> {
    QM_ASSIGN_OR_RETURN(std::string actual, read_text(spec, property, std::move(read)));
    if (actual != expected)
      return Err(firewall_property_mismatch(spec, property, expected, std::move(actual)));
    return {};
  };
  // The getters return different types, so `read` is generic and both sides are widened to signed
  // 64 bits for one comparison and one decimal form. As VARIANT_TRUE is -1, a disabled rule is
  // reported as expected -1, actual 0.
  auto number_equal = [&](std::string_view property, auto read,
                          std::int64_t expected) -> Result<void, SetupVerificationError> {
    QM_ASSIGN_OR_RETURN(auto actual, read_property(spec, property, std::move(read)));
    if (static_cast<std::int64_t>(actual) != expected) {
      return Err(firewall_property_mismatch(spec, property, std::to_string(expected),
                                            std::to_string(static_cast<std::int64_t>(actual))));
    }
    return {};
  };

  QM_RETURN_IF_ERROR(text_equal("name", rule.get_Name(), spec.name));
  QM_RETURN_IF_ERROR(text_equal("description", rule.get_Description(), spec.description));
  QM_RETURN_IF_ERROR(number_equal("direction", rule.get_Direction(), win32::NET_FW_RULE_DIR_OUT));
  QM_RETURN_IF_ERROR(number_equal("action", rule.get_Action(), win32::NET_FW_ACTION_BLOCK));
  QM_RETURN_IF_ERROR(number_equal("enabled", rule.get_Enabled(), VARIANT_TRUE));
  // Asks for all profiles, not just the active ones: a rule limited to the public profile reads 4
  // and fails even where only that profile is active.
  QM_RETURN_IF_ERROR(number_equal("profiles", rule.get_Profiles(), win32::NET_FW_PROFILE2_ALL));
  // Must precede the ports, because the branch below goes by spec.protocol and relies on the rule
  // having the same one.
  QM_RETURN_IF_ERROR(number_equal("protocol", rule.get_Protocol(), spec.protocol));

  QM_ASSIGN_OR_RETURN(std::string addresses,
                      read_text(spec, "remote addresses", rule.get_RemoteAddresses()));
  // Not a plain string comparison, since Windows may return the same addresses in a different
  // spelling. The ports below are matched the same way.
  if (!remote_addresses_match(addresses, spec.remote_addresses)) {
    return Err(firewall_property_mismatch(spec, "remote addresses", spec.remote_addresses,
                                          std::move(addresses)));
  }
  if (spec.protocol == win32::NET_FW_IP_PROTOCOL_UDP ||
      spec.protocol == win32::NET_FW_IP_PROTOCOL_TCP) {
    std::string expected = spec.expected_remote_ports();
    QM_ASSIGN_OR_RETURN(std::string ports, read_text(spec, "remote ports", rule.get_RemotePorts()));
    if (!remote_ports_match(ports, expected))
      return Err(firewall_property_mismatch(spec, "remote ports", expected, std::move(ports)));
  }
  QM_ASSIGN_OR_RETURN(std::string authorization, read_text(spec, "local user authorization",
                                                           rule.get_LocalUserAuthorizedList()));
  // The expected side of this error is a description of the required entries, not a descriptor
  // string, so it cannot be compared with the actual text directly.
  if (!check_local_user_authorization(authorization, spec.offline_sid, spec.namespace_rid_sid)) {
    return Err(firewall_property_mismatch(spec, "local user authorization",
                                          spec.expected_local_user_authorization(),
                                          std::move(authorization)));
  }
  return {};
}

Result<void, SetupVerificationError> verify_firewall_policy(const InstalledSetup& installed,
                                                            std::string_view namespace_rid_sid) {
  // Rule names below derive from the owner's SID, not from the stored identifier, so without this
  // comparison a wrong identifier would go unnoticed. With no rule involved yet, the error's name
  // field carries the stored identifier.
  std::string derived = firewall_policy_id_for_owner(installed.owner_sid);
  if (derived != installed.firewall_policy_id) {
    return Err(SetupVerificationError(V::FirewallRulePropertyMismatch{
        installed.firewall_policy_id, "owner-scoped policy identifier", derived,
        installed.firewall_policy_id}));
  }
  // Declared before the COM pointers so that it is destroyed after them; they must be released
  // before CoUninitialize runs.
  QM_ASSIGN_OR_RETURN(Apartment apartment, Apartment::enter());
  auto created = win32::CoCreateInstance(win32::CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                         win32::INetFwPolicy2::kIid);
  if (!created) return Err(policy_read_failure(created.error()));
  // Creation that succeeds without an object has no failure code to pass on, so the error carries
  // 0.
  if (*created == nullptr) return Err(SetupVerificationError(V::FirewallPolicyRead{0}));
  auto policy =
      win32::ComPtr<win32::INetFwPolicy2>::adopt(static_cast<win32::INetFwPolicy2*>(*created));

  auto modify_state = policy->get_LocalPolicyModifyState();
  if (!modify_state) return Err(policy_read_failure(modify_state.error()));
  // The rules are outbound blocks: blocked inbound traffic leaves them in
  // force; a group policy's override does not.
  if (*modify_state != win32::NET_FW_MODIFY_STATE_OK &&
      *modify_state != win32::NET_FW_MODIFY_STATE_INBOUND_BLOCKED)
    return Err(SetupVerificationError(V::FirewallPolicyIneffective{*modify_state}));
  QM_RETURN_IF_ERROR(verify_firewall_profiles(*policy.get()));
  auto rules = policy->get_Rules();
  if (!rules) return Err(policy_read_failure(rules.error()));

  for (const FirewallRuleSpec& spec :
       firewall_rule_specs(installed.owner_sid, installed.accounts.offline_sid, namespace_rid_sid,
                           installed.proxy_ports)) {
    // The lookup only borrows the name, so it is freed straight after the call and before the
    // outcome is examined, which covers both paths.
    win32::BSTR name = win32::SysAllocString(utf8_to_utf16(spec.name));
    auto found = (*rules)->Item(name);
    win32::SysFreeString(name);
    if (!found) {
      drop_error_info();
      return Err(SetupVerificationError(V::FirewallRuleLookupFailed{spec.name, found.error()}));
    }
    // The local user authorization is a property of INetFwRule3, not of the base rule interface
    // that the lookup returns.
    auto rule3 = win32::query_interface<win32::INetFwRule3>(found->get());
    if (!rule3)
      return Err(SetupVerificationError(V::FirewallRuleInterface{spec.name, rule3.error()}));
    if (!*rule3) return Err(SetupVerificationError(V::FirewallRuleInterface{spec.name, E_POINTER}));
    QM_RETURN_IF_ERROR(verify_firewall_rule(*rule3->get(), spec));
  }
  return {};
}

}  // namespace quillmere::windows
