// IP addresses as the policy model compares them: IPv4 or IPv6, parsed and
// written by our own strict code (IPv4: four decimals without leading zeros;
// IPv6: RFC 4291 text, written back in the RFC 5952 form). The system parsers
// accept more (octal, shortened IPv4) and write differently, and a host text
// from a sandboxed client must not get past a rule through such a spelling.
//
//   auto ip = parse_ip_address("::FFFF:10.0.0.1");  // IPv6
//   ip->unmapped().to_string();                     // "10.0.0.1"
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::policy {

struct IpAddress {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  // IPv4 uses the first four bytes; the rest stay zero.
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddress ip;
    ip.bytes = {a, b, c, d};
    return ip;
  }
  static IpAddress v6(const std::array<uint8_t, 16>& octets) {
    IpAddress ip;
    ip.family = Family::V6;
    ip.bytes = octets;
    return ip;
  }
  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }

  // True for an IPv6 address in ::ffff:0:0/96.
  bool is_v4_mapped() const;
  // The IPv4 address of an IPv4-mapped IPv6 address, else the address itself:
  // the one value under which rules compare an address.
  IpAddress unmapped() const;
  // The 16-bit group i (0 to 7) of an IPv6 address.
  uint16_t group(int i) const {
    return static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }

  // Dotted decimal for IPv4, RFC 5952 for IPv6 (IPv4-mapped addresses in
  // mixed notation, ::ffff:a.b.c.d).
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// A socket address: an IPv4 address with a port, or an IPv6 address with a
// port, a flow label and a scope id (the latter two stay zero for IPv4).
struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;
  uint32_t flow_label = 0;
  uint32_t scope_id = 0;

  static SocketAddress v4(const IpAddress& ip, uint16_t port) { return {ip, port, 0, 0}; }
  static SocketAddress v6(const IpAddress& ip, uint16_t port, uint32_t flow_label = 0,
                          uint32_t scope_id = 0) {
    return {ip, port, flow_label, scope_id};
  }

  // IPv4 compares address and port; IPv6 also flow label and scope id.
  friend bool operator==(const SocketAddress& a, const SocketAddress& b) {
    if (a.ip != b.ip || a.port != b.port) return false;
    return a.ip.is_v4() || (a.flow_label == b.flow_label && a.scope_id == b.scope_id);
  }
};

std::optional<IpAddress> parse_ipv4(std::string_view text);
std::optional<IpAddress> parse_ipv6(std::string_view text);
// Either form.
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace quillmere::policy
