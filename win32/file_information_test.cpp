// Information classes by handle, long path names and directory listings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "win32/file.h"
#include "win32/standin/test_machine.h"

namespace quillmere::win32 {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class FileInformationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_directory_all(u"C:\\ProgramData\\Q\\sub"));
    std::ofstream(machine_.drive_c("ProgramData/Q/b.txt")) << "bee";
    std::ofstream(machine_.drive_c("ProgramData/Q/A.log")) << "a";
    std::filesystem::create_symlink(machine_.drive_c("ProgramData/Q/sub"),
                                    machine_.drive_c("ProgramData/Q/link"));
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
};

TEST_F(FileInformationTest, AttributeTagsTellLinksAndDirectoriesApart) {
  struct Case {
    std::u16string_view path;
    DWORD flags;
    DWORD attributes;
    DWORD tag;
  };
  const Case cases[] = {
      {u"C:\\ProgramData\\Q\\b.txt", 0, FILE_ATTRIBUTE_ARCHIVE, 0},
      {u"C:\\ProgramData\\Q\\sub", 0, FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"C:\\ProgramData\\Q\\link", 0, FILE_ATTRIBUTE_DIRECTORY, 0},  // followed
      {u"C:\\ProgramData\\Q\\link", FILE_FLAG_OPEN_REPARSE_POINT, FILE_ATTRIBUTE_REPARSE_POINT,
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
  auto file = open(u"C:\\ProgramData\\Q\\b.txt");
  auto other = open(u"C:\\ProgramData\\Q\\A.log");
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
  ASSERT_TRUE(MoveFileExW(u"C:\\ProgramData\\Q\\b.txt", u"C:\\ProgramData\\Q\\c.txt", 0));
  auto renamed = open(u"C:\\ProgramData\\Q\\c.txt");
  ASSERT_TRUE(renamed);
  ASSERT_TRUE(GetFileInformationByHandleEx(*renamed, renamed_id));
  EXPECT_EQ(renamed_id.file_id, id.file_id);
}

// The host marks the link of a removed file's descriptor; only a removed
// file loses the mark, a name that merely ends like it keeps it.
TEST_F(FileInformationTest, FinalPathsOfRemovedFilesDropTheHostsMark) {
  std::ofstream(machine_.drive_c("ProgramData/Q/kept (deleted)")) << "k";
  auto kept = open(u"C:\\ProgramData\\Q\\kept (deleted)");
  auto removed = CreateFileW(u"C:\\ProgramData\\Q\\A.log", GENERIC_READ | DELETE, kShareAll,
                             nullptr, OPEN_EXISTING, 0);
  ASSERT_TRUE(kept && removed);
  ASSERT_TRUE(DeleteFileW(u"C:\\ProgramData\\Q\\A.log"));
  EXPECT_EQ(final_path_name(*kept).value(), u"\\\\?\\C:\\ProgramData\\Q\\kept (deleted)");
  EXPECT_EQ(final_path_name(*removed).value(), u"\\\\?\\C:\\ProgramData\\Q\\A.log");
}

TEST_F(FileInformationTest, LongPathsComeBackAsGiven) {
  std::u16string path = u"c:\\programdata\\q\\B.TXT";
  std::vector<char16_t> small(path.size());
  EXPECT_EQ(*GetLongPathNameW(path, small), path.size() + 1);
  EXPECT_EQ(small[0], u'\0');
  std::vector<char16_t> fits(path.size() + 1);
  EXPECT_EQ(*GetLongPathNameW(path, fits), path.size());
  EXPECT_EQ(std::u16string(fits.data()), path);
  EXPECT_EQ(*long_path_name(u"C:\\ProgramData\\Q\\sub\\"), u"C:\\ProgramData\\Q\\sub\\");
  EXPECT_EQ(GetLongPathNameW(u"C:\\ProgramData\\Q\\missing", fits).error(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(long_path_name(u"C:\\ProgramData\\Q\\missing\\x").error(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileInformationTest, ListingsMatchWithoutRegardToCase) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(u"C:\\ProgramData\\Q\\*"), (Names{"A.log", "b.txt", "link", "sub"}));
  EXPECT_EQ(names(u"C:\\ProgramData\\Q\\*.*"), (Names{"A.log", "b.txt", "link", "sub"}));
  EXPECT_EQ(names(u"c:\\programdata\\q\\*.TXT"), (Names{"b.txt"}));
  EXPECT_EQ(names(u"C:\\ProgramData\\Q\\?.LOG"), (Names{"A.log"}));
  EXPECT_EQ(names(u"C:\\ProgramData\\Q\\B.TXT"), (Names{"b.txt"}));
  EXPECT_EQ(names(u"C:\\ProgramData\\Q\\B.TXT", FIND_FIRST_EX_CASE_SENSITIVE), (Names{"error 2"}));
  EXPECT_EQ(names(u"C:\\ProgramData\\Q\\*.md"), (Names{"error 2"}));
  // An emptied directory lists nothing, a vanished one is not there.
  EXPECT_EQ(names(u"C:\\ProgramData\\Q\\sub\\*"), (Names{"error 2"}));
  ASSERT_TRUE(RemoveDirectoryW(u"C:\\ProgramData\\Q\\sub"));
  EXPECT_EQ(names(u"C:\\ProgramData\\Q\\sub\\*"), (Names{"error 3"}));
  EXPECT_EQ(names(u"C:\\ProgramData\\Gone\\*"), (Names{"error 3"}));
}

TEST_F(FileInformationTest, ListingEntriesDescribeTheirObjects) {
  Win32FindData data;
  auto find = FindFirstFileExW(u"C:\\ProgramData\\Q\\*", FindExInfoStandard, data,
                               FindExSearchNameMatch, 0);
  ASSERT_TRUE(find);
  // The entries are those of the first call: a name removed meanwhile is still listed.
  ASSERT_TRUE(DeleteFileW(u"C:\\ProgramData\\Q\\A.log"));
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
