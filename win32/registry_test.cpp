/*
 * Checks the registry calls on keys and values: creation and opening, the size protocol of
 * queries, the rights each handle carries, planted values and injected faults. The fixture takes a
 * unique top key name from its TestMachine, and open_key creates the owner key below it on first
 * use and reopens it afterwards. Tests can therefore hold several handles with different rights on
 * one key and compare what each may do and see. On Windows the registry outlives the test, so
 * TearDown deletes the tree below the top key.
 */
#include "win32/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/native_string.h"
#include "base/wine_testing.h"
#include "win32/fault.h"
#include "win32/testing/test_machine.h"
#ifdef _WIN32
#include "win32/system/native.h"
#endif

namespace quillmere::win32 {
namespace {

// KEY_SET_VALUE is what lets the default handle delete values as well as store them; KEY_READ
// alone is refused for both.
constexpr REGSAM kClaimAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

class RegistryTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  // The machine's registry is shared: the keys this test made go with it.
  void TearDown() override {
    // kTop is a name relative to SOFTWARE, so the delete goes through a handle of that key. Its
    // result is dropped because a skipped test has made no key to delete.
    auto software = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_ALL_ACCESS);
    if (software) {
      (void)::RegDeleteTreeW(static_cast<::HKEY>(native::handle_of(*software)),
                             native::Wide(kTop).get());
    }
  }
#endif
  // A failed create is recorded as a test failure and gives an empty Handle, which the registry
  // calls answer with ERROR_INVALID_HANDLE, so the test can run on without reading a missing key.
  Handle open_key(REGSAM access = kClaimAccess, DWORD* disposition = nullptr) {
    auto key = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kOwnerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               access, nullptr, disposition);
    EXPECT_TRUE(key) << key.error();
    return key ? std::move(*key) : Handle();
  }
  // Reads one unit past the view, so `text` must be followed by a NUL, as a string literal is.
  // u"x" gives (1 + 1) * 2 = 4 bytes.
  std::vector<BYTE> bytes_of(std::u16string_view text) {
    const auto* first = reinterpret_cast<const BYTE*>(text.data());
    return {first, first + (text.size() + 1) * 2};  // with the NUL
  }

  // Must stay declared ahead of the two names: members are initialised in declaration order, kTop
  // asks this machine for its name, and kOwnerKey is built from kTop.
  standin::TestMachine machine_;
  // The top key the test makes below SOFTWARE, and the owner key below it.
  const std::u16string kTop = machine_.unique_name(u"Quillmere");
  const std::u16string kOwnerKey = u"SOFTWARE\\" + kTop + u"\\WindowsSandbox\\Owners\\k1";
};

TEST_F(RegistryTest, KeysAreCreatedOnceAndFoundInAnyCase) {
  DWORD disposition = 0;
  Handle key = open_key(kClaimAccess, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The path differs from the first one only in letter case, so a lookup that respected case would
  // make a second key and report REG_CREATED_NEW_KEY.
  auto again = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ascii_other_case(kOwnerKey), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &disposition);
  ASSERT_TRUE(again);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // A key above it was made on the way.
  ASSERT_TRUE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\" + kTop, 0, nullptr, 0, KEY_READ,
                              nullptr, &disposition));
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_TRUE(RegCloseKey(*again));
  // The handle is passed by reference, and closing the same object again must be reported, not
  // accepted silently.
  EXPECT_EQ(RegCloseKey(*again).error(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(
      RegCreateKeyExW(Handle(), u"SOFTWARE", 0, nullptr, 0, KEY_READ, nullptr, nullptr).error(),
      ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, ACreateChecksTheParentsRightsAndThePath) {
#ifdef _WIN32
  if (quillmere::testing::running_under_wine()) {
    GTEST_SKIP() << "Wine's RegCreateKeyExW neither checks the parent key's KEY_CREATE_SUB_KEY "
                    "right nor refuses an empty name component";
  }
#endif
  // KEY_READ limits only the handle that comes back. The owner key and those above it are still
  // created, since their parent is the predefined root.
  Handle reader = open_key(KEY_READ);
  // A key opened without KEY_CREATE_SUB_KEY makes nothing below it.
  auto child = RegCreateKeyExW(reader, u"child", 0, nullptr, 0, KEY_READ, nullptr, nullptr);
  // An unexpected success is turned into ERROR_SUCCESS, so it shows up as a mismatch and error()
  // is not asked of a result that holds a key.
  EXPECT_EQ(child ? ERROR_SUCCESS : child.error(), ERROR_ACCESS_DENIED);
  for (std::u16string_view bad : {u"\\SOFTWARE", u"SOFTWARE\\\\Q"}) {
    auto made = RegCreateKeyExW(HKEY_LOCAL_MACHINE, bad, 0, nullptr, 0, KEY_READ, nullptr, nullptr);
    EXPECT_EQ(made ? ERROR_SUCCESS : made.error(), ERROR_BAD_PATHNAME) << utf16_to_utf8_lossy(bad);
  }
}

TEST_F(RegistryTest, AnOpenFindsOnlyWhatExists) {
  // The fixture only composes names and creates no key, so nothing exists until open_key is called
  // below.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOwnerKey, 0, KEY_READ).error(),
            ERROR_FILE_NOT_FOUND);
  // It made nothing on the way (a fresh stand-in machine has no SOFTWARE key at all).
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\" + kTop, 0, KEY_READ).error(),
            ERROR_FILE_NOT_FOUND);
#ifndef _WIN32
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ).error(),
            ERROR_FILE_NOT_FOUND);
