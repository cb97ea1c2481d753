/*
 * Pins the names, keys, ports and addresses derived from an owner SID, and the comparisons that
 * decide whether a firewall rule read back still means what was written. Exact values come first;
 * tables of pairs then say which spellings match, each pair tried in both directions, and which
 * texts are refused. A refused text matches nothing, not even itself. One test writes the rule
 * specs through COM firewall objects and reads them back, so its COM pointers must be gone before
 * CoUninitialize.
 */
#include "windows/contract/firewall_contract.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "base/wine_testing.h"
#include "win32/firewall.h"
#include "win32/firewall_testing.h"
#include "win32/testing/test_machine.h"
#include "windows/contract/account_identity.h"
#include "windows/contract/owner_key.h"
#include "windows/contract/owner_testing.h"

namespace quillmere::windows {
namespace {

using testing::kOwner;
using testing::kOwnerKey;

// Differs from kOwner in its leading letter alone, the one letter a SID of this form has.
constexpr std::string_view kOwnerLower = "s-1-5-21-1-2-3-1001";

TEST(OwnerIdentifiers, WorkedValues) {
  EXPECT_EQ(owner_sid_digest_hex(kOwner), kOwnerKey);
  EXPECT_EQ(owner_sid_digest_hex(kOwnerLower), kOwnerKey);
  for (std::string_view sid : {kOwner, kOwnerLower}) {
    // The policy id carries the first 16 hex digits of the owner key and the filter tag the first
    // 12, so both follow the key's case folding.
    EXPECT_EQ(firewall_policy_id_for_owner(sid), "Quillmere.c169ebe52e9c0ba4");
    EXPECT_EQ(wfp_owner_tag(sid), "c169ebe52e9c");
  }
  // The filter key hashes the SID as given: another letter case, another key.
  EXPECT_EQ(win32::guid_text(wfp_filter_key(kOwner, "proxy-v4-40000")),
            "58f81b6a-3f6b-5aa6-b68c-e438b71c2778");
  EXPECT_EQ(win32::guid_text(wfp_filter_key(kOwnerLower, "proxy-v4-40000")),
            "f1014f21-c4f2-58f7-8cab-ac88eef4ccab");
  win32::GUID key = wfp_filter_key(kOwner, "default-deny-v4");
  // The version sits in the top four bits of Data3 and the variant in the top two of Data4[0]. In
  // the first proxy key above, 0x5AA6 >> 12 is 5 and 0xB6 & 0xC0 is 0x80.
  EXPECT_EQ(key.Data3 >> 12, 5);         // version 5
  EXPECT_EQ(key.Data4[0] & 0xC0, 0x80);  // RFC 4122 variant
  // Only ASCII letters fold: a non-ASCII SID text keys on its own bytes.
  EXPECT_NE(owner_sid_digest_hex("S-1-\xC3\xA9"), owner_sid_digest_hex("S-1-\xC3\x89"));
}

TEST(FirewallRuleSpecs, ThreeRulesInOrder) {
  // These two ports are the TCP rule's exceptions; the other two rules take no account of them.
  const std::uint16_t ports[] = {40000, 40001};
  auto rules = firewall_rule_specs(kOwner, "S-1-5-21-9-9-9-1002", "S-1-5-21-4-5-6-7-1", ports);
  EXPECT_EQ(rules[0].name, "Quillmere.c169ebe52e9c0ba4.non-loopback");
  EXPECT_EQ(rules[0].protocol, 256);
  EXPECT_EQ(rules[0].remote_addresses,
            "0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255,::,::2-ffff:ffff:ffff:ffff:ffff:"
            "ffff:ffff:ffff");
  EXPECT_EQ(rules[0].expected_remote_ports(), "*");
  EXPECT_EQ(rules[1].name, "Quillmere.c169ebe52e9c0ba4.loopback-udp");
  EXPECT_EQ(rules[1].description, "Quillmere offline sandbox - block loopback UDP");
  EXPECT_EQ(rules[1].protocol, 17);
  EXPECT_EQ(rules[1].expected_remote_ports(), "*");
  EXPECT_EQ(rules[2].name, "Quillmere.c169ebe52e9c0ba4.loopback-tcp");
  EXPECT_EQ(rules[2].description, "Quillmere offline sandbox - block loopback TCP except ingress");
  EXPECT_EQ(rules[2].protocol, 6);
  // ::/127 spans :: and ::1, so :: falls under this rule as well as the first.
  EXPECT_EQ(rules[2].remote_addresses, "127.0.0.0/8,::/127");
  // The complement of the two ingress ports: 1 up to 40000 - 1, then 40001 + 1 up to 65535.
  EXPECT_EQ(rules[2].remote_ports, "1-39999,40002-65535");
  // The two SIDs passed after the owner become the two allow entries, in argument order; the owner
  // SID itself does not appear.
  EXPECT_EQ(rules[2].local_user_authorization(),
            "O:LSD:(A;;CC;;;S-1-5-21-9-9-9-1002)(A;;CC;;;S-1-5-21-4-5-6-7-1)");
  EXPECT_TRUE(check_local_user_authorization(rules[2].local_user_authorization(),
                                             rules[2].offline_sid, rules[2].namespace_rid_sid));

  // What the first rule blocks is every address but loopback: its own
  // ranges in another spelling compare equal.
  EXPECT_TRUE(
      remote_addresses_match("::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,128.0.0.0/1,0.0.0.0/"
                             "2,64.0.0.0/3,96.0.0.0/4,112.0.0.0/5,"
                             "120.0.0.0/6,124.0.0.0/7,126.0.0.0/8,::",
                             rules[0].remote_addresses));
  auto normalized = normalize_remote_address_list(rules[0].remote_addresses);
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->v4, (std::vector<Ipv4Range>{{0, 0x7EFFFFFF}, {0x80000000, 0xFFFFFFFF}}));
  ASSERT_EQ(normalized->v6.size(), 2u);
  EXPECT_EQ(normalized->v6[0], (Ipv6Range{0, 0}));
  EXPECT_EQ(normalized->v6[1].start, 2u);
}

// Rules written through the firewall layer and read back in Windows'
// spelling still match their specs, though the texts differ.
TEST(FirewallRuleSpecs, MatchWhatTheFirewallReportsInItsOwnSpelling) {
  using namespace win32;
  standin::TestMachine machine;
  win32::testing::FirewallRuleGuard made;
  // S_OK exactly: S_FALSE would mean that COM was already initialised on this thread, and the
  // CoUninitialize below would then not be the last one.
  ASSERT_EQ(win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  const std::uint16_t ports[] = {40000, 40001};
  auto specs = firewall_rule_specs(kOwner, "S-1-5-21-9-9-9-1002", "S-1-5-21-4-5-6-7-1", ports);
  // Takes ownership of the returned BSTR and frees it after copying. A failed read becomes an
  // empty text, which both match functions refuse, so it shows up as a failed expectation below.
  auto take = [](HResult<BSTR> text) {
    std::string out = text ? utf16_to_utf8_lossy({*text, SysStringLen(*text)}) : "";
    if (text) SysFreeString(*text);
    return out;
  };
  win32::testing::set_firewall_windows_spelling(true);
  // The COM pointers are locals of the loop body, so each round releases its own before the
  // live-object count after the loop.
  for (const FirewallRuleSpec& spec : specs) {
    auto rule = CoCreateInstance<INetFwRule>(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER);
    ASSERT_TRUE(rule);
    auto rules =
        (*CoCreateInstance<INetFwPolicy2>(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER))
            ->get_Rules();
    // The caller keeps ownership of a BSTR passed in, so the string is freed here whether or not
    // the setter succeeded.
    auto put = [](auto call, const std::string& text) {
      BSTR value = SysAllocString(utf8_to_utf16(text));
      EXPECT_TRUE(call(value));
      SysFreeString(value);
    };
    // The name is made unique for this machine, so it differs from the spec's name and is not
    // compared afterwards.
    put([&](BSTR v) { return (*rule)->put_Name(v); },
        utf16_to_utf8_lossy(made.add(machine.unique_name(utf8_to_utf16(spec.name)))));
    // The protocol has to be set before the ports: Windows validates a port list against the
    // rule's current protocol.
    ASSERT_TRUE((*rule)->put_Protocol(spec.protocol));
    put([&](BSTR v) { return (*rule)->put_RemoteAddresses(v); }, spec.remote_addresses);
    // A spec without a port list leaves the property untouched; what the rule then reports must
    // match the "*" of expected_remote_ports().
    if (spec.remote_ports) {
      put([&](BSTR v) { return (*rule)->put_RemotePorts(v); }, *spec.remote_ports);
    }
    ASSERT_TRUE((*rules)->Add(rule->get()));
    // Read from the same rule object that was added, not from one looked up again in the
    // collection.
    auto reported = (*rule)->get_RemoteAddresses();
    if (!reported && reported.error() == E_NOTIMPL && quillmere::testing::running_under_wine()) {
      // Skipping returns from the test at once, so the pointers are released by hand first; their
      // destructors would otherwise run after CoUninitialize.
      rule->reset();
      rules->reset();
      win32::CoUninitialize();
      GTEST_SKIP() << "Wine's firewall rule object keeps no fields: get_RemoteAddresses is not "
                      "implemented (E_NOTIMPL)";
    }
    std::string addresses = take(std::move(reported));
    // The texts must differ, or the match on the next line would prove nothing about
    // normalisation.
    EXPECT_NE(addresses, spec.remote_addresses);
    EXPECT_TRUE(remote_addresses_match(addresses, spec.remote_addresses)) << addresses;
    std::string reported_ports = take((*rule)->get_RemotePorts());
    EXPECT_TRUE(remote_ports_match(reported_ports, spec.expected_remote_ports())) << reported_ports;
  }
  EXPECT_EQ(win32::testing::live_com_objects(), 0u);
  win32::CoUninitialize();
}

// The result is the complement of the given ports within 1-65535. Order and repeats do not matter,
// port 0 is ignored, and an excluded port at either end leaves no empty range. For {0, 2} that is
// port 1, written without a dash, then 3-65535.
TEST(IngressPorts, RangesText) {
  struct Case {
    std::vector<std::uint16_t> ports;
    std::string_view text;
  } cases[] = {
      {{40000, 40001}, "1-39999,40002-65535"},
      {{40001, 40000, 40000}, "1-39999,40002-65535"},
      {{}, "1-65535"},
      {{1, 65535}, "2-65534"},
      {{40000, 40002}, "1-39999,40001,40003-65535"},
      {{0}, "1-65535"},
      {{0, 2}, "1,3-65535"},
      {{65534, 65535}, "1-65533"},
  };
  for (const auto& c : cases) EXPECT_EQ(ingress_remote_port_ranges(c.ports), c.text);
  EXPECT_EQ(format_port_range(80, 80), "80");
  EXPECT_EQ(format_port_range(80, 90), "80-90");
}

// A pair starts at 40000 + 2 * (h mod 4576), with h taken from the hash of the directory text. h =
// 0 gives 40000 and 40001; a remainder of 4575 gives 49150 and 49151, so pairs never overlap
// partly.
TEST(ProxyPorts, DerivedFromTheDirectoryTextAsItStands) {
  struct Case {
    std::string_view directory;
    std::uint16_t first;
  } cases[] = {
      // SHA-256 of the text begins 0x0000.
      {"C:\\state\\2721", 40000},
      // h = 54911, h mod 4576 = 4575: the largest pair.
      {"C:\\state\\13870", 49150},
  };
  for (const auto& c : cases) {
    auto ports = derive_proxy_ports(NativeString(c.directory));
    EXPECT_EQ(ports[0], c.first) << c.directory;
    EXPECT_EQ(ports[1], c.first + 1) << c.directory;
  }
  // No folding and no prefix stripping: spellings of one directory may differ.
  auto plain = derive_proxy_ports(NativeString("C:\\state\\2721"));
  // There are only 4576 pairs, so two texts can share one by chance; these samples are known to
  // land on different pairs, and replacements would have to be checked for that.
  EXPECT_NE(derive_proxy_ports(NativeString("c:\\state\\2721")), plain);
  EXPECT_NE(derive_proxy_ports(NativeString("\\\\?\\C:\\state\\2721")), plain);
  // A lone surrogate hashes as U+FFFD.
  EXPECT_EQ(derive_proxy_ports(NativeString::from_utf16(u"C:\\s\xD800")),
            derive_proxy_ports(NativeString("C:\\s\xEF\xBF\xBD")));
}

// Lists are compared as sets of ports: parsed, sorted and joined where ranges overlap or touch.
// "80,82" differs from "80-82" because port 81 is in the second alone.
TEST(PortLists, Normalisation) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool match;
  } cases[] = {
      {"*", "1-65535", true},
      {" * ", "*", true},
      {"\xE2\x80\x83*\xC2\xA0", "1-65535", true},  // Unicode white space around it
      {"80,81", "81,80", true},
      {"80,81", "80-81", true},
      {"80, 81", "80,81", true},
      {"+80", "80", true},
      {"080", "80", true},
      {"1-10,5-20", "1-20", true},
      {"1-10,11-20", "1-20", true},  // touching ranges join
      {"1-10,12-20", "1-20", false},
      {"80,82", "80-82", false},
      {"1-39999,40002-65535", "40002-65535,1-39999", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_ports_match(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(remote_ports_match(c.b, c.a), c.match) << c.b << " / " << c.a;
  }
  // Zero is no port, even as the start of a range, and "*" counts only when it stands alone.
  // Spaces may surround a list item but not the dash inside one, and a number too long for any
  // integer type is refused instead of wrapping.
  for (std::string_view invalid :
       {"0", "", " ", "80,", ",80", "-", "+", "90-80", "80 - 90", "65536", "0-5", "8a", "-80",
        "1-+", "80-", "99999999999999999999", "*,80"}) {
    EXPECT_FALSE(normalize_remote_port_list(invalid)) << invalid;
    // Two equal but unreadable texts must not count as a match, so that a rule with a malformed
    // list is never taken for the expected one.
    EXPECT_FALSE(remote_ports_match(invalid, invalid)) << invalid;
  }
  // Sorted, the items are 1-3, 4 and 5; each touches the one before, so a single range 1-5
  // remains.
  EXPECT_EQ(normalize_remote_port_list("5, 1-3, 4"), (NormalizedPortList{{1, 5}}));
  EXPECT_EQ(normalize_remote_port_list("65535,1"), (NormalizedPortList{{1, 1}, {65535, 65535}}));
}

TEST(AddressLists, Normalisation) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool match;
  } cases[] = {
      {"127.0.0.0/8", "127.0.0.0/255.0.0.0", true},
      {"127.0.0.0/8", "127.0.0.0-127.255.255.255", true},
      {"127.0.0.0/8", "127.0.0.1/8", true},  // host bits are ignored
      {"127.0.0.0/+8", "127.0.0.0/8", true},
      {"::/127", "::,::1", true},
      {"::/127", "::-::1", true},
      {"127.0.0.0/8,::/127", " ::1 , ::,127.0.0.0/8", true},
      {"0.0.0.0/0", "0.0.0.0-255.255.255.255", true},
      {"0.0.0.0/0.0.0.0", "0.0.0.0/0", true},
      {"10.0.0.1/255.255.255.255", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"::/0", "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"::ffff:127.0.0.1", "::ffff:7f00:1", true},  // a dotted IPv4 tail
      {"::ffff:127.0.0.1", "127.0.0.1", false},     // the families stay apart
      {"10.0.0.0-10.0.0.5,10.0.0.6", "10.0.0.0/29,10.0.0.7-10.0.0.7", false},
      {"10.0.0.0-10.0.0.5,10.0.0.6-10.0.0.7", "10.0.0.0/29", true},
      {"127.0.0.0/8", "127.0.0.0/9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_addresses_match(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(remote_addresses_match(c.b, c.a), c.match) << c.b << " / " << c.a;
  }
  // Among the refused are masks with a hole, prefixes wider than the family, ranges that run
  // backwards or mix families, and octets with a leading zero. Unlike in port lists, "*" is
  // refused here, as are keywords, brackets and zone suffixes.
  for (std::string_view invalid : {"127.0.0.0/255.0.255.0",
                                   "127.0.0.0/33",
                                   "::/129",
                                   "127.0.0.1-::1",
                                   "10.0.0.2-10.0.0.1",
                                   "*",
                                   "127.0.0.01",
                                   "LocalSubnet",
                                   "",
                                   "127.0.0.1,",
                                   "127.0.0.0/",
                                   "127.0.0.0/ 8",
                                   "127.0.0.0 /8",
                                   "[::1]",
                                   "fe80::1%1",
                                   "127.0.0.0/256",
                                   "127.0.0.0/255.255.255.256",
                                   "::/+",
                                   "::1-",
                                   "1.2.3",
                                   "::/8/8"}) {
    EXPECT_FALSE(normalize_remote_address_list(invalid)) << invalid;
    EXPECT_FALSE(remote_addresses_match(invalid, invalid)) << invalid;
  }
}

// The account's entry and the namespace fixed SID's, in either order.
TEST(LocalUserAuthorization, ExactlyTheTwoExecuteAces) {
  constexpr std::string_view kSid = "S-1-5-21-1-2-3-1001", kFixed = "S-1-5-21-4-5-6-7-1";
  // Entry order, letter case, white space between parts, the P flag and a missing owner may vary.
  // The right may also be written as a number: CC is bit 0, so 0x1 and 1 mean the same.
  for (std::string_view accepted : {
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:(A;;CC;;;S-1-5-21-4-5-6-7-1)(A;;CC;;;S-1-5-21-1-2-3-1001)",
           "O:LSD:(A;;CC;;;s-1-5-21-1-2-3-1001)(A;;CC;;;s-1-5-21-4-5-6-7-1)",
           "O:LSD:P(A;;CC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD: P (A;;CC;;;S-1-5-21-1-2-3-1001) (A;;CC;;;S-1-5-21-4-5-6-7-1) ",
           "O:LSD:(A;;0x1;;;S-1-5-21-1-2-3-1001)(A;;1;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:(a;;cc;;;S-1-5-21-1-2-3-1001)(A;;Cc;;;S-1-5-21-4-5-6-7-1)",
           "D:(A;;Cc;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-1)",
       }) {
    EXPECT_TRUE(check_local_user_authorization(accepted, kSid, kFixed)) << accepted;
  }
  // Anything that widens, narrows or adds to the two entries is refused. The SIDs ending in 10011
  // and 7-10 extend the expected ones by a digit, so a comparison by prefix would fail here.
  for (std::string_view refused : {
           // One entry alone, either of them, or one of them twice.
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)",
           "O:LSD:(A;;CC;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-1-2-3-1001)",
           "O:LSD:AI(A;;CC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-1)(A;;CC;;;S-1-5-32-545)",
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-32-545)",
           "O:LSD:(A;OI;CC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)(D;;CC;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:(A;;CCDC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)(A;;GA;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1002)(A;;CC;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-10011)(A;;CC;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-10)",
           "O:LS(A;;CC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-1)S:(AU;SA;CC;;;WD)",
           "O:LSD:(A;;CC;x;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-1;x)",
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)(A;;CC;;;S-1-5-21-4-5-6-7-1",
           "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)x(A;;CC;;;S-1-5-21-4-5-6-7-1)",
           "O:LSD:",
           "",
       }) {
    EXPECT_FALSE(check_local_user_authorization(refused, kSid, kFixed)) << refused;
  }
}

}  // namespace
}  // namespace quillmere::windows
