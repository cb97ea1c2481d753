#include "windows/contract/acl_contract.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "policy/path.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/testing/test_machine.h"
#include "windows/contract/open_path_testing.h"

namespace quillmere::windows {
namespace {

using Kind = EnforcementPathError::Kind;
using namespace std::string_view_literals;
constexpr std::uint32_t kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

TEST(EnforcementPathErrorTest, MessagesAndDebugForms) {
  const NativeString work("C:\\work");
  struct Row {
    EnforcementPathError error;
    std::string message;
    std::string debug;
  } rows[] = {
      {{Kind::Relative, NativeString("C:work")},
       "Windows filesystem enforcement requires an absolute path: \"C:work\"",
       "Relative { path: \"C:work\" }"},
      {{Kind::ParentTraversal, work},
       "Windows filesystem enforcement rejects parent traversal in \"C:\\\\work\"",
       "ParentTraversal { path: \"C:\\\\work\" }"},
      {{Kind::Nul, NativeString::from_utf16(u"C:\\a\0b\tc\"d"sv)},
       "Windows filesystem path contains NUL: \"C:\\\\a\\0b\\tc\\\"d\"",
       ""},
      {{Kind::Open, NativeString::from_utf16(u"C:\\\xD800"), 2},
       "failed to open Windows filesystem path \"C:\\\\\\u{d800}\": Windows error 2",
       "Open { path: \"C:\\\\\\u{d800}\", code: 2 }"},
      {{Kind::AttributeRead, work, 5},
       "failed to inspect reparse metadata for \"C:\\\\work\": Windows error 5",
       ""},
      {{Kind::ObjectIdentityRead, work, 1},
       "failed to read the stable filesystem identity for \"C:\\\\work\": Windows error 1",
       ""},
      {{Kind::ReparsePoint, work},
       "Windows filesystem path is a reparse point and cannot anchor enforcement: "
       "\"C:\\\\work\"",
       ""},
      {{Kind::FinalPathRead, work, 6},
       "failed to resolve the final handle path for \"C:\\\\work\": Windows error 6",
       ""},
      {{Kind::FinalPathLength, work},
       "Windows returned an invalid final handle-path length for \"C:\\\\work\"",
       ""},
      {{Kind::LongPathRead, work, 3},
       "failed to expand Windows short names in \"C:\\\\work\": Windows error 3",
       ""},
      {{Kind::LongPathLength, work},
       "Windows returned an invalid expanded path length for \"C:\\\\work\"",
       ""},
      {EnforcementPathError::mismatch(Kind::FinalPathMismatch, work,
                                      NativeString("\\\\?\\D:\\real")),
       "Windows final handle path differs from the requested enforcement path: requested "
       "\"C:\\\\work\", final \"\\\\\\\\?\\\\D:\\\\real\"",
       "FinalPathMismatch { requested: \"C:\\\\work\", final_path: \"\\\\\\\\?\\\\D:\\\\real\" }"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(row.error.kind), i);
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.display(), row.message);
    if (!row.debug.empty()) {
      EXPECT_EQ(row.error.debug(), row.debug);
    }
  }
}

class PinnedPathTest : public testing::OpenPathTree {};

TEST_F(PinnedPathTest, PathTextsAsBothOpensTreatThem) {
  testing::expect_open_path_cases(
      [](const NativeString& path) {
        return open_pinned_path(path, READ_CONTROL, kShareReadWrite);
      },
      links());
  if (!all_path_cases()) GTEST_SKIP() << kNotAllPathCases;
}

// The text checks come before any open: an armed open fault is left unused.
TEST_F(PinnedPathTest, TextRefusalsTouchNoFile) {
  win32::testing::fail_call("CreateFileW", 1, ERROR_ACCESS_DENIED);
  for (std::u16string_view text : {u"C:work"sv, u"C:\\a\\..\\b"sv, u"C:\\a\0"sv}) {
    auto pinned = open_pinned_path(NativeString::from_utf16(text), READ_CONTROL, kShareReadWrite);
    ASSERT_FALSE(pinned);
    EXPECT_LE(pinned.error().kind, Kind::Nul);
  }
  auto open =
      win32::CreateFileW(on_machine(u"C:\\ProgramData\\q\\d"), READ_CONTROL, kShareReadWrite,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), ERROR_ACCESS_DENIED);
  win32::testing::clear_faults();
}

