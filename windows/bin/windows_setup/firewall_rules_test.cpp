/*
 * Exercises the install and removal of an owner's outbound block rules through the Windows
 * Firewall COM interfaces, checking rule counts, progress lines and exact failures. A test
 * typically installs through the fixture, disturbs something (a rule edited by hand, a policy
 * state, an injected COM failure), then installs or removes again and looks at what is left. The
 * rules live in the firewall and outlast a call, so the fixture registers the rule names for
 * cleanup before a test body runs. Teardown also checks that no COM object is still held.
 */
#include "windows/bin/windows_setup/firewall_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "win32/firewall.h"
#include "win32/firewall_testing.h"
#include "win32/memory.h"
#include "windows/bin/windows_setup/windows_setup_testing.h"
#include "windows/contract/firewall_contract.h"

namespace quillmere::windows::setup_program {
namespace {

using testing::kNamespaceRidSid;
using testing::kOfflineSid;
using win32::ComPtr;
using windows::testing::kOwner;

// A second owner, so that removal for one owner can be shown to leave the rules of another in
// place.
constexpr std::string_view kOtherOwner = "S-1-5-21-1-2-3-1002";

// E_ACCESSDENIED, as the firewall's COM calls fail.
constexpr std::uint32_t kAccessDeniedHresult = 0x80070005u;

class FirewallRulesTest : public testing::SetupMachine {
 protected:
  // The skip comes before the base setup, so nothing is prepared on a machine that cannot run
  // these tests. GoogleTest still calls TearDown after a skip.
  void SetUp() override {
    if (quillmere::testing::running_under_wine()) {
      GTEST_SKIP() << "Wine's firewall (hnetcfg) has no NetFwRule class to create and keeps no "
                      "rules, and its policy answers the effective-policy query with E_NOTIMPL";
    }
    SetupMachine::SetUp();
    // Owners of this test machine's own, so that the rules named after them
    // are too; every rule of their names goes after the test.
    owner_ = machine_.unique_sid(kOwner);
    other_owner_ = machine_.unique_sid(kOtherOwner);
    request_.owner_sid = owner_;
    for (const std::string& owner : {owner_, other_owner_}) {
      // Only the names are taken from these specs, so no proxy ports are passed. Registering them
      // here covers a test that stops halfway through an install.
      for (const FirewallRuleSpec& spec :
           firewall_rule_specs(owner, kOfflineSid, kNamespaceRidSid, {})) {
        made_.add(utf8_to_utf16(spec.name));
      }
    }
  }
  void TearDown() override {
    // A test may end at a failed assertion with the Windows spelling still switched on; resetting
    // it here keeps it from reaching the next test.
    win32::testing::set_firewall_windows_spelling(false);
    // The error object a failed lookup leaves on the thread is not ours to
    // hold; every object the calls made is.
    (void)win32::GetErrorInfo(0);
    // A count above zero means that some path, perhaps an early return on failure, kept an
    // interface without releasing it.
    EXPECT_EQ(win32::testing::live_com_objects(), 0u);
    SetupMachine::TearDown();
  }

  // Clears the lines first, so the counts a test reads afterwards belong to the latest install
  // alone. The callback also checks that progress is reported under the firewall stage.
  SetupStep<std::string> install(const SetupRequest& request) {
    lines_.clear();
    return install_firewall_policy(request, kOfflineSid, kNamespaceRidSid,
                                   [&](SetupStage stage, std::string_view message) {
                                     EXPECT_EQ(stage, SetupStage::Firewall);
                                     lines_.emplace_back(message);
                                   });
  }
  // Compares whole lines, not substrings, so a rule whose name begins with another rule's name is
  // not counted for it.
  std::size_t lines_with(std::string_view text) const {
    return std::ranges::count_if(lines_, [&](const std::string& line) { return line == text; });
  }

  template <class F>
  static void with_rules(F use) {
    testing::with_firewall_rules(use);
  }
  // Counts in the rule collection itself, independently of what the progress lines claim.
  static void expect_rule_count(win32::LONG count) {
    with_rules([&](win32::INetFwRules& rules) { win32::testing::expect_rule_count(rules, count); });
  }

