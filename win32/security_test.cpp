/*
 * Checks SIDs, security descriptors, ACLs and the file generic mapping against fixed bytes, SDDL
 * texts and error codes. Most inputs start as text, turned into bytes by sid, sd or dacl_of;
 * results are compared as bytes or as the text from checked_text. A fault in the text conversions
 * can therefore show up in tests of other calls. Broken inputs are mostly made by changing single
 * bytes of valid ones at fixed offsets. No mutable state is shared here, so the tests don't depend
 * on their order.
 */
#include "win32/security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/native_string.h"
#include "win32/security_testing.h"

namespace quillmere::win32 {
namespace {

using testing::kOwnerAndDacl;
using testing::sd;
using testing::u16;

std::string u8(std::u16string_view text) { return utf16_to_utf8_lossy(text); }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
// test goes on with an empty buffer, which IsValidSid rejects.
SecurityBuffer sid(std::string_view text) {
  auto result = ConvertStringSidToSidW(u16(text));
  EXPECT_TRUE(result) << text;
  return result ? *result : SecurityBuffer{};
}

// A copy of the DACL of a descriptor text.
SecurityBuffer dacl_of(std::string_view text) {
  SecurityBuffer descriptor = sd(text);
  auto dacl = GetSecurityDescriptorDacl(descriptor);
  // A failed call, an absent DACL and a null DACL all give an empty buffer, so a test that needs a
  // DACL should first check the result, as ValidityChecksSizesAndSids does.
  if (!dacl || !dacl->dacl) return {};
  return SecurityBuffer(dacl->dacl->begin(), dacl->dacl->end());
}

// The label is left out, so a test that wants the SACL in the text has to ask for
// LABEL_SECURITY_INFORMATION itself.
constexpr SECURITY_INFORMATION kOwnerGroupAndDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The SDDL text of a descriptor, which must convert.
std::string checked_text(SecurityView descriptor,
                         SECURITY_INFORMATION information = kOwnerGroupAndDacl) {
  auto result = ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     information);
  EXPECT_TRUE(result);
  // The marker keeps a failure distinct from an empty text, which is a proper result when no parts
  // are asked for.
  return result ? u8(*result) : std::string("<error>");
}

TEST(Sid, BinaryLayoutOfAdministrators) {
  // Revision 1, two sub-authorities, authority 5 in six bytes with the high byte first, then 32
  // and 544 with the low byte first: 544 is 0x220, hence 0x20, 2, 0, 0. The length is 8 + 4 * 2 =
  // 16.
  const std::vector<BYTE> expected{1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
  EXPECT_EQ(sid("S-1-5-32-544"), expected);
  EXPECT_EQ(sid("BA"), expected);
  EXPECT_EQ(sid("s-1-5-32-544"), expected);  // Windows takes a lower-case prefix
  EXPECT_EQ(GetLengthSid(expected), 16u);
  EXPECT_TRUE(IsValidSid(expected));
  // Twelve bytes hold the header and one sub-authority, while the count byte still says two.
  EXPECT_FALSE(IsValidSid(SecurityView(expected).first(12)));
}

TEST(Sid, TextRoundTrips) {
  // The edges are "S-1-0" without sub-authorities, the text starting with 4294967295 after 21,
  // which has the full fifteen, and an authority above 32 bits, which must come back as twelve
  // upper-case hex digits.
  for (std::string_view text :
       {"S-1-5-18", "S-1-3-4", "S-1-1-0", "S-1-15-2-1",
        "S-1-5-21-3623811015-3361044348-30300820-1013", "S-1-5-5-0-123456", "S-1-0",
        "S-1-5-21-4294967295-0-1-2-3-4-5-6-7-8-9-10-11-12", "S-1-0x123456789ABC-1"}) {
    auto back = ConvertSidToStringSidW(sid(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(u8(*back), text);
  }
}

TEST(Sid, RefusesMalformedText) {
  // Several texts miss by one step: 4294967296 is 2^32, one above the largest sub-authority, the
  // long text has sixteen sub-authorities, and 281474976710656 is 2^48, one above the largest
  // authority. "ZZ" has the length of an alias but isn't in the table.
  for (std::string_view text : {"", "S", "S-", "S-1", "S-2-5-18", "S-1-5-", "S-1--5", "S-1-5-x",
                                "S-1-5-4294967296", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
                                "X-1-5-18", "S-1-5-18 ", "ZZ", "S-1-281474976710656-1"}) {
    auto result = ConvertStringSidToSidW(u16(text));
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), ERROR_INVALID_SID) << text;
  }
}

TEST(Sid, EqualityNeedsValidSidsOfOneLength) {
  EXPECT_TRUE(EqualSid(sid("SY"), sid("S-1-5-18")));
  // The shorter SID is 12 bytes and the other 16, so the lengths already differ.
  EXPECT_FALSE(EqualSid(sid("S-1-5-18"), sid("S-1-5-18-0")));
  SecurityBuffer broken = sid("S-1-5-18");
  // Passing the same buffer twice shows that the false comes from the validity check and not from
  // differing bytes.
  broken[0] = 2;
  EXPECT_FALSE(EqualSid(broken, broken));
}

TEST(Sddl, RoundTripsTheTextsTheSystemWrites) {
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const std::string group = "S-1-5-21-1004336348-1177238915-682003330-1005";
  const std::string logon = "S-1-5-5-0-238154";
  // Texts written as they come back from Windows.
  const std::vector<std::string> same = {
      "D:P(A;;FA;;;OW)",
      "O:" + user + "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + user + ")",
      "O:" + user + "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;" + user + ")",
      "O:" + user + "D:P(A;OICI;FA;;;" + user + ")(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)",
      "O:" + user + "D:P(A;;FA;;;" + user + ")(A;;FA;;;BA)(A;;FA;;;SY)",
      "O:" + user + "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + ")(A;;FR;;;" + logon + ")",
      "O:" + user + "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + user + ")(A;;GR;;;" + group + ")",
      "O:LSD:(A;;CC;;;" + user + ")",
      "O:BUG:NSD:AI(A;OICIID;FA;;;SY)(D;OICINPIO;FW;;;WD)(A;CIIO;GA;;;CO)(A;;FX;;;AC)(A;;FR;;;AU)",
      "D:",
      "D:NO_ACCESS_CONTROL",
      "D:PAI(A;;SDRCWDWO;;;BG)",
      "O:SY",
  };
  // Each text must survive unchanged, including the order of entries and flags. "D:" and
  // "D:NO_ACCESS_CONTROL" have to stay apart: the first is a DACL without entries, which grants
  // nothing, the second a null DACL, which restricts nothing.
  for (const std::string& input : same) {
    SecurityBuffer descriptor = sd(input);
    EXPECT_TRUE(IsValidSecurityDescriptor(descriptor)) << input;
    EXPECT_EQ(checked_text(descriptor), input);
  }
  // Texts Windows writes in its own spelling.
  const std::vector<std::pair<std::string, std::string>> respelled = {
      {"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGX;;;AU)",
       "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GXGR;;;AU)"},
      {"D:P(A;;0x00120089;;;SY)(A;;0x00120192;;;S-1-5-32-544)",
       "D:P(A;;FR;;;SY)(A;;0x120192;;;BA)"},
      {"O:" + user + "D:P(A;;0x001fffff;;;SY)", "O:" + user + "D:P(A;;0x1fffff;;;SY)"},
      {"D:P(A;;0x000f01ff;;;" + logon + ")", "D:P(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;" + logon + ")"},
      {"D:P(A;;0x1F01FF;;;S-1-3-4)", "D:P(A;;FA;;;OW)"},
      {"D:(A;CIOI;1;;;sy)", "D:(A;OICI;CC;;;SY)"},
      {"D:AIP(A;IDOI;FA;;;SY)", "D:PAI(A;OIID;FA;;;SY)"},
      {"D:(A;;FA;;;S-1-5-32-546)(A;;FA;;;S-1-16-12288)", "D:(A;;FA;;;BG)(A;;FA;;;HI)"},
  };
  // Input may vary in case, flag order and number form, but the output has one spelling. 0x120089
  // is the mask of FR, while 0x120192 matches no name and stays hex without leading zeros. 0xF01FF
  // is FA without bit 0x100000 and comes out as thirteen letter pairs. "CIOI" turns into "OICI",
  // and "AIP" into "PAI".
  for (const auto& [input, output] : respelled) EXPECT_EQ(checked_text(sd(input)), output) << input;
}

