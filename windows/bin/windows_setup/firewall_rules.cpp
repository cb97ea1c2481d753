/*
 * Installs, verifies and removes an owner's outbound block rules through the Windows Firewall COM
 * interfaces. Installation first makes sure that local rules take effect and that the firewall is
 * on for the active profiles, and only then hands each rule specification to a RuleInstaller,
 * which finds or creates the rule, sets its properties and reads them back. Removal rebuilds the
 * rule names from the same owner-derived policy id, so both sides must agree on that id and on the
 * name suffixes. Both entry points open the COM apartment before they obtain an interface pointer,
 * and the first failure ends the work.
 */
#include "windows/bin/windows_setup/firewall_rules.h"

#include <cstdio>
#include <functional>
#include <utility>

#include "base/error_form.h"
#include "base/native_string.h"
#include "win32/firewall.h"
#include "win32/memory.h"
#include "windows/contract/firewall_contract.h"

namespace quillmere::windows::setup_program {
namespace {

using win32::ComPtr;
using win32::HRESULT;
using win32::INetFwRule;
using win32::INetFwRule3;
using win32::INetFwRules;

// Windows' "not found" as an HRESULT: the one lookup failure meaning absent.
constexpr HRESULT kRuleNotFound = static_cast<HRESULT>(0x80070002u);

// Keeps the bit pattern while dropping the sign: kRuleNotFound, negative as an HRESULT, is
// reported as 0x80070002 (2147942402).
std::uint32_t native(HRESULT result) { return static_cast<std::uint32_t>(result); }

// The error text is appended directly to the detail, so callers end theirs with ": ".
SetupFailure com_failure(SetupFailureCode code, HRESULT result, std::string detail) {
  return SetupFailure::windows(SetupStage::Firewall, code, native(result),
                               detail + hresult_text(result));
}

// A BSTR for the length of one call.
class ComText {
 public:
  explicit ComText(std::string_view utf8) : text_(win32::SysAllocString(utf8_to_utf16(utf8))) {}
  // A copy would hold the same pointer, and both destructors would free it.
  ComText(const ComText&) = delete;
  ComText& operator=(const ComText&) = delete;
  ~ComText() { win32::SysFreeString(text_); }
  win32::BSTR get() const { return text_; }

 private:
  win32::BSTR text_;
};

// The UTF-8 text of a BSTR the caller received, freed here.
std::string take_text(win32::BSTR text) {
  // The length comes from the BSTR's own prefix, so embedded zeros are kept and a null BSTR, which
  // counts as empty, gives an empty string. The text must be converted before it is freed.
  std::string utf8 = utf16_to_utf8_lossy(std::u16string_view(text, win32::SysStringLen(text)));
  win32::SysFreeString(text);
  return utf8;
}

// The apartment of one call, closed on every path once opened.
class Apartment {
 public:
  // The constructor is private, so an Apartment comes into being only after CoInitializeEx has
  // succeeded, and the destructor's CoUninitialize is always paired with it. On a thread that
  // already belongs to a multithreaded apartment, COM refuses this request and the failure is
  // returned.
  static SetupStep<Apartment> open() {
    auto entered = win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (!entered) {
      return Err(com_failure(SetupFailureCode::FirewallComInitialization, entered.error(),
                             "failed to initialize COM for Windows Firewall: "));
    }
    return Apartment();
  }
  // The result wrapper moves the object on its way to the caller. Clearing the source's flag
  // leaves one object to call CoUninitialize; otherwise the apartment would be closed while still
  // in use.
  Apartment(Apartment&& other) noexcept : open_(std::exchange(other.open_, false)) {}
  Apartment& operator=(Apartment&&) = delete;
  ~Apartment() {
    if (open_) win32::CoUninitialize();
  }

