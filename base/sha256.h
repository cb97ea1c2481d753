// SHA-256 (OpenSSL on Linux, CNG on Windows: sha256_openssl.cpp and
// sha256_cng.cpp), and the lower-case hex form of digests.
//
//   Sha256 hasher;
//   hasher.update(part_one);
//   hasher.update(part_two);
//   std::string hex = to_hex(hasher.finish());
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/hex.h"  // to_hex, push_hex_bytes

namespace quillmere {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256 state. Feeding the same bytes in any split gives the
// same digest; finish() ends the state (a further update starts afresh).
class Sha256 {
 public:
  // Room for OpenSSL's state, kept inline so that a digest allocates
  // nothing; on Windows it holds the handle of CNG's hash object.
  struct alignas(8) State {
    std::byte bytes[112];
  };

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();

 private:
  State state_;
  bool finished_ = false;
};

Sha256Digest sha256(std::string_view bytes);
// SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace quillmere
