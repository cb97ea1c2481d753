// What the setup program writes and the setup client reads back of the
// offline account's network confinement: the owner-scoped identifiers of the
// firewall rules and filtering-platform filters, the three outbound block
// rules with their exact texts, the ingress port exemption and its port
// derivation, the normalisation and comparison of the address and port lists
// Windows reports back in its own spelling, and the check of a rule's local
// user authorization. Pure functions, compiled into the extension module and
// the setup program alike.
//
//   auto ports = derive_proxy_ports(state_directory);          // {40000 + 2k, 40001 + 2k}
//   auto rules = firewall_rule_specs(owner_sid, offline_sid, namespace_rid_sid, ports);
//   remote_addresses_match(read_back, rules[1].remote_addresses);  // Windows' spelling may differ
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "win32/guid.h"

namespace quillmere::windows {

// The ingress port pair of an installation: SHA-256 of the state directory's
// text exactly as it stands (lone surrogates as U+FFFD; no case folding, no
// prefix stripping, so the client and the program compute the same pair),
// h the digest's first two bytes big-endian, [40000 + 2(h mod 4576),
// 40001 + 2(h mod 4576)].
std::array<std::uint16_t, 2> derive_proxy_ports(const NativeString& state_directory);

// "Quillmere." and the first 16 hex digits of the owner key.
std::string firewall_policy_id_for_owner(std::string_view owner_sid);
// The first 12 hex digits of the owner key.
std::string wfp_owner_tag(std::string_view owner_sid);
// A version-5-layout GUID from SHA-256 of
// "quillmere/windows/wfp/{owner_sid}/{filter_id}", the SID as given (not
// upper-cased).
win32::GUID wfp_filter_key(std::string_view owner_sid, std::string_view filter_id);

// Windows Firewall values common to the three rules.
inline constexpr std::int32_t kFirewallProtocolAny = 256;
inline constexpr std::int32_t kFirewallProtocolUdp = 17;
inline constexpr std::int32_t kFirewallProtocolTcp = 6;
inline constexpr std::int32_t kFirewallDirectionOut = 2;
inline constexpr std::int32_t kFirewallActionBlock = 0;
inline constexpr std::int16_t kFirewallEnabled = -1;  // VARIANT_TRUE
inline constexpr std::int32_t kFirewallProfilesAll = 0x7FFFFFFF;
// What a rule without a port list reports.
inline constexpr std::string_view kAllPorts = "*";

struct FirewallRuleSpec {
  std::string name;  // "{policy id}.{suffix}"
  std::string description;
  std::int32_t protocol = kFirewallProtocolAny;
  std::string remote_addresses;
  std::optional<std::string> remote_ports;  // absent: every port ("*")
  // Whom the rule applies to: the offline account, and the installation's
  // namespace fixed SID (its namespace SID and "-1"), which the token of
  // every launch restricts on. The rule's user condition is an access check
  // of the connecting token, in both passes of a restricted one where its
  // right counts as a write, and a launch with strict local IPC restricts on
  // neither the account nor Everyone: it meets the second pass through the
  // fixed SID. No other account's token meets the first, as the fixed SID
  // is no account's group. The filters' user conditions name the same two.
  std::string offline_sid;
  std::string namespace_rid_sid;

  // "O:LSD:(A;;CC;;;{offline_sid})(A;;CC;;;{namespace_rid_sid})".
  std::string local_user_authorization() const;
  // What a read-back expects of it, in words:
  // "one COM_RIGHTS_EXECUTE ACE each for {offline_sid} and {namespace_rid_sid}".
  std::string expected_local_user_authorization() const;
  // The remote ports as written and expected: the list, or "*".
  std::string expected_remote_ports() const;

  friend bool operator==(const FirewallRuleSpec&, const FirewallRuleSpec&) = default;
};

// The three rules, in this order: non-loopback (any protocol), loopback UDP,
// loopback TCP except the ingress ports.
std::array<FirewallRuleSpec, 3> firewall_rule_specs(std::string_view owner_sid,
                                                    std::string_view offline_sid,
                                                    std::string_view namespace_rid_sid,
                                                    std::span<const std::uint16_t> ingress_ports);

// Ports 1 to 65535 except the given ones, as comma-separated ranges: the
// ports 40000 and 40001 give "1-39999,40002-65535". Port 0 is ignored.
std::string ingress_remote_port_ranges(std::span<const std::uint16_t> ports);
// "80" or "80-90".
std::string format_port_range(std::uint16_t first, std::uint16_t last);

template <class T>
struct InclusiveRange {
  T start{};
  T end{};
  friend bool operator==(const InclusiveRange&, const InclusiveRange&) = default;
};
using PortRange = InclusiveRange<std::uint16_t>;
using Ipv4Range = InclusiveRange<std::uint32_t>;
using Ipv6Range = InclusiveRange<unsigned __int128>;

// Sorted by start; no two ranges overlap or touch.
using NormalizedPortList = std::vector<PortRange>;
struct NormalizedAddressList {
  std::vector<Ipv4Range> v4;
  std::vector<Ipv6Range> v6;
  friend bool operator==(const NormalizedAddressList&, const NormalizedAddressList&) = default;
};

// "*" (with white space around it) is every port; otherwise comma-separated
// ports and "first-last" ranges. Nothing for a text that is not a port list.
std::optional<NormalizedPortList> normalize_remote_port_list(std::string_view text);
// Comma-separated addresses, "first-last" ranges and "address/prefix" (a
// decimal prefix, or a dotted netmask on IPv4). Keywords such as LocalSubnet
// and "*" are not address lists.
std::optional<NormalizedAddressList> normalize_remote_address_list(std::string_view text);

// True when both texts normalise to equal lists; a text that does not
// normalise matches nothing, not even itself.
bool remote_ports_match(std::string_view actual, std::string_view expected);
bool remote_addresses_match(std::string_view actual, std::string_view expected);

// True when the descriptor text's DACL (optionally protected) holds exactly
// two ACEs, each allowing the execute right (CC, 1 or 0x1) with no flags and
// no object types, one to the offline SID and one to the namespace fixed SID
// in either order, and nothing after them.
bool check_local_user_authorization(std::string_view sddl, std::string_view offline_sid,
                                    std::string_view namespace_rid_sid);

}  // namespace quillmere::windows
