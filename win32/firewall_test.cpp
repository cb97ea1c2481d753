// The firewall's store records rules and policy; nothing here filters a
// connection of the host.
#include "win32/firewall.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/native_string.h"
#include "base/wine_testing.h"
#include "win32/fault.h"
#include "win32/firewall_testing.h"
#ifndef _WIN32
#include "win32/standin/firewall_spelling.h"
#include "win32/standin/outbound_policy.h"
#endif
#include "win32/testing/test_machine.h"

namespace quillmere::win32 {
namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// A BSTR for one call, freed after it.
class Text {
 public:
  // A temporary lives to the end of the full expression, so in `rules_->Item(Text(name))` the BSTR
  // is freed only after the call has returned. The converted pointer must not be kept past that
  // statement.
  explicit Text(std::u16string_view text) : text_(SysAllocString(text)) {}
  ~Text() { SysFreeString(text_); }
  // A copy would hold the same BSTR, and both destructors would free it.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator BSTR() const { return text_; }

 private:
  BSTR text_;
};

// The text of a BSTR a call handed out, which it frees.
std::string taken(HResult<BSTR> text) {
  // A failure becomes text instead of ending the test, so the caller's comparison fails and shows
  // the error code.
  if (!text) return "error " + std::to_string(text.error());
  // The length comes from the BSTR itself, so embedded zeros are kept and a null BSTR, whose
  // length is 0, gives an empty string.
  std::string out = utf16_to_utf8_lossy({*text, SysStringLen(*text)});
  SysFreeString(*text);
  return out;
}

class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entered before anything is created: CoCreateInstance answers CO_E_NOTINITIALIZED on a thread
    // outside an apartment.
    ASSERT_EQ(win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
#ifdef _WIN32
    // The skip comes after the apartment is entered because TearDown runs even then, and its
    // CoUninitialize needs an entry to balance. The two pointers are still empty at that point,
    // and resetting them does nothing.
    if (quillmere::testing::running_under_wine()) {
      GTEST_SKIP() << "Wine's firewall (hnetcfg) has no NetFwRule class to create and keeps no "
                      "rules";
    }
#endif
    auto policy =
        CoCreateInstance<INetFwPolicy2>(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER);
    ASSERT_TRUE(policy) << policy.error();
    policy_ = std::move(*policy);
    auto rules = policy_->get_Rules();
    ASSERT_TRUE(rules);
    rules_ = std::move(*rules);
  }
  void TearDown() override {
    // First, so that a fault the test armed but never reached cannot strike the calls below or a
    // later test.
    testing::clear_faults();
    // Released by hand: the members are destroyed only after TearDown, which is too late for the
    // counts below and for leaving the apartment.
    rules_.reset();
    policy_.reset();
    (void)GetErrorInfo(0);  // the last failure's error object
    // The test body has returned and its local pointers are gone, so an object still counted here
    // is a reference somebody forgot to release.
    EXPECT_EQ(testing::live_com_objects(), 0u);
    EXPECT_EQ(testing::live_blocks(testing::Allocator::Bstr), 0u);
    CoUninitialize();
  }

  // The test's name for a rule: on Windows, of its own test machine, and
  // removed after the test.
  std::u16string name(std::u16string_view text) {
    // An empty text stays empty: it is neither made unique nor registered for removal.
    return text.empty() ? std::u16string() : made_.add(machine_.unique_name(text));
  }
  // The rule has a name and otherwise its defaults, and is not yet in the collection. The checks
  // are EXPECT because gtest's ASSERT macros need a function that returns void.
  ComPtr<INetFwRule3> new_rule(std::u16string_view name) {
    auto rule = CoCreateInstance<INetFwRule3>(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER);
    EXPECT_TRUE(rule);
    EXPECT_TRUE((*rule)->put_Name(Text(name)));
    // `*rule` lies inside the result and is no local of its own, so without the move it would be
    // copied, at the cost of an AddRef and a Release.
    return std::move(*rule);
  }
  // After Add the returned object is the stored rule, so what a test writes through it later goes
  // to the collection.
  ComPtr<INetFwRule3> added(std::u16string_view name) {
    ComPtr<INetFwRule3> rule = new_rule(name);
    EXPECT_TRUE(rules_->Add(rule.get()));
    return rule;
  }
  // Item gives an INetFwRule, but the local user list is on INetFwRule3, hence the query. The
  // reference from Item is dropped on return and the queried one stays with the caller; an error
  // from Item, such as kNotFound, passes through.
  HResult<ComPtr<INetFwRule3>> item(std::u16string_view name) {
    QM_ASSIGN_OR_RETURN(auto rule, rules_->Item(Text(name)));
    return query_interface<INetFwRule3>(rule.get());
  }

