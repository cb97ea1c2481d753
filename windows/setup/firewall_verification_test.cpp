/*
 * Exercises the firewall read-back against an installed machine whose firewall can be steered and
 * made to fail. The tests first change something, either a stored rule through the firewall's COM
 * interfaces, the installation marker, or the simulated policy state, and then run
 * verify_firewall_policy and look at the typed error or its message. Helpers that touch COM open
 * and close their own apartment, so the check starts on a thread where it can enter one itself.
 * Because verification stops at the first difference, each change has to be undone before the next
 * one is tried.
 */
#include "windows/setup/firewall_verification.h"

#include <gtest/gtest.h>

#include <thread>

#include "win32/firewall.h"
#include "win32/firewall_testing.h"
#include "windows/setup/installation_testing.h"

namespace quillmere::windows {
namespace {

using V = SetupVerificationErrorVariants;
using win32::ComPtr;

// Adds rule editing, repair and a one-line check to the installed machine. Policy state and
// spelling are set through free functions, outside the fixture object, so they have to be put back
// after each test.
class FirewallVerificationTest : public testing::InstalledMachine {
 protected:
  void TearDown() override {
    // Mask 7 is domain 1, private 2 and public 4 together, so all profiles are active again.
    win32::testing::set_firewall_policy(win32::NET_FW_MODIFY_STATE_OK, 7);
    win32::testing::set_firewall_windows_spelling(false);
    InstalledMachine::TearDown();
  }
  // Builds the full name as the owner's policy identifier, a dot and the suffix, such as
  // "loopback-udp".
  std::string rule_name(std::string_view suffix) const {
    return firewall_policy_id_for_owner(owner_) + "." + std::string(suffix);
  }
  // Changes the stored rule through the firewall's own interfaces.
  void change_rule(std::string_view suffix, const std::function<void(win32::INetFwRule3&)>& edit) {
    // An ASSERT here leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    {
      // The inner scope releases the policy and its rules before CoUninitialize is called below.
      auto policy = win32::CoCreateInstance<win32::INetFwPolicy2>(win32::CLSID_NetFwPolicy2,
                                                                  nullptr, CLSCTX_INPROC_SERVER)
                        .value();
      auto rules = policy->get_Rules().value();
      // An empty function, passed as nullptr, means that the rule is removed rather than edited.
      if (edit) {
        win32::BSTR name = win32::SysAllocString(utf8_to_utf16(rule_name(suffix)));
        auto rule = rules->Item(name).value();
        win32::SysFreeString(name);
        edit(*win32::query_interface<win32::INetFwRule3>(rule.get()).value().get());
      } else {
        win32::BSTR name = win32::SysAllocString(utf8_to_utf16(rule_name(suffix)));
        ASSERT_TRUE(rules->Remove(name));
        win32::SysFreeString(name);
      }
    }
    win32::CoUninitialize();
  }
  // The caller owns the returned BSTR and has to free it.
  static win32::BSTR text(std::string_view value) {
    return win32::SysAllocString(utf8_to_utf16(value));
  }
  // Runs the setup's own installation step again with a callback that ignores progress, which
  // brings the rules back to their specified properties.
  void repair() const {
    ASSERT_TRUE(setup_program::install_firewall_policy(request_, marker().accounts.offline_sid,
                                                       namespace_rid_sid(),
                                                       [](SetupStage, std::string_view) {}));
  }
  // Folds the outcome into one string, so a failing comparison prints the error message instead of
  // just false.
  std::string check() const {
    auto checked = verify_firewall_policy(installed(), namespace_rid_sid());
    return checked ? "verified" : checked.error().message();
  }
};

TEST_F(FirewallVerificationTest, EachPropertyOfEachRuleIsRead) {
  ASSERT_EQ(check(), "verified");
  const std::string offline = marker().accounts.offline_sid;
  const std::string online = marker().accounts.online_sid;
  const std::string fixed = namespace_rid_sid();
  // Turns a text setter and a value into an edit. Both are captured by value because the edit runs
  // later, from the table, when this call's parameters are gone.
  auto with_text = [](auto setter, std::string value) {
    return [setter, value](win32::INetFwRule3& rule) {
      win32::BSTR written = text(value);
      ASSERT_TRUE((rule.*setter)(written));
      win32::SysFreeString(written);
    };
  };
  using R = win32::INetFwRule3;
  // `found` is the text the mismatch must report as actual; for numeric properties that is the
  // decimal form of the value written.
  struct Case {
    std::string_view suffix;
    std::function<void(R&)> edit;
    std::string_view property;
    std::string found;
  };
  // Every row changes one property of one rule, and the rows together touch all three rules.
  // Numbers appear as the check prints them: inbound is 1, allow is 1, the public profile is 4 and
  // TCP is 6. The authorization rows cover a missing entry, the online account in place of the
  // offline one, an additional account and an additional right. The name has no row, since rules
  // are looked up by it.
  const Case cases[] = {
      {"non-loopback", with_text(&R::put_Description, "changed"), "description", "changed"},
      {"non-loopback", [](R& r) { ASSERT_TRUE(r.put_Direction(win32::NET_FW_RULE_DIR_IN)); },
       "direction", "1"},
      {"loopback-udp", [](R& r) { ASSERT_TRUE(r.put_Action(win32::NET_FW_ACTION_ALLOW)); },
       "action", "1"},
      {"loopback-udp", [](R& r) { ASSERT_TRUE(r.put_Enabled(VARIANT_FALSE)); }, "enabled", "0"},
      {"loopback-tcp", [](R& r) { ASSERT_TRUE(r.put_Profiles(win32::NET_FW_PROFILE2_PUBLIC)); },
       "profiles", "4"},
      {"loopback-udp", [](R& r) { ASSERT_TRUE(r.put_Protocol(win32::NET_FW_IP_PROTOCOL_TCP)); },
       "protocol", "6"},
      {"non-loopback", with_text(&R::put_RemoteAddresses, "10.0.0.0/8"), "remote addresses",
       "10.0.0.0/8"},
      {"loopback-tcp", with_text(&R::put_RemotePorts, "1-65535"), "remote ports", "1-65535"},
      {"loopback-udp", with_text(&R::put_RemotePorts, "53"), "remote ports", "53"},
      // The account alone, which a strict launch's token does not restrict on.
      {"loopback-tcp",
       with_text(&R::put_LocalUserAuthorizedList, "O:LSD:(A;;CC;;;" + offline + ")"),
       "local user authorization", "O:LSD:(A;;CC;;;" + offline + ")"},
      {"loopback-tcp",
       with_text(&R::put_LocalUserAuthorizedList,
                 "O:LSD:(A;;CC;;;" + online + ")(A;;CC;;;" + fixed + ")"),
       "local user authorization", "O:LSD:(A;;CC;;;" + online + ")(A;;CC;;;" + fixed + ")"},
      {"loopback-tcp",
       with_text(&R::put_LocalUserAuthorizedList,
                 "O:LSD:(A;;CC;;;" + offline + ")(A;;CC;;;" + fixed + ")(A;;CC;;;" + online + ")"),
       "local user authorization",
       "O:LSD:(A;;CC;;;" + offline + ")(A;;CC;;;" + fixed + ")(A;;CC;;;" + online + ")"},
      {"non-loopback",
       with_text(&R::put_LocalUserAuthorizedList,
                 "O:LSD:(A;;CCDC;;;" + offline + ")(A;;CC;;;" + fixed + ")"),
       "local user authorization", "O:LSD:(A;;CCDC;;;" + offline + ")(A;;CC;;;" + fixed + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " " + std::string(c.property));
    ASSERT_NO_FATAL_FAILURE(change_rule(c.suffix, c.edit));
    // Calls the verification directly instead of check(), because the typed error's fields are
    // needed below.
    auto checked = verify_firewall_policy(installed(), namespace_rid_sid());
    ASSERT_FALSE(checked);
    const auto* mismatch = checked.error().get_if<V::FirewallRulePropertyMismatch>();
    // Has to be an ASSERT, as the lines after it dereference the pointer.
    ASSERT_NE(mismatch, nullptr) << checked.error().message();
    EXPECT_EQ(mismatch->name, rule_name(c.suffix));
    EXPECT_EQ(mismatch->property, c.property);
    EXPECT_EQ(mismatch->actual, c.found);
    if (c.property == "local user authorization") {
      EXPECT_EQ(mismatch->expected,
                "one COM_RIGHTS_EXECUTE ACE each for " + offline + " and " + fixed);
    }
    // Without the repair, a difference left by this row could be reported in place of the next
    // row's. The check after it proves that the rules are whole again.
    repair();
    ASSERT_EQ(check(), "verified");
  }

  // Windows' own spelling of addresses and ports reads the same.
  win32::testing::set_firewall_windows_spelling(true);
  EXPECT_EQ(check(), "verified");
  win32::testing::set_firewall_windows_spelling(false);

  // An unreadable property, its error object released with the rest.
  win32::testing::fail_call("INetFwRule::get_Action", 1, static_cast<win32::DWORD>(E_ACCESSDENIED));
  // The loop left the rules intact, so the forced failure is the only thing that can stop this
  // check. E_ACCESSDENIED is 0x80070005, the code expected in the message below.
  auto unreadable = verify_firewall_policy(installed(), namespace_rid_sid());
  ASSERT_FALSE(unreadable);
  const auto* mismatch = unreadable.error().get_if<V::FirewallRulePropertyMismatch>();
  ASSERT_NE(mismatch, nullptr) << unreadable.error().message();
  EXPECT_EQ(mismatch->expected, "readable COM property");
  EXPECT_EQ(mismatch->actual, "HRESULT 0x80070005");
  // Counted after the verification has returned, so the policy, the rules and the error object
  // must all have been released on the failure path too.
  EXPECT_EQ(win32::testing::live_com_objects(), 0u);
}

TEST_F(FirewallVerificationTest, ThePolicyAndItsProfilesComeFirst) {
  QM_SKIP_ON_A_SHARED_FIREWALL();
  // The identifier is the owner's before any COM call.
  edit_marker([](SetupMarker& m) {
    // Keeps the same letters and changes only their case, which shows that the identifier is
    // compared exactly.
    for (char& c : m.firewall_policy_id) c = static_cast<char>(std::toupper(c));
  });
  auto foreign = verify_firewall_policy(installed(), namespace_rid_sid());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().get_if<V::FirewallRulePropertyMismatch>()->property,
            "owner-scoped policy identifier");
  // The identifier is compared first, so leaving it wrong would hide every later result in this
  // test.
  edit_marker([&](SetupMarker& m) { m.firewall_policy_id = firewall_policy_id_for_owner(owner_); });

