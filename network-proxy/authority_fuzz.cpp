// Feeds arbitrary texts to parse_authority and checks what any accepted
// authority must hold: no user information, a non-zero port, a host without
// brackets around it, no "%" in it, and a target that reads back the same
// through format_host_port.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network-proxy/connect.h"

namespace {

using namespace quillmere::network_proxy;

void check(std::string_view text, bool allow_default) {
  auto target = parse_authority(text, allow_default, 80);
  if (!target) {
    if (target.error().kind != GatewayError::Kind::InvalidAuthority || target.error().text != text)
      std::abort();
    return;
  }
  if (target->port == 0 || target->host.empty()) std::abort();
  if (text.find('@') != std::string_view::npos) std::abort();
  if (target->host.find_first_of("%@/?#") != std::string::npos) std::abort();
  if (target->host.front() == '[' && target->host.back() == ']') std::abort();
  // A bracketed host must have been an IPv6-shaped text with colons; a
  // plain one holds none.
  if (text.front() != '[' && target->host.find(':') != std::string::npos) std::abort();
  if (text.front() == '[' || target->host.find(':') == std::string::npos) {
    auto again = format_host_port(target->host, target->port);
    if (again && (again->host != target->host || again->port != target->port)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, false);
  check(text, true);
  return 0;
}

extern "C" const char* const* quillmere_fuzz_dictionary() {
  static const char* const kFragments[] = {
      "[",    "]",      ":",      "@",  "%", "+", "::1", "[::1]",          "example.com",
      ":80",  ":65535", ":65536", ":0", "/", "?", "#",   "fe80::1%25eth0", "127.0.0.1",
      nullptr};
  return kFragments;
}
