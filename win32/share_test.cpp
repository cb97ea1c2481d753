// Share modes and delete-on-close between opens of one process and of two.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "base/wine_testing.h"
#include "win32/child_role_testing.h"
#include "win32/environment.h"
#include "win32/file.h"
#include "win32/file_testing.h"
#include "win32/testing/test_machine.h"
#ifndef _WIN32
#include "win32/standin/share_table.h"
#endif

namespace quillmere::win32 {
namespace {

using testing::kShareAll;

constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE, A = FILE_READ_ATTRIBUTES;
constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;

// The directory of the test's files, as Windows names it: on Windows one of
// the test machine's, which the children find through its variable.
std::u16string directory() {
#ifdef _WIN32
  return get_environment_variable(standin::TestMachine::kVariable).value_or(u"") + u"\\Q";
#else
  return u"C:\\ProgramData\\Q";
#endif
}
std::u16string in_directory(std::u16string_view name) {
  return directory() + u"\\" + std::u16string(name);
}

Win32Result<Handle> open_shared(DWORD access, DWORD share, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileW(in_directory(u"shared.txt"), access, share, nullptr, OPEN_EXISTING, flags);
}

// The holder's side (see Holder): the open of "access share flags", held
// until the parent says to close it.
QM_TEST_ROLE(HoldOpen) {
  if (arguments.size() != 3) return 2;
  auto access = testing_child::number_argument(arguments[0]);
  auto share = testing_child::number_argument(arguments[1]);
  auto flags = testing_child::number_argument(arguments[2]);
  if (!access || !share || !flags) return 2;
  auto file = open_shared(DWORD(*access), DWORD(*share), DWORD(*flags));
  testing_child::answer_parent(file ? 'y' : 'n');
  file = Err(DWORD{0});  // a closed open: the system's own close runs
  std::_Exit(0);
}

// A child process that opens the file, says so, and holds the open until
// told to close it or killed.
class Holder {
 public:
  Holder(DWORD access, DWORD share, DWORD flags = FILE_ATTRIBUTE_NORMAL)
      : child_("HoldOpen", {text(access), text(share), text(flags)}),
        opened_(child_.answer() == 'y') {}
  ~Holder() { close(); }
  bool opened() const { return opened_; }
  void close() { child_.finish(); }
  void kill() { child_.kill(); }

 private:
  static std::u16string text(DWORD number) { return utf8_to_utf16(std::to_string(number)); }

