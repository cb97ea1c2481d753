/*
 * Computes, as pure text and number work, the names, keys and rule texts of one owner's outbound
 * blocks, and decides whether texts read back mean the same. The writing side starts from an owner
 * SID or a state directory and goes through a SHA-256 digest to stable identifiers and ports, then
 * to three rule specs. The reading side trims and splits a text, turns each piece into an
 * inclusive integer range and merges the ranges, so that two spellings of one set become equal
 * lists. Parsing fails as a whole: one bad piece voids the list, and a void list matches nothing.
 * No state is kept between calls.
 */
#include "windows/contract/firewall_contract.h"

#include <algorithm>
#include <set>

#include "base/ascii.h"
#include "base/sha256.h"
#include "policy/ip_address.h"
#include "windows/contract/owner_key.h"

namespace quillmere::windows {
namespace {

// ::/127 holds just :: and ::1, so this list covers both the IPv6 loopback address and the
// unspecified one.
constexpr std::string_view kLoopbackAddresses = "127.0.0.0/8,::/127";
constexpr std::string_view kNonLoopbackAddresses =
    "0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255,::,::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:"
    "ffff";

// The UTF-8 length of a Unicode white-space character at the start (or end)
// of text, 0 when there is none. Windows hands these texts back through
// BSTRs, so every white space of Unicode may surround them.
std::size_t white_space_at_start(std::string_view t) {
  // The length checks are staged, so that no byte is read past the end of a text cut off inside a
  // character.
  if (t.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
  if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (t.size() < 3) return 0;
  // The three bytes are packed into one number, which turns a run of neighbouring characters into
  // a plain comparison: E2 80 80 to E2 80 8A are U+2000 to U+200A.
  unsigned c = b(0) << 16 | b(1) << 8 | b(2);
  bool space = c == 0xE19A80 || (c >= 0xE28080 && c <= 0xE2808A) || c == 0xE280A8 ||
               c == 0xE280A9 || c == 0xE280AF || c == 0xE2819F || c == 0xE38080;
  return space ? 3 : 0;
}

// Tries the last one, two and three bytes as a character of exactly that length. A shorter try
// cannot split a longer character, because a UTF-8 continuation byte (0x80 to 0xBF) is not white
// space by itself.
std::size_t white_space_at_end(std::string_view t) {
  for (std::size_t n : {1, 2, 3}) {
    if (t.size() >= n && white_space_at_start(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

// The result is a view into the caller's text and lives no longer than it does. Both loops end,
// since each round removes at least one byte and an empty text yields 0.
std::string_view trim(std::string_view t) {
  while (std::size_t n = white_space_at_start(t)) t.remove_prefix(n);
  while (std::size_t n = white_space_at_end(t)) t.remove_suffix(n);
  return t;
}

// Empty pieces are kept: "a,,b" gives three pieces, "a," gives two and an empty text gives one
// empty piece. The list parsers rely on this to reject stray commas, and the ACE check to count
// its fields.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Decimal digits with an optional leading "+", at most `maximum`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t maximum) {
  // One sign at most is dropped, so "+80" is 80, while "+" alone and "++80" are rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so value never exceeds maximum before the next multiplication.
    // With the small maxima used here, a digit string of any length is refused before it could
    // wrap.
    if (value > maximum) return std::nullopt;
  }
  return value;
}

// Sorted by start, then end; overlapping and touching ranges joined.
template <class T>
std::vector<InclusiveRange<T>> merge_ranges(std::vector<InclusiveRange<T>> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  // Thanks to the sort, each range needs comparing with the last kept one only. 80-90 and 91-100
  // differ by 1 and join to 80-100; 80-90 and 92 differ by 2 and stay apart.
  std::vector<InclusiveRange<T>> kept;
  for (const auto& range : ranges) {
    // start > end + 1, written so that an end at the maximum cannot wrap.
    if (kept.empty() || (range.start > kept.back().end && range.start - kept.back().end > 1)) {
      kept.push_back(range);
    } else {
      // The larger end is taken because a range may lie wholly inside the kept one: 5-10 after
      // 1-100 must leave the end at 100.
      kept.back().end = std::max(kept.back().end, range.end);
    }
  }
  return kept;
}

// The first byte is the most significant, so that integer order is address order, which the range
// checks and the merge depend on. The address must be IPv4.
std::uint32_t v4_value(const policy::IpAddress& ip) {
  return std::uint32_t{ip.bytes[0]} << 24 | std::uint32_t{ip.bytes[1]} << 16 |
         std::uint32_t{ip.bytes[2]} << 8 | ip.bytes[3];
}

unsigned __int128 v6_value(const policy::IpAddress& ip) {
  unsigned __int128 value = 0;
  for (std::uint8_t byte : ip.bytes) value = value << 8 | byte;
  return value;
}

// The range of the addresses that share the first `prefix` bits.
template <class T>
InclusiveRange<T> prefix_range(T address, unsigned prefix) {
  constexpr unsigned kBits = sizeof(T) * 8;
  T host_mask = prefix == 0 ? ~T{0} : prefix >= kBits ? T{0} : (~T{0} >> prefix);
  return {static_cast<T>(address & ~host_mask), static_cast<T>(address | host_mask)};
}

// The prefix length of a dotted netmask whose one bits are contiguous from
// the top.
std::optional<unsigned> netmask_prefix(std::string_view text) {
  auto mask = policy::parse_ipv4(text);
  if (!mask) return std::nullopt;
  std::uint32_t value = v4_value(*mask);
  unsigned ones = 0;
  while (ones < 32 && (value >> (31 - ones) & 1)) ++ones;
  if (ones < 32 && (value << ones) != 0) return std::nullopt;
  return ones;
}

// Appends one range to the list of its family, or returns false and leaves both lists as they
// were. A slash is looked for first, then a dash; a piece with neither is a single address, stored
// as a range with equal ends.
bool add_address_piece(std::string_view piece, NormalizedAddressList& list) {
  if (std::size_t slash = piece.find('/'); slash != std::string_view::npos) {
    std::string_view address_text = piece.substr(0, slash);
    std::string_view prefix_text = piece.substr(slash + 1);
    if (auto v4 = policy::parse_ipv4(address_text)) {
      std::optional<unsigned> prefix;
      // The limit of 255 is wider than a valid prefix, so that 33 to 255 are recognised as
      // decimals and refused instead of being tried as netmasks.
      if (auto decimal = parse_decimal(prefix_text, 255)) {
        // A decimal above 32 is wrong, not a netmask.
        if (*decimal > 32) return false;
        prefix = static_cast<unsigned>(*decimal);
      } else {
        prefix = netmask_prefix(prefix_text);
      }
      if (!prefix) return false;
      list.v4.push_back(prefix_range(v4_value(*v4), *prefix));
      return true;
    }
    if (auto v6 = policy::parse_ipv6(address_text)) {
      auto prefix = parse_decimal(prefix_text, 128);
      if (!prefix) return false;
      list.v6.push_back(prefix_range(v6_value(*v6), static_cast<unsigned>(*prefix)));
      return true;
    }
    return false;
  }
  if (std::size_t dash = piece.find('-'); dash != std::string_view::npos) {
    auto first = policy::parse_ip_address(piece.substr(0, dash));
    auto last = policy::parse_ip_address(piece.substr(dash + 1));
    // Both ends must be of one family, since the two families are kept in separate lists and
    // converted at different widths. A reversed range is refused below, which keeps start <= end
    // for the merge.
    if (!first || !last || first->family != last->family) return false;
    if (first->is_v4()) {
      if (v4_value(*last) < v4_value(*first)) return false;
      list.v4.push_back({v4_value(*first), v4_value(*last)});
    } else {
      if (v6_value(*last) < v6_value(*first)) return false;
      list.v6.push_back({v6_value(*first), v6_value(*last)});
    }
    return true;
  }
  auto address = policy::parse_ip_address(piece);
  if (!address) return false;
  if (address->is_v4()) {
    list.v4.push_back({v4_value(*address), v4_value(*address)});
  } else {
    list.v6.push_back({v6_value(*address), v6_value(*address)});
  }
  return true;
}

// The whole field must be the execute right and no more: "cc" passes, but a combination such as
// "CCDC" does not.
bool is_execute_right(std::string_view rights) {
  if (rights == "1" || rights == "0x1" || rights == "0X1") return true;
  return rights.size() == 2 && ascii_to_lower(rights[0]) == 'c' && ascii_to_lower(rights[1]) == 'c';
}

}  // namespace

std::array<std::uint16_t, 2> derive_proxy_ports(const NativeString& state_directory) {
  Sha256Digest digest = sha256(state_directory.display());
  unsigned h = static_cast<unsigned>(digest[0]) << 8 | digest[1];
  // The remainder is 0 to 4575, so the first port is even and lies between 40000 and 49150. Two
  // pairs are thus either identical or disjoint. Digest bytes 0x12 0x34 give h = 4660, remainder
  // 84 and the ports 40168 and 40169.
  auto first = static_cast<std::uint16_t>(40000 + 2 * (h % 4576));
  return {first, static_cast<std::uint16_t>(first + 1)};
}

std::string firewall_policy_id_for_owner(std::string_view owner_sid) {
  return "Quillmere." + owner_sid_digest_hex(owner_sid).substr(0, 16);
}

// Cut from the same digest as the policy id, so these 12 digits are also the first 12 after
// "Quillmere." there.
std::string wfp_owner_tag(std::string_view owner_sid) {
  return owner_sid_digest_hex(owner_sid).substr(0, 12);
}

// The same owner and filter id give the same key on every call, so a filter can be found again
// without storing its key. Changing the name's prefix or its separators would change every key.
win32::GUID wfp_filter_key(std::string_view owner_sid, std::string_view filter_id) {
  std::string name = "quillmere/windows/wfp/";
  name += owner_sid;
  name += '/';
  name += filter_id;
  Sha256Digest b = sha256(name);
  // The high four bits of byte 6 become the version, 5, and the top two bits of byte 8 the
  // variant, binary 10. This has to come before the fields are put together from these bytes.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  win32::GUID guid;
  // The fields are built by shifts, not by copying memory, so the GUID's usual text form shows the
  // digest bytes in order whatever the machine's byte order.
  guid.Data1 =
      std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  guid.Data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
  guid.Data3 = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
  std::copy(b.begin() + 8, b.begin() + 16, guid.Data4.begin());
  return guid;
}

// The owner is Local Service. Each ACE leaves its flags and both object types empty, which is the
// form check_local_user_authorization accepts.
std::string FirewallRuleSpec::local_user_authorization() const {
  return "O:LSD:(A;;CC;;;" + offline_sid + ")(A;;CC;;;" + namespace_rid_sid + ")";
}

std::string FirewallRuleSpec::expected_local_user_authorization() const {
  return "one COM_RIGHTS_EXECUTE ACE each for " + offline_sid + " and " + namespace_rid_sid;
}

std::string FirewallRuleSpec::expected_remote_ports() const {
  return remote_ports ? *remote_ports : std::string(kAllPorts);
}

// All three names start with the owner's policy id, which keeps the rules of different owners
// apart. The ingress ports are exempt by being left out of the TCP block's port list; no allow
// rule is involved.
std::array<FirewallRuleSpec, 3> firewall_rule_specs(std::string_view owner_sid,
                                                    std::string_view offline_sid,
                                                    std::string_view namespace_rid_sid,
                                                    std::span<const std::uint16_t> ingress_ports) {
  std::string id = firewall_policy_id_for_owner(owner_sid);
  std::string sid(offline_sid), fixed(namespace_rid_sid);
  return {
      FirewallRuleSpec{
          id + ".non-loopback", "Quillmere offline sandbox - block non-loopback outbound",
          kFirewallProtocolAny, std::string(kNonLoopbackAddresses), std::nullopt, sid, fixed},
      FirewallRuleSpec{id + ".loopback-udp", "Quillmere offline sandbox - block loopback UDP",
                       kFirewallProtocolUdp, std::string(kLoopbackAddresses), std::nullopt, sid,
                       fixed},
      FirewallRuleSpec{id + ".loopback-tcp",
                       "Quillmere offline sandbox - block loopback TCP except ingress",
                       kFirewallProtocolTcp, std::string(kLoopbackAddresses),
                       ingress_remote_port_ranges(ingress_ports), sid, fixed},
  };
}

std::string format_port_range(std::uint16_t first, std::uint16_t last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

std::string ingress_remote_port_ranges(std::span<const std::uint16_t> ports) {
  // The set sorts the ports and drops duplicates, so one pass over the gaps yields ascending,
  // separate ranges.
  std::set<std::uint16_t> sorted(ports.begin(), ports.end());
  std::string out;
  auto emit = [&](std::uint32_t first, std::uint32_t last) {
    if (!out.empty()) out += ',';
    out += format_port_range(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last));
  };
  std::uint32_t next = 1;  // wider than a port, so it reaches 65536
  // next is the lowest port not yet dealt with. For 40000 and 40001 it goes from 1, emitting
  // 1-39999, to 40001, where there is no gap, then to 40002, and the tail becomes 40002-65535. If
  // 65535 is listed, next ends at 65536 and no tail is written.
  for (std::uint16_t port : sorted) {
    if (next < port) emit(next, port - 1u);
    // Port 0 lies below every range and changes nothing.
    if (port != 0) next = port + 1u;
  }
  if (next <= 65535) emit(next, 65535);
  return out;
}

std::optional<NormalizedPortList> normalize_remote_port_list(std::string_view text) {
  text = trim(text);
  // "*" becomes the full range, so it equals "1-65535" in a comparison. It is accepted only as the
  // whole text; inside a list it fails as a number.
  if (text == kAllPorts) return NormalizedPortList{{1, 65535}};
  NormalizedPortList ranges;
  for (std::string_view piece : split(text, ',')) {
    // White space is allowed around a piece but not within it: " 80-90 " is read, "80 - 90" is
    // refused.
    piece = trim(piece);
    if (piece.empty()) return std::nullopt;
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
    if (std::size_t dash = piece.find('-'); dash != std::string_view::npos) {
      first = parse_decimal(piece.substr(0, dash), 65535);
      last = parse_decimal(piece.substr(dash + 1), 65535);
    } else {
      first = last = parse_decimal(piece, 65535);
    }
    // Port 0 and reversed ranges void the whole list, so the merge sees only ranges with 1 <=
    // start <= end.
    if (!first || !last || *first < 1 || *first > *last) return std::nullopt;
    ranges.push_back({static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(*last)});
  }
  return merge_ranges(std::move(ranges));
}

// An empty text is refused through its single empty piece, so a successful result holds at least
// one range.
std::optional<NormalizedAddressList> normalize_remote_address_list(std::string_view text) {
  NormalizedAddressList list;
  for (std::string_view piece : split(text, ',')) {
    piece = trim(piece);
    if (piece.empty() || !add_address_piece(piece, list)) return std::nullopt;
  }
  list.v4 = merge_ranges(std::move(list.v4));
  list.v6 = merge_ranges(std::move(list.v6));
  return list;
}

bool remote_ports_match(std::string_view actual, std::string_view expected) {
  auto a = normalize_remote_port_list(actual);
  auto e = normalize_remote_port_list(expected);
  return a && e && *a == *e;
}

bool remote_addresses_match(std::string_view actual, std::string_view expected) {
  auto a = normalize_remote_address_list(actual);
  auto e = normalize_remote_address_list(expected);
  return a && e && *a == *e;
}

bool check_local_user_authorization(std::string_view sddl, std::string_view offline_sid,
                                    std::string_view namespace_rid_sid) {
  std::size_t dacl = sddl.find("D:");
  if (dacl == std::string_view::npos) return false;
  std::string_view rest = sddl.substr(dacl + 2);
  std::size_t open = rest.find('(');
  if (open == std::string_view::npos) return false;
  // What stands between "D:" and the first parenthesis are the DACL's control flags. Only none or
  // "P" is accepted, so "PAI" or "AI" fails.
  std::string_view flags = trim(rest.substr(0, open));
  if (!flags.empty() && flags != "P") return false;
  rest.remove_prefix(open);
  // The trustees of the two allow entries, in their order.
  std::string_view trustees[2];
  for (std::string_view& trustee : trustees) {
    rest = trim(rest);
    if (!rest.starts_with('(')) return false;
    rest.remove_prefix(1);
    std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return false;
    // The fields are type, flags, rights, object type, inherited object type and trustee. Exactly
    // six are required, so an ACE with a further field, such as a condition, is refused.
    std::vector<std::string_view> fields = split(rest.substr(0, close), ';');
    rest.remove_prefix(close + 1);
    if (fields.size() != 6) return false;
    if (fields[0].size() != 1 || ascii_to_lower(fields[0][0]) != 'a' || !fields[1].empty() ||
        !is_execute_right(fields[2]) || !fields[3].empty() || !fields[4].empty()) {
      return false;
    }
    // The view points into sddl, not into fields, so it stays valid after this round.
    trustee = fields[5];
  }
  if (!trim(rest).empty()) return false;
  auto names = [](std::string_view trustee, std::string_view sid) {
    return ascii_case_insensitive_equals(trustee, sid);
  };
  // Each SID has to be matched by its own entry, so with two different SIDs a pair of ACEs for the
  // same one fails. SIDs are compared as text, without regard to case; a two-letter SDDL alias is
  // not resolved.
  return (names(trustees[0], offline_sid) && names(trustees[1], namespace_rid_sid)) ||
         (names(trustees[0], namespace_rid_sid) && names(trustees[1], offline_sid));
}

}  // namespace quillmere::windows
