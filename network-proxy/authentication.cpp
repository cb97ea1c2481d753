/*
 * Lays out the bytes that authenticate_ingress reads back in the same order, header first.
 */
#include "network-proxy/authentication.h"

#include <algorithm>

namespace quillmere::network_proxy {

std::array<uint8_t, kIngressPreambleSize> ingress_preamble(const IngressKey& key) {
  std::array<uint8_t, kIngressPreambleSize> preamble{};
  std::copy(kIngressPreambleHeader.begin(), kIngressPreambleHeader.end(), preamble.begin());
  // The key fills offsets 5 to 36, right behind the header.
  std::copy(key.bytes().begin(), key.bytes().end(),
            preamble.begin() + kIngressPreambleHeader.size());
  return preamble;
}

}  // namespace quillmere::network_proxy
