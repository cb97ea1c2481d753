// Data protection in the stand-in. Each scope has one random 256-bit key,
// made on first use in its own machine-state store (an owner-only file:
// "data-protection-machine" or "data-protection-user-<SID>"); no key is
// built into the code, and keys and plaintexts are wiped from memory after
// use. A blob is
//   "QMDP" | version 1 | scope (0 user, 1 machine) | key id (16 bytes)
//   | description length (4, little-endian) | description (UTF-16)
//   | nonce (12) | ciphertext | tag (16)
// with everything before the ciphertext, and the entropy, authenticated; the
// key id (a digest of the key) tells a blob of another machine at once.
#include "win32/protect.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/native_string.h"
#include "base/sha256.h"
#include "win32/fault.h"
#include "win32/security_internal.h"
#include "win32/standin/host_random.h"
#include "win32/standin/machine_store.h"
#include "win32/standin/token.h"

namespace quillmere::win32 {
namespace standin {
namespace {

constexpr char kMagic[] = {'Q', 'M', 'D', 'P'};
constexpr BYTE kVersion = 1;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyIdBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kFixedHeader = sizeof kMagic + 2 + kKeyIdBytes + 4;
constexpr char kKeyHeader[] = "quillmere-data-protection-key 1\n";

// Key material that wipes itself.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  std::array<unsigned char, kKeyIdBytes> id() const {
    std::string seed = "quillmere-data-protection-key-id:";
    seed.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    Sha256Digest digest = sha256(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    std::array<unsigned char, kKeyIdBytes> id{};
    std::memcpy(id.data(), digest.data(), id.size());
    return id;
  }
};

// Wipes a text that held key material.
struct Wiped {
  std::string& text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

bool parse_key(const std::string& text, Key& key) {
  std::string_view view(text);
  if (!view.starts_with(kKeyHeader)) return false;
  view.remove_prefix(sizeof kKeyHeader - 1);
  if (view.size() < kKeyBytes * 2) return false;
  return decode_hex(view.substr(0, kKeyBytes * 2), key.bytes);
}

std::string store_name(bool machine) {
  if (machine) return "data-protection-machine";
  auto sid = security_detail::sid_text(current_user_sid());
  return "data-protection-user-" + (sid ? utf16_to_utf8_lossy(*sid) : std::string("unknown"));
}

// The scope's key; `create` makes it when the machine has none yet.
Win32Result<std::unique_ptr<Key>> scope_key(bool machine, bool create) {
  auto key = std::make_unique<Key>();
  std::string name = store_name(machine);
  QM_ASSIGN_OR_RETURN(std::string text, read_machine_store(name));
  Wiped wipe_text{text};
  if (!text.empty()) {
    if (!parse_key(text, *key)) return Err(ERROR_INVALID_DATA);
    return key;
  }
  if (!create) return Err(ERROR_INVALID_DATA);  // nothing was ever sealed here
  QM_RETURN_IF_ERROR(update_machine_store(name, [&](std::string& content) -> Win32Result<bool> {
    if (!content.empty()) {  // another process made it first
      bool parsed = parse_key(content, *key);
      OPENSSL_cleanse(content.data(), content.size());
      if (!parsed) return Err(ERROR_INVALID_DATA);
      return false;
    }
    if (!host_random(key->bytes)) return Err(ERROR_GEN_FAILURE);
    content = kKeyHeader;
    push_hex_bytes(key->bytes, content);
    content += "\n";
    return true;
  }));
  return key;
}

// AES-256-GCM on OpenSSL's AES block and GCM mode themselves. The EVP form
// fetches the cipher from a provider at its first use, which builds the
// method of every cipher the provider has: most of what unprotecting one
// password cost the bootstrap, and the whole provider in a program linking
// OpenSSL statically. The blobs are the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the AES calls, kept in OpenSSL 3
class Gcm {
 public:
  Gcm(const Key& key, std::span<const BYTE> nonce) {
    if (AES_set_encrypt_key(key.bytes.data(), 8 * kKeyBytes, &aes_) != 0) return;
    context_ = CRYPTO_gcm128_new(&aes_, reinterpret_cast<block128_f>(AES_encrypt));
    if (context_) CRYPTO_gcm128_setiv(context_, nonce.data(), nonce.size());
  }
  Gcm(const Gcm&) = delete;  // the context points at the key schedule
  Gcm& operator=(const Gcm&) = delete;
  ~Gcm() {
    CRYPTO_gcm128_release(context_);  // wipes it
    OPENSSL_cleanse(&aes_, sizeof aes_);
  }

  // The authenticated data: the header up to the ciphertext, then the
  // entropy.
  bool associate(std::span<const BYTE> header, std::span<const BYTE> entropy) {
    return context_ && CRYPTO_gcm128_aad(context_, header.data(), header.size()) == 0 &&
           (entropy.empty() || CRYPTO_gcm128_aad(context_, entropy.data(), entropy.size()) == 0);
  }
  bool encrypt(std::span<const BYTE> in, BYTE* out) {
    return in.empty() || CRYPTO_gcm128_encrypt(context_, in.data(), out, in.size()) == 0;
  }
  bool decrypt(std::span<const BYTE> in, BYTE* out) {
    return in.empty() || CRYPTO_gcm128_decrypt(context_, in.data(), out, in.size()) == 0;
  }
  void tag(BYTE* out) { CRYPTO_gcm128_tag(context_, out, kTagBytes); }
  // Compared in constant time.
  bool tag_matches(const BYTE* tag) { return CRYPTO_gcm128_finish(context_, tag, kTagBytes) == 0; }