  win32::testing::set_firewall_policy(win32::NET_FW_MODIFY_STATE_GP_OVERRIDE, 7);
  EXPECT_EQ(check(), "local Windows Firewall policy is ineffective (state 1)");
  // Blocked inbound traffic leaves the outbound rules in force.
  win32::testing::set_firewall_policy(win32::NET_FW_MODIFY_STATE_INBOUND_BLOCKED, 7);
  EXPECT_TRUE(verify_firewall_policy(installed(), namespace_rid_sid()));
  // All three lie outside 1 to 7. Zero names no profile, 8 has none of the three known bits, and
  // -1 has all of them but is still refused by the range check.
  for (win32::LONG mask : {0, 8, -1}) {
    win32::testing::set_firewall_policy(win32::NET_FW_MODIFY_STATE_OK, mask);
    auto checked = verify_firewall_policy(installed(), namespace_rid_sid());
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().get_if<V::FirewallActiveProfilesInvalid>(), nullptr)
        << checked.error().message();
  }

  // Off for the public profile: a failure only while it is active.
  ASSERT_TRUE(win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  {
    // The pointer is scoped so that it is released before CoUninitialize.
    auto policy = win32::CoCreateInstance<win32::INetFwPolicy2>(win32::CLSID_NetFwPolicy2, nullptr,
                                                                CLSCTX_INPROC_SERVER)
                      .value();
    ASSERT_TRUE(policy->put_FirewallEnabled(win32::NET_FW_PROFILE2_PUBLIC, VARIANT_FALSE));
  }
  win32::CoUninitialize();
  // 3 is domain and private, so the disabled public profile is skipped.
  win32::testing::set_firewall_policy(win32::NET_FW_MODIFY_STATE_OK, 3);
  EXPECT_EQ(check(), "verified");
  // 6 is private and public: private passes, then public (4) is found to be off and is the profile
  // the error names.
  win32::testing::set_firewall_policy(win32::NET_FW_MODIFY_STATE_OK, 6);
  auto disabled = verify_firewall_policy(installed(), namespace_rid_sid());
  ASSERT_FALSE(disabled);
  ASSERT_NE(disabled.error().get_if<V::FirewallProfileDisabled>(), nullptr)
      << disabled.error().message();
  EXPECT_EQ(disabled.error().get_if<V::FirewallProfileDisabled>()->profile, 4);
  win32::testing::set_firewall_policy(win32::NET_FW_MODIFY_STATE_OK, 7);
}