  standin::TestMachine machine_;
  testing::FirewallRuleGuard made_;  // goes before the machine holding the stand-in's rules
  ComPtr<INetFwPolicy2> policy_;
  ComPtr<INetFwRules> rules_;
};

// Does without the fixture, so that the thread starts outside an apartment and the first call can
// give S_OK instead of S_FALSE.
TEST(ComApartment, ModesOnOneThreadAndOnTwo) {
  EXPECT_EQ(win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // The additional flag does not make it another mode. S_FALSE is a success too, and wants its own
  // CoUninitialize.
  EXPECT_EQ(win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE),
            S_FALSE);
  // Another mode is refused and counts nothing: two balance the two above.
  EXPECT_EQ(win32::CoInitializeEx(nullptr, COINIT_MULTITHREADED).error(), RPC_E_CHANGED_MODE);
  std::thread([] {
    // Each thread has its own apartment.
    EXPECT_EQ(win32::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED).error(), RPC_E_CHANGED_MODE);
    // One call is enough to leave, since the refused one counted nothing. The creation below then
    // fails although the main thread is still in its apartment.
    CoUninitialize();
    EXPECT_EQ(
        CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, INetFwPolicy2::kIid)
            .error(),
        CO_E_NOTINITIALIZED);
  }).join();
  CoUninitialize();
  CoUninitialize();
  CoUninitialize();  // one too many does nothing
  // S_OK in the other mode shows that the count was back at zero: one entry left over would give
  // RPC_E_CHANGED_MODE. It also shows that the surplus call did not upset the count.
  EXPECT_EQ(win32::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
  int reserved = 0;
  EXPECT_EQ(win32::CoInitializeEx(&reserved, COINIT_APARTMENTTHREADED).error(), E_INVALIDARG);
  // Neither this failure nor the one before enters an apartment, so no CoUninitialize follows.
  testing::fail_call("CoInitializeEx", 1, static_cast<DWORD>(E_FAIL));
  EXPECT_EQ(win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED).error(), E_FAIL);
}

