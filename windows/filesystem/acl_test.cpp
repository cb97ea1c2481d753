#include "windows/filesystem/acl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/wine_testing.h"
#include "win32/constants.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/file_security.h"
#include "win32/testing/test_machine.h"
#include "windows/filesystem/acl_testing.h"

namespace quillmere::windows::filesystem {
namespace {

using Kind = FilesystemAclError::Kind;
using Bytes = std::vector<std::uint8_t>;
using testing::kPath;

// S-1-5-21-7 and S-1-5-21-8 in binary.
const Bytes kSid = {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 7, 0, 0, 0};
const Bytes kOtherSid = {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 8, 0, 0, 0};

// An allowed (0) or denied (1) entry, or any type with the SID after the mask.
Bytes ace(std::uint8_t type, std::uint8_t flags, std::uint32_t mask, const Bytes& sid = kSid) {
  Bytes out = {type, flags, 0, 0};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(mask >> (8 * i)));
  out.insert(out.end(), sid.begin(), sid.end());
  out[2] = static_cast<std::uint8_t>(out.size());
  return out;
}

// An ACL of the entries; `declared` bytes in its header (0: just the entries).
Bytes acl(const std::vector<Bytes>& entries, std::uint16_t declared = 0) {
  Bytes out = {2, 0, 0, 0, static_cast<std::uint8_t>(entries.size()), 0, 0, 0};
  for (const Bytes& entry : entries) out.insert(out.end(), entry.begin(), entry.end());
  std::uint16_t size = declared ? declared : static_cast<std::uint16_t>(out.size());
  out.resize(size, 0);
  out[2] = static_cast<std::uint8_t>(size);
  out[3] = static_cast<std::uint8_t>(size >> 8);
  return out;
}

std::optional<Kind> kind_of(const AclResult<void>& result) {
  return result ? std::nullopt : std::optional<Kind>(result.error().kind);
}

TEST(DaclSnapshot, CopiesExactlyTheBytesInUse) {
  // Declared 64 bytes, 32 in use: the snapshot is 32 bytes and says so.
  Bytes roomy = acl({ace(0, 0, 0x1F01FF)}, 64);
  auto snapshot = copy_complete_dacl(win32::SecurityView(roomy), true);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  Bytes expected = acl({ace(0, 0, 0x1F01FF)});
  EXPECT_EQ(snapshot->bytes, expected);
  EXPECT_TRUE(snapshot->protected_dacl);

  Bytes empty = acl({});
  auto bare = copy_complete_dacl(win32::SecurityView(empty), false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->bytes.size(), 8u);

  // A NULL DACL and a broken ACL are the model's InvalidDacl.
  for (auto input : {std::optional<win32::SecurityView>(),
                     std::optional<win32::SecurityView>(win32::SecurityView(kSid))}) {
    auto refused = copy_complete_dacl(input, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::CapabilityModel);
    EXPECT_EQ(refused.error().message(), "capability-SID state contains an invalid persisted DACL");
  }
}

TEST(DaclSnapshot, Descriptions) {
  PersistedDacl empty{acl({}), true};
  std::string digest = sha256_hex(std::string_view("\x02\x00\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(describe_dacl(empty), "protected=true bytes=8 sha256=" + digest);

  auto one = describe_dacl_entries(kPath, acl({ace(0, 0x13, 0x1200A9)}));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "entries=[type=0x0/flags=0x13/mask=0x1200a9]");
  // Types other than allowed and denied show no mask.
  auto two = describe_dacl_entries(kPath, acl({ace(1, 0, 0x10000), ace(5, 0x02, 0x20)}));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "entries=[type=0x1/flags=0x0/mask=0x10000,type=0x5/flags=0x2/mask=0x0]");
  EXPECT_EQ(*describe_dacl_entries(kPath, acl({})), "entries=[]");

  auto broken = describe_dacl_entries(kPath, kSid);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Kind::AclInspect);
}

