#include "network-proxy/socks5.h"

#include <algorithm>

#include "base/utf8.h"
#include "policy/ip_address.h"

namespace quillmere::network_proxy {

std::array<uint8_t, 10> socks5_reply(uint8_t code) {
  return {kSocks5Version, code, 0x00, kSocks5Ipv4, 0, 0, 0, 0, 0, 0};
}

std::string socks5_ipv4_host(std::span<const uint8_t, 4> bytes) {
  return policy::IpAddress::v4(bytes[0], bytes[1], bytes[2], bytes[3]).to_string();
}

std::string socks5_ipv6_host(std::span<const uint8_t, 16> bytes) {
  std::array<uint8_t, 16> octets{};
  std::copy(bytes.begin(), bytes.end(), octets.begin());
  return policy::IpAddress::v6(octets).to_string();
}

bool socks5_domain_is_utf8(std::string_view name) { return utf8::is_valid(name); }

}  // namespace quillmere::network_proxy
