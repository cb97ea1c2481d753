#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cstdlib>

#include "base/sha256.h"

namespace quillmere {
namespace {

void check(NTSTATUS status) {
  // These calls cannot fail on valid arguments: a wrong digest must never be
  // returned, so a failure is a broken system.
  if (!BCRYPT_SUCCESS(status)) std::abort();
}

// One provider for the process, opened at the first digest and never closed.
// A reusable hash object starts afresh after each finish, so a state needs
// one object for its whole life.
BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    check(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr,
                                      BCRYPT_HASH_REUSABLE_FLAG));
    return opened;
  }();
  return handle;
}

static_assert(sizeof(BCRYPT_HASH_HANDLE) <= sizeof(Sha256::State));

BCRYPT_HASH_HANDLE& hash_of(Sha256::State& state) {
  return *reinterpret_cast<BCRYPT_HASH_HANDLE*>(&state);
}

}  // namespace

Sha256::Sha256() {
  hash_of(state_) = nullptr;
  // The system keeps the hash object's memory.
  check(BCryptCreateHash(provider(), &hash_of(state_), nullptr, 0, nullptr, 0,
                         BCRYPT_HASH_REUSABLE_FLAG));
}

Sha256::~Sha256() { BCryptDestroyHash(hash_of(state_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // The object is fresh again after a finish.
  finished_ = false;
  // The call takes a 32-bit length.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  while (!bytes.empty()) {
    std::span<const std::uint8_t> chunk = bytes.first(std::min(bytes.size(), kChunk));
    check(BCryptHashData(hash_of(state_), const_cast<PUCHAR>(chunk.data()),
                         static_cast<ULONG>(chunk.size()), 0));
    bytes = bytes.subspan(chunk.size());
  }
}

Sha256Digest Sha256::finish() {
  finished_ = true;
  Sha256Digest digest{};
  check(BCryptFinishHash(hash_of(state_), digest.data(), static_cast<ULONG>(digest.size()), 0));
  return digest;
}

}  // namespace quillmere
