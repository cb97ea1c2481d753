#include "windows/setup/credentials_verification.h"

#include <gtest/gtest.h>

#include "win32/memory.h"
#include "win32/protect.h"
#include "windows/setup/installation_testing.h"

namespace quillmere::windows {
namespace {

using V = SetupVerificationErrorVariants;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class CredentialsTest : public testing::InstalledMachine {
 protected:
  static std::vector<std::uint8_t> seal(std::string_view plaintext) {
    return setup_program::dpapi_protect_machine(bytes_of(plaintext)).value();
  }
  ProtectedCredentials record(std::string_view offline, std::string_view online) const {
    SetupMarker m = marker();
    return {1, m.accounts.offline_name, seal(offline), m.accounts.online_name, seal(online)};
  }
  // The file replaced and the marker's digest made to match it.
  void install_credentials(std::string_view bytes) const {
    rewrite(paths_.credentials, bytes);
    edit_marker([&](SetupMarker& m) { m.credential_sha256 = sha256_hex(bytes); });
  }
  Result<void, SetupVerificationError> check() const {
    auto file = win32::CreateFileW(paths_.credentials.to_utf16(), GENERIC_READ, FILE_SHARE_READ,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(file);
    return verify_protected_credentials(installed(), paths_.credentials, *file);
  }
};

TEST_F(CredentialsTest, TheRecordMustBelongToTheMarkersAccounts) {
  ASSERT_TRUE(check());
  struct Case {
    std::string_view name;
    std::function<void(ProtectedCredentials&)> change;
    std::string_view variant;
    std::string_view component;  // of the encoding and decryption errors
  };
  const Case cases[] = {
      {"version 2", [](ProtectedCredentials& r) { r.version = 2; }, "CredentialIdentityMismatch",
       ""},
      {"offline name in other case", [](ProtectedCredentials& r) { r.offline_name[0] = 'q'; },
       "CredentialIdentityMismatch", ""},
      {"online name swapped", [](ProtectedCredentials& r) { r.online_name = r.offline_name; },
       "CredentialIdentityMismatch", ""},
      {"equal passwords", [](ProtectedCredentials& r) { r.online_password = seal("same#1"); },
       "CredentialIdentityMismatch", ""},
      {"empty password", [](ProtectedCredentials& r) { r.online_password = seal(""); },
       "CredentialEncoding", "online"},
      {"a NUL in the password",
       [](ProtectedCredentials& r) { r.offline_password = seal(std::string("ab\0c", 4)); },
       "CredentialEncoding", "offline"},
      {"not UTF-8", [](ProtectedCredentials& r) { r.offline_password = seal("\xC3("); },
       "CredentialEncoding", "offline"},
      {"not a blob", [](ProtectedCredentials& r) { r.online_password = {1, 2, 3}; },
       "CredentialDecrypt", "online"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtectedCredentials changed = record("same#1", "other#2");
    c.change(changed);
    install_credentials(encode_record(changed).value());
    auto checked = check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().variant_name(), c.variant) << checked.error().message();
    if (const auto* encoding = checked.error().get_if<V::CredentialEncoding>()) {
      EXPECT_EQ(encoding->component, c.component);
    }
    if (const auto* decrypt = checked.error().get_if<V::CredentialDecrypt>()) {
      EXPECT_EQ(decrypt->component, c.component);
      EXPECT_EQ(decrypt->code, ERROR_INVALID_DATA);
    }
  }

  // An unknown key is skipped when the digest was made over it.
  std::string compact = encode_record(record("a#1", "b#2")).value();
  install_credentials(compact.substr(0, compact.size() - 1) + ",\"note\":[null]}");
  EXPECT_TRUE(check());
  install_credentials("[1]");
  EXPECT_NE(check().error().message().find(
                "invalid length 1, expected struct ProtectedCredentials with 5 elements"),
            std::string::npos);
}

TEST_F(CredentialsTest, ABlobOfAnotherMachineFailsForTheOfflinePasswordFirst) {
  std::vector<std::uint8_t> foreign;
  {
    win32::standin::TestMachine other;
    foreign = seal("elsewhere#1");
  }
  ProtectedCredentials changed = record("a#1", "b#2");
  changed.offline_password = foreign;
  changed.online_password = foreign;
  install_credentials(encode_record(changed).value());
  auto checked = check();
  ASSERT_FALSE(checked);
  const auto* decrypt = checked.error().get_if<V::CredentialDecrypt>();
  ASSERT_NE(decrypt, nullptr) << checked.error().message();
  EXPECT_EQ(decrypt->component, "offline");
}

// Every buffer that held a password is wiped before it goes: the system's
// output of each unprotect and every plaintext copy, on success and failure.
TEST_F(CredentialsTest, DecryptedPasswordsAreWipedOnEveryPath) {
  for (const std::string& offline : {std::string("good#1"), std::string("bad\0x", 5)}) {
    SCOPED_TRACE(offline.size());
    install_credentials(encode_record(record(offline, "other#2")).value());
    ::quillmere::testing::reset_secret_audit();
    win32::testing::reset_local_free_audit();
    auto checked = check();
    EXPECT_EQ(checked.has_value(), offline == "good#1");
    auto audit = win32::testing::local_free_audit();
    EXPECT_GE(audit.freed, 1u);
    EXPECT_EQ(audit.freed_unwiped, 0u);
    auto secrets = ::quillmere::testing::secret_audit();
    EXPECT_GE(secrets.released, 1u);
    EXPECT_EQ(secrets.released_unwiped, 0u);
  }
  // A blob longer than 32 bits can count is refused before any call.
  std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(nullptr),
                                     std::size_t{1} << 32);
  auto too_large = dpapi_unprotect("online", huge);
  ASSERT_FALSE(too_large);
  EXPECT_NE(too_large.error().get_if<V::CredentialPayloadTooLarge>(), nullptr);
}

}  // namespace
}  // namespace quillmere::windows
