// Information classes by handle, long path names and directory listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/native_string.h"
#include "base/wine_testing.h"
#include "win32/file.h"
#include "win32/file_testing.h"
#include "win32/testing/test_machine.h"
#ifdef _WIN32
#include "win32/system/native.h"
#include "win32/system/windows_api.h"
#endif

namespace quillmere::win32 {
namespace {

using testing::kShareAll;

class FileInformationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_directory_all(q_ + u"\\sub"));
    std::ofstream(host("b.txt")) << "bee";
    std::ofstream(host("A.log")) << "a";
#ifdef _WIN32
    link_ = ::CreateSymbolicLinkW(
        native::Wide(q_ + u"\\link"), native::Wide(q_ + u"\\sub"),
        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    // Wine's answers TRUE and makes nothing.
    auto attributes = GetFileAttributesW(q_ + u"\\link");
    link_ = link_ && attributes && (*attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    std::filesystem::create_symlink(host("sub"), host("link"));
    link_ = true;
#endif
  }
  // Host path of a file of the directory.
  std::string host(const std::string& below) const {
#ifdef _WIN32
    return machine_.root() + "\\Q\\" + below;
#else
    return machine_.drive_c("ProgramData/Q/" + below);
#endif
  }

  Win32Result<Handle> open(std::u16string_view path, DWORD flags = 0) {
    return CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | flags);
  }

  // The names of a listing, in the order given, or the error code.
  std::vector<std::string> names(std::u16string_view pattern, DWORD flags = 0) {
    Win32FindData data;
    auto find = FindFirstFileExW(pattern, FindExInfoBasic, data, FindExSearchNameMatch, flags);
    if (!find) return {"error " + std::to_string(find.error())};
    std::vector<std::string> out{utf16_to_utf8_lossy(data.file_name)};
    while (true) {
      auto next = FindNextFileW(*find, data);
      if (!next) {
        EXPECT_EQ(next.error(), ERROR_NO_MORE_FILES);
        break;
      }
      out.push_back(utf16_to_utf8_lossy(data.file_name));
    }
    EXPECT_TRUE(FindClose(*find));
    return out;
  }

  standin::TestMachine machine_;
  // The directory of the test's files, as Windows names it.
#ifdef _WIN32
  const std::u16string q_ = utf8_to_utf16(machine_.root()) + u"\\Q";
#else
  const std::u16string q_ = u"C:\\ProgramData\\Q";
#endif
  bool link_ = false;
};

// Where the directory symbolic link the tests list could not be made.
#define SKIP_WITHOUT_THE_LINK()                                           \
  if (!link_)                                                             \
  GTEST_SKIP() << "CreateSymbolicLinkW made no directory link (Wine 8's " \
                  "answers TRUE and makes nothing)"

TEST_F(FileInformationTest, AttributeTagsTellLinksAndDirectoriesApart) {
  SKIP_WITHOUT_THE_LINK();
  struct Case {
    std::u16string path;
    DWORD flags;
    DWORD attributes;
    DWORD tag;
  };
  const Case cases[] = {
      {q_ + u"\\b.txt", 0, FILE_ATTRIBUTE_ARCHIVE, 0},
      {q_ + u"\\sub", 0, FILE_ATTRIBUTE_DIRECTORY, 0},
      {q_ + u"\\link", 0, FILE_ATTRIBUTE_DIRECTORY, 0},  // followed
      {q_ + u"\\link", FILE_FLAG_OPEN_REPARSE_POINT, FILE_ATTRIBUTE_REPARSE_POINT,
       IO_REPARSE_TAG_SYMLINK},
  };
  for (const Case& c : cases) {
    auto file = open(c.path, c.flags);
    ASSERT_TRUE(file) << utf16_to_utf8_lossy(c.path);
    FileAttributeTagInfo info;
    ASSERT_TRUE(GetFileInformationByHandleEx(*file, info));
    EXPECT_EQ(info.file_attributes, c.attributes) << utf16_to_utf8_lossy(c.path);
    EXPECT_EQ(info.reparse_tag, c.tag) << utf16_to_utf8_lossy(c.path);
  }
}

TEST_F(FileInformationTest, FileIdsFollowTheObject) {
  auto file = open(q_ + u"\\b.txt");
  auto other = open(q_ + u"\\A.log");
  ASSERT_TRUE(file && other);
  FileIdInfo id, other_id, renamed_id;
  ASSERT_TRUE(GetFileInformationByHandleEx(*file, id));
  ASSERT_TRUE(GetFileInformationByHandleEx(*other, other_id));
  FileIdentity identity = *GetFileIdentity(*file);
  EXPECT_EQ(id.volume_serial_number, identity.volume_serial);
  std::uint64_t low = 0;
  for (int i = 0; i < 8; ++i) low |= std::uint64_t(id.file_id[i]) << (8 * i);
  EXPECT_EQ(low, identity.file_index);
  EXPECT_TRUE(std::all_of(id.file_id.begin() + 8, id.file_id.end(), [](auto b) { return b == 0; }));
  EXPECT_NE(id.file_id, other_id.file_id);
  ASSERT_TRUE(MoveFileExW(q_ + u"\\b.txt", q_ + u"\\c.txt", 0));
  auto renamed = open(q_ + u"\\c.txt");
  ASSERT_TRUE(renamed);
  ASSERT_TRUE(GetFileInformationByHandleEx(*renamed, renamed_id));
  EXPECT_EQ(renamed_id.file_id, id.file_id);
}