 private:
  Apartment() = default;
  bool open_ = true;
};

// Opens the policy and then its rule collection; the caller supplies the failure code and a
// message for each of the two steps, so that errors read as part of its own task.
SetupStep<ComPtr<INetFwRules>> open_rules(SetupFailureCode code, std::string_view open_detail,
                                          std::string_view rules_detail) {
  auto policy = win32::CoCreateInstance<win32::INetFwPolicy2>(win32::CLSID_NetFwPolicy2, nullptr,
                                                              CLSCTX_INPROC_SERVER);
  if (!policy) return Err(com_failure(code, policy.error(), std::string(open_detail)));
  // Success without an object must be caught before the pointer is used below. No call failed, so
  // the native code is 0.
  if (!*policy)
    return Err(SetupFailure::windows(SetupStage::Firewall, code, 0,
                                     std::string(open_detail) + hresult_text(0)));
  auto rules = (*policy)->get_Rules();
  if (!rules) return Err(com_failure(code, rules.error(), std::string(rules_detail)));
  return std::move(*rules);
}

// Carries one rule specification through its steps: install looks the rule up or creates it, calls
// configure to write the properties and read_back to compare them, and each step is announced
// through report before it runs.
class RuleInstaller {
 public:
  RuleInstaller(const FirewallRuleSpec& spec, ProgressSink progress)
      : spec_(spec), progress_(progress) {}

  void report(std::string_view words) const {
    progress_(SetupStage::Firewall, std::string(words) + " firewall rule " + spec_.name);
  }
  // Windows accepts a remote port list only on a TCP or UDP rule, so both configure and read_back
  // leave that property out for other protocols.
  bool has_ports() const {
    return spec_.protocol == kFirewallProtocolUdp || spec_.protocol == kFirewallProtocolTcp;
  }

  // Runs a table of property writes in order and stops at the first failure, naming the property.
  // Nothing is rolled back: properties set before the failure stay set on the rule.
  SetupStep<void> configure(INetFwRule3& rule) const {
    struct Step {
      std::string_view words;
      std::string_view property;
      std::function<win32::HResult<void>()> put;
    };
    // The steps below capture these strings by reference and pass their raw pointers to COM, so
    // they must outlive the loop that runs the steps.
    const ComText name(spec_.name), description(spec_.description),
        addresses(spec_.remote_addresses), ports(spec_.expected_remote_ports()),
        authorization(spec_.local_user_authorization());
    const Step steps[] = {
        {"setting name", "name", [&] { return rule.put_Name(name.get()); }},
        {"setting description", "description",
         [&] { return rule.put_Description(description.get()); }},
        {"setting direction", "direction",
         [&] { return rule.put_Direction(win32::NET_FW_RULE_DIR_OUT); }},
        {"setting action", "action", [&] { return rule.put_Action(win32::NET_FW_ACTION_BLOCK); }},
        {"setting enabled state", "enabled state",
         [&] { return rule.put_Enabled(kFirewallEnabled); }},
        {"setting profiles", "profiles", [&] { return rule.put_Profiles(kFirewallProfilesAll); }},
        {"setting protocol", "protocol", [&] { return rule.put_Protocol(spec_.protocol); }},
        {"setting remote addresses", "remote addresses",
         [&] { return rule.put_RemoteAddresses(addresses.get()); }},
        {"setting remote ports", "remote ports", [&] { return rule.put_RemotePorts(ports.get()); }},
        {"setting local user authorization", "local user authorization",
         [&] { return rule.put_LocalUserAuthorizedList(authorization.get()); }},
    };
    for (const Step& step : steps) {
      // The skip goes by the text in the table, so the entry's property and this literal must stay
      // the same; the same holds in read_back.
      if (step.property == "remote ports" && !has_ports()) continue;
      report(step.words);
      auto put = step.put();
      if (!put) {
        return Err(com_failure(SetupFailureCode::FirewallRuleConfigure, put.error(),
                               "failed to configure firewall rule " + spec_.name + " property " +
                                   std::string(step.property) + ": "));
      }
    }
    return {};
  }

