#include "base/sha256.h"

#include <openssl/sha.h>

#include <cstdlib>

// OpenSSL's low-level SHA-256 runs the same assembly as its EVP form but
// needs no provider fetch, which costs each short-lived program a few
// hundred microseconds at its first digest, and no allocated context. It
// is deprecated in OpenSSL 3, not removed.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace quillmere {
namespace {

static_assert(sizeof(SHA256_CTX) <= sizeof(Sha256::State), "the state must hold a SHA256_CTX");
static_assert(alignof(SHA256_CTX) <= alignof(Sha256::State));

SHA256_CTX* context_of(Sha256::State& state) { return reinterpret_cast<SHA256_CTX*>(&state); }

void check(int ok) {
  // These calls cannot fail on valid arguments: a wrong digest must never be
  // returned, so a failure is a broken library.
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() { check(SHA256_Init(context_of(state_))); }
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (finished_) {
    check(SHA256_Init(context_of(state_)));
    finished_ = false;
  }
  if (!bytes.empty()) check(SHA256_Update(context_of(state_), bytes.data(), bytes.size()));
}

// The state starts afresh only if it is used again.
Sha256Digest Sha256::finish() {
  if (finished_) check(SHA256_Init(context_of(state_)));
  finished_ = true;
  Sha256Digest digest{};
  check(SHA256_Final(digest.data(), context_of(state_)));
  return digest;
}

}  // namespace quillmere
