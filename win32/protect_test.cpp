#include "win32/protect.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/wine_testing.h"
#include "win32/fault.h"
#include "win32/testing/test_machine.h"
#ifdef _WIN32
// The data protection flags (dpapi.h).
#include "win32/system/windows_api.h"
#endif

namespace quillmere::win32 {
namespace {

constexpr DWORD kMachineScope = CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN;

class DataProtectionTest : public ::testing::Test {
 protected:
  // The blob of `secret`, copied out of its local block (which is freed).
  std::vector<BYTE> seal(std::string secret, DWORD flags = kMachineScope,
                         const char16_t* description = nullptr,
                         const DATA_BLOB* entropy = nullptr) {
    DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(secret.data())};
    DATA_BLOB out{};
    EXPECT_TRUE(CryptProtectData(in, description, entropy, nullptr, nullptr, flags, out));
    EXPECT_EQ(*LocalSize(out.pbData), out.cbData);
    std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
  }
  Win32Result<std::string> unseal(std::vector<BYTE> blob, const DATA_BLOB* entropy = nullptr,
                                  char16_t** description = nullptr) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{};
    QM_RETURN_IF_ERROR(CryptUnprotectData(in, description, entropy, nullptr, nullptr,
                                          CRYPTPROTECT_UI_FORBIDDEN, out));
    EXPECT_EQ(*LocalSize(out.pbData), out.cbData);
    std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return plain;
  }

  standin::TestMachine machine_;
  const std::string password_ = "Q#k7" + std::string(64, 'A');
};

TEST_F(DataProtectionTest, RoundTripsWithoutTheSecretInTheClear) {
  std::vector<BYTE> blob = seal(password_);
  EXPECT_EQ(*unseal(blob), password_);
  EXPECT_EQ(std::search(blob.begin(), blob.end(), password_.begin(), password_.end()), blob.end());
  EXPECT_NE(seal(password_), blob);  // a fresh nonce each time

#ifndef _WIN32
  // The stand-in's key was made on first use, readable by its owner only.
  auto key = std::filesystem::status(machine_.root() + "/data-protection-machine");
  EXPECT_EQ(key.permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

  // Empty input, the user scope and a description with entropy all come back.
  EXPECT_EQ(*unseal(seal("")), "");
  EXPECT_EQ(*unseal(seal(password_, CRYPTPROTECT_UI_FORBIDDEN)), password_);
  BYTE salt[] = {1, 2, 3};
  DATA_BLOB entropy{sizeof salt, salt};
  char16_t* description = nullptr;
  EXPECT_EQ(*unseal(seal(password_, kMachineScope, u"sandbox", &entropy), &entropy, &description),
            password_);
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(std::u16string_view(description), u"sandbox");
  LocalFree(description);
}

TEST_F(DataProtectionTest, AFlippedBitAnywhereIsRefused) {
  if (quillmere::testing::running_under_wine()) {
    GTEST_SKIP() << "Wine's CryptUnprotectData leaves bytes of its blob unchecked: "
                    "a blob changed there unseals";
  }
  BYTE salt[] = {1, 2, 3};
  DATA_BLOB entropy{sizeof salt, salt};
  std::vector<BYTE> blob = seal(password_, kMachineScope, u"d", &entropy);
  ASSERT_TRUE(unseal(blob, &entropy));
  // In the stand-in's layout: magic, scope, key id, description, nonce,
  // ciphertext, tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{10}, std::size_t{26},
                         std::size_t{30}, std::size_t{50}, blob.size() - 1}) {
    std::vector<BYTE> changed = blob;
    changed[at] ^= 0x01;
    auto unsealed = unseal(changed, &entropy);
    ASSERT_FALSE(unsealed) << at;
    EXPECT_EQ(unsealed.error(), ERROR_INVALID_DATA) << at;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
}