  // Compares what the rule now reports with the specification and stops at the first failed read
  // or mismatch, so success means that every property in the table, apart from skipped ports, was
  // accepted.
  SetupStep<void> read_back(INetFwRule3& rule) const {
    // Each read gives the found text, or the failed call's HRESULT.
    using Read = std::function<win32::HResult<std::string>()>;
    // Takes over the BSTR returned by the getter; take_text frees it, so the getter's result must
    // not be used afterwards.
    auto text = [](win32::HResult<win32::BSTR> read) -> win32::HResult<std::string> {
      if (!read) return Err(read.error());
      return take_text(*read);
    };
    // One lambda serves the enum, boolean and integer getters. The cast to a signed type keeps
    // COM's true as "-1", which is what the enabled check expects.
    auto number = [](auto read) -> win32::HResult<std::string> {
      if (!read) return Err(read.error());
      return std::to_string(static_cast<long long>(*read));
    };
    struct Step {
      std::string_view words;
      std::string_view property;
      Read read;
      // Used only in the mismatch message; matches decides. The two can differ for addresses,
      // ports and the authorization, which have matching functions of their own in place of plain
      // equality.
      std::string expected;
      std::function<bool(const std::string&)> matches;
    };
    // The returned lambda owns a copy of the expected text, so it can be given a temporary such as
    // the protocol number's string.
    auto exactly = [](std::string expected) {
      return [expected](const std::string& found) { return found == expected; };
    };
    const std::string ports = spec_.expected_remote_ports();
    // The literal numbers are the values configure writes: direction out is 2, action block is 0,
    // enabled is -1 and all profiles is 2147483647 (0x7FFFFFFF). A change to one of those settings
    // in configure needs the same change here, or each installation ends in a mismatch.
    const Step steps[] = {
        {"reading name", "name", [&] { return text(rule.get_Name()); }, spec_.name,
         exactly(spec_.name)},
        {"reading description", "description", [&] { return text(rule.get_Description()); },
         spec_.description, exactly(spec_.description)},
        {"reading direction", "direction", [&] { return number(rule.get_Direction()); }, "2",
         exactly("2")},
        {"reading action", "action", [&] { return number(rule.get_Action()); }, "0", exactly("0")},
        {"reading enabled state", "enabled", [&] { return number(rule.get_Enabled()); }, "-1",
         exactly("-1")},
        {"reading profiles", "profiles", [&] { return number(rule.get_Profiles()); }, "2147483647",
         exactly("2147483647")},
        {"reading protocol", "protocol", [&] { return number(rule.get_Protocol()); },
         std::to_string(spec_.protocol), exactly(std::to_string(spec_.protocol))},
        {"reading remote addresses", "remote addresses",
         [&] { return text(rule.get_RemoteAddresses()); }, spec_.remote_addresses,
         [&](const std::string& found) {
           return remote_addresses_match(found, spec_.remote_addresses);
         }},
        {"reading remote ports", "remote ports", [&] { return text(rule.get_RemotePorts()); },
         ports, [&](const std::string& found) { return remote_ports_match(found, ports); }},
        {"reading local user authorization", "local user authorization",
         [&] { return text(rule.get_LocalUserAuthorizedList()); },
         spec_.expected_local_user_authorization(),
         [&](const std::string& found) {
           return check_local_user_authorization(found, spec_.offline_sid, spec_.namespace_rid_sid);
         }},
    };
    for (const Step& step : steps) {
      if (step.property == "remote ports" && !has_ports()) continue;
      report(step.words);
      auto found = step.read();
      const std::string property(step.property);
      if (!found) {
        return Err(com_failure(
            SetupFailureCode::FirewallRuleReadBack, found.error(),
            "failed to read firewall rule " + spec_.name + " property " + property + ": "));
      }
      if (!step.matches(*found)) {
        // The native code 0 tells a wrong value from a failed read, which carries its HRESULT
        // under the same failure code.
        return Err(SetupFailure::windows(
            SetupStage::Firewall, SetupFailureCode::FirewallRuleReadBack, 0,
            "firewall rule " + spec_.name + " property " + property + " mismatch: expected " +
                step.expected + ", found " + *found));
      }
    }
    return {};
  }

