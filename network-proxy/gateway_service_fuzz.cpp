// Feeds request heads (any bytes after a valid preamble) through the
// in-memory stream into the gateway's connection service, with a policy
// that allows no destination, and checks what any outcome must hold: the
// service ends, and what it wrote is a run of whole fixed responses (never
// a success), nothing after one that closes the connection.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network-proxy/gateway_service_testing.h"
#include "network-proxy/gateway_testing.h"

namespace {

using namespace quillmere::network_proxy;

const std::shared_ptr<const Gateway>& fuzz_gateway() {
  static const std::shared_ptr<const Gateway> gateway = [] {
    GatewayLimits limits;
    limits.max_requests_per_connection = 4;
    return testing::make_gateway(
        testing::both_sides(testing::compiled_policy(quillmere::policy::NetworkMode::Enabled,
                                                     quillmere::policy::DomainMode::Restricted)),
        limits, std::make_shared<testing::FakeResolver>());
  }();
  return gateway;
}

void check_responses(std::string_view written) {
  while (!written.empty()) {
    if (written.substr(0, 9) != "HTTP/1.1 " || written.substr(9, 3) == "200") std::abort();
    std::size_t end = written.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();
    std::string_view head = written.substr(0, end + 2);
    std::size_t length_at = head.find("content-length: ");
    if (length_at == std::string_view::npos) std::abort();
    std::size_t length =
        std::strtoul(std::string(head.substr(length_at + 16)).c_str(), nullptr, 10);
    if (end + 4 + length > written.size()) std::abort();
    bool closes = head.find("connection: close") != std::string_view::npos;
    written.remove_prefix(end + 4 + length);
    if (closes && !written.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // SOCKS5 has a fuzz target of its own.
  if (!input.empty() && input.front() == 0x05) input.front() = 'G';
  const std::shared_ptr<const Gateway>& gateway = fuzz_gateway();
  testing::Runtime runtime;
  testing::VirtualTime time;
  testing::ServiceExchange out = runtime.run_virtual(
      testing::serve_exchange(gateway, testing::preamble_of(gateway->ingress_key) + input));
  check_responses(out.received);
  return 0;
}

extern "C" const char* const* quillmere_fuzz_dictionary() {
  static const char* const kFragments[] = {"GET ",
                                           "CONNECT ",
                                           "POST ",
                                           "http://",
                                           "h:443",
                                           " HTTP/1.1\r\n",
                                           " HTTP/1.0\r\n",
                                           "Host: h\r\n",
                                           "\r\n",
                                           "content-length: ",
                                           "transfer-encoding: chunked\r\n",
                                           "connection: ",
                                           "0\r\n\r\n",
                                           "5\r\nhello\r\n",
                                           "/a?b=1",
                                           "[::1]:8080",
                                           nullptr};
  return kFragments;
}