TEST(Sddl, BinaryLayoutOfTheOwnerOnlyDacl) {
  // 48 bytes in all: a 20-byte header and a 28-byte ACL, which is its own 8-byte header plus one
  // 20-byte entry. That entry has 8 bytes of header and mask and a 12-byte SID. The control word
  // 0x9004 is stored low byte first.
  const std::vector<BYTE> expected{
      1,  0, 0x04, 0x90,  // revision, control: self-relative, protected, DACL
      0,  0, 0,    0,    0,    0,    0,    0,    0, 0, 0, 0,  // no owner, group, SACL
      20, 0, 0,    0,                                         // DACL at 20
      2,  0, 28,   0,    1,    0,    0,    0,                 // ACL revision 2, 28 bytes, one entry
      0,  0, 20,   0,    0xFF, 0x01, 0x1F, 0x00,  // allowed, no flags, 20 bytes, FILE_ALL_ACCESS
      1,  1, 0,    0,    0,    0,    0,    3,    4, 0, 0, 0,  // S-1-3-4
  };
  SecurityBuffer descriptor = sd("D:P(A;;FA;;;OW)");
  EXPECT_EQ(descriptor, expected);
  EXPECT_EQ(GetSecurityDescriptorLength(descriptor), expected.size());
  EXPECT_EQ(*GetSecurityDescriptorControl(descriptor),
            SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_PRESENT);
  // A missing owner is a successful call with no SID, not an error. An owner offset outside the
  // buffer is an error, as RefusesPartsOutsideTheBuffer checks.
  EXPECT_FALSE(GetSecurityDescriptorOwner(descriptor)->sid);
  auto dacl = *GetSecurityDescriptorDacl(descriptor);
  EXPECT_TRUE(dacl.present);
  ASSERT_TRUE(dacl.dacl);
  EXPECT_EQ(dacl.dacl->size(), 28u);
}