TEST_F(FirewallTest, CreationAndInterfaces) {
  struct Case {
    CLSID clsid;
    IUnknown* outer;
    DWORD context;
    IID iid;
    HRESULT expected;
  };
  IUnknown* outer = policy_.get();
  // The first two rows succeed. Each of the others has one thing wrong: an outer object, a context
  // without the CLSCTX_INPROC_SERVER bit, an unknown class, or an interface the class does not
  // have.
  const Case cases[] = {
      {CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, INetFwRule::kIid, S_OK},
      {CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IUnknown::kIid, S_OK},
      {CLSID_NetFwRule, outer, CLSCTX_INPROC_SERVER, INetFwRule3::kIid, CLASS_E_NOAGGREGATION},
      {CLSID_NetFwRule, nullptr, 0x4, INetFwRule3::kIid, REGDB_E_CLASSNOTREG},
      {GUID{1, 2, 3, {}}, nullptr, CLSCTX_INPROC_SERVER, IUnknown::kIid, REGDB_E_CLASSNOTREG},
      {CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, INetFwRule::kIid, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    auto object = CoCreateInstance(c.clsid, c.outer, c.context, c.iid);
    EXPECT_EQ(object ? S_OK : object.error(), c.expected);
    // This overload hands out a bare pointer with the caller's reference; without the Release the
    // teardown would still count the object.
    if (object) static_cast<IUnknown*>(*object)->Release();
  }
  // A rule offers INetFwRule and INetFwRule3 of one object, counted.
  ComPtr<INetFwRule3> rule = new_rule(u"a");
  auto plain = query_interface<INetFwRule>(rule.get());
  ASSERT_TRUE(plain);
  EXPECT_EQ(taken((*plain)->get_Name()), "a");
  EXPECT_EQ(query_interface<INetFwPolicy2>(rule.get()).error(), E_NOINTERFACE);
  testing::fail_call("INetFwRule::QueryInterface", 1, static_cast<DWORD>(E_NOINTERFACE));
  // A refused query must not add a reference. One leaked here or in the refused query above would
  // make the count below higher than 4.
  EXPECT_EQ(query_interface<INetFwRule3>(plain->get()).error(), E_NOINTERFACE);
  ComPtr<INetFwRule> copy = *plain;
  EXPECT_EQ(copy->AddRef(), 4u);  // rule, plain, copy and this one
  EXPECT_EQ(copy->Release(), 3u);
}

TEST_F(FirewallTest, PolicyStateAndProfiles) {
#ifdef _WIN32
  // The machine's own policy and profiles, which only group policy and the
  // network set, and which a test must not turn off: read, and a profile's
  // state written back as it was.
  ASSERT_TRUE(policy_->get_LocalPolicyModifyState());
  auto active = policy_->get_CurrentProfileTypes();
  ASSERT_TRUE(active);
  // The mask combines domain (1), private (2) and public (4), so 1 is one profile alone and 7 is
  // all three.
  EXPECT_TRUE(*active >= 1 && *active <= 7) << *active;
  auto enabled = policy_->get_FirewallEnabled(NET_FW_PROFILE2_PRIVATE);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(policy_->put_FirewallEnabled(NET_FW_PROFILE2_PRIVATE, *enabled));
  EXPECT_EQ(policy_->get_FirewallEnabled(NET_FW_PROFILE2_ALL).error(), E_INVALIDARG);
  return;
#endif
  EXPECT_EQ(policy_->get_LocalPolicyModifyState(), NET_FW_MODIFY_STATE_OK);
  EXPECT_EQ(policy_->get_CurrentProfileTypes(), NET_FW_PROFILE2_PUBLIC);
  for (auto profile : {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
    EXPECT_EQ(policy_->get_FirewallEnabled(profile), VARIANT_TRUE);
  }
  // 8 contains none of the three profile bits, yet it is reported unchanged: callers cannot count
  // on a mask from 1 to 7.
  testing::set_firewall_policy(NET_FW_MODIFY_STATE_GP_OVERRIDE, 8);
  ASSERT_TRUE(policy_->put_FirewallEnabled(NET_FW_PROFILE2_PRIVATE, VARIANT_FALSE));
  EXPECT_EQ(policy_->get_LocalPolicyModifyState(), NET_FW_MODIFY_STATE_GP_OVERRIDE);
  EXPECT_EQ(policy_->get_CurrentProfileTypes(), 8);
  EXPECT_EQ(policy_->get_FirewallEnabled(NET_FW_PROFILE2_PRIVATE), VARIANT_FALSE);
  // Public stays on after private was turned off, so the switch belongs to one profile.
  EXPECT_EQ(policy_->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC), VARIANT_TRUE);
  EXPECT_EQ(policy_->get_FirewallEnabled(NET_FW_PROFILE2_ALL).error(), E_INVALIDARG);
  // 3 is domain and private together. Each is accepted alone, but a combination is not one
  // profile.
  EXPECT_EQ(policy_->put_FirewallEnabled(NET_FW_PROFILE_TYPE2(3), VARIANT_TRUE).error(),
            E_INVALIDARG);
}

TEST_F(FirewallTest, RulesAreFoundByNameAndWrittenThrough) {
  // Both names are registered before the rule exists, so the guard knows the rule's name whether
  // the test stops before or after the renaming.
  const std::u16string named = name(u"Quillmere.x.loopback-tcp"), renamed = name(u"renamed");
  ComPtr<INetFwRule3> rule = new_rule(named);
  // A new rule has the defaults of Windows and stands alone until added.
  EXPECT_EQ(rule->get_Direction(), NET_FW_RULE_DIR_IN);
  EXPECT_EQ(rule->get_Action(), NET_FW_ACTION_ALLOW);
  EXPECT_EQ(rule->get_Enabled(), VARIANT_FALSE);
  EXPECT_EQ(rule->get_Profiles(), NET_FW_PROFILE2_ALL);
  EXPECT_EQ(rule->get_Protocol(), NET_FW_IP_PROTOCOL_ANY);
  EXPECT_EQ(taken(rule->get_RemoteAddresses()), "*");
  EXPECT_EQ(taken(rule->get_RemotePorts()), "*");
  EXPECT_EQ(taken(rule->get_LocalUserAuthorizedList()), "");
  ASSERT_TRUE(rule->put_Direction(NET_FW_RULE_DIR_OUT));
  ASSERT_TRUE(rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP));
  // The two ranges leave out just 40000 and 40001.
  ASSERT_TRUE(rule->put_RemotePorts(Text(u"1-39999,40002-65535")));
  EXPECT_EQ(item(named).error(), kNotFound);
  testing::expect_rule_count(*rules_.get(), 0);

  ASSERT_TRUE(rules_->Add(rule.get()));
  testing::expect_rule_count(*rules_.get(), 1);
  auto found = item(named);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->get_Direction(), NET_FW_RULE_DIR_OUT);
  EXPECT_EQ(taken((*found)->get_RemotePorts()), "1-39999,40002-65535");
  // Once added, the object is the stored rule: a change through it is seen
  // through every other object of the rule.
  ASSERT_TRUE(rule->put_Enabled(VARIANT_TRUE));
  ASSERT_TRUE(rule->put_Action(NET_FW_ACTION_BLOCK));
  ASSERT_TRUE(rule->put_LocalUserAuthorizedList(Text(u"O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)")));
  EXPECT_EQ((*found)->get_Enabled(), VARIANT_TRUE);
  EXPECT_EQ((*found)->get_Action(), NET_FW_ACTION_BLOCK);
  EXPECT_EQ(taken((*found)->get_LocalUserAuthorizedList()), "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)");
  ASSERT_TRUE((*found)->put_Name(Text(renamed)));
  EXPECT_EQ(taken(rule->get_Name()), utf16_to_utf8_lossy(renamed));
  EXPECT_EQ(item(named).error(), kNotFound);
  // Refused because this object is already stored, not because of its name: two rules may share a
  // name.
  EXPECT_EQ(rules_->Add(rule.get()).error(), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));

  // Removed, the rule's objects fail as Windows' do.
  ASSERT_TRUE(rules_->Remove(Text(renamed)));
  testing::expect_rule_count(*rules_.get(), 0);
  // The object does not fall back to the values it had before; with the stored rule gone, reads
  // and writes both fail.
  EXPECT_EQ(rule->get_Enabled().error(), kNotFound);
  EXPECT_EQ(rule->put_Enabled(VARIANT_FALSE).error(), kNotFound);
  EXPECT_TRUE(rules_->Remove(Text(renamed)));  // nothing to remove
}