  testing_child::RoleChild child_;
  bool opened_;
};

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_directory_all(directory()));
    write(u"shared.txt", "text");
  }
  // Writes `text` as the content of the directory's file `name`.
  static void write(std::u16string_view name, std::string_view text) {
    auto file = CreateFileW(in_directory(name), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(file);
    ASSERT_TRUE(WriteFile(
        *file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
  standin::TestMachine machine_;
  const std::u16string path_ = in_directory(u"shared.txt");
};

struct ShareCase {
  DWORD first_access, first_share, second_access, second_share;
  bool allowed;
};

const ShareCase kShareCases[] = {
    {R, SR, R, SR, true},
    {R, SR, W, kShareAll, false},  // the first refuses writers
    {R, SR | SW, W, SR | SW, true},
    {R | W, kShareAll, R, SR, false},  // the second refuses the first's writing
    {R, kShareAll, D, kShareAll, true},
    {R, SR | SW, D, kShareAll, false},  // the first refuses delete
    {D, kShareAll, R, SR | SW, false},  // the second refuses the first's delete access
    {A, 0, R | W, 0, true},             // attribute-only opens are not subject
    {R | W, 0, A, 0, true},
    {R | W, 0, A | READ_CONTROL, kShareAll, true},
};

TEST_F(ShareTest, OpensOfOneProcessCheckEachOther) {
  for (const ShareCase& c : kShareCases) {
    auto first = open_shared(c.first_access, c.first_share);
    ASSERT_TRUE(first);
    auto second = open_shared(c.second_access, c.second_share);
    EXPECT_EQ(second.has_value(), c.allowed)
        << std::hex << c.first_access << "/" << c.first_share << " then " << c.second_access << "/"
        << c.second_share;
    if (!second) {
      EXPECT_EQ(second.error(), ERROR_SHARING_VIOLATION);
    }
  }
}

TEST_F(ShareTest, OpensOfAnotherProcessCheckEachOtherUntilItCloses) {
  for (const ShareCase& c : kShareCases) {
    Holder holder(c.first_access, c.first_share);
    ASSERT_TRUE(holder.opened());
    EXPECT_EQ(open_shared(c.second_access, c.second_share).has_value(), c.allowed)
        << std::hex << c.first_access << "/" << c.first_share << " then " << c.second_access << "/"
        << c.second_share;
    holder.close();
    EXPECT_TRUE(open_shared(c.second_access, c.second_share)) << "released when the holder closes";
  }
}

TEST_F(ShareTest, AHolderThatDiesReleasesItsShareAndItsNames) {
  Holder holder(R, SR);
  ASSERT_TRUE(holder.opened());
  EXPECT_EQ(open_shared(W, kShareAll).error(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(DeleteFileW(path_).error(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(MoveFileExW(path_, in_directory(u"moved"), 0).error(), ERROR_SHARING_VIOLATION);
  // Replacing the file needs it shared for delete (Wine answers
  // ERROR_SHARING_VIOLATION, where Windows documents the code below).
  write(u"next", "next");
  if (!quillmere::testing::running_under_wine()) {
    EXPECT_EQ(ReplaceFileW(path_, in_directory(u"next"), in_directory(u"backup"), 0).error(),
              ERROR_UNABLE_TO_REMOVE_REPLACED);
  }
  holder.kill();
  EXPECT_TRUE(open_shared(W, kShareAll));
  EXPECT_TRUE(ReplaceFileW(path_, in_directory(u"next"), in_directory(u"backup"), 0));
}

TEST_F(ShareTest, DeleteOnCloseWaitsForAnOpenInAnotherProcess) {
  if (quillmere::testing::running_under_wine()) {
    GTEST_SKIP() << "Wine opens a file whose deletion is pending, where Windows refuses the "
                    "open with ERROR_ACCESS_DENIED (STATUS_DELETE_PENDING)";
  }
  Holder holder(R, kShareAll);
  ASSERT_TRUE(holder.opened());
  {
    auto deleter = open_shared(R | D, kShareAll);
    ASSERT_TRUE(deleter);
    ASSERT_TRUE(SetFileInformationByHandle(*deleter, FileDispositionInfo{true}));
  }
  EXPECT_TRUE(GetFileAttributesW(path_));
  EXPECT_EQ(open_shared(R, kShareAll).error(), ERROR_ACCESS_DENIED);
  holder.close();
  EXPECT_EQ(GetFileAttributesW(path_).error(), ERROR_FILE_NOT_FOUND);
}

// On Windows a process's handles close when it dies, so a pending delete
// still takes the name; here the next call that meets the object removes it.
TEST_F(ShareTest, APendingDeleteWhoseLastHolderDiesTakesTheName) {
  const std::u16string moved = in_directory(u"moved.txt");
  struct Case {
    const char* what;
    bool holder_flags;  // the holder opened with delete-on-close
    bool marked;        // a disposition set by another open made it pending
    bool renamed;       // the object was moved while held
    std::function<void(std::u16string_view)> first_look;
  };
  const Case cases[] = {
      {"attributes", false, true, false,
       [](std::u16string_view name) {
         EXPECT_EQ(GetFileAttributesW(name).error(), ERROR_FILE_NOT_FOUND);
       }},
      {"open existing", true, false, false,
       [](std::u16string_view name) {
         EXPECT_EQ(CreateFileW(name, R, kShareAll, nullptr, OPEN_EXISTING, 0).error(),
                   ERROR_FILE_NOT_FOUND);
       }},
      {"open always", false, true, false,
       [](std::u16string_view name) {
         auto created = CreateFileW(name, R | W, kShareAll, nullptr, OPEN_ALWAYS, 0);
         ASSERT_TRUE(created);
         EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new object";
         EXPECT_EQ(*GetFileSizeEx(*created), 0);
       }},
      {"delete", true, false, true,
       [](std::u16string_view name) {
         EXPECT_EQ(DeleteFileW(name).error(), ERROR_FILE_NOT_FOUND);
       }},
      {"move onto it", false, true, false,
       [&](std::u16string_view name) {
         write(u"other.txt", "other");
         EXPECT_TRUE(MoveFileExW(in_directory(u"other.txt"), name, 0)) << "the name is free";
       }},
      {"listing", true, false, false,
       [](std::u16string_view) {
         Win32FindData data;
         auto find =
             FindFirstFileExW(in_directory(u"*"), FindExInfoBasic, data, FindExSearchNameMatch, 0);
         EXPECT_EQ(find.error(), ERROR_FILE_NOT_FOUND) << "nothing left to list";
       }},
      {"remove its directory", false, true, false,
       [](std::u16string_view) { EXPECT_TRUE(RemoveDirectoryW(directory())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Wine deletes a delete-on-close file that was moved while open under
    // its first name, and so leaves it under the second.
    if (c.renamed && quillmere::testing::running_under_wine()) continue;
    ASSERT_TRUE(create_directory_all(directory()));
    write(u"shared.txt", "text");
    Holder holder(R | D, kShareAll, c.holder_flags ? FILE_FLAG_DELETE_ON_CLOSE : 0);
    ASSERT_TRUE(holder.opened());
    if (c.marked) {
      auto deleter = open_shared(R | D, kShareAll);
      ASSERT_TRUE(deleter);
      ASSERT_TRUE(SetFileInformationByHandle(*deleter, FileDispositionInfo{true}));
    }
    if (c.renamed) {
      ASSERT_TRUE(MoveFileExW(path_, moved, 0));
    }
    std::u16string_view name = c.renamed ? moved : path_;
    ASSERT_TRUE(GetFileAttributesW(name)) << "held: the name stays";
    holder.kill();
    c.first_look(name);
    if (c.renamed) {
      EXPECT_EQ(GetFileAttributesW(path_).error(), ERROR_FILE_NOT_FOUND);
    }
    (void)DeleteFileW(name);
  }
}

// A holder with delete-on-close that dies makes the object pending as its
// close would: new opens are refused while another open remains, and the
// last one takes the name.
TEST_F(ShareTest, ADeadHolderWithDeleteOnCloseLeavesTheObjectPending) {
  if (quillmere::testing::running_under_wine()) {
    GTEST_SKIP() << "Wine opens a file whose deletion is pending, where Windows refuses the "
                    "open with ERROR_ACCESS_DENIED (STATUS_DELETE_PENDING)";
  }
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "disposition cleared" : "left pending");
    write(u"shared.txt", "text");
    auto reader = open_shared(R | D, kShareAll);
    ASSERT_TRUE(reader);
    Holder holder(R | D, kShareAll, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_TRUE(holder.opened());
    EXPECT_TRUE(open_shared(R, kShareAll)) << "not pending while the flagged open lives";
    holder.kill();
    EXPECT_EQ(open_shared(R, kShareAll).error(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(GetFileAttributesW(path_));
    if (cancelled) {
      ASSERT_TRUE(SetFileInformationByHandle(*reader, FileDispositionInfo{false}));
      EXPECT_TRUE(open_shared(R, kShareAll));
    }
    reader->reset();
    EXPECT_EQ(GetFileAttributesW(path_).has_value(), cancelled);
  }
}

#ifndef _WIN32
// The stand-in's share table. A process keeps its descriptions of a
// volume's lock table for its next opens. One whose table another process
// removed meanwhile is not used: the other process's opens are in the table
// made since.
TEST_F(ShareTest, AKeptTableRemovedElsewhereGivesWayToTheNewOne) {
  ASSERT_TRUE(open_shared(R, kShareAll));
  for (const auto& entry : std::filesystem::directory_iterator(machine_.root() + "/opens")) {
    std::filesystem::remove(entry.path());
  }
  Holder holder(R, SR);
  ASSERT_TRUE(holder.opened());
  EXPECT_EQ(open_shared(W, kShareAll).error(), ERROR_SHARING_VIOLATION);
}

// Opens make no file of their own, however many objects were opened or
// whatever their holders died with: the volume's table stays alone, and a
// delete-on-close's marks go with the name.
TEST_F(ShareTest, OpensLeaveNoFilePerObject) {
  for (int i = 0; i < 100; ++i) {
    std::u16string path = in_directory(u"f");
    for (char digit : std::to_string(i)) path += static_cast<char16_t>(digit);
    ASSERT_TRUE(CreateFileW(path, R | W, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
  }
  {
    Holder holder(R, SR);
    ASSERT_TRUE(holder.opened());
    holder.kill();
  }
  ASSERT_TRUE(open_shared(R | D, kShareAll, FILE_FLAG_DELETE_ON_CLOSE));
  EXPECT_EQ(GetFileAttributesW(path_).error(), ERROR_FILE_NOT_FOUND);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(machine_.root() + "/opens")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names.size(), 1u) << "the volume's table only";
}

// Objects whose file indexes share their low bits, or lie at the top of the
// range, have slots of their own (the records take access already mapped
// from generic rights): exclusive opens of all of them coexist,
// and each refuses a second one.
TEST_F(ShareTest, EveryFileIndexHasASlotOfItsOwn) {
  constexpr std::uint64_t kHigh = std::uint64_t{1} << 59;
  const std::uint64_t indexes[] = {
      5, 6, kHigh + 5, 2 * kHigh + 5, ~std::uint64_t{0}, ~std::uint64_t{0} - 1};
  std::vector<std::unique_ptr<standin::ShareRecord>> held;
  for (std::uint64_t index : indexes) {
    auto record = standin::ShareRecord::open({.volume_serial = 7, .file_index = index},
                                             FILE_READ_DATA | FILE_WRITE_DATA, 0);
    ASSERT_TRUE(record) << index;
    held.push_back(std::move(*record));
  }
  for (std::uint64_t index : indexes) {
    EXPECT_EQ(standin::ShareRecord::open({.volume_serial = 7, .file_index = index}, FILE_READ_DATA,
                                         kShareAll)
                  .error(),
              ERROR_SHARING_VIOLATION)
        << index;
  }
  for (auto& record : held) record->close(false, [] {});
  for (std::uint64_t index : indexes) {
    EXPECT_TRUE(
        standin::ShareRecord::open({.volume_serial = 7, .file_index = index}, FILE_READ_DATA, 0))
        << index;
  }
}
#endif  // _WIN32

}  // namespace
}  // namespace quillmere::win32