TEST(Sddl, ConvertsOnlyThePartsAskedFor) {
  // The group is there so that the texts below show a part which exists but wasn't asked for being
  // left out.
  SecurityBuffer descriptor = sd("O:SYG:BAD:P(A;;FA;;;OW)");
  EXPECT_EQ(checked_text(descriptor, OWNER_SECURITY_INFORMATION), "O:SY");
  EXPECT_EQ(checked_text(descriptor, DACL_SECURITY_INFORMATION), "D:P(A;;FA;;;OW)");
  EXPECT_EQ(checked_text(descriptor, kOwnerAndDacl), "O:SYD:P(A;;FA;;;OW)");
  // Asking for nothing succeeds with an empty text.
  EXPECT_EQ(checked_text(descriptor, 0), "");
}

// A SACL carries mandatory labels: the label entry is laid out as an
// allowed one, and comes back as text only when the label is asked for.
TEST(Sddl, MandatoryLabelsLieInTheSacl) {
  SecurityBuffer descriptor = sd("D:(A;;FA;;;WD)S:(ML;;NW;;;S-1-16-0)");
  auto control = *GetSecurityDescriptorControl(descriptor);
  // Compared as a whole, so a stray protected or auto-inherited bit would fail here too.
  EXPECT_EQ(control, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_SACL_PRESENT);
  auto absolute = *MakeAbsoluteSD(descriptor);
  ASSERT_TRUE(absolute.Sacl);
  const std::vector<BYTE> sacl{
      2,    0, 28, 0, 1, 0, 0, 0,               // ACL revision 2, 28 bytes, one entry
      0x11, 0, 20, 0, 1, 0, 0, 0,               // label, no flags, 20 bytes, no-write-up
      1,    1, 0,  0, 0, 0, 0, 16, 0, 0, 0, 0,  // S-1-16-0
  };
  EXPECT_EQ(*absolute.Sacl, sacl);
  // S-1-16-0 has no alias in the table and stays in full form, whereas S-1-16-4096 in the next
  // text comes back as LW.
  EXPECT_EQ(checked_text(descriptor, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION),
            "D:(A;;FA;;;WD)S:(ML;;NW;;;S-1-16-0)");
  EXPECT_EQ(checked_text(descriptor, DACL_SECURITY_INFORMATION), "D:(A;;FA;;;WD)");
  // Lower-case kinds, rights and SIDs are accepted and written back in upper case.
  EXPECT_EQ(checked_text(sd("S:P(ml;OICI;nwNRNX;;;s-1-16-4096)"), LABEL_SECURITY_INFORMATION),
            "S:P(ML;OICI;NWNRNX;;;LW)");
  // In turn: a file right in a label's mask, an ordinary allowed entry in a SACL, a label in a
  // DACL, a null SACL, and a second SACL part.
  for (const char* refused : {"S:(ML;;FA;;;LW)", "S:(A;;FA;;;WD)", "D:(ML;;NW;;;LW)",
                              "S:NO_ACCESS_CONTROL", "S:(ML;;NW;;;LW)S:(ML;;NW;;;ME)"}) {
    auto result =
        ConvertStringSecurityDescriptorToSecurityDescriptorW(u16(refused), SDDL_REVISION_1);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error(), ERROR_INVALID_PARAMETER) << refused;
  }
}