#ifndef _WIN32
// Local outbound block rules hold unless a group policy overrides the local
// policy: a blocked inbound direction leaves them in force.
TEST_F(FirewallTest, OutboundBlocksHoldUnlessGroupPolicyOverrides) {
  ComPtr<INetFwRule3> rule = new_rule(name(u"Quillmere.x.block"));
  // A new rule is inbound, allowing and disabled, so all three settings must change before it
  // blocks. Protocol, addresses and ports stay at their defaults, which cover the connection asked
  // about below.
  ASSERT_TRUE(rule->put_Direction(NET_FW_RULE_DIR_OUT));
  ASSERT_TRUE(rule->put_Action(NET_FW_ACTION_BLOCK));
  ASSERT_TRUE(rule->put_Enabled(VARIANT_TRUE));
  ASSERT_TRUE(rules_->Add(rule.get()));
  const std::pair<NET_FW_MODIFY_STATE, bool> cases[] = {
      {NET_FW_MODIFY_STATE_OK, true},
      {NET_FW_MODIFY_STATE_INBOUND_BLOCKED, true},
      {NET_FW_MODIFY_STATE_GP_OVERRIDE, false},
  };
  for (const auto& [state, blocked] : cases) {
    // 0x7FFFFFFF & 7 is 7, the bits of the three real profiles, so only the modify state differs
    // between the cases.
    testing::set_firewall_policy(state, NET_FW_PROFILE2_ALL & 7);
    EXPECT_EQ(standin::firewall_blocks_connect(0x7F000001, 443), blocked) << state;
  }
}
#endif

