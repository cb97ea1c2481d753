// The ingress preamble: 37 bytes the ingress writes ahead of a client's
// first byte on the in-memory stream it hands to a launch's gateway, and
// their check. Only the ingress knows the route's copy of the gateway key,
// so the preamble proves the stream was routed here by this process.
//
//   auto preamble = ingress_preamble(gateway->ingress_key);   // ingress side
//   QM_RETURN_IF_ERROR(co_await authenticate_ingress(gateway->ingress_key, stream));
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "network-proxy/gateway.h"
#include "network-proxy/gateway_error.h"
#include "network-proxy/stream_io.h"

namespace quillmere::network_proxy {

// "QLNP" and version 1, then the key.
inline constexpr std::array<uint8_t, 5> kIngressPreambleHeader = {'Q', 'L', 'N', 'P', 1};
inline constexpr std::size_t kIngressPreambleSize =
    kIngressPreambleHeader.size() + IngressKey::kSize;

std::array<uint8_t, kIngressPreambleSize> ingress_preamble(const IngressKey& key);

// Reads exactly the 37 bytes, so no client byte is taken before the check,
// and judges them only when all are in: the header as one value, the key
// in constant time. Every failure, a read error or a short stream
// included, is AuthenticationFailed.
template <class Stream>
boost::asio::awaitable<Result<void, GatewayError>> authenticate_ingress(const IngressKey& key,
                                                                        Stream& stream) {
  std::array<uint8_t, kIngressPreambleHeader.size()> header{};
  std::array<uint8_t, IngressKey::kSize> candidate{};
  if (!co_await read_exact(stream, std::span<uint8_t>(header)) ||
      !co_await read_exact(stream, std::span<uint8_t>(candidate))) {
    co_return Err(GatewayError::authentication_failed());
  }
  bool header_ok = header == kIngressPreambleHeader;
  bool key_ok = key.matches(candidate);
  if (!header_ok || !key_ok) co_return Err(GatewayError::authentication_failed());
  co_return Result<void, GatewayError>();
}

}  // namespace quillmere::network_proxy
