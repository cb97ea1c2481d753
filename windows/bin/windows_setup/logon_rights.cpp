/*
 * Changes the rights a sandbox account holds in the local security policy and proves the change by
 * reading it back. On install, apply_logon_rights opens the policy, grants, removes and hands the
 * same policy handle and SID to verify_logon_rights, which decides success. On uninstall,
 * remove_all_logon_rights strips the account without a read-back. Statuses from the security
 * authority are turned into Win32 codes before they enter a failure. A failure partway undoes
 * nothing, but either function can be run again.
 */
#include "windows/bin/windows_setup/logon_rights.h"

#include <string>

#include "base/ascii.h"
#include "base/native_string.h"
#include "base/quote.h"
#include "win32/security.h"
#include "windows/bin/windows_setup/sandbox_accounts.h"

namespace quillmere::windows::setup_program {
namespace {

constexpr SetupStage kStage = SetupStage::AccountRights;
// Used for the required right as well as the obsolete ones. On the apply path only an unparsable
// SID has a code of its own.
constexpr SetupFailureCode kCode = SetupFailureCode::BatchLogonRight;
// The most UTF-16 units an LSA string's 16-bit byte length can hold.
constexpr std::size_t kMaxLsaUnits = 32767;

// The security authority answers with NTSTATUS values while failures carry Win32 codes, so
// STATUS_ACCESS_DENIED is reported as ERROR_ACCESS_DENIED.
SetupFailure lsa_failure(win32::NTSTATUS status, std::string detail) {
  return SetupFailure::windows(kStage, kCode, win32::LsaNtStatusToWinError(status),
                               std::move(detail));
}

using LsaRights = CallerFreed<win32::LSA_UNICODE_STRING, &win32::LsaFreeMemory>;

// Case is ignored, so a right that Windows spells with other capitals still counts as held.
bool contains_right(const std::vector<std::string>& rights, std::u16string_view right) {
  const std::string wanted = utf16_to_utf8_lossy(right);
  for (const std::string& held : rights) {
    if (ascii_case_insensitive_equals(held, wanted)) return true;
  }
  return false;
}

// Judges only the required and the obsolete names. Another right, such as SeServiceLogonRight,
// passes without comment.
SetupStep<void> verify_logon_rights(const win32::Handle& policy, win32::SecurityView sid,
                                    std::string_view sid_text) {
  // Owns the array that the enumeration allocates and frees it on each return below.
  LsaRights rights;
  win32::ULONG count = 0;
  // Windows reports an account without rights as an error here. That is rightly a failure at this
  // point, because the required right has just been granted.
  if (auto listed = win32::LsaEnumerateAccountRights(policy, sid, &rights.data, &count); !listed) {
    return Err(lsa_failure(
        listed.error(), "failed to read back sandbox logon rights for " + std::string(sid_text)));
  }
  // The loop below would read through the null pointer. A count of zero goes on and ends as a
  // missing required right.
  if (count != 0 && rights.data == nullptr) {
    return Err(SetupFailure::plain(kStage, kCode,
                                   "Windows returned no account-right array for a nonzero count"));
  }
  std::vector<std::string> held;
  for (win32::ULONG i = 0; i < count; ++i) {
    const win32::LSA_UNICODE_STRING& entry = rights.data[i];
    // Lengths are in bytes, so an odd one cannot be UTF-16, and one above MaximumLength would
    // reach past the buffer. A null buffer is accepted only with length 0.
    if (entry.Length % 2 != 0 || entry.Length > entry.MaximumLength ||
        (entry.Buffer == nullptr && entry.Length != 0)) {
      return Err(
          SetupFailure::plain(kStage, kCode, "Windows returned a malformed account-right name"));
    }
    std::u16string_view units;
    // The text need not end in a NUL, so its end comes from the length: 34 bytes are 17 units. An
    // empty entry never touches its pointer.
    if (entry.Length != 0) units = std::u16string_view(entry.Buffer, entry.Length / 2);
    // A lossy conversion would hide a damaged name behind replacement characters; the strict one
    // reports it.
    auto decoded = decode_utf16_strictly(units);
    if (!decoded) {
      return Err(SetupFailure::plain(
          kStage, kCode, "Windows returned a non-UTF-16 account-right name: " + decoded.error()));
    }
    held.push_back(std::move(*decoded));
  }
  if (!contains_right(held, kRequiredLogonRight)) {
    return Err(SetupFailure::plain(kStage, kCode,
                                   "sandbox account " + std::string(sid_text) +
                                       " is missing required right " +
                                       utf16_to_utf8_lossy(kRequiredLogonRight)));
  }
  for (std::u16string_view obsolete : kObsoleteLogonRights) {
    if (contains_right(held, obsolete)) {
      return Err(SetupFailure::plain(kStage, kCode,
                                     "sandbox account " + std::string(sid_text) +
                                         " retains obsolete right " +
                                         utf16_to_utf8_lossy(obsolete)));
    }
  }
  return {};
}

}  // namespace

SetupStep<std::vector<win32::LSA_UNICODE_STRING>> lsa_right_name(
    std::span<const std::u16string_view> names) {
  std::vector<win32::LSA_UNICODE_STRING> strings;
  strings.reserve(names.size());
  for (std::u16string_view name : names) {
    // The length field is 16 bits of bytes: 32767 units make 65534, which fits, while 32768 would
    // make 65536 and wrap to 0.
    if (name.size() > kMaxLsaUnits) {
      return Err(
          SetupFailure::plain(kStage, kCode, "Windows account-right name exceeds LSA limits"));
    }
    auto bytes = static_cast<win32::USHORT>(name.size() * 2);
    // LSA only reads the names.
    strings.push_back({bytes, bytes, const_cast<char16_t*>(name.data())});
  }
  return strings;
}

SetupStep<void> apply_logon_rights(std::string_view sid_text) {
  win32::LSA_OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  // The right to create accounts is needed because granting to a SID the policy does not know yet
  // creates its entry.
  auto opened =
      win32::LsaOpenPolicy(nullptr, attributes, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES);
  if (!opened) return Err(lsa_failure(opened.error(), "failed to open local security policy"));
  win32::Handle policy = std::move(*opened);
  // Closes the policy on every return from here on.
  win32::LsaPolicyCloser closer{policy};

  auto sid = win32::ConvertStringSidToSidW(utf8_to_utf16(sid_text));
  if (!sid) {
    return Err(SetupFailure::windows(kStage, SetupFailureCode::InvalidOwnerSid, sid.error(),
                                     "failed to parse sandbox account SID " + quoted(sid_text)));
  }
  const std::string shown(sid_text);
  QM_ASSIGN_OR_RETURN(auto required, lsa_right_name({&kRequiredLogonRight, 1}));
  // Granting comes first: it gives a new account its entry in the policy, without which the
  // removal below would fail with a name-not-found status.
  if (auto granted = win32::LsaAddAccountRights(policy, *sid, required); !granted) {
    return Err(lsa_failure(granted.error(), "failed to grant sandbox logon rights to " + shown));
  }
  QM_ASSIGN_OR_RETURN(auto obsolete, lsa_right_name(kObsoleteLogonRights));
  // Takes away the listed rights only. Not holding them is no failure, which is the usual case on
  // a first install.
  if (auto removed = win32::LsaRemoveAccountRights(policy, *sid, /*all_rights=*/false, obsolete);
      !removed) {
    return Err(lsa_failure(removed.error(),
                           "failed to remove obsolete sandbox logon rights from " + shown));
  }
  return verify_logon_rights(policy, *sid, sid_text);
}

SetupStep<void> remove_all_logon_rights(std::string_view sid_text) {
  // The same status conversion as lsa_failure, but under the uninstall stage and the cleanup code.
  auto cleanup = [&](win32::NTSTATUS status, std::string detail) {
    return SetupFailure::windows(SetupStage::Uninstall, SetupFailureCode::Cleanup,
                                 win32::LsaNtStatusToWinError(status), std::move(detail));
  };
  win32::LSA_OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  // Asks for no account creation, as nothing is granted here.
  auto opened = win32::LsaOpenPolicy(nullptr, attributes, POLICY_LOOKUP_NAMES);
  if (!opened) return Err(cleanup(opened.error(), "failed to open local security policy"));
  win32::Handle policy = std::move(*opened);
  win32::LsaPolicyCloser closer{policy};
  auto sid = win32::ConvertStringSidToSidW(utf8_to_utf16(sid_text));
  if (!sid) {
    return Err(SetupFailure::windows(SetupStage::Uninstall, SetupFailureCode::Cleanup, sid.error(),
                                     "failed to parse sandbox account SID " + quoted(sid_text)));
  }
  // With all_rights set no names are needed, so the list is empty.
  auto removed = win32::LsaRemoveAccountRights(policy, *sid, /*all_rights=*/true, {});
  // Name-not-found means that the account holds no rights, which is the wanted end state; a
  // repeated uninstall arrives here.
  if (!removed && removed.error() != STATUS_OBJECT_NAME_NOT_FOUND) {
    return Err(cleanup(removed.error(),
                       "failed to remove sandbox logon rights from " + std::string(sid_text)));
  }
  return {};
}

}  // namespace quillmere::windows::setup_program
