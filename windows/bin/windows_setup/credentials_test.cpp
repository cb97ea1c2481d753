/*
 * Tests the credential file from both sides. One test writes a record and checks its digest, exact
 * text, decrypted passwords and descriptor; the other makes single system calls fail and checks
 * that the earlier file survives unchanged. Both need real protected DACLs and are skipped where
 * those are not available.
 */
#include "windows/bin/windows_setup/credentials.h"

#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"
#include "win32/memory.h"
#include "win32/protect.h"
#include "windows/bin/windows_setup/windows_setup_testing.h"
#include "windows/setup/installation_records.h"

namespace quillmere::windows::setup_program {
namespace {

// Both passwords are 68 characters long and share the first four, so substr(4) below yields the
// part that tells them apart.
const std::string kOffline = "Q#k7" + std::string(64, 'A');
const std::string kOnline = "Q#k7" + std::string(32, '0') + std::string(32, 'F');

class CredentialsTest : public testing::SetupMachine {
 protected:
  // A failed decryption gives "?", which equals neither password, so the caller's comparison fails
  // without a separate check.
  static std::string unprotect(const std::vector<std::uint8_t>& blob) {
    win32::DATA_BLOB in{static_cast<win32::DWORD>(blob.size()),
                        const_cast<win32::BYTE*>(blob.data())};
    win32::DATA_BLOB out{};
    if (!win32::CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, 0, out)) return "?";
    win32::LocalPtr<win32::BYTE> owned(out.pbData);
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
  }
  // Renders bytes as the record does, with decimal numbers and no spaces: the bytes 1 and 200
  // become "[1,200]".
  static std::string numbers(const std::vector<std::uint8_t>& bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) text += ',';
      text += std::to_string(bytes[i]);
    }
    return text + "]";
  }

  SetupRequest request_ = testing::sample_request();
};

TEST_F(CredentialsTest, RecordIsExactDecryptsForTheNamesAndHoldsNoPassword) {
  QM_SKIP_WITHOUT_PROTECTED_DACLS();
  SandboxAccounts accounts = testing::sample_accounts(kOffline, kOnline);
  auto digest = write_protected_credentials(request_, accounts);
  ASSERT_TRUE(digest) << digest.error().detail;
  const std::string bytes = host_contents("t/credentials.json.dpapi");
  EXPECT_EQ(*digest, sha256_hex(bytes));

  auto record = decode_protected_credentials(bytes);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->offline_name, accounts.offline_name);
  EXPECT_EQ(record->online_name, accounts.online_name);
  EXPECT_EQ(unprotect(record->offline_password), kOffline);
  EXPECT_EQ(unprotect(record->online_password), kOnline);
  // Sealing the same password twice gives different blobs, so the expected text is built from the
  // decoded ones. The comparison then fixes the field order, the version and the absence of
  // whitespace.
  EXPECT_EQ(bytes, "{\"version\":1,\"offline_name\":\"" + accounts.offline_name +
                       "\",\"offline_password\":" + numbers(record->offline_password) +
                       ",\"online_name\":\"" + accounts.online_name +
                       "\",\"online_password\":" + numbers(record->online_password) + "}");
  EXPECT_EQ(bytes.find(kOffline), std::string::npos);
  // The tails are searched for as well, so a copy whose first four characters were altered or cut
  // off would still be found.
  EXPECT_EQ(bytes.find(kOffline.substr(4)), std::string::npos);
  EXPECT_EQ(bytes.find(kOnline.substr(4)), std::string::npos);

  {
    // READ_CONTROL is enough to read the descriptor. The handle does not share deletion, so the
    // block must close it before the second write replaces the file.
    auto opened = win32::CreateFileW(u"C:\\t\\credentials.json.dpapi", READ_CONTROL,
                                     FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(verify_protected_dacl(*opened, NativeString("C:\\t\\credentials.json.dpapi"),
                                      windows::testing::kOwner, ProtectedDescriptor::owner_only()));
  }

  // New passwords, new file, new digest.
  SandboxAccounts next = testing::sample_accounts(kOnline, kOffline);
  auto again = write_protected_credentials(request_, next);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *digest);
  EXPECT_EQ(*again, sha256_hex(host_contents("t/credentials.json.dpapi")));
}

TEST_F(CredentialsTest, FailuresLeaveTheEarlierFile) {
  QM_SKIP_WITHOUT_PROTECTED_DACLS();
  SandboxAccounts accounts = testing::sample_accounts(kOffline, kOnline);
  ASSERT_TRUE(write_protected_credentials(request_, accounts));
  const std::string earlier = host_contents("t/credentials.json.dpapi");
  struct Case {
    const char* call;
    int nth;
    SetupFailureCode code;
    std::string detail;
  };
  // The second CryptProtectData call seals the online password, so that case fails with the
  // offline one already sealed. The last two cases fail once a staged file exists.
  const Case cases[] = {
      {"CryptProtectData", 1, SetupFailureCode::DpapiProtect,
       "Windows DPAPI could not protect a sandbox credential"},
      {"CryptProtectData", 2, SetupFailureCode::DpapiProtect,
       "Windows DPAPI could not protect a sandbox credential"},
      {"WriteFile", 1, SetupFailureCode::CredentialWrite,
       "failed to write staged sandbox credential record C:\\t\\credentials.json.dpapi: Access is "
       "denied. (os error 5)"},
      {"MoveFileExW", 1, SetupFailureCode::CredentialWrite,
       "failed to atomically replace sandbox credential record C:\\t\\credentials.json.dpapi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth));
    win32::testing::fail_call(c.call, c.nth, ERROR_ACCESS_DENIED);
    // The passwords are swapped against the first write, so a replacement that slipped through
    // would show as changed contents.
    auto written =
        write_protected_credentials(request_, testing::sample_accounts(kOnline, kOffline));
    // Cleared before the checks, so that neither they nor the next case can meet the fault.
    win32::testing::clear_faults();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), SetupFailure::windows(SetupStage::Credentials, c.code,
                                                     ERROR_ACCESS_DENIED, c.detail));
    EXPECT_EQ(host_contents("t/credentials.json.dpapi"), earlier);
  }
  // One name left means that the staged files of the failed writes were removed as well.
  EXPECT_EQ(names_in("t"), std::vector<std::string>{"credentials.json.dpapi"});
}

}  // namespace
}  // namespace quillmere::windows::setup_program