  std::string owner_, other_owner_;
  win32::testing::FirewallRuleGuard made_;
  SetupRequest request_ = testing::sample_request();
  std::vector<std::string> lines_;
};

TEST_F(FirewallRulesTest, FirstInstallCreatesAndAReinstallTakesOverEditedRules) {
  // Built from the same SIDs and ports that install() uses, so names and protocols match the
  // installed rules one for one.
  auto specs = firewall_rule_specs(owner_, kOfflineSid, kNamespaceRidSid, request_.proxy_ports);
  auto first = install(request_);
  ASSERT_TRUE(first) << first.error().detail;
  EXPECT_EQ(*first, firewall_policy_id_for_owner(owner_));
  expect_rule_count(3);
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    // A new rule is configured before and after it joins the collection.
    EXPECT_EQ(lines_with("setting name firewall rule " + spec.name), 2u);
    EXPECT_EQ(lines_with("adding firewall rule " + spec.name), 1u);
    EXPECT_EQ(lines_with("verified firewall rule " + spec.name), 1u);
    // A rule for any protocol has no ports to set, hence 0 lines. The others set them in both
    // configuration passes, hence 2.
    EXPECT_EQ(lines_with("setting remote ports firewall rule " + spec.name),
              spec.protocol == kFirewallProtocolAny ? 0u : 2u);
  }
  EXPECT_EQ(lines_.front(), "initializing firewall COM apartment");
  EXPECT_EQ(lines_.back(), "completed firewall policy verification");