TEST(Sddl, RefusesTextOutsideTheSubset) {
  // Three codes are kept apart: an unknown two-letter SID gives ERROR_NONE_MAPPED, a malformed
  // "S-" text gives ERROR_INVALID_SID, and errors of structure, flags or rights give
  // ERROR_INVALID_PARAMETER. 0x1FFFFFFFF needs 33 bits and doesn't fit an access mask. The entries
  // ending in ";;SY)" and "SY;)" have one field too few and one too many.
  const std::vector<std::pair<std::string, DWORD>> cases = {
      {"", ERROR_INVALID_PARAMETER},
      {"D", ERROR_INVALID_PARAMETER},
      {"X:SY", ERROR_INVALID_PARAMETER},
      {"O:XX", ERROR_NONE_MAPPED},
      {"O:S-1-5-x", ERROR_INVALID_SID},
      {"D:(A;;FA;;;XX)", ERROR_NONE_MAPPED},
      {"D:(Q;;FA;;;SY)", ERROR_INVALID_PARAMETER},
      {"D:(A;;FA;;SY)", ERROR_INVALID_PARAMETER},
      {"D:(A;;FA;;;SY;)", ERROR_INVALID_PARAMETER},
      {"D:(A;XX;FA;;;SY)", ERROR_INVALID_PARAMETER},
      {"D:(A;;QQ;;;SY)", ERROR_INVALID_PARAMETER},
      {"D:(A;;0x1FFFFFFFF;;;SY)", ERROR_INVALID_PARAMETER},
      {"D:(A;;FA;;;SY", ERROR_INVALID_PARAMETER},
      {"D:Q(A;;FA;;;SY)", ERROR_INVALID_PARAMETER},
      {"D:(A;;FA;;;SY)x", ERROR_INVALID_PARAMETER},
      {"O:SYO:SY", ERROR_INVALID_PARAMETER},
      {"S:(AU;SA;FA;;;WD)", ERROR_INVALID_PARAMETER},
  };
  for (const auto& [input, code] : cases) {
    auto result = ConvertStringSecurityDescriptorToSecurityDescriptorW(u16(input), SDDL_REVISION_1);
    ASSERT_FALSE(result) << input;
    EXPECT_EQ(result.error(), code) << input;
  }
  // The text itself is valid, so the error can only come from the revision.
  auto revision = ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:", 2);
  ASSERT_FALSE(revision);
  EXPECT_EQ(revision.error(), ERROR_UNKNOWN_REVISION);
}