TEST_F(DataProtectionTest, ChangedOrForeignBlobsAreRefused) {
  BYTE salt[] = {1, 2, 3};
  DATA_BLOB entropy{sizeof salt, salt};
  std::vector<BYTE> blob = seal(password_, kMachineScope, u"d", &entropy);
  ASSERT_TRUE(unseal(blob, &entropy));
  EXPECT_EQ(unseal({blob.begin(), blob.end() - 1}, &entropy).error(), ERROR_INVALID_DATA);
  EXPECT_EQ(unseal({}).error(), ERROR_INVALID_DATA);
  EXPECT_EQ(unseal(blob).error(), ERROR_INVALID_DATA);  // without its entropy

  std::vector<BYTE> plain = seal(password_);
#ifndef _WIN32
  {
    // Another machine root is another machine, with a key of its own.
    standin::TestMachine other;
    EXPECT_EQ(unseal(plain).error(), ERROR_INVALID_DATA);  // no key there at all
    seal("other");
    EXPECT_EQ(unseal(plain).error(), ERROR_INVALID_DATA);  // its own key
  }
#endif
  EXPECT_EQ(*unseal(plain), password_);

  DATA_BLOB announced{4, nullptr}, out{};
  EXPECT_EQ(
      CryptProtectData(announced, nullptr, nullptr, nullptr, nullptr, kMachineScope, out).error(),
      ERROR_INVALID_PARAMETER);
  testing::fail_call("CryptProtectData", 1, ERROR_ACCESS_DENIED);
  DATA_BLOB in{1, plain.data()};
  EXPECT_EQ(CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, kMachineScope, out).error(),
            ERROR_ACCESS_DENIED);
  testing::clear_faults();
}

#ifndef _WIN32
// The stand-in's blob format. Blobs sealed before stay readable and other
// processes of the layer read ours: the cipher is AES-256-GCM under the
// stored machine key, with the header and then the entropy authenticated,
// checked here against OpenSSL's EVP form in both directions.
TEST_F(DataProtectionTest, BlobsAreAes256GcmUnderTheStoredKey) {
  BYTE salt[] = {1, 2, 3};
  DATA_BLOB entropy{sizeof salt, salt};
  std::vector<BYTE> blob = seal(password_, kMachineScope, u"d", &entropy);
  std::stringstream stored;
  stored << std::ifstream(machine_.root() + "/data-protection-machine").rdbuf();
  std::string text = stored.str();
  std::array<std::uint8_t, 32> key{};
  ASSERT_TRUE(decode_hex(std::string_view(text).substr(text.find('\n') + 1, 64), key));

  constexpr std::size_t kHeader = 4 + 2 + 16 + 4 + 2 + 12;  // description "d", nonce
  ASSERT_EQ(blob.size(), kHeader + password_.size() + 16);
  // `out` gets the ciphertext or plaintext of `in`; `tag` is read or written.
  auto run = [&](bool encrypt, const std::vector<BYTE>& header, std::span<const BYTE> in, BYTE* out,
                 BYTE* tag) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(),
                                header.data() + header.size() - 12, encrypt) == 1 &&
              EVP_CipherUpdate(context, nullptr, &n, header.data(), int(header.size())) == 1 &&
              EVP_CipherUpdate(context, nullptr, &n, salt, sizeof salt) == 1 &&
              EVP_CipherUpdate(context, out, &n, in.data(), int(in.size())) == 1 &&
              (encrypt || EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1) &&
              EVP_CipherFinal_ex(context, out + n, &n) == 1 &&
              (!encrypt || EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1);
    EVP_CIPHER_CTX_free(context);
    return ok;
  };
  std::vector<BYTE> header(blob.begin(), blob.begin() + kHeader);
  std::string plain(password_.size(), '\0');
  ASSERT_TRUE(run(false, header, std::span(blob).subspan(kHeader, password_.size()),
                  reinterpret_cast<BYTE*>(plain.data()), blob.data() + blob.size() - 16));
  EXPECT_EQ(plain, password_);

  // A blob made outside under a nonce of its own opens here.
  std::fill(header.end() - 12, header.end(), BYTE{7});
  std::string secret = "made elsewhere";
  std::vector<BYTE> made = header;
  made.resize(kHeader + secret.size() + 16);
  ASSERT_TRUE(run(true, header, {reinterpret_cast<const BYTE*>(secret.data()), secret.size()},
                  made.data() + kHeader, made.data() + kHeader + secret.size()));
  EXPECT_EQ(*unseal(made, &entropy), secret);
}
#endif  // _WIN32

}  // namespace
}  // namespace quillmere::win32