TEST_F(FirewallTest, RulesMayShareAName) {
  const std::u16string same = name(u"same");
  ComPtr<INetFwRule3> first = added(same);
  ComPtr<INetFwRule3> second = added(same);
  ASSERT_TRUE(first->put_Description(Text(u"first")));
  ASSERT_TRUE(second->put_Description(Text(u"second")));
  // Each object stays bound to its own stored rule even though the names are equal; the lookup
  // gives the one added first.
  EXPECT_EQ(taken((*item(same))->get_Description()), "first");
  ASSERT_TRUE(rules_->Remove(Text(same)));
  EXPECT_EQ(taken((*item(same))->get_Description()), "second");
  EXPECT_EQ(item(name(u"SAME")).error(), kNotFound);  // names compare exactly
}

TEST_F(FirewallTest, InvalidPropertiesAndAdds) {
  ComPtr<INetFwRule3> rule = new_rule(name(u"r"));
  EXPECT_EQ(rule->put_Direction(NET_FW_RULE_DIRECTION(3)).error(), E_INVALIDARG);
  EXPECT_EQ(rule->put_Action(NET_FW_ACTION(2)).error(), E_INVALIDARG);
  // 256 (any) is the highest value accepted, so 257 and -1 lie just outside the range.
  EXPECT_EQ(rule->put_Protocol(257).error(), E_INVALIDARG);
  EXPECT_EQ(rule->put_Protocol(-1).error(), E_INVALIDARG);
  // Ports need TCP or UDP, so the protocol goes first and stays.
  EXPECT_EQ(rule->put_RemotePorts(Text(u"80")).error(), E_INVALIDARG);
  ASSERT_TRUE(rule->put_Protocol(NET_FW_IP_PROTOCOL_UDP));
  ASSERT_TRUE(rule->put_RemotePorts(Text(u"80")));
  // Refused because the rule now has port 80, which a rule for any protocol cannot keep. Changing
  // from UDP to TCP below is accepted, as both have ports.
  EXPECT_EQ(rule->put_Protocol(NET_FW_IP_PROTOCOL_ANY).error(), E_INVALIDARG);
  ASSERT_TRUE(rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP));
  // VARIANT_TRUE is -1, so 1 is neither of the two proper values; it is read back as VARIANT_TRUE.
  ASSERT_TRUE(rule->put_Enabled(VARIANT_BOOL(1)));
  EXPECT_EQ(rule->get_Enabled(), VARIANT_TRUE);

  EXPECT_EQ(rules_->Add(nullptr).error(), E_POINTER);
  // Writing an empty name succeeds; it is Add that refuses the rule.
  ComPtr<INetFwRule3> unnamed = new_rule(u"");
  EXPECT_EQ(rules_->Add(unnamed.get()).error(), E_INVALIDARG);
  testing::expect_rule_count(*rules_.get(), 0);
}

TEST_F(FirewallTest, FailuresLeaveAnErrorObject) {
  const std::u16string r = name(u"r");
  ComPtr<INetFwRule3> rule = added(r);
  ASSERT_TRUE(rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP));
  // Having no error object is a success with a null pointer, which is why the result can be
  // dereferenced unchecked.
  EXPECT_EQ(GetErrorInfo(0)->get(), nullptr);  // none after successes
  // The second property write fails; the first and third go through.
  testing::fail_call("INetFwRule::put_RemotePorts", 2, static_cast<DWORD>(E_ACCESSDENIED));
  EXPECT_TRUE(rule->put_RemotePorts(Text(u"1")));
  EXPECT_EQ(rule->put_RemotePorts(Text(u"2")).error(), E_ACCESSDENIED);
  auto error = GetErrorInfo(0);
  // Two checks: that the call succeeded, and that it gave an object.
  ASSERT_TRUE(error && *error);
  EXPECT_EQ(taken((*error)->GetDescription()), "Access is denied.");
  error->reset();
  EXPECT_EQ(GetErrorInfo(0)->get(), nullptr);  // taken
  EXPECT_TRUE(rule->put_RemotePorts(Text(u"3")));
  EXPECT_EQ(taken(rule->get_RemotePorts()), "3");
  // A call's own failure leaves one as well, replacing an older one.
  testing::fail_call("INetFwRules::Item", 1, static_cast<DWORD>(E_FAIL));
  EXPECT_EQ(item(r).error(), E_FAIL);
  // The error object of the failure above has not been fetched, and this failure replaces it: the
  // text below is this one's.
  EXPECT_EQ(item(name(u"absent")).error(), kNotFound);
  EXPECT_EQ(taken((*GetErrorInfo(0))->GetDescription()),
            "The system cannot find the file specified.");
}