  // A rule already present under the name is reconfigured in place, so repeated installation adds
  // no duplicate. An absent one is created, configured, added and configured again. Both paths end
  // in the same read-back, and "verified" is reported only after it succeeds.
  SetupStep<void> install(INetFwRules& rules) const {
    // The detail is "{what}{rule name}{after}: {error}".
    const auto create_failure = [&](HRESULT result, std::string_view what,
                                    std::string_view after = "") {
      return com_failure(SetupFailureCode::FirewallRuleCreate, result,
                         std::string(what) + spec_.name + std::string(after) + ": ");
    };
    report("looking up");
    ComPtr<INetFwRule3> rule;
    const ComText name(spec_.name);
    auto found = rules.Item(name.get());
    if (found && !*found) {
      // Found without an object: no absence, or a second rule of the name
      // would be added.
      return Err(create_failure(E_POINTER, "failed to look up firewall rule "));
    }
    if (found) {
      // The list of authorized local users belongs to INetFwRule3. A rule object without that
      // interface could not be limited to the intended account, so it is an error instead of being
      // used unscoped.
      auto scoped = win32::query_interface<INetFwRule3>(found->get());
      // Turns a success without an object into an error, so that the next check covers both cases.
      if (scoped && !*scoped) scoped = Err(E_POINTER);
      if (!scoped) {
        return Err(create_failure(scoped.error(), "existing firewall rule ",
                                  " does not support user scoping"));
      }
      rule = std::move(*scoped);
      // Overwrites whatever the existing rule held, including an action, direction or enabled
      // state changed since it was made.
      QM_RETURN_IF_ERROR(configure(*rule.get()));
    } else if (!found && found.error() != kRuleNotFound) {
      // Only "not found" means absent: any other failure taken for absence
      // would add a second rule of the name.
      return Err(create_failure(found.error(), "failed to look up firewall rule "));
    } else {
      auto created = win32::CoCreateInstance<INetFwRule3>(win32::CLSID_NetFwRule, nullptr,
                                                          CLSCTX_INPROC_SERVER);
      if (!created) return Err(create_failure(created.error(), "failed to create firewall rule "));
      if (!*created) return Err(create_failure(0, "failed to create firewall rule "));
      rule = std::move(*created);
      // Set before the rule is added, so that it does not enter the collection blank or half
      // configured.
      QM_RETURN_IF_ERROR(configure(*rule.get()));
      // The collection's Add takes the base interface; this is a second pointer to the same rule
      // object, not a copy.
      auto plain = win32::query_interface<INetFwRule>(rule.get());
      if (plain && !*plain) plain = Err(E_POINTER);
      if (!plain) return Err(create_failure(plain.error(), "failed to convert firewall rule "));
      report("adding");
      auto added = rules.Add(plain->get());
      if (!added) return Err(create_failure(added.error(), "failed to install firewall rule "));
      // Repeats the property writes on the rule now that it is in the collection, so progress
      // shows the setting steps twice for a new rule. A failure from here on returns with the rule
      // already added.
      QM_RETURN_IF_ERROR(configure(*rule.get()));
    }
    QM_RETURN_IF_ERROR(read_back(*rule.get()));
    report("verified");
    return {};
  }

 private:
  const FirewallRuleSpec& spec_;
  ProgressSink progress_;
};

}  // namespace

std::string hresult_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", native(result));
  const std::string message = win32::system_message(native(result));
  // For a code without a system message, the placeholder text would add nothing, so the number
  // stands alone.
  if (message.starts_with("Unknown error")) return code;
  return message + " (" + code + ")";
}