  // A user edits the loopback-TCP rule by hand; the next install rewrites it
  // in place, through Windows' own spelling of the lists.
  with_rules([&](win32::INetFwRules& rules) {
    // The caller keeps ownership of the string passed to Item, so it is freed right after the
    // call, before an assertion can leave the lambda.
    win32::BSTR name = win32::SysAllocString(utf8_to_utf16(specs[2].name));
    auto rule = rules.Item(name);
    win32::SysFreeString(name);
    // A failed assertion in here returns from the lambda only; the test itself goes on to the next
    // install.
    ASSERT_TRUE(rule);
    // The three edits disable the rule, turn the block into an allow and narrow it to one address.
    // Any one of them would defeat the block, so the reinstall has to write all three properties
    // again.
    ASSERT_TRUE((*rule)->put_Enabled(0));
    ASSERT_TRUE((*rule)->put_Action(win32::NET_FW_ACTION_ALLOW));
    win32::BSTR any = win32::SysAllocString(u"10.0.0.1");
    ASSERT_TRUE((*rule)->put_RemoteAddresses(any));
    win32::SysFreeString(any);
  });
  win32::testing::set_firewall_windows_spelling(true);
  ASSERT_TRUE(install(request_));
  expect_rule_count(3);
  for (const auto& spec : specs) {
    // An existing rule is configured once, in place. A second "setting name" line or an "adding"
    // line would mean that it had been treated as new.
    EXPECT_EQ(lines_with("setting name firewall rule " + spec.name), 1u);
    EXPECT_EQ(lines_with("adding firewall rule " + spec.name), 0u);
  }
}

TEST_F(FirewallRulesTest, ThePolicyGatesComeBeforeAnyRule) {
  QM_SKIP_ON_A_SHARED_FIREWALL();
  // The native code tells what was wrong: the modify state for an ineffective policy, the mask
  // itself for an invalid one, the profile's bit for a disabled one. Domain, private and public
  // are bits 1, 2 and 4, so mask 7 is all three, 0 is none and 8 is outside them. In the last row
  // 7 includes the disabled public profile, which gives native code 4 and "0x4".
  struct Case {
    win32::NET_FW_MODIFY_STATE state;
    win32::LONG mask;
    bool public_enabled;
    SetupFailureCode code;
    std::uint32_t native;
    std::string detail;
  } cases[] = {
      {win32::NET_FW_MODIFY_STATE_GP_OVERRIDE, 7, true, SetupFailureCode::FirewallPolicyIneffective,
       1, "local firewall rules are overridden or ineffective for an active profile"},
      {win32::NET_FW_MODIFY_STATE_OK, 0, true, SetupFailureCode::FirewallActiveProfilesInvalid, 0,
       "Windows Firewall returned invalid active-profile mask 0x0"},
      {win32::NET_FW_MODIFY_STATE_OK, 8, true, SetupFailureCode::FirewallActiveProfilesInvalid, 8,
       "Windows Firewall returned invalid active-profile mask 0x8"},
      {win32::NET_FW_MODIFY_STATE_OK, 7, false, SetupFailureCode::FirewallProfileDisabled, 4,
       "Windows Firewall is disabled for active profile 0x4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    win32::testing::set_firewall_policy(c.state, c.mask);
    ASSERT_TRUE(win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    {
      // The inner scope releases the policy object before CoUninitialize; an interface must not be
      // used or released after its apartment is gone.
      auto policy = win32::CoCreateInstance<win32::INetFwPolicy2>(win32::CLSID_NetFwPolicy2,
                                                                  nullptr, CLSCTX_INPROC_SERVER);
      // COM's true is -1, not 1. Each row writes the flag, so a row does not depend on what the
      // one before it left.
      ASSERT_TRUE(
          (*policy)->put_FirewallEnabled(win32::NET_FW_PROFILE2_PUBLIC, c.public_enabled ? -1 : 0));
    }
    win32::CoUninitialize();
    EXPECT_EQ(install(request_).error(),
              SetupFailure::windows(SetupStage::Firewall, c.code, c.native, c.detail));
    // A refused policy must stop the install before it adds a rule.
    expect_rule_count(0);
  }
  // A disabled profile that is not active does not matter, nor does blocked
  // unsolicited inbound traffic: the rules are outbound blocks, in force.
  win32::testing::set_firewall_policy(win32::NET_FW_MODIFY_STATE_OK, 1);
  // The last row turned off the public profile, bit 4. Mask 1 makes the domain profile the only
  // active one, so bit 4 is not looked at.
  EXPECT_TRUE(install(request_));
  win32::testing::set_firewall_policy(win32::NET_FW_MODIFY_STATE_INBOUND_BLOCKED, 1);
  EXPECT_TRUE(install(request_));
}

// Only "not found" means a rule is absent: another lookup failure neither
// adds a second rule of the name nor lets uninstall report a rule gone.
TEST_F(FirewallRulesTest, ALookupFailureIsNoAbsence) {
  ASSERT_TRUE(install(request_));
  const std::string name = firewall_policy_id_for_owner(owner_) + ".non-loopback";
  const std::string denied = "Access is denied. (0x80070005)";
  // Fails the first lookup. Install and removal both begin with the non-loopback rule, which is
  // why both messages name it.
  win32::testing::fail_call("INetFwRules::Item", 1, kAccessDeniedHresult);
  EXPECT_EQ(install(request_).error(),
            SetupFailure::windows(SetupStage::Firewall, SetupFailureCode::FirewallRuleCreate,
                                  kAccessDeniedHresult,
                                  "failed to look up firewall rule " + name + ": " + denied));
  expect_rule_count(3);
  // Armed again for the removal, which reports the same lookup failure under the cleanup code
  // instead of the rule-creation code.
  win32::testing::fail_call("INetFwRules::Item", 1, kAccessDeniedHresult);
  EXPECT_EQ(
      remove_firewall_rules(owner_).error(),
      SetupFailure::windows(SetupStage::Firewall, SetupFailureCode::Cleanup, kAccessDeniedHresult,
                            "failed to look up firewall rule " + name + ": " + denied));
  // All three rules remain: a failed lookup ends the removal before a rule is deleted.
  expect_rule_count(3);
}

// Covers a query that reports success but hands back a null pointer. It has to become a failure
// with E_POINTER, since going on would dereference null.
TEST_F(FirewallRulesTest, AQueryAnsweredWithoutAnObjectIsEPointer) {
  const std::string name = firewall_policy_id_for_owner(owner_) + ".non-loopback";
  const std::uint32_t e_pointer = 0x80004003u;
  const std::string text = hresult_text(E_POINTER);
  // A new rule that cannot be converted for adding.
  win32::testing::answer_rule_queries_without_object(1);
  EXPECT_EQ(
      install(request_).error(),
      SetupFailure::windows(SetupStage::Firewall, SetupFailureCode::FirewallRuleCreate, e_pointer,
                            "failed to convert firewall rule " + name + ": " + text));
  // Switched off so that the next install succeeds and leaves existing rules for the second half,
  // where the query fails at another step.
  win32::testing::answer_rule_queries_without_object(0);
  ASSERT_TRUE(install(request_));
  // An existing rule that cannot be scoped is not rewritten.
  win32::testing::answer_rule_queries_without_object(1);
  EXPECT_EQ(install(request_).error(),
            SetupFailure::windows(
                SetupStage::Firewall, SetupFailureCode::FirewallRuleCreate, e_pointer,
                "existing firewall rule " + name + " does not support user scoping: " + text));
  win32::testing::answer_rule_queries_without_object(0);
  expect_rule_count(3);
}

TEST_F(FirewallRulesTest, RemovalTakesOnlyTheOwnersRules) {
  SetupRequest other = request_;
  other.owner_sid = other_owner_;
  ASSERT_TRUE(install(request_));
  ASSERT_TRUE(install(other));
  // Three rules for each of the two owners.
  expect_rule_count(6);
  ASSERT_TRUE(remove_firewall_rules(owner_));
  expect_rule_count(3);
  // Removing again finds nothing under the names and still succeeds, so an uninstall can be
  // repeated.
  EXPECT_TRUE(remove_firewall_rules(owner_));
  expect_rule_count(3);

  // Here the lookup works and the deletion fails, which has a message of its own, distinct from a
  // failed lookup.
  win32::testing::fail_call("INetFwRules::Remove", 1, kAccessDeniedHresult);
  const std::string name = firewall_policy_id_for_owner(other.owner_sid) + ".non-loopback";
  EXPECT_EQ(
      remove_firewall_rules(other.owner_sid).error(),
      SetupFailure::windows(
          SetupStage::Firewall, SetupFailureCode::Cleanup, kAccessDeniedHresult,
          "failed to remove Windows Firewall rule " + name + ": Access is denied. (0x80070005)"));
}

// A second rule under one of our names (Windows keeps rules apart by id)
// goes with the uninstall as well.
TEST_F(FirewallRulesTest, RemovalTakesEveryRuleUnderTheOwnersNames) {
  ASSERT_TRUE(install(request_));
  const std::string name = firewall_policy_id_for_owner(owner_) + ".loopback-tcp";
  with_rules([&](win32::INetFwRules& rules) {
    for (int i = 0; i < 2; ++i) {
      // These rules get a name and nothing else, and are added directly to the collection, which
      // makes three rules of this one name.
      auto rule = win32::CoCreateInstance<win32::INetFwRule>(win32::CLSID_NetFwRule, nullptr,
                                                             CLSCTX_INPROC_SERVER);
      ASSERT_TRUE(rule);
      win32::BSTR text = win32::SysAllocString(utf8_to_utf16(name));
      EXPECT_TRUE((*rule)->put_Name(text));
      win32::SysFreeString(text);
      ASSERT_TRUE(rules.Add(rule->get()));
    }
  });
  expect_rule_count(5);
  // One call has to go from 5 to 0: the three rules sharing the name and the owner's two others.
  ASSERT_TRUE(remove_firewall_rules(owner_));
  expect_rule_count(0);
}

TEST_F(FirewallRulesTest, ComFailuresCarryTheirHresult) {
  // One row for each phase: setting a property, adding the rule, reading it back. The {name}
  // marker ends the part of the message that is compared, as the row does not say which rule
  // fails.
  struct Case {
    const char* call;
    SetupFailureCode code;
    std::string detail;
  } cases[] = {
      {"INetFwRule::put_RemotePorts", SetupFailureCode::FirewallRuleConfigure,
       "failed to configure firewall rule {name} property remote ports: "},
      {"INetFwRules::Add", SetupFailureCode::FirewallRuleCreate,
       "failed to install firewall rule {name}: "},
      {"INetFwRule::get_Profiles", SetupFailureCode::FirewallRuleReadBack,
       "failed to read firewall rule {name} property profiles: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    win32::testing::fail_call(c.call, 1, kAccessDeniedHresult);
    auto failed = install(request_);
    // Cleared before the assertions, so that a failed one cannot leave a fault armed for later
    // code.
    win32::testing::clear_faults();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, c.code);
    EXPECT_EQ(failed.error().native_code, kAccessDeniedHresult);
    EXPECT_TRUE(failed.error().detail.ends_with(": Access is denied. (0x80070005)"))
        << failed.error().detail;
    // For the second row this leaves "failed to install firewall rule ", the text in front of
    // {name}.
    const std::string prefix = c.detail.substr(0, c.detail.find("{name}"));
    EXPECT_TRUE(failed.error().detail.starts_with(prefix)) << failed.error().detail;
  }
  // A code without a system message is shown as its hexadecimal digits alone; one with a message
  // has the digits in parentheses after it.
  EXPECT_EQ(hresult_text(static_cast<win32::HRESULT>(0x8badf00du)), "0x8BADF00D");
}

TEST(FormatGuid, LowerCaseGroups) {
  // The first three groups are numbers, printed high digit first. The eight bytes follow in order,
  // split two and six: 97e7, then 6c7a61c86281. The second check shows that leading zeros are
  // kept.
  EXPECT_EQ(
      format_guid({0x6d27a6ef, 0x979d, 0x42bf, {0x97, 0xe7, 0x6c, 0x7a, 0x61, 0xc8, 0x62, 0x81}}),
      "{6d27a6ef-979d-42bf-97e7-6c7a61c86281}");
  EXPECT_EQ(format_guid({}), "{00000000-0000-0000-0000-000000000000}");
}

}  // namespace
}  // namespace quillmere::windows::setup_program