TEST(DaclSnapshot, ParseSid) {
  auto parsed = parse_sid(kAclEntryComponent, "S-1-5-21-7");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, kSid);

  auto rejected = parse_sid(kAclEntryComponent, "S-1-5-x");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), R"(invalid ACL entry SID "S-1-5-x": Windows error 1337)");

  auto with_nul = parse_sid(kMaterializationOwnerComponent, std::string_view("S-1-5-18\0x", 10));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().code, 0u);
  EXPECT_EQ(with_nul.error().component, "materialization owner");
}

TEST(AceBounds, CheckedAceSize) {
  // Two 24-byte entries: 56 bytes in use.
  Bytes two = acl({ace(0, 0, 1), ace(0, 0, 2)});
  struct Case {
    std::string name;
    std::ptrdiff_t offset;  // of the entry, from the ACL
    std::uint32_t in_use;
    std::optional<std::uint16_t> size;  // patched AceSize
    bool ok;
  };
  const Case cases[] = {
      {"first entry", 8, 56, std::nullopt, true},
      {"second entry", 32, 56, std::nullopt, true},
      {"odd address", 9, 56, std::nullopt, false},
      {"size below a header", 8, 56, 2, false},
      {"size past the bytes in use", 32, 50, std::nullopt, false},
      {"header past the bytes in use", 54, 56, std::nullopt, false},
      {"before the ACL", -2, 56, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer(4, 0);
    buffer.insert(buffer.end(), two.begin(), two.end());
    win32::SecurityView view(buffer.data() + 4, two.size());
    std::uint8_t* entry = buffer.data() + 4 + c.offset;
    if (c.size) entry[2] = static_cast<std::uint8_t>(*c.size);
    auto size = checked_ace_size(kPath, view, c.in_use, entry, 1);
    EXPECT_EQ(size.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(size.error(), FilesystemAclError::ace(Kind::MalformedAce, kPath, 1));
    }
  }
}

TEST(AceChecks, CompareSidAces) {
  const AclPlanEntry allow{"S-1-5-21-7", 0x1301BF, false, true};
  const AclPlanEntry deny{"S-1-5-21-7", 0x10000, true, false};
  struct Case {
    std::string name;
    Bytes acl;
    AclPlanEntry entry;
    bool inherited;
    std::optional<Kind> failure;
  };
  const Case cases[] = {
      {"the planned entry", acl({ace(0, 0x03, 0x1301BF)}), allow, false, std::nullopt},
      {"among other SIDs", acl({ace(0, 0, 1, kOtherSid), ace(0, 0x03, 0x1301BF)}), allow, false,
       std::nullopt},
      {"a deny entry", acl({ace(1, 0, 0x10000)}), deny, false, std::nullopt},
      {"inherited when inherited is wanted", acl({ace(0, 0x13, 0x1301BF)}), allow, true,
       std::nullopt},
      {"inherit-only entries are ignored", acl({ace(0, 0x0B, 0x1), ace(0, 0x03, 0x1301BF)}), allow,
       false, std::nullopt},
      {"a duplicate", acl({ace(0, 0x03, 0x1301BF), ace(0, 0x03, 0x1301BF)}), allow, false,
       Kind::AceMismatch},
      {"no-propagate", acl({ace(0, 0x07, 0x1301BF)}), allow, false, Kind::AceMismatch},
      {"inherited where explicit is wanted", acl({ace(0, 0x13, 0x1301BF)}), allow, false,
       Kind::AceMismatch},
      {"explicit where inherited is wanted", acl({ace(0, 0x03, 0x1301BF)}), allow, true,
       Kind::AceMismatch},
      {"another mask", acl({ace(0, 0x03, 0x1200A9)}), allow, false, Kind::AceMismatch},
      {"allowed where denied is planned", acl({ace(0, 0, 0x10000)}), deny, false,
       Kind::AceMismatch},
      {"only other SIDs", acl({ace(0, 0x03, 0x1301BF, kOtherSid)}), allow, false,
       Kind::AceMismatch},
      {"no entries", acl({}), allow, false, Kind::AceMismatch},
      {"a SID running past its entry",
       [] {
         Bytes b = acl({ace(0, 0x03, 0x1301BF)});
         b[8 + 9] = 15;  // sub-authority count
         return b;
       }(),
       allow, false, Kind::MalformedAce},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = compare_sid_aces(kPath, c.acl, c.entry, kSid, c.inherited);
    EXPECT_EQ(kind_of(result), c.failure);
  }
  auto mismatch = compare_sid_aces(kPath, acl({}), allow, kSid, false);
  EXPECT_EQ(mismatch.error().message(),
            R"(effective allow ACE for SID S-1-5-21-7 on "C:\\w" differs from mask 0x1301bf)");
}

TEST(AceChecks, VerifySidAbsent) {
  // An object entry (type 5) carrying the SID after its GUID area.
  Bytes object_entry = ace(5, 0, 0x10, Bytes(16, 0xEE));
  object_entry.insert(object_entry.end(), kSid.begin(), kSid.end());
  object_entry[2] = static_cast<std::uint8_t>(object_entry.size());
  // An entry of an unknown type whose body holds the SID one byte off.
  Bytes unaligned = ace(9, 0, 0, Bytes{0});
  unaligned.insert(unaligned.end(), kSid.begin(), kSid.end());
  unaligned.insert(unaligned.end(), 3, 0);
  unaligned[2] = static_cast<std::uint8_t>(unaligned.size());
  struct Case {
    std::string name;
    Bytes acl;
    bool present;
  };
  const Case cases[] = {
      {"other SIDs only", acl({ace(0, 0, 1, kOtherSid), ace(1, 0x10, 2, kOtherSid)}), false},
      {"no entries", acl({}), false},
      {"as a trustee", acl({ace(0, 0x0B, 1)}), true},
      {"inside an object entry", acl({object_entry}), true},
      {"at an unaligned offset", acl({unaligned}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_sid_absent(kPath, c.acl, kSid);
    EXPECT_EQ(kind_of(result), c.present ? std::optional(Kind::AceMismatch) : std::nullopt);
    if (!result) {
      EXPECT_EQ(result.error().message(),
                R"(effective removed ACE for SID profile guard on "C:\\w" differs from mask 0x0)");
    }
  }
}

TEST(AceChecks, DaclIsInheritedOnly) {
  struct Case {
    std::string name;
    Bytes acl;
    bool inherited_only;
  };
  const Case cases[] = {
      {"no entries", acl({}), false},
      {"inherited entries", acl({ace(0, 0x10, 1), ace(1, 0x13, 2, kOtherSid)}), true},
      {"one explicit among inherited", acl({ace(0, 0x10, 1), ace(0, 0, 2), ace(0, 0x10, 4)}),
       false},
      {"an inherited inherit-only entry", acl({ace(0, 0x10, 1), ace(0, 0x18, 2)}), false},
      {"an inherited entry of another type", acl({ace(0, 0x10, 1), ace(2, 0x10, 2)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = dacl_is_inherited_only(kPath, c.acl);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, c.inherited_only);
  }
}

TEST(AceChecks, LookupByNativePath) {
  std::map<policy::NativePathKey, std::string> map;
  map[policy::native_path_key(NativeString("C:\\Work\\A"))] = "S-1-5-21-7";
  EXPECT_EQ(lookup_by_native_path(map, NativeString("\\\\?\\c:\\work\\.\\a")), "S-1-5-21-7");
  EXPECT_EQ(lookup_by_native_path(map, NativeString("C:\\work\\b")), std::nullopt);
}

// Objects on the test machine, read through pinned handles.
class PinnedDaclTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(win32::create_directory_all(dir_.to_utf16())); }
  static PinnedPath pin(const NativeString& path, std::uint32_t access) {
    auto pinned = open_pinned_path(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_TRUE(pinned) << pinned.error().message();
    return std::move(*pinned);
  }
  static bool files_keep_dacls() { return !quillmere::testing::running_under_wine(); }
  static constexpr char kNoFileDacls[] =
      "Wine keeps no file DACLs: it reads one back from the Unix mode bits, never protected and "
      "with entries of its own";
  win32::standin::TestMachine machine_;
  // C:\work, on Windows in the test machine's own directory.
  const NativeString dir_{win32::standin::on_test_machine("C:\\work")};
};

TEST_F(PinnedDaclTest, WriteThenReadBack) {
  if (!files_keep_dacls()) GTEST_SKIP() << kNoFileDacls;
  const NativeString& dir = dir_;
  PinnedPath pinned = pin(dir, WRITE_DAC | READ_CONTROL);
  for (bool protected_dacl : {true, false}) {
    PersistedDacl written{acl({ace(0, 0x03, 0x1F01FF), ace(0, 0, 0x1200A9, kOtherSid)}),
                          protected_dacl};
    ASSERT_TRUE(write_dacl(pinned, written));
    auto read = read_dacl(pinned);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_FALSE(read->owner.empty());
    auto snapshot = snapshot_dacl(read->descriptor, read->dacl, dir);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->protected_dacl, protected_dacl);
    if (protected_dacl) {
      EXPECT_EQ(*snapshot, written);
    }
  }
}

// The return code of the failed call is what the error carries.
TEST_F(PinnedDaclTest, AFailedReadOrWriteCarriesItsCode) {
  const NativeString& dir = dir_;
  PinnedPath pinned = pin(dir, WRITE_DAC | READ_CONTROL);
  win32::testing::fail_call("GetSecurityInfo", 1, ERROR_ACCESS_DENIED);
  auto denied = read_dacl(pinned);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), FilesystemAclError::at(Kind::DescriptorRead, dir, ERROR_ACCESS_DENIED));
  win32::testing::fail_call("SetSecurityInfo", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(write_dacl(pinned, PersistedDacl{acl({}), true}).error(),
            FilesystemAclError::at(Kind::AclApply, dir, ERROR_ACCESS_DENIED));
}

// The entry is corrupted as the DACL of one entry written here; Wine reads
// back its own of several, where a shortened first entry misplaces the rest.
TEST_F(PinnedDaclTest, AMalformedEntryHandedOutIsCaught) {
  if (!files_keep_dacls()) GTEST_SKIP() << kNoFileDacls;
  const NativeString& dir = dir_;
  PinnedPath pinned = pin(dir, WRITE_DAC | READ_CONTROL);
  ASSERT_TRUE(write_dacl(pinned, PersistedDacl{acl({ace(0, 0x03, 0x1301BF)}), true}));
  using win32::testing::MalformedEntry;
  struct Case {
    MalformedEntry how;
    Kind failure;
  };
  // A size running past the ACL already fails its size query here.
  const Case cases[] = {{MalformedEntry::Unaligned, Kind::MalformedAce},
                        {MalformedEntry::SizePastEnd, Kind::AclInspect},
                        {MalformedEntry::SidPastEntry, Kind::MalformedAce}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    win32::testing::corrupt_next_security_info(c.how);
    auto read = read_dacl(pinned);
    ASSERT_TRUE(read);
    auto result =
        compare_sid_aces(dir, read->dacl, {"S-1-5-21-7", 0x1301BF, false, true}, kSid, false);
    EXPECT_EQ(kind_of(result), c.failure);
  }
}

TEST_F(PinnedDaclTest, MarkerContent) {
  MarkerNonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i + 1);
  Bytes exact(nonce.begin(), nonce.end());
  Bytes longer = exact;
  longer.push_back(0);
  Bytes shorter(exact.begin(), exact.end() - 1);
  Bytes other = exact;
  other[31] ^= 1;
  struct Case {
    std::string name;
    Bytes content;
    bool ok;
  };
  const Case cases[] = {
      {"the nonce", exact, true},   {"one byte more", longer, false},
      {"31 bytes", shorter, false}, {"another nonce", other, false},
      {"empty", {}, false},
  };
  NativeString marker(win32::standin::on_test_machine("C:\\work\\marker"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto file = win32::CreateFileW(marker.to_utf16(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL);
      ASSERT_TRUE(file);
      ASSERT_TRUE(win32::WriteFile(*file, c.content));
    }
    PinnedPath pinned = pin(marker, GENERIC_READ);
    auto result = verify_marker_content(pinned, nonce);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(),
                FilesystemAclError::at(Kind::MaterializationMarkerMismatch, marker));
    }
  }
}

}  // namespace
}  // namespace quillmere::windows::filesystem