#endif
  Handle created = open_key();
  ASSERT_TRUE(RegSetValueExW(created, u"v", 0, REG_SZ, bytes_of(u"x")));
  auto opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ascii_other_case(kOwnerKey), 0, KEY_READ);
  ASSERT_TRUE(opened) << opened.error();
  DWORD type = 0, size = 0;
  EXPECT_TRUE(RegQueryValueExW(*opened, u"v", nullptr, &type, nullptr, &size));
  // One character and its NUL, two bytes each.
  EXPECT_EQ(size, 4u);
  // Read access only.
  EXPECT_EQ(RegDeleteValueW(*opened, u"v").error(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ).error(),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(Handle(), u"SOFTWARE", 0, KEY_READ).error(), ERROR_INVALID_HANDLE);
}

// The setup's claim: size query, short buffer, read, delete; every process of
// the machine sees what one wrote.
TEST_F(RegistryTest, ValuesFollowTheSizeProtocol) {
  Handle key = open_key();
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"StateDirectory", nullptr, &type, nullptr, &size).error(),
            ERROR_FILE_NOT_FOUND);

  std::vector<BYTE> data = bytes_of(u"C:\\ProgramData\\Q\\state");
  ASSERT_TRUE(RegSetValueExW(key, u"StateDirectory", 0, REG_SZ, data));
  // Value names are matched without regard to case too, and the null data pointer makes this a
  // pure size query.
  ASSERT_TRUE(RegQueryValueExW(key, u"statedirectory", nullptr, &type, nullptr, &size));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, data.size());

  // One byte short of the value: the path has 22 characters, so with its NUL it takes 46 bytes and
  // the buffer 45. The type is reset to 0 to prove that the failing call still reports it.
  std::vector<BYTE> buffer(data.size() - 1);
  size = static_cast<DWORD>(buffer.size());
  type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"StateDirectory", nullptr, &type, buffer.data(), &size).error(),
            ERROR_MORE_DATA);
  // `size` went in as the buffer's 45 and comes back as the 46 needed, so a caller can allocate
  // and ask again.
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(type, REG_SZ);

  // Eight spare bytes with a marker: of 54 bytes the value fills indexes 0 to 45, and index 46
  // must still hold 0xEE.
  buffer.assign(data.size() + 8, 0xEE);
  size = static_cast<DWORD>(buffer.size());
  ASSERT_TRUE(RegQueryValueExW(key, u"StateDirectory", nullptr, &type, buffer.data(), &size));
  EXPECT_EQ(size, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
  EXPECT_EQ(buffer[data.size()], 0xEE);  // nothing written past the value

  // Another handle (as another process would open it) reads the same.
  Handle other = open_key(KEY_READ);
  ASSERT_TRUE(RegQueryValueExW(other, u"StateDirectory", nullptr, &type, nullptr, &size));
  EXPECT_EQ(size, data.size());

  ASSERT_TRUE(RegDeleteValueW(key, u"StateDirectory"));
  EXPECT_EQ(RegDeleteValueW(key, u"StateDirectory").error(), ERROR_FILE_NOT_FOUND);
  // `other` was opened before the delete and still finds the value gone: values belong to the key,
  // not to a handle's view of it.
  EXPECT_EQ(RegQueryValueExW(other, u"StateDirectory", nullptr, &type, nullptr, &size).error(),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, KeyRightsAreChecked) {
  std::vector<BYTE> data = bytes_of(u"x");
  Handle reader = open_key(KEY_READ);
  EXPECT_EQ(RegSetValueExW(reader, u"v", 0, REG_SZ, data).error(), ERROR_ACCESS_DENIED);
  // No value "v" exists yet, so getting ERROR_ACCESS_DENIED and not ERROR_FILE_NOT_FOUND shows
  // that the right is checked before the name is looked up.
  EXPECT_EQ(RegDeleteValueW(reader, u"v").error(), ERROR_ACCESS_DENIED);
  Handle writer = open_key(KEY_SET_VALUE);
  ASSERT_TRUE(RegSetValueExW(writer, u"v", 0, REG_SZ, data));
  DWORD size = 0;
  // Write access does not imply read access: even asking for the size needs KEY_QUERY_VALUE.
  EXPECT_EQ(RegQueryValueExW(writer, u"v", nullptr, nullptr, nullptr, &size).error(),
            ERROR_ACCESS_DENIED);
  BYTE byte = 0;
  // A buffer without a size pointer leaves its length unknown, so the call is refused whatever the
  // value holds.
  EXPECT_EQ(RegQueryValueExW(reader, u"v", nullptr, nullptr, &byte, nullptr).error(),
            ERROR_INVALID_PARAMETER);
}

// Values another program left behind come back as they were planted.
TEST_F(RegistryTest, PlantedValuesReadBackExactly) {
  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
  };
  // A REG_SZ value is only bytes with a type: it may have an odd length, be empty or lack its NUL,
  // and a reader must cope with each.
  const Case cases[] = {
      {"expandable text", REG_EXPAND_SZ, {'C', 0, ':', 0, 0, 0}},
      {"odd size", REG_SZ, {'C', 0, ':'}},
      {"empty", REG_SZ, {}},
      {"no terminating NUL", REG_SZ, {'C', 0, ':', 0}},
  };
  bool wine = false;
#ifdef _WIN32
  wine = quillmere::testing::running_under_wine();
#endif
  for (const Case& c : cases) {
    // The sizes are 6, 3, 0 and 4, so this test picks out the last case alone.
    if (wine && c.data.size() == 4) continue;  // the text without its NUL, below
    testing::plant_registry_value(kOwnerKey, u"StateDirectory", c.type, c.data);
    Handle key = open_key(KEY_READ);
    DWORD type = 0, size = 0;
    ASSERT_TRUE(RegQueryValueExW(key, u"StateDirectory", nullptr, &type, nullptr, &size)) << c.what;
    EXPECT_EQ(type, c.type) << c.what;
    ASSERT_EQ(size, c.data.size()) << c.what;
    // The extra byte keeps buffer.data() from being null for the empty value; a null pointer would
    // turn the read into another size query.
    std::vector<BYTE> buffer(size + 1);
    ASSERT_TRUE(RegQueryValueExW(key, u"StateDirectory", nullptr, &type, buffer.data(), &size));
    // Drops the spare byte so that the comparison covers exactly the bytes reported.
    buffer.resize(size);
    EXPECT_EQ(buffer, c.data) << c.what;
  }
  // Skipping only after the loop lets the other three cases be checked under Wine as well.
  if (wine) {
    GTEST_SKIP() << "Wine's RegSetValueExW adds a terminating NUL to REG_SZ data without one, "
                    "so the planted text without its NUL cannot be read back as planted";
  }
}

TEST_F(RegistryTest, InjectedFaultsFailTheCall) {
  // Opened before a fault is armed and with KEY_SET_VALUE, so the ERROR_ACCESS_DENIED below can
  // come only from the injection.
  Handle key = open_key();
  testing::fail_call("RegSetValueExW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_SZ, bytes_of(u"x")).error(), ERROR_ACCESS_DENIED);
  testing::fail_call("RegCreateKeyExW", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kOwnerKey, 0, nullptr, 0, KEY_READ, nullptr, nullptr)
          .error(),
      ERROR_NOT_ENOUGH_MEMORY);
  testing::clear_faults();
}

}  // namespace
}  // namespace quillmere::win32