TEST_F(FirewallVerificationTest, AMissingRuleIsNamedInTheRulesOrder) {
  // Removes the TCP rule first, yet the UDP rule is the one expected in the error. The order
  // therefore comes from the list of expected rules, not from the order of removal.
  ASSERT_NO_FATAL_FAILURE(change_rule("loopback-tcp", nullptr));
  ASSERT_NO_FATAL_FAILURE(change_rule("loopback-udp", nullptr));
  auto checked = verify_firewall_policy(installed(), namespace_rid_sid());
  ASSERT_FALSE(checked);
  const auto* missing = checked.error().get_if<V::FirewallRuleLookupFailed>();
  ASSERT_NE(missing, nullptr) << checked.error().message();
  EXPECT_EQ(missing->name, rule_name("loopback-udp"));
  // 0x80070002 is the HRESULT form of the Windows "file not found" error. The cast is needed
  // because the code is negative as a signed value.
  EXPECT_EQ(static_cast<std::uint32_t>(missing->code), 0x80070002u);
}

TEST_F(FirewallVerificationTest, AThreadInTheMultithreadedApartmentCannotCheck) {
  std::string message;
  // Uses a thread of its own, since the apartment type belongs to the thread and the test's main
  // thread should not be tied to the multithreaded one.
  std::thread caller([&] {
    ASSERT_TRUE(win32::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    auto checked = verify_firewall_policy(installed(), namespace_rid_sid());
    message = checked ? "verified" : checked.error().message();
    // Balances this thread's own initialization; the check's failed attempt to enter an apartment
    // adds nothing to undo.
    win32::CoUninitialize();
  });
  // The join must come before `message` is read, as the other thread writes it.
  caller.join();
  EXPECT_EQ(message, "failed to initialize COM for Windows Firewall read-back: HRESULT 0x80010106");
}

}  // namespace
}  // namespace quillmere::windows