// Offers the property writes by themselves, with no lookup, adding or read-back. The installer is
// a temporary that refers to spec only during this call.
SetupStep<void> configure_firewall_rule(INetFwRule3& rule, const FirewallRuleSpec& spec,
                                        ProgressSink progress) {
  return RuleInstaller(spec, progress).configure(rule);
}

std::string format_guid(const win32::GUID& guid) {
  // The text takes 39 bytes: 32 digits, 4 hyphens, 2 braces and the closing zero.
  char text[40];
  const auto& d = guid.Data4;
  // The first two bytes of Data4 form the fourth group and the other six the last: 97 and e7 give
  // "97e7", and 6c to 81 give "6c7a61c86281".
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1,
                guid.Data2, guid.Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
  return text;
}

// The checks of the policy state and the active profiles all come before the first rule is
// touched, so a failed check leaves the firewall as it was. A failure among the rules themselves
// undoes nothing: those already installed stay.
SetupStep<std::string> install_firewall_policy(const SetupRequest& request,
                                               std::string_view offline_sid,
                                               std::string_view namespace_rid_sid,
                                               ProgressSink progress) {
  const auto report = [&](std::string_view message) { progress(SetupStage::Firewall, message); };
  const auto policy_failure = [](HRESULT result, std::string detail) {
    return com_failure(SetupFailureCode::FirewallPolicyAccess, result, std::move(detail));
  };
  report("initializing firewall COM apartment");
  // Declared ahead of the interface pointers so that it is destroyed after them; releasing a COM
  // pointer once the apartment is closed is not allowed.
  QM_ASSIGN_OR_RETURN(Apartment apartment, Apartment::open());
  report("opening firewall policy");
  auto policy = win32::CoCreateInstance<win32::INetFwPolicy2>(win32::CLSID_NetFwPolicy2, nullptr,
                                                              CLSCTX_INPROC_SERVER);
  if (!policy)
    return Err(policy_failure(policy.error(), "failed to open Windows Firewall policy: "));
  if (!*policy) return Err(policy_failure(0, "failed to open Windows Firewall policy: "));

  report("reading effective firewall policy state");
  auto state = (*policy)->get_LocalPolicyModifyState();
  if (!state) {
    return Err(policy_failure(state.error(), "failed to query effective local firewall policy: "));
  }
  // Blocked unsolicited inbound traffic leaves outbound block rules in force;
  // only a group policy's override makes the local rules ineffective.
  if (*state != win32::NET_FW_MODIFY_STATE_OK &&
      *state != win32::NET_FW_MODIFY_STATE_INBOUND_BLOCKED) {
    // The native code here is the modify state itself, not an HRESULT.
    return Err(SetupFailure::windows(
        SetupStage::Firewall, SetupFailureCode::FirewallPolicyIneffective,
        static_cast<std::uint32_t>(*state),
        "local firewall rules are overridden or ineffective for an active profile"));
  }
  auto mask = (*policy)->get_CurrentProfileTypes();
  if (!mask) {
    return Err(policy_failure(mask.error(), "failed to query active Windows Firewall profiles: "));
  }
  // The mask combines domain (1), private (2) and public (4), so valid values run from 1 to 7. A
  // mask of 0 must be refused here, because the loop below would then check no profile and pass.
  if (*mask < 1 || *mask > 7) {
    return Err(SetupFailure::windows(SetupStage::Firewall,
                                     SetupFailureCode::FirewallActiveProfilesInvalid,
                                     static_cast<std::uint32_t>(*mask),
                                     "Windows Firewall returned invalid active-profile mask " +
                                         hex_code(static_cast<std::uint32_t>(*mask))));
  }
  for (auto profile : {win32::NET_FW_PROFILE2_DOMAIN, win32::NET_FW_PROFILE2_PRIVATE,
                       win32::NET_FW_PROFILE2_PUBLIC}) {
    // A firewall turned off for an inactive profile does not stop the installation: a mask of 6
    // checks private and public and skips domain.
    if ((*mask & profile) == 0) continue;
    auto enabled = (*policy)->get_FirewallEnabled(profile);
    const std::string shown = hex_code(static_cast<std::uint32_t>(profile));
    if (!enabled) {
      return Err(policy_failure(enabled.error(),
                                "failed to query Windows Firewall enabled state for active "
                                "profile " +
                                    shown + ": "));
    }
    if (*enabled != kFirewallEnabled) {
      // The native code names the profile that is off, for example 2 for private.
      return Err(SetupFailure::windows(SetupStage::Firewall,
                                       SetupFailureCode::FirewallProfileDisabled,
                                       static_cast<std::uint32_t>(profile),
                                       "Windows Firewall is disabled for active profile " + shown));
    }
  }
  report("opening firewall rule collection");
  auto rules = (*policy)->get_Rules();
  if (!rules)
    return Err(policy_failure(rules.error(), "failed to enumerate Windows Firewall rules: "));

  // Depends on the owner alone, which lets remove_firewall_rules compute it again without the
  // account SIDs or the ports.
  const std::string policy_id = firewall_policy_id_for_owner(request.owner_sid);
  for (const FirewallRuleSpec& spec : firewall_rule_specs(request.owner_sid, offline_sid,
                                                          namespace_rid_sid, request.proxy_ports)) {
    // Each rule is read back before the next is begun, and the installer's reference to spec lasts
    // only for this statement.
    QM_RETURN_IF_ERROR(RuleInstaller(spec, progress).install(*rules->get()));
  }
  report("completed firewall policy verification");
  return policy_id;
}

