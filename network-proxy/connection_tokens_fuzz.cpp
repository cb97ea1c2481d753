// Feeds arbitrary Connection values (the input split at line feeds) to the
// token reader on both sides and checks what any outcome must hold: an
// accepted block gives one lower-case token name per comma-separated
// piece, and a refused one the error of its side with one of the two
// reasons.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "network-proxy/http.h"

namespace {

using namespace quillmere::network_proxy;

bool is_token(std::string_view name) {
  if (name.empty() || name.size() > 65535) return false;
  for (unsigned char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void check(const std::vector<std::string_view>& values, HeaderSide side) {
  auto tokens = connection_header_tokens(values, side);
  if (!tokens) {
    auto expected = side == HeaderSide::Request ? GatewayError::Kind::InvalidHttpRequest
                                                : GatewayError::Kind::InvalidHttpResponse;
    if (tokens.error().kind != expected) std::abort();
    std::string_view reason = tokens.error().reason;
    if (reason != "Connection header contains non-ASCII data" &&
        reason != "Connection header contains an invalid field name")
      std::abort();
    return;
  }
  std::size_t pieces = 0;
  for (std::string_view value : values) {
    pieces += 1;
    for (char c : value) pieces += c == ',';
  }
  if (tokens->size() != pieces) std::abort();
  for (const std::string& name : *tokens) {
    if (!is_token(name)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> values;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    values.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  check(values, HeaderSide::Request);
  check(values, HeaderSide::Response);
  return 0;
}

extern "C" const char* const* quillmere_fuzz_dictionary() {
  static const char* const kFragments[] = {"close",    "Keep-Alive", "upgrade", ",",    ", ",
                                           "\t",       "\n",         " ",       "\x7f", "\x80",
                                           "\xc3\xa9", "x-a.b",      nullptr};
  return kFragments;
}
