// The primitives the native programs use, after the programs' OpenSSL start
// and before anything else in this process touches OpenSSL: each must still
// be found through its provider name, with the known answers.
#include "base/program_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/hex.h"
#include "base/sha256.h"

namespace quillmere {
namespace {

TEST(ProgramCrypto, PrimitivesAnswerWithoutTheLegacyTables) {
  start_program_crypto();

  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(to_hex(std::span<const unsigned char>(digest, length)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::array<unsigned char, 32> derived{};
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("password", 8, reinterpret_cast<const unsigned char*>("salt"), 4, 1,
                              EVP_sha256(), derived.size(), derived.data()),
            1);
  EXPECT_EQ(to_hex(derived), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");

  // AES-256-GCM with a zero key and nonce over one zero block.
  const std::array<unsigned char, 32> key{};
  const std::array<unsigned char, 12> nonce{};
  const std::array<unsigned char, 16> plain{};
  std::array<unsigned char, 16> sealed{}, tag{};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ASSERT_NE(context, nullptr);
  int written = 0, final_written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context, sealed.data(), &written, plain.data(), plain.size()), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(context, sealed.data() + written, &final_written), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, tag.size(), tag.data()), 1);
  EVP_CIPHER_CTX_free(context);
  EXPECT_EQ(to_hex(sealed), "cea7403d4d606b6e074ec5d3baf39d18");
  EXPECT_EQ(to_hex(tag), "d0d1c8a799996bf0265b98b5d48ab919");

  std::array<unsigned char, 16> random{};
  EXPECT_EQ(RAND_bytes(random.data(), random.size()), 1);
}

}  // namespace
}  // namespace quillmere