// Safe to repeat: a name that is not found simply ends the work on that name, and the next suffix
// is tried.
SetupStep<void> remove_firewall_rules(std::string_view owner_sid) {
  // Opened first so that the rule collection is released before the apartment closes.
  QM_ASSIGN_OR_RETURN(Apartment apartment, Apartment::open());
  QM_ASSIGN_OR_RETURN(
      ComPtr<INetFwRules> rules,
      open_rules(SetupFailureCode::Cleanup, "failed to open Windows Firewall for cleanup: ",
                 "failed to enumerate Windows Firewall rules for cleanup: "));
  // Rules are told apart by an id, not by name, and a removal by name takes
  // one rule: a second one under our name (added by hand, say) is removed
  // too. The collection's size bounds the removals.
  auto count = rules->get_Count();
  if (!count) {
    return Err(com_failure(SetupFailureCode::Cleanup, count.error(),
                           "failed to enumerate Windows Firewall rules for cleanup: "));
  }
  const std::string policy_id = firewall_policy_id_for_owner(owner_sid);
  // These suffixes must agree with the rule names the specifications use; a rule installed under
  // another suffix would be left behind.
  for (std::string_view suffix : {"non-loopback", "loopback-udp", "loopback-tcp"}) {
    const std::string name = policy_id + "." + std::string(suffix);
    const ComText text(name);
    // Allows one pass more than the collection had rules: with a count of 3, left runs 3, 2, 1, 0,
    // so even if all three bore this name a fourth lookup could still see that none is left. A
    // count of 0 still makes one lookup.
    for (win32::LONG left = *count; left >= 0; --left) {
      auto found = rules->Item(text.get());
      if (!found) {
        if (found.error() == kRuleNotFound) break;
        // Any other failure leaves the rule in place: uninstall must not
        // report it gone.
        return Err(com_failure(SetupFailureCode::Cleanup, found.error(),
                               "failed to look up firewall rule " + name + ": "));
      }
      // Only the rule's presence mattered. Remove goes by name, so the reference is released
      // first.
      found->reset();
      auto removed = rules->Remove(text.get());
      if (!removed) {
        return Err(com_failure(SetupFailureCode::Cleanup, removed.error(),
                               "failed to remove Windows Firewall rule " + name + ": "));
      }
    }
  }
  return {};
}

}  // namespace quillmere::windows::setup_program