TEST_F(PinnedPathTest, OneIdentityAndFinalPathAcrossSpellings) {
  auto reference =
      win32::CreateFileW(on_machine(u"C:\\ProgramData\\q\\d"), READ_CONTROL, kShareReadWrite,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_TRUE(reference);
  win32::FileIdInfo id;
  ASSERT_TRUE(win32::GetFileInformationByHandleEx(*reference, id));
  const capability::PersistedFileIdentity expected{id.volume_serial_number, id.file_id};
  for (std::u16string_view text :
       {u"C:\\ProgramData\\q\\d", u"c:\\programdata\\Q\\D\\", u"\\\\?\\C:\\ProgramData\\q\\d",
        u"\\\\.\\c:\\ProgramData\\q\\.\\d"}) {
    const NativeString spelled = NativeString::from_utf16(on_machine(text));
    auto pinned = open_pinned_path(spelled, READ_CONTROL, kShareReadWrite);
    ASSERT_TRUE(pinned) << pinned.error().message();
    EXPECT_EQ(pinned->requested, spelled);
    EXPECT_EQ(pinned->identity, expected);
    // The on-disk spelling with the verbatim prefix, whatever was asked.
    EXPECT_EQ(pinned->final_path, on_machine("\\\\?\\C:\\ProgramData\\q\\d"));
  }
  auto file =
      open_pinned_path(on_machine("C:\\ProgramData\\q\\d\\f"), FILE_GENERIC_READ, kShareReadWrite);
  ASSERT_TRUE(file);
  EXPECT_NE(file->identity, expected);
}

// The handle carries the caller's access and share mode, and a failure after
// the open closes it.
TEST_F(PinnedPathTest, HandleKeepsTheCallersShareModeAndClosesOnFailure) {
  const NativeString path = on_machine("C:\\ProgramData\\q\\d\\f");
  auto exclusive_open = [] {
    return win32::CreateFileW(on_machine(u"C:\\ProgramData\\q\\d\\f"), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  };
  {
    auto pinned = open_pinned_path(path, FILE_GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(exclusive_open().error(), ERROR_SHARING_VIOLATION);
    auto writer =
        win32::CreateFileW(on_machine(u"C:\\ProgramData\\q\\d\\f"), GENERIC_WRITE, kShareReadWrite,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(writer.error(), ERROR_SHARING_VIOLATION);
  }
  // (FinalPathLength and LongPathLength want a path that grows between the
  // sizing call and the filling one, which a test cannot time here.)
  struct Fault {
    const char* call;
    std::uint64_t nth;
    Kind kind;
  } faults[] = {
      {"GetFileInformationByHandleEx", 1, Kind::AttributeRead},
      {"GetFileInformationByHandleEx", 2, Kind::ObjectIdentityRead},
      {"GetFinalPathNameByHandleW", 1, Kind::FinalPathRead},
      {"GetFinalPathNameByHandleW", 2, Kind::FinalPathRead},
      {"GetLongPathNameW", 1, Kind::LongPathRead},
      {"GetLongPathNameW", 2, Kind::LongPathRead},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(std::string(fault.call) + " " + std::to_string(fault.nth));
    win32::testing::fail_call(fault.call, fault.nth, ERROR_NOT_ENOUGH_MEMORY);
    auto pinned = open_pinned_path(path, FILE_GENERIC_READ, FILE_SHARE_READ);
    win32::testing::clear_faults();
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error(), (EnforcementPathError{fault.kind, path, ERROR_NOT_ENOUGH_MEMORY}));
    EXPECT_TRUE(exclusive_open());
  }
}

TEST_F(PinnedPathTest, ExpandLongPath) {
  const NativeString missing = on_machine("C:\\ProgramData\\q\\missing");
  EXPECT_EQ(expand_long_path(missing).error(),
            (EnforcementPathError{Kind::LongPathRead, missing, ERROR_FILE_NOT_FOUND}));
  // An existing path names itself, a long component spelled as given.
  // Windows gives a component that could be a short name its on-disk
  // spelling ("Q" comes back "q"); the stand-in has no short names and
  // gives the whole path back as it was asked.
  const NativeString given = on_machine("c:\\programdata\\Q\\d");
  auto expanded = expand_long_path(given);
  ASSERT_TRUE(expanded);
  EXPECT_TRUE(policy::native_paths_equal(*expanded, given)) << expanded->display();
  EXPECT_TRUE(expanded->display().starts_with(on_machine("c:\\programdata\\").display()))
      << expanded->display();
  if (win32::testing::kOnStandIn) {
    EXPECT_EQ(*expanded, given);
  }
}

TEST(SidFitsInAclTest, Bounds) {
  // S-1-5-18: revision 1, one sub-authority, authority 5, then 18.
  const std::vector<std::uint8_t> system_sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  const std::vector<std::uint8_t> no_sub_authority = {1, 0, 0, 0, 0, 0, 0, 1};
  // The same SID at offset 8 of an access-allowed entry.
  const std::vector<std::uint8_t> in_entry = {0, 0, 20, 0, 0xFF, 0x01, 0x1F, 0, 1, 1,
                                              0, 0, 0,  0, 0,    5,    18,   0, 0, 0};
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    const std::uint8_t* buffer;
    std::size_t length;
    std::size_t offset;
    bool fits;
  } cases[] = {
      {nullptr, 12, 0, false},
      {system_sid.data(), 12, 0, true},
      {system_sid.data(), 11, 0, false},
      {system_sid.data(), 12, 13, false},
      {system_sid.data(), 12, 12, false},
      {system_sid.data(), 7, 0, false},
      {system_sid.data(), 12, kMax, false},
      {system_sid.data(), kMax, kMax - 4, false},
      {no_sub_authority.data(), 8, 0, true},
      {in_entry.data(), 20, 8, true},
      {in_entry.data(), 19, 8, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sid_fits_in_acl(c.buffer, c.length, c.offset), c.fits) << c.length << " " << c.offset;
  }
  // A count of 15 needs 68 bytes.
  std::vector<std::uint8_t> widest(68, 0);
  widest[1] = 15;
  EXPECT_TRUE(sid_fits_in_acl(widest.data(), 68, 0));
  EXPECT_FALSE(sid_fits_in_acl(widest.data(), 67, 0));
}

}  // namespace
}  // namespace quillmere::windows