 private:
  AES_KEY aes_{};
  GCM128_CONTEXT* context_ = nullptr;
};
#pragma GCC diagnostic pop

std::span<const BYTE> bytes_of(const DATA_BLOB* blob) {
  if (!blob || blob->cbData == 0 || !blob->pbData) return {};
  return {blob->pbData, blob->cbData};
}

void put32(std::vector<BYTE>& out, DWORD value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

Win32Result<BYTE*> local_copy(std::span<const BYTE> bytes) {
  QM_ASSIGN_OR_RETURN(HLOCAL block, LocalAlloc(LPTR, bytes.size()));
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  return static_cast<BYTE*>(block);
}

Win32Result<void> protect(const DATA_BLOB& data_in, const char16_t* description,
                          const DATA_BLOB* entropy, DWORD flags, DATA_BLOB& data_out) {
  if (data_in.cbData > 0 && !data_in.pbData) return Err(ERROR_INVALID_PARAMETER);
  bool machine = flags & CRYPTPROTECT_LOCAL_MACHINE;
  QM_ASSIGN_OR_RETURN(auto key, scope_key(machine, true));
  std::u16string_view text = description ? std::u16string_view(description) : u"";

  // Room for the whole blob first, so that no part appended moves it.
  std::vector<BYTE> blob;
  blob.reserve(kFixedHeader + text.size() * 2 + kNonceBytes + data_in.cbData + kTagBytes);
  blob.insert(blob.end(), kMagic, kMagic + sizeof kMagic);
  blob.push_back(kVersion);
  blob.push_back(machine ? 1 : 0);
  auto id = key->id();
  blob.insert(blob.end(), id.begin(), id.end());
  put32(blob, static_cast<DWORD>(text.size() * 2));
  const auto* text_bytes = reinterpret_cast<const BYTE*>(text.data());
  blob.insert(blob.end(), text_bytes, text_bytes + text.size() * 2);
  std::array<unsigned char, kNonceBytes> nonce{};
  if (!host_random(nonce)) return Err(ERROR_GEN_FAILURE);
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  std::size_t header = blob.size();
  blob.resize(header + data_in.cbData + kTagBytes);

  Gcm cipher(*key, nonce);
  bool sealed = cipher.associate({blob.data(), header}, bytes_of(entropy)) &&
                cipher.encrypt(bytes_of(&data_in), blob.data() + header);
  if (!sealed) return Err(ERROR_GEN_FAILURE);
  cipher.tag(blob.data() + header + data_in.cbData);
  QM_ASSIGN_OR_RETURN(BYTE * out, local_copy(blob));
  data_out = {static_cast<DWORD>(blob.size()), out};
  return {};
}

DWORD read32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

Win32Result<void> unprotect(const DATA_BLOB& data_in, char16_t** description,
                            const DATA_BLOB* entropy, DATA_BLOB& data_out) {
  if (data_in.cbData > 0 && !data_in.pbData) return Err(ERROR_INVALID_PARAMETER);
  std::span<const BYTE> blob = bytes_of(&data_in);
  if (blob.size() < kFixedHeader + kNonceBytes + kTagBytes ||
      std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0 || blob[4] != kVersion || blob[5] > 1) {
    return Err(ERROR_INVALID_DATA);
  }
  DWORD text_bytes = read32(blob.data() + kFixedHeader - 4);
  if (text_bytes % 2 != 0 || text_bytes > blob.size() - kFixedHeader - kNonceBytes - kTagBytes) {
    return Err(ERROR_INVALID_DATA);
  }
  std::size_t header = kFixedHeader + text_bytes + kNonceBytes;
  std::size_t length = blob.size() - header - kTagBytes;
  QM_ASSIGN_OR_RETURN(auto key, scope_key(blob[5] == 1, false));
  auto id = key->id();
  if (std::memcmp(id.data(), blob.data() + 6, id.size()) != 0) return Err(ERROR_INVALID_DATA);

  QM_ASSIGN_OR_RETURN(HLOCAL block, LocalAlloc(LPTR, length));
  auto* plain = static_cast<BYTE*>(block);
  Gcm cipher(*key, blob.subspan(header - kNonceBytes, kNonceBytes));
  bool opened = cipher.associate(blob.first(header), bytes_of(entropy)) &&
                cipher.decrypt(blob.subspan(header, length), plain) &&
                cipher.tag_matches(blob.data() + header + length);
  if (!opened) {
    OPENSSL_cleanse(plain, length);
    LocalFree(plain);
    return Err(ERROR_INVALID_DATA);
  }
  if (description) {
    std::u16string text(text_bytes / 2, u'\0');
    std::memcpy(text.data(), blob.data() + kFixedHeader, text_bytes);
    auto copy = local_string(text);
    if (!copy) {
      OPENSSL_cleanse(plain, length);
      LocalFree(plain);
      return Err(copy.error());
    }
    *description = *copy;
  }
  data_out = {static_cast<DWORD>(length), plain};
  return {};
}

}  // namespace
}  // namespace standin

Win32Result<void> CryptProtectData(const DATA_BLOB& data_in, const char16_t* description,
                                   const DATA_BLOB* entropy, void* reserved, const void* prompt,
                                   DWORD flags, DATA_BLOB& data_out) {
  QM_WIN32_FAULT("CryptProtectData");
  (void)reserved;
  (void)prompt;
  return security_detail::noted_error(
      standin::protect(data_in, description, entropy, flags, data_out));
}

Win32Result<void> CryptUnprotectData(const DATA_BLOB& data_in, char16_t** description,
                                     const DATA_BLOB* entropy, void* reserved, const void* prompt,
                                     DWORD flags, DATA_BLOB& data_out) {
  QM_WIN32_FAULT("CryptUnprotectData");
  (void)reserved;
  (void)prompt;
  (void)flags;
  return security_detail::noted_error(standin::unprotect(data_in, description, entropy, data_out));
}

}  // namespace quillmere::win32