TEST_F(FirewallTest, WindowsSpellingReportsTheSameSetsOtherwise) {
  ComPtr<INetFwRule3> rule = added(name(u"r"));
  ASSERT_TRUE(rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP));
  ASSERT_TRUE(rule->put_RemoteAddresses(Text(u"127.0.0.1/8,::/127")));
  ASSERT_TRUE(rule->put_RemotePorts(Text(u"1-39999,40002-65535")));
  EXPECT_EQ(taken(rule->get_RemoteAddresses()), "127.0.0.1/8,::/127");
  testing::set_firewall_windows_spelling(true);
  EXPECT_EQ(taken(rule->get_RemoteAddresses()), "::/127,127.0.0.0/255.0.0.0");
  // 39999 and 40002 do not touch, so the ranges stay apart and only their order changes.
  EXPECT_EQ(taken(rule->get_RemotePorts()), "40002-65535,1-39999");
  testing::set_firewall_windows_spelling(false);
  // The written text comes back, so the switch changes what is reported and not what is stored.
  EXPECT_EQ(taken(rule->get_RemotePorts()), "1-39999,40002-65535");
}

// The stand-in's own rewriting into Windows's spelling; Windows spells its own.
#ifndef _WIN32
TEST(FirewallSpelling, ChangesTheTextNotTheSet) {
  struct Case {
    std::string_view written;
    // The expected result, also in the port table below, where it holds ports.
    std::string_view addresses;
  };
  // A /0 clears every bit of the address and a /32 keeps them all. Ranges and unreadable entries
  // keep their text but still take part in the reversal.
  const Case addresses[] = {
      {"127.0.0.0/8,::/127", "::/127,127.0.0.0/255.0.0.0"},
      {"10.1.2.3/0", "0.0.0.0/0.0.0.0"},
      {"10.1.2.3/32", "10.1.2.3/255.255.255.255"},
      {"0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255,::,::2-ffff::",
       "::2-ffff::,::,128.0.0.0-255.255.255.255,0.0.0.0-126.255.255.255"},
      // Entries it cannot read stay as written.
      {"LocalSubnet,10.0.0.1/33", "10.0.0.1/33,LocalSubnet"},
      {"*", "*"},
  };
  for (const Case& c : addresses) {
    EXPECT_EQ(standin::windows_spelled_addresses(c.written), c.addresses) << c.written;
  }
  // 80 and 81 are adjacent and merge; 5-10 and 1-6 overlap and become 1-10, while 12 stays apart
  // because 11 is missing. With an empty entry, port 0 or a backward range, the whole text comes
  // back as written.
  const Case ports[] = {
      {"80,81,1-9", "80-81,1-9"},
      {"5-10,1-6,12", "12,1-10"},
      {"1-65535", "1-65535"},
      {"*", "*"},
      {"80,", "80,"},
      {"0", "0"},
      {"9-8", "9-8"},
  };
  for (const Case& c : ports) {
    EXPECT_EQ(standin::windows_spelled_ports(c.written), c.addresses) << c.written;
  }
}
#endif  // _WIN32

TEST(ComErrorText, HresultsHaveTheirMessages) {
#ifdef _WIN32
  if (quillmere::testing::running_under_wine()) {
    GTEST_SKIP() << "Wine's system message table words these texts otherwise and has none for "
                    "RPC_E_CHANGED_MODE or the filtering platform's codes";
  }
#endif
  EXPECT_EQ(system_message(static_cast<DWORD>(E_ACCESSDENIED)), "Access is denied.");
  EXPECT_EQ(system_message(static_cast<DWORD>(E_INVALIDARG)), "The parameter is incorrect.");
  EXPECT_EQ(system_message(static_cast<DWORD>(RPC_E_CHANGED_MODE)),
            "Cannot change thread mode after it is set.");
  EXPECT_EQ(system_message(FWP_E_FILTER_NOT_FOUND), "The filter does not exist.");
  // This code has no system message, so the text falls back to the number in lowercase
  // hexadecimal.
  EXPECT_EQ(system_message(0x8007FFFFu), "Unknown error (0x8007ffff)");
}

}  // namespace
}  // namespace quillmere::win32