TEST(SecurityDescriptor, RefusesPartsOutsideTheBuffer) {
  SecurityBuffer descriptor = sd("O:SYD:P(A;;FA;;;OW)");
  ASSERT_TRUE(IsValidSecurityDescriptor(descriptor));
  SecurityBuffer owner_outside = descriptor;
  // Byte 4 is the low byte of the owner offset. 0xF0 moves it to 240, while the header, a 12-byte
  // SID and a 28-byte ACL need only 60 bytes.
  owner_outside[4] = 0xF0;
  EXPECT_FALSE(IsValidSecurityDescriptor(owner_outside));
  EXPECT_FALSE(GetSecurityDescriptorOwner(owner_outside));
  // Cuts into the part stored last while the header still points to all of it.
  SecurityBuffer truncated(descriptor.begin(), descriptor.end() - 4);
  EXPECT_FALSE(IsValidSecurityDescriptor(truncated));
  SecurityBuffer not_self_relative = descriptor;
  // Clears 0x80 in the high byte of the control word, which is SE_SELF_RELATIVE (0x8000).
  not_self_relative[3] &= 0x7F;
  EXPECT_FALSE(IsValidSecurityDescriptor(not_self_relative));
  // One byte less than the fixed 20-byte header.
  EXPECT_FALSE(IsValidSecurityDescriptor(SecurityView(descriptor).first(19)));
}

