/*
 * Seals the two sandbox passwords and stores them with their account names as one record in the
 * state directory. Each password is sealed separately, then the record is encoded, written durably
 * and hashed in that order, so a failure in sealing or encoding leaves an earlier file untouched.
 */
#include "windows/bin/windows_setup/credentials.h"

#include <limits>

#include "base/sha256.h"
#include "policy/path_join.h"
#include "win32/memory.h"
#include "win32/protect.h"
#include "windows/bin/windows_setup/durable_write.h"
#include "windows/setup/installation_records.h"

namespace quillmere::windows::setup_program {
namespace {

constexpr SetupStage kStage = SetupStage::Credentials;
constexpr SetupFailureCode kProtect = SetupFailureCode::DpapiProtect;

// Only a view: it makes no further copy of the password, and the secret must outlive it.
std::span<const std::uint8_t> bytes_of(const SecretText& secret) {
  return {reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()};
}

}  // namespace

SetupStep<std::vector<std::uint8_t>> dpapi_protect_machine(std::span<const std::uint8_t> bytes) {
  // The API takes a 32-bit length. Without this check the cast below would cut a larger size:
  // 4294967301 bytes would become 5, and only the first five would be sealed.
  if (bytes.size() > std::numeric_limits<win32::DWORD>::max()) {
    return Err(
        SetupFailure::plain(kStage, kProtect, "sandbox credential exceeds DPAPI input limits"));
  }
  // The API only reads its input.
  win32::DATA_BLOB in{static_cast<win32::DWORD>(bytes.size()),
                      const_cast<win32::BYTE*>(bytes.data())};
  win32::DATA_BLOB out{};
  if (auto sealed =
          win32::CryptProtectData(in, nullptr, nullptr, nullptr, nullptr,
                                  CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, out);
      !sealed) {
    return Err(SetupFailure::windows(kStage, kProtect, sealed.error(),
                                     "Windows DPAPI could not protect a sandbox credential"));
  }
  // Ownership is taken before the checks, so each return below frees the buffer that DPAPI
  // allocated.
  win32::LocalPtr<win32::BYTE> blob(out.pbData);
  if (out.cbData != 0 && out.pbData == nullptr) {
    return Err(SetupFailure::plain(
        kStage, kProtect, "Windows DPAPI returned no protected buffer for a nonzero length"));
  }
  if (out.pbData != nullptr) {
    auto size = win32::LocalSize(out.pbData);
    // An allocation may be larger than the declared length, so only a smaller one is refused; the
    // copy below would read past its end.
    if (!size || *size < out.cbData) {
      return Err(SetupFailure::plain(
          kStage, kProtect,
          "Windows DPAPI returned a protected buffer shorter than its declared length"));
    }
  }
  return std::vector<std::uint8_t>(out.pbData, out.pbData + out.cbData);
}

SetupStep<std::string> write_protected_credentials(const SetupRequest& request,
                                                   const SandboxAccounts& accounts) {
  ProtectedCredentials record;
  record.offline_name = accounts.offline_name;
  // The first failure ends the function, so no record is written with just one password sealed.
  QM_ASSIGN_OR_RETURN(record.offline_password,
                      dpapi_protect_machine(bytes_of(accounts.offline_password)));
  record.online_name = accounts.online_name;
  QM_ASSIGN_OR_RETURN(record.online_password,
                      dpapi_protect_machine(bytes_of(accounts.online_password)));
  auto bytes = encode_record(record);
  if (!bytes) {
    return Err(SetupFailure::plain(
        kStage, SetupFailureCode::CredentialSerialize,
        "failed to encode protected sandbox credentials: " + bytes.error().display()));
  }
  // Machine scope lets any process of this machine unprotect the blobs: what
  // keeps them to the owner is this file's owner-only descriptor.
  NativeString path =
      policy::join_native_path(request.state_directory, NativeString(kCredentialsFileName));
  QM_RETURN_IF_ERROR(write_protected_file_durably(
      path, request.owner_sid, ProtectedDescriptor::owner_only(), *bytes, kCredentialRecordWrite));
  return sha256_hex(*bytes);
}

}  // namespace quillmere::windows::setup_program
