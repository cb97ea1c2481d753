/*
 * Checks that a known folder's path names an existing directory, and that an unmatched id and an
 * injected fault each surface as an HRESULT error.
 */
#include <gtest/gtest.h>

#include "win32/fault.h"
#include "win32/file.h"
#include "win32/shell.h"
#include "win32/testing/test_machine.h"

namespace quillmere::win32 {
namespace {

TEST(KnownFolderTest, ProgramDataExistsOnAFreshMachine) {
  standin::TestMachine machine;
  auto folder = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, u"C:\\ProgramData");
  auto attributes = GetFileAttributesW(*folder);
  ASSERT_TRUE(attributes);
  EXPECT_TRUE(*attributes & FILE_ATTRIBUTE_DIRECTORY);

  // One flipped bit gives an id that matches no folder; error 2 then arrives wrapped as
  // 0x80070002.
  GUID other = FOLDERID_ProgramData;
  other.Data1 ^= 1;
  EXPECT_EQ(SHGetKnownFolderPath(other, 0, nullptr).error(),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // 0x80004005 is E_FAIL, so the lookup that succeeded above must now return the injected code
  // unchanged.
  testing::fail_call("SHGetKnownFolderPath", 1, 0x80004005u);
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr).error(), E_FAIL);
  testing::clear_faults();
}

}  // namespace
}  // namespace quillmere::win32
