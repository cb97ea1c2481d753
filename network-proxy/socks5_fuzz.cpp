// Feeds arbitrary client bytes to the SOCKS5 negotiation and checks what
// any outcome must hold: the negotiation writes only one of the answers it
// may give, a success consumes exactly one greeting and one request and
// leaves the rest, and an accepted target has a host and a non-zero port.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network-proxy/socks5_testing.h"

namespace {

using namespace quillmere::network_proxy;

bool allowed_answer(std::string_view written) {
  static const std::string kChosen("\x05\x00", 2);
  if (written.empty() || written == std::string_view("\x05\xff", 2) || written == kChosen)
    return true;
  if (written.size() != 12 || written.substr(0, 2) != kChosen) return false;
  std::string_view reply = written.substr(2);
  auto code = static_cast<uint8_t>(reply[1]);
  if (code != 0x01 && code != 0x07 && code != 0x08) return false;
  return reply.substr(0, 1) == "\x05" &&
         reply.substr(2) == std::string_view("\x00\x01\0\0\0\0\0\0", 8);
}

// The length of the greeting and request at the front of a valid input.
std::size_t request_length(std::string_view input) {
  std::size_t greeting = 2 + static_cast<uint8_t>(input[1]);
  std::size_t atyp = greeting + 3;
  switch (static_cast<uint8_t>(input[atyp])) {
    case 0x01:
      return atyp + 1 + 4 + 2;
    case 0x03:
      return atyp + 1 + 1 + static_cast<uint8_t>(input[atyp + 1]) + 2;
    default:
      return atyp + 1 + 16 + 2;
  }
}

}  // namespace

// The first byte chooses how much of a valid exchange comes before the
// rest, so generated inputs reach the request and the address as often as
// the greeting.
std::string shaped(const uint8_t* data, size_t size) {
  static const std::string kPrefixes[] = {"", std::string("\x05\x01\x00", 3),
                                          std::string("\x05\x01\x00\x05\x01\x00", 6)};
  if (size == 0) return {};
  std::string input = kPrefixes[data[0] % 3];
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  return input;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string whole = shaped(data, size);
  std::string_view input(whole);
  testing::Socks5Exchange exchange = testing::socks5_exchange(input);
  if (!allowed_answer(exchange.written)) std::abort();
  if (exchange.unread.size() > input.size()) std::abort();
  if (input.substr(input.size() - exchange.unread.size()) != exchange.unread) std::abort();
  if (exchange.result) {
    if (exchange.written != std::string_view("\x05\x00", 2)) std::abort();
    if (exchange.result->port == 0 || exchange.result->host.empty()) std::abort();
    if (input.size() - exchange.unread.size() != request_length(input)) std::abort();
  } else {
    auto kind = exchange.result.error().kind;
    if (kind != GatewayError::Kind::InvalidSocksRequest &&
        kind != GatewayError::Kind::InvalidAuthority && kind != GatewayError::Kind::Io)
      std::abort();
  }
  return 0;
}

extern "C" const char* const* quillmere_fuzz_dictionary() {
  // Address types with their addresses and a port, without NUL bytes.
  static const char* const kFragments[] = {"\x01\x7f\x01\x01\x01\x01\xbb",
                                           "\x03\x0b"
                                           "example.com\x01\xbb",
                                           "\x04",
                                           "\x05\x02\x02",
                                           "\x01\xbb",
                                           "@",
                                           ":",
                                           "\xc3\x28",
                                           nullptr};
  return kFragments;
}
