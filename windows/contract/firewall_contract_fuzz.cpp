// The normalisers over arbitrary texts: never crash, and every normalised
// list is sorted with no two ranges overlapping or touching, matches itself
// and matches the text it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "windows/contract/firewall_contract.h"

namespace {

template <class Ranges>
void check_ranges(const Ranges& ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].start > ranges[i].end) std::abort();
    if (i > 0 && !(ranges[i].start > ranges[i - 1].end && ranges[i].start - ranges[i - 1].end > 1))
      std::abort();
  }
}

}  // namespace

// Fragments of port lists, address lists and descriptor texts, so that
// generated inputs reach past the first character.
extern "C" const char* const* quillmere_fuzz_dictionary() {
  static const char* const kFragments[] = {
      "127.0.0.1",
      "10.0.0.0",
      "255.255.0.0",
      "0.0.0.0",
      "::",
      "::1",
      "ffff:",
      "::ffff:1.2.3.4",
      "/",
      "/8",
      "/128",
      "-",
      ",",
      "*",
      " ",
      "+",
      "1",
      "65535",
      "80-90",
      "D:",
      "P",
      "(A;;CC;;;",
      "S-1-5-21-1-2-3-1001",
      ")",
      ";",
      nullptr,
  };
  return kFragments;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::windows;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ports = normalize_remote_port_list(text)) {
    check_ranges(*ports);
    if (!ports->empty() && ports->front().start == 0) std::abort();
    if (!remote_ports_match(text, text)) std::abort();
  }
  if (auto addresses = normalize_remote_address_list(text)) {
    check_ranges(addresses->v4);
    check_ranges(addresses->v6);
    if (!remote_addresses_match(text, text)) std::abort();
  }
  (void)check_local_user_authorization(text, "S-1-5-21-1-2-3-1001", "S-1-5-21-4-5-6-7-1");
  // Two ports from the input give a ranges text that reads back as a port list.
  if (size >= 4) {
    const std::uint16_t ports[] = {static_cast<std::uint16_t>(data[0] << 8 | data[1]),
                                   static_cast<std::uint16_t>(data[2] << 8 | data[3])};
    std::string ranges = ingress_remote_port_ranges(ports);
    if (!ranges.empty() && !normalize_remote_port_list(ranges)) std::abort();
  }
  return 0;
}
