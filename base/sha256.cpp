#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace quillmere {
namespace {

void check(int ok) {
  // EVP only fails here on allocation failure or a broken library: nothing a
  // caller could recover from, and a wrong digest must never be returned.
  if (ok != 1) std::abort();
}

// The algorithm fetched once: EVP_sha256() is fetched afresh by every
// initialisation that names it.
const EVP_MD* algorithm() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;  // kept for the life of the process
  }();
  return md;
}

void start(evp_md_ctx_st* context) { check(EVP_DigestInit_ex2(context, algorithm(), nullptr)); }

Sha256Digest final_digest(evp_md_ctx_st* context) {
  Sha256Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context, digest.data(), &length));
  if (length != digest.size()) std::abort();
  return digest;
}

// One context per thread for one-shot digests: no allocation per digest.
struct OneShotContext {
  evp_md_ctx_st* context = EVP_MD_CTX_new();
  OneShotContext() {
    if (context == nullptr) std::abort();
  }
  ~OneShotContext() { EVP_MD_CTX_free(context); }
};

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) std::abort();
  start(context_);
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (finished_) {
    start(context_);
    finished_ = false;
  }
  if (!bytes.empty()) check(EVP_DigestUpdate(context_, bytes.data(), bytes.size()));
}

// The state starts afresh only if it is used again.
Sha256Digest Sha256::finish() {
  if (finished_) start(context_);
  finished_ = true;
  return final_digest(context_);
}

Sha256Digest sha256(std::string_view bytes) {
  thread_local OneShotContext one_shot;
  start(one_shot.context);
  if (!bytes.empty()) check(EVP_DigestUpdate(one_shot.context, bytes.data(), bytes.size()));
  return final_digest(one_shot.context);
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace quillmere