TEST(SecurityDescriptor, AbsoluteFormRoundTrips) {
  SecurityBuffer descriptor = sd("O:BAG:SYD:PAI(A;OICI;FA;;;SY)(D;;FW;;;WD)");
  auto absolute = MakeAbsoluteSD(descriptor);
  ASSERT_TRUE(absolute);
  // The absolute form drops SE_SELF_RELATIVE and keeps the DACL bits.
  EXPECT_EQ(absolute->Control, SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
  // Byte equality means MakeSelfRelativeSD must also lay out the parts in the order the text
  // conversion uses, and set SE_SELF_RELATIVE again.
  EXPECT_EQ(*MakeSelfRelativeSD(*absolute), descriptor);
  AbsoluteSecurityDescriptor null_dacl;
  // Present without an ACL means a null DACL. It must come back as present with no view, not as an
  // absent DACL.
  null_dacl.Control = SE_DACL_PRESENT;
  auto made = MakeSelfRelativeSD(null_dacl);
  ASSERT_TRUE(made);
  auto dacl = *GetSecurityDescriptorDacl(*made);
  EXPECT_TRUE(dacl.present);
  EXPECT_FALSE(dacl.dacl);
}

TEST(Acl, BuildsAndWalksEntries) {
  auto acl = InitializeAcl(64, ACL_REVISION);
  ASSERT_TRUE(acl);
  EXPECT_TRUE(IsValidAcl(*acl));
  ASSERT_TRUE(AddAccessAllowedAceEx(*acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                    FILE_ALL_ACCESS, sid("SY")));
  ASSERT_TRUE(AddAccessDeniedAceEx(*acl, ACL_REVISION, 0, FILE_GENERIC_WRITE, sid("S-1-5-32-544")));
  auto info = GetAclInformation(*acl, AclSizeInformation);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->AceCount, 2u);
  // The ACL header takes 8 bytes. Each entry is 8 bytes plus its SID: 12 for SY with one
  // sub-authority, 16 for S-1-5-32-544 with two.
  EXPECT_EQ(info->AclBytesInUse, 8u + 20u + 24u);
  EXPECT_EQ(info->AclBytesFree, 64u - 52u);
  const BYTE* second = *GetAce(*acl, 1);
  // The second entry starts behind the 8-byte ACL header and the first entry's 20 bytes.
  EXPECT_EQ(second - acl->data(), 28);
  EXPECT_EQ(second[0], ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(GetAce(*acl, 2).error(), ERROR_INVALID_PARAMETER);
  // Twelve bytes are left: a 20-byte entry does not fit.
  EXPECT_EQ(AddAccessAllowedAceEx(*acl, ACL_REVISION, 0, 1, sid("SY")).error(),
            ERROR_ALLOTTED_SPACE_EXCEEDED);
  // Six bytes can't hold the 8-byte ACL header.
  EXPECT_EQ(InitializeAcl(6, ACL_REVISION).error(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(InitializeAcl(64, 9).error(), ERROR_INVALID_PARAMETER);
  // Rounded up to a multiple of four, 0xFFFD would be 0x10000, which no longer fits the 16-bit
  // size field.
  EXPECT_EQ(InitializeAcl(0xFFFD, ACL_REVISION).error(), ERROR_INVALID_PARAMETER);
  // A size that isn't a multiple of four is rounded up, here from 30 to 32.
  EXPECT_EQ(InitializeAcl(30, ACL_REVISION)->size(), 32u);
}

TEST(Acl, ValidityChecksSizesAndSids) {
  SecurityBuffer copy = dacl_of("D:(A;;FA;;;SY)(A;;FR;;;BA)");
  ASSERT_TRUE(IsValidAcl(copy));
  // Applies one edit to a fresh copy and tells whether that made the ACL invalid, so no case is
  // affected by an earlier one. Offsets: the ACL size is at 2, the entry count at 4, and the first
  // entry at 8 with its size at 8 + 2 and its SID at 8 + 8. Index 8 + 9 is therefore the SID's
  // sub-authority count.
  auto broken = [&](auto&& edit) {
    SecurityBuffer changed = copy;
    edit(changed);
    return !IsValidAcl(changed);
  };
  EXPECT_TRUE(broken([](SecurityBuffer& a) { a[0] = 1; }));  // revision
  EXPECT_TRUE(broken([](SecurityBuffer& a) { a[4] = 3; }));  // count past the end
  EXPECT_TRUE(
      broken([](SecurityBuffer& a) { a[2] = static_cast<BYTE>(a.size() + 4); }));  // size past view
  EXPECT_TRUE(broken([](SecurityBuffer& a) { a[8 + 2] = 2; }));  // entry below 4 bytes
  // Nine sub-authorities need 8 + 4 * 9 = 44 bytes, more than the whole 20-byte entry.
  EXPECT_TRUE(broken([](SecurityBuffer& a) { a[8 + 9] = 9; }));  // SID past its entry
  EXPECT_FALSE(broken([](SecurityBuffer& a) { a[8] = 0x11; }));  // other kinds pass
}

TEST(SetEntriesInAcl, OrdersAsWindowsDoes) {
  SecurityBuffer x = sid("S-1-5-21-1-2-3-1001");
  SecurityBuffer y = sid("S-1-5-21-1-2-3-1002");
  // The allowed entries deliberately stand before the denied one, so the results below show the
  // reordering, and the last entry is inherited.
  SecurityBuffer old = dacl_of(
      "D:(A;;FR;;;BU)(A;;FR;;;S-1-5-21-1-2-3-1001)(D;;FW;;;S-1-5-21-1-2-3-1001)(A;ID;FA;;;SY)");
  auto apply = [&](std::vector<EXPLICIT_ACCESS_W> entries, std::optional<SecurityView> base) {
    auto acl = SetEntriesInAclW(entries, base);
    EXPECT_TRUE(acl);
    AbsoluteSecurityDescriptor absolute;
    absolute.Dacl = *acl;
    return checked_text(*MakeSelfRelativeSD(absolute), DACL_SECURITY_INFORMATION);
  };
  auto entry = [](ACCESS_MODE mode, ACCESS_MASK mask, DWORD inheritance,
                  const SecurityBuffer& who) {
    return EXPLICIT_ACCESS_W{
        mask, mode, inheritance,
        TRUSTEE_W{NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_UNKNOWN, who}};
  };
  const std::string X = "S-1-5-21-1-2-3-1001", Y = "S-1-5-21-1-2-3-1002";
  // The order is new denials, old denials, new grants, old grants, then inherited entries. The
  // denial for Y comes out first although it was passed second. Inheritance 3 is object plus
  // container, written as OICI.
  EXPECT_EQ(apply({entry(GRANT_ACCESS, FILE_ALL_ACCESS, 3, y),
                   entry(DENY_ACCESS, FILE_GENERIC_WRITE, 0, y)},
                  old),
            "D:(D;;FW;;;" + Y + ")(D;;FW;;;" + X + ")(A;OICI;FA;;;" + Y + ")(A;;FR;;;BU)(A;;FR;;;" +
                X + ")(A;ID;FA;;;SY)");
  // GRANT merges into the entry of the same flags; SET replaces every
  // explicit entry of the trustee; REVOKE removes them; inherited ones stay.
  EXPECT_EQ(apply({entry(GRANT_ACCESS, FILE_GENERIC_WRITE, 0, x)}, old),
            "D:(D;;FW;;;" + X + ")(A;;FR;;;BU)(A;;0x12019f;;;" + X + ")(A;ID;FA;;;SY)");
  // 0x12019F is the mask the merge above arrives at, 0x120089 | 0x120116. Here the old denial goes
  // as well, and the new entry stands in front instead of in the old entry's place.
  EXPECT_EQ(apply({entry(SET_ACCESS, 0x12019F, 0, x)}, old),
            "D:(A;;0x12019f;;;" + X + ")(A;;FR;;;BU)(A;ID;FA;;;SY)");
  EXPECT_EQ(apply({entry(REVOKE_ACCESS, 0, 0, x)}, old), "D:(A;;FR;;;BU)(A;ID;FA;;;SY)");
  // The only entry for SY is inherited, so nothing is removed. The denial still moves to the
  // front, because the old entries are reordered either way.
  EXPECT_EQ(apply({entry(REVOKE_ACCESS, 0, 0, sid("SY"))}, old),
            "D:(D;;FW;;;" + X + ")(A;;FR;;;BU)(A;;FR;;;" + X + ")(A;ID;FA;;;SY)");
  // No old ACL; generic rights are kept as given.
  EXPECT_EQ(apply({entry(GRANT_ACCESS, GENERIC_ALL, 0, x),
                   entry(GRANT_ACCESS, GENERIC_ALL, 0, sid("SY"))},
                  std::nullopt),
            "D:(A;;GA;;;" + X + ")(A;;GA;;;SY)");
  // No entries and no old ACL give an empty DACL, not a null one.
  EXPECT_EQ(apply({}, std::nullopt), "D:");
  // Trustees by name are resolved among the accounts (filtering_test.cpp).
  std::vector<EXPLICIT_ACCESS_W> impersonating{
      EXPLICIT_ACCESS_W{1, GRANT_ACCESS, 0,
                        TRUSTEE_W{TRUSTEE_IS_IMPERSONATE, TRUSTEE_IS_SID, TRUSTEE_IS_UNKNOWN, x}}};
  EXPECT_EQ(SetEntriesInAclW(impersonating, std::nullopt).error(), ERROR_INVALID_PARAMETER);
}

TEST(GenericMapping, MapsFileRights) {
  EXPECT_EQ(MapGenericMask(GENERIC_ALL, kFileGenericMapping), 0x1F01FFu);
  EXPECT_EQ(MapGenericMask(GENERIC_READ, kFileGenericMapping), 0x120089u);
  EXPECT_EQ(MapGenericMask(GENERIC_WRITE, kFileGenericMapping), 0x120116u);
  EXPECT_EQ(MapGenericMask(GENERIC_EXECUTE, kFileGenericMapping), 0x1200A0u);
  // Generic rights are replaced by their file rights and combined, while DELETE passes through:
  // 0x120089 | 0x1200A0 | 0x10000 = 0x1300A9.
  EXPECT_EQ(MapGenericMask(GENERIC_READ | GENERIC_EXECUTE | DELETE, kFileGenericMapping),
            0x1300A9u);
}

}  // namespace
}  // namespace quillmere::win32
