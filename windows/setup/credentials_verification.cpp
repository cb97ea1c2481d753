#include "windows/setup/credentials_verification.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/sha256.h"
#include "win32/constants.h"
#include "win32/memory.h"
#include "win32/protect.h"
#include "windows/setup/verification.h"

namespace quillmere::windows {

namespace {

using V = SetupVerificationErrorVariants;

constexpr std::uint64_t kMaxBlobBytes = std::numeric_limits<std::uint32_t>::max();

// The decoded record's blobs are wiped when it goes: they are ciphertext,
// but the record is only ever a transit form.
struct WipedRecord {
  ProtectedCredentials record;
  ~WipedRecord() {
    detail::wipe_secret(record.offline_password.data(), record.offline_password.size());
    detail::wipe_secret(record.online_password.data(), record.online_password.size());
  }
};

}  // namespace

Result<SecretBytes, SetupVerificationError> dpapi_unprotect(std::string_view label,
                                                            std::span<const std::uint8_t> blob) {
  if (blob.size() > kMaxBlobBytes) {
    return Err(
        SetupVerificationError(V::CredentialPayloadTooLarge{label, blob.size(), kMaxBlobBytes}));
  }
  win32::DATA_BLOB in{static_cast<win32::DWORD>(blob.size()),
                      const_cast<win32::BYTE*>(blob.data())};
  win32::DATA_BLOB out{};
  if (auto unsealed = win32::CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr,
                                                CRYPTPROTECT_UI_FORBIDDEN, out);
      !unsealed) {
    return Err(SetupVerificationError(V::CredentialDecrypt{label, unsealed.error()}));
  }
  // Wiped over the length it reports, then freed, on every path.
  struct SystemOutput {
    win32::DATA_BLOB& blob;
    std::size_t wipe_bytes = 0;
    ~SystemOutput() {
      if (blob.pbData == nullptr) return;
      detail::wipe_secret(blob.pbData, wipe_bytes);
      (void)win32::LocalFree(blob.pbData);
    }
  } system_output{out};
  if (out.cbData != 0) {
    if (out.pbData == nullptr)
      return Err(SetupVerificationError(V::CredentialDecrypt{label, ERROR_INVALID_DATA}));
    auto size = win32::LocalSize(out.pbData);
    if (!size || *size < out.cbData) {
      // Only what the block holds may be written.
      system_output.wipe_bytes = size ? *size : 0;
      return Err(SetupVerificationError(V::CredentialDecrypt{label, ERROR_INVALID_DATA}));
    }
  }
  system_output.wipe_bytes = out.cbData;
  SecretBytes plaintext(out.cbData);
  if (out.cbData != 0) {
    (void)plaintext.append(std::basic_string_view<std::uint8_t>(out.pbData, out.cbData));
  }
  return plaintext;
}

Result<SecretUtf16, SetupVerificationError> decrypted_password_to_wide(std::string_view label,
                                                                       SecretBytes plaintext) {
  SecretBytes consumed = std::move(plaintext);  // wiped when this returns
  std::string_view text(reinterpret_cast<const char*>(consumed.data()), consumed.size());
  if (text.empty() || text.find('\0') != std::string_view::npos)
    return Err(SetupVerificationError(V::CredentialEncoding{label}));
  std::optional<SecretUtf16> wide = to_secret_utf16(text);
  if (!wide) return Err(SetupVerificationError(V::CredentialEncoding{label}));
  return std::move(*wide);
}

Result<void, SetupVerificationError> verify_protected_credentials(const InstalledSetup& installed,
                                                                  const NativeString& path,
                                                                  const win32::Handle& file) {
  auto bytes = read_rest_of_file(file);
  if (!bytes) return Err(SetupVerificationError(V::CredentialRead{path, std::move(bytes).error()}));
  std::string digest = sha256_hex(*bytes);
  if (!ascii_case_insensitive_equals(digest, installed.credential_sha256)) {
    return Err(SetupVerificationError(
        V::DigestMismatch{"credential record", installed.credential_sha256, std::move(digest)}));
  }
  auto decoded = decode_protected_credentials(*bytes);
  if (!decoded)
    return Err(SetupVerificationError(V::CredentialDecode{path, std::move(decoded).error()}));
  WipedRecord credentials{std::move(*decoded)};
  const ProtectedCredentials& record = credentials.record;
  if (record.version != kInstallationRecordVersion)
    return Err(SetupVerificationError(V::CredentialIdentityMismatch{}));

  QM_ASSIGN_OR_RETURN(SecretBytes offline_plain,
                      dpapi_unprotect("offline", record.offline_password));
  QM_ASSIGN_OR_RETURN(SecretUtf16 offline,
                      decrypted_password_to_wide("offline", std::move(offline_plain)));
  QM_ASSIGN_OR_RETURN(SecretBytes online_plain, dpapi_unprotect("online", record.online_password));
  QM_ASSIGN_OR_RETURN(SecretUtf16 online,
                      decrypted_password_to_wide("online", std::move(online_plain)));

  if (record.offline_name != installed.accounts.offline_name ||
      record.online_name != installed.accounts.online_name) {
    return Err(SetupVerificationError(V::CredentialIdentityMismatch{}));
  }
  if (offline.empty() || online.empty() || offline.view() == online.view())
    return Err(SetupVerificationError(V::CredentialIdentityMismatch{}));
  return {};  // both passwords wiped as they go
}

}  // namespace quillmere::windows