// The host marks the link of a removed file's descriptor; only a removed
// file loses the mark, a name that merely ends like it keeps it.
TEST_F(FileInformationTest, FinalPathsOfRemovedFilesDropTheHostsMark) {
  std::ofstream(host("kept (deleted)")) << "k";
  auto kept = open(q_ + u"\\kept (deleted)");
  auto removed =
      CreateFileW(q_ + u"\\A.log", GENERIC_READ | DELETE, kShareAll, nullptr, OPEN_EXISTING, 0);
  ASSERT_TRUE(kept && removed);
  ASSERT_TRUE(DeleteFileW(q_ + u"\\A.log"));
  EXPECT_EQ(final_path_name(*kept).value(), u"\\\\?\\" + q_ + u"\\kept (deleted)");
  EXPECT_EQ(final_path_name(*removed).value(), u"\\\\?\\" + q_ + u"\\A.log");
}

TEST_F(FileInformationTest, LongPathsComeBackAsGiven) {
#ifdef _WIN32
  if (quillmere::testing::running_under_wine()) {
    GTEST_SKIP() << "Wine's GetLongPathNameW gives every component in its on-disk case, where "
                    "Windows keeps a long name as given, and ERROR_FILE_NOT_FOUND for a "
                    "missing directory on the way";
  }
#endif
  std::u16string path = ascii_other_case(q_) + u"\\B.TXT";
  std::vector<char16_t> small(path.size());
  EXPECT_EQ(*GetLongPathNameW(path, small), path.size() + 1);
  EXPECT_EQ(small[0], u'\0');
  std::vector<char16_t> fits(path.size() + 1);
  EXPECT_EQ(*GetLongPathNameW(path, fits), path.size());
  EXPECT_EQ(std::u16string(fits.data()), path);
  EXPECT_EQ(*long_path_name(q_ + u"\\sub\\"), q_ + u"\\sub\\");
  EXPECT_EQ(GetLongPathNameW(q_ + u"\\missing", fits).error(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(long_path_name(q_ + u"\\missing\\x").error(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileInformationTest, ListingsMatchWithoutRegardToCase) {
  SKIP_WITHOUT_THE_LINK();
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(q_ + u"\\*"), (Names{"A.log", "b.txt", "link", "sub"}));
  EXPECT_EQ(names(q_ + u"\\*.*"), (Names{"A.log", "b.txt", "link", "sub"}));
  EXPECT_EQ(names(ascii_other_case(q_) + u"\\*.TXT"), (Names{"b.txt"}));
  EXPECT_EQ(names(q_ + u"\\?.LOG"), (Names{"A.log"}));
  EXPECT_EQ(names(q_ + u"\\B.TXT"), (Names{"b.txt"}));
  EXPECT_EQ(names(q_ + u"\\B.TXT", FIND_FIRST_EX_CASE_SENSITIVE), (Names{"error 2"}));
  EXPECT_EQ(names(q_ + u"\\*.md"), (Names{"error 2"}));
  // An emptied directory lists nothing, a vanished one is not there.
  EXPECT_EQ(names(q_ + u"\\sub\\*"), (Names{"error 2"}));
  ASSERT_TRUE(RemoveDirectoryW(q_ + u"\\sub"));
  EXPECT_EQ(names(q_ + u"\\sub\\*"), (Names{"error 3"}));
  EXPECT_EQ(names(u"C:\\ProgramData\\Gone\\*"), (Names{"error 3"}));
}

TEST_F(FileInformationTest, ListingEntriesDescribeTheirObjects) {
  SKIP_WITHOUT_THE_LINK();
  Win32FindData data;
  auto find = FindFirstFileExW(q_ + u"\\*", FindExInfoStandard, data, FindExSearchNameMatch, 0);
  ASSERT_TRUE(find);
  // The entries are those of the first call: a name removed meanwhile is still listed.
  ASSERT_TRUE(DeleteFileW(q_ + u"\\A.log"));
  std::map<std::string, Win32FindData> entries;
  do {
    entries[utf16_to_utf8_lossy(data.file_name)] = data;
  } while (FindNextFileW(*find, data));
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.at("b.txt").file_size, 3u);
  EXPECT_EQ(entries.at("b.txt").file_attributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(entries.at("sub").file_attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(entries.at("link").file_attributes,
            FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(entries.at("link").reserved0, IO_REPARSE_TAG_SYMLINK);
  EXPECT_NE(entries.at("b.txt").last_write_time, 0u);
  EXPECT_EQ(FindNextFileW(*find, data).error(), ERROR_NO_MORE_FILES);
  EXPECT_EQ(FindNextFileW(Handle(), data).error(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace quillmere::win32
