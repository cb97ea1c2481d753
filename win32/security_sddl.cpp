// SDDL, both ways, for the subset the system writes and reads.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <span>

#include "win32/fault.h"
#include "win32/memory.h"
#include "win32/security.h"
#include "win32/security_internal.h"

namespace quillmere::win32 {

using namespace security_detail;

namespace {

// Reads SDDL text into a self-relative descriptor and writes a descriptor back as text, using the
// same name tables in both directions. The reader cuts the text into lettered parts, fills one
// AbsoluteSecurityDescriptor from them through parse_sid_field and parse_acl, then has
// make_self_relative lay out the bytes. The writer validates the descriptor first, because later
// steps dereference results without checking, then emits owner, group, DACL and label in that
// order. Table names are matched without regard to ASCII case and written in upper case. Both
// bodies are lambdas whose result goes through noted_error, so a failing return inside them sets
// the last error.
struct Right {
  std::u16string_view name;
  ACCESS_MASK mask;
};

// Names of whole masks, written when a mask is exactly one of them.
constexpr std::array<Right, 7> kWholeRights{{
    {u"FA", FILE_ALL_ACCESS},
    {u"FR", FILE_GENERIC_READ},
    {u"FW", FILE_GENERIC_WRITE},
    {u"FX", FILE_GENERIC_EXECUTE},
    {u"KA", 0x000F003F},
    {u"KR", 0x00020019},
    {u"KW", 0x00020006},
}};

// Names of single bits, in ascending bit order (the order Windows writes).
constexpr std::array<Right, 17> kBitRights{{
    {u"CC", 0x00000001},
    {u"DC", 0x00000002},
    {u"LC", 0x00000004},
    {u"SW", 0x00000008},
    {u"RP", 0x00000010},
    {u"WP", 0x00000020},
    {u"DT", 0x00000040},
    {u"LO", 0x00000080},
    {u"CR", 0x00000100},
    {u"SD", DELETE},
    {u"RC", READ_CONTROL},
    {u"WD", WRITE_DAC},
    {u"WO", WRITE_OWNER},
    {u"GA", GENERIC_ALL},
    {u"GX", GENERIC_EXECUTE},
    {u"GW", GENERIC_WRITE},
    {u"GR", GENERIC_READ},
}};

// The policy bits of a mandatory label entry ("ML").
constexpr std::array<Right, 3> kLabelRights{{
    {u"NW", SYSTEM_MANDATORY_LABEL_NO_WRITE_UP},
    {u"NR", SYSTEM_MANDATORY_LABEL_NO_READ_UP},
    {u"NX", SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP},
}};

struct Flag {
  std::u16string_view name;
  BYTE bit;
};

// Read in any order but written in this one: "IDOICI" comes back as "OICIID".
constexpr std::array<Flag, 5> kAceFlags{{
    {u"OI", OBJECT_INHERIT_ACE},
    {u"CI", CONTAINER_INHERIT_ACE},
    {u"NP", NO_PROPAGATE_INHERIT_ACE},
    {u"IO", INHERIT_ONLY_ACE},
    {u"ID", INHERITED_ACE},
}};

// Changes just a to z, so the result does not depend on the locale and other characters compare as
// they are.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Only text is folded, so name has to be upper case already; a lower-case table entry would match
// nothing.
bool same_token(std::u16string_view text, std::u16string_view name) {
  if (text.size() != name.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (upper(text[i]) != name[i]) return false;
  }
  return true;
}

std::u16string ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// ---------------------------------------------------------------------------
// Text to descriptor.

Win32Result<SecurityBuffer> parse_sid_field(std::u16string_view text) {
  // Two characters always mean an alias, so a failed lookup gives ERROR_NONE_MAPPED, while text of
  // another length that does not parse as a SID gives ERROR_INVALID_SID.
  if (text.size() == 2) {
    if (auto sid = sid_of_alias(text)) return std::move(*sid);
    return Err(ERROR_NONE_MAPPED);
  }
  if (auto sid = parse_sid_text(text)) return std::move(*sid);
  return Err(ERROR_INVALID_SID);
}

Win32Result<ACCESS_MASK> parse_rights(std::u16string_view text, bool label) {
  if (text.empty()) return ACCESS_MASK{0};
  if (text[0] >= u'0' && text[0] <= u'9') {
    std::string narrow;
    for (char16_t c : text) {
      // Checked before narrowing, which would drop the high byte: U+0131 would otherwise turn into
      // the digit 1.
      if (c > 0x7F) return Err(ERROR_INVALID_PARAMETER);
      narrow.push_back(static_cast<char>(c));
    }
    int base = 10;
    std::size_t skip = 0;
    // Only 0x selects base 16; a leading zero alone stays decimal, so "010" is ten. A bare "0x"
    // also stays decimal and then fails below, where parsing stops at the x.
    if (narrow.size() > 2 && narrow[0] == '0' && (narrow[1] == 'x' || narrow[1] == 'X')) {
      base = 16;
      skip = 2;
    }
    // Parsed in 64 bits so that 0x100000000 is seen as too large, not wrapped to 0. The end check
    // refuses trailing characters, as in "12GR".
    std::uint64_t value = 0;
    auto [end, ec] =
        std::from_chars(narrow.data() + skip, narrow.data() + narrow.size(), value, base);
    if (ec != std::errc() || end != narrow.data() + narrow.size() || value > 0xFFFFFFFF) {
      return Err(ERROR_INVALID_PARAMETER);
    }
    return static_cast<ACCESS_MASK>(value);
  }
  if (text.size() % 2 != 0) return Err(ERROR_INVALID_PARAMETER);
  ACCESS_MASK mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::u16string_view token = text.substr(i, 2);
    // Adds the matching entry to mask and tells whether there was one. Pairs are combined with OR,
    // so "SDRC" gives 0x00010000 | 0x00020000 = 0x00030000 and repeats change nothing.
    auto find = [&](std::span<const Right> table) {
      for (const Right& right : table) {
        if (same_token(token, right.name)) {
          mask |= right.mask;
          return true;
        }
      }
      return false;
    };
    // A label's mask holds its policy bits, named apart from access rights.
    bool known = label ? find(kLabelRights) : find(kWholeRights) || find(kBitRights);
    if (!known) return Err(ERROR_INVALID_PARAMETER);
  }
  return mask;
}

Win32Result<BYTE> parse_ace_flags(std::u16string_view text) {
  if (text.size() % 2 != 0) return Err(ERROR_INVALID_PARAMETER);
  BYTE flags = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::u16string_view token = text.substr(i, 2);
    bool known = false;
    for (const Flag& flag : kAceFlags) {
      if (same_token(token, flag.name)) {
        flags |= flag.bit;
        known = true;
      }
    }
    if (!known) return Err(ERROR_INVALID_PARAMETER);
  }
  return flags;
}

// One "(type;flags;rights;object;inherit object;sid)" entry into the ACL:
// allowed and denied entries in a DACL, mandatory labels in a SACL.
Win32Result<void> parse_ace(std::u16string_view text, bool sacl, SecurityBuffer& aces,
                            std::size_t& count) {
  std::array<std::u16string_view, 6> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::size_t semicolon = text.find(u';', start);
    // True when a semicolon is missing before the last field or found in it, so exactly five are
    // accepted. "A;;FA;;;OW" splits into A, empty, FA, empty, empty and OW.
    if ((semicolon == std::u16string_view::npos) != (i == fields.size() - 1)) {
      return Err(ERROR_INVALID_PARAMETER);
    }
    fields[i] =
        text.substr(start, semicolon == std::u16string_view::npos ? semicolon : semicolon - start);
    start = semicolon + 1;
  }
  BYTE type;
  if (!sacl && same_token(fields[0], u"A")) {
    type = ACCESS_ALLOWED_ACE_TYPE;
  } else if (!sacl && same_token(fields[0], u"D")) {
    type = ACCESS_DENIED_ACE_TYPE;
  } else if (sacl && same_token(fields[0], u"ML")) {
    type = SYSTEM_MANDATORY_LABEL_ACE_TYPE;
  } else {
    return Err(ERROR_INVALID_PARAMETER);
  }
  // The entry types handled here carry no object GUIDs, so text in either field is refused rather
  // than dropped.
  if (!fields[3].empty() || !fields[4].empty()) return Err(ERROR_INVALID_PARAMETER);
  QM_ASSIGN_OR_RETURN(BYTE flags, parse_ace_flags(fields[1]));
  QM_ASSIGN_OR_RETURN(ACCESS_MASK mask, parse_rights(fields[2], sacl));
  QM_ASSIGN_OR_RETURN(SecurityBuffer sid, parse_sid_field(fields[5]));
  // Nothing is appended until all fields have parsed, so a failed entry leaves aces and count as
  // they were. The entry is 4 bytes of header, 4 of mask and the SID: a 12-byte SID gives a size
  // of 20.
  std::size_t at = aces.size();
  aces.resize(at + 8 + sid.size());
  aces[at] = type;
  aces[at + 1] = flags;
  write16(&aces[at + 2], static_cast<WORD>(8 + sid.size()));
  write32(&aces[at + 4], mask);
  std::copy(sid.begin(), sid.end(), aces.begin() + at + 8);
  ++count;
  return {};
}

// The DACL part after "D:" or the SACL part after "S:": flags, then
// entries.
Win32Result<void> parse_acl(std::u16string_view text, bool sacl, AbsoluteSecurityDescriptor& sd) {
  // Set before the early return below, since a NULL DACL is told from a missing one by this bit
  // alone.
  sd.Control |= sacl ? SE_SACL_PRESENT : SE_DACL_PRESENT;
  std::size_t open = text.find(u'(');
  std::u16string_view flags = text.substr(0, open);
  if (!sacl && same_token(flags, u"NO_ACCESS_CONTROL")) {
    if (open != std::u16string_view::npos) return Err(ERROR_INVALID_PARAMETER);
    return {};  // a NULL DACL
  }
  // Flags follow one another without separators, so "PAI" is taken as P and then AI.
  while (!flags.empty()) {
    if (upper(flags[0]) == u'P') {
      sd.Control |= sacl ? SE_SACL_PROTECTED : SE_DACL_PROTECTED;
      flags.remove_prefix(1);
    } else if (flags.size() >= 2 && same_token(flags.substr(0, 2), u"AI")) {
      sd.Control |= sacl ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED;
      flags.remove_prefix(2);
    } else if (flags.size() >= 2 && same_token(flags.substr(0, 2), u"AR")) {
      sd.Control |= sacl ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ;
      flags.remove_prefix(2);
    } else {
      return Err(ERROR_INVALID_PARAMETER);
    }
  }
  // With no entries the result is still an 8-byte ACL with count 0. "D:" therefore gives an empty
  // DACL, which grants nothing, unlike the NULL DACL above, which restricts nothing.
  SecurityBuffer aces;
  std::size_t count = 0;
  std::u16string_view rest =
      open == std::u16string_view::npos ? std::u16string_view() : text.substr(open);
  while (!rest.empty()) {
    if (rest[0] != u'(') return Err(ERROR_INVALID_PARAMETER);
    std::size_t close = rest.find(u')');
    if (close == std::u16string_view::npos) return Err(ERROR_INVALID_PARAMETER);
    QM_RETURN_IF_ERROR(parse_ace(rest.substr(1, close - 1), sacl, aces, count));
    rest.remove_prefix(close + 1);
  }
  // The ACL's size is stored in a 16-bit field, and 0xFFFC is the largest multiple of four that
  // fits.
  if (8 + aces.size() > 0xFFFC || count > 0xFFFF) return Err(ERROR_INVALID_PARAMETER);
  SecurityBuffer acl(8 + aces.size(), 0);
  acl[0] = ACL_REVISION;
  write16(&acl[2], static_cast<WORD>(acl.size()));
  write16(&acl[4], static_cast<WORD>(count));
  std::copy(aces.begin(), aces.end(), acl.begin() + 8);
  (sacl ? sd.Sacl : sd.Dacl) = std::move(acl);
  return {};
}

// ---------------------------------------------------------------------------
// Descriptor to text.

std::u16string sid_field(SecurityView sid) {
  // The sid must be valid already: its text form is dereferenced without a check.
  if (auto alias = alias_of_sid(sid)) return std::u16string(*alias);
  return *sid_text(sid);
}

// The names of the mask's bits in `table` when every bit has one (an empty
// mask as nothing where `empty_named`), else "0x" and lower-case hex.
std::u16string named_bits(ACCESS_MASK mask, std::span<const Right> table, bool empty_named) {
  std::u16string names;
  ACCESS_MASK covered = 0;
  for (const Right& right : table) {
    if (mask & right.mask) {
      names += right.name;
      covered |= right.mask;
    }
  }
  // A single unnamed bit turns the whole mask to hex, so no bit is lost: 0x00030000 gives "SDRC",
  // 0x00120000 gives "0x120000". An empty mask is "0x0" for access rights and an empty field for
  // labels; parse_rights reads both as 0.
  if ((mask != 0 || empty_named) && covered == mask) return names;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", mask);
  return ascii(buffer);
}

// Whole names go first because 0x001F01FF holds a bit that has no name of its own and would come
// out as hex instead of "FA". A mix such as "FRFW" equals no single entry and is written
// "0x12019f".
std::u16string rights_text(ACCESS_MASK mask) {
  for (const Right& right : kWholeRights) {
    if (right.mask == mask) return std::u16string(right.name);
  }
  return named_bits(mask, kBitRights, false);
}

// A DACL's allowed and denied entries, or a SACL's mandatory labels (the
// SACL's other entries are left out, as without SACL_SECURITY_INFORMATION).
Win32Result<std::u16string> acl_text(SecurityView acl, WORD control, bool sacl) {
  std::u16string out;
  if (control & (sacl ? SE_SACL_PROTECTED : SE_DACL_PROTECTED)) out += u"P";
  if (control & (sacl ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ)) out += u"AR";
  if (control & (sacl ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED)) out += u"AI";
  auto info = acl_size_information(acl);
  if (!info) return Err(ERROR_INVALID_ACL);
  for (DWORD i = 0; i < info->AceCount; ++i) {
    const BYTE* ace = *ace_at(acl, i);
    BYTE type = ace[0];
    WORD size = read16(ace + 2);
    if (sacl && type != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    // In a DACL an entry type with no form here fails the whole conversion, since leaving it out
    // would change who gets access. 16 is the 8 bytes before the SID plus the smallest SID, also 8
    // bytes.
    if ((!sacl && type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE) || size < 16) {
      return Err(ERROR_INVALID_ACL);
    }
    out += sacl ? u"(ML;" : type == ACCESS_ALLOWED_ACE_TYPE ? u"(A;" : u"(D;";
    for (const Flag& flag : kAceFlags) {
      if (ace[1] & flag.bit) out += flag.name;
    }
    out += u';';
    // A label's policy bits, named apart from access rights.
    out += sacl ? named_bits(read32(ace + 4), kLabelRights, true) : rights_text(read32(ace + 4));
    out += u";;;";
    out += sid_field(SecurityView(ace + 8, size - 8u));
    out += u')';
  }
  return out;
}

}  // namespace

Win32Result<SecurityBuffer> ConvertStringSecurityDescriptorToSecurityDescriptorW(
    std::u16string_view text, DWORD revision) {
  QM_WIN32_FAULT("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  return noted_error([&]() -> Win32Result<SecurityBuffer> {
    if (revision != SDDL_REVISION_1) return Err(ERROR_UNKNOWN_REVISION);
    AbsoluteSecurityDescriptor sd;
    // The text is a sequence of "X:" parts; each runs to the next part letter
    // followed by a colon outside an entry.
    auto next_part = [&](std::size_t from) {
      int depth = 0;
      for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == u'(') ++depth;
        if (text[i] == u')') --depth;
        char16_t c = upper(text[i]);
        if (depth == 0 && i + 1 < text.size() && text[i + 1] == u':' &&
            (c == u'O' || c == u'G' || c == u'D' || c == u'S')) {
          return i;
        }
      }
      return text.size();
    };
    std::size_t at = 0;
    if (text.empty()) return Err(ERROR_INVALID_PARAMETER);
    bool seen[4] = {};
    while (at < text.size()) {
      if (at + 1 >= text.size() || text[at + 1] != u':') return Err(ERROR_INVALID_PARAMETER);
      char16_t kind = upper(text[at]);
      // In "O:SYG:BA" the search from 2 passes the S, which has no colon after it, and stops at
      // the G at 4, so the body is "SY".
      std::size_t end = next_part(at + 2);
      std::u16string_view body = text.substr(at + 2, end - at - 2);
      int index = kind == u'O' ? 0 : kind == u'G' ? 1 : kind == u'D' ? 2 : kind == u'S' ? 3 : -1;
      // Parts may come in any order but each just once; a second "D:" would otherwise replace the
      // first ACL.
      if (index < 0 || seen[index]) return Err(ERROR_INVALID_PARAMETER);
      seen[index] = true;
      switch (kind) {
        case u'O': {
          QM_ASSIGN_OR_RETURN(sd.Owner, parse_sid_field(body));
          break;
        }
        case u'G': {
          QM_ASSIGN_OR_RETURN(sd.Group, parse_sid_field(body));
          break;
        }
        case u'D':
        case u'S':
          QM_RETURN_IF_ERROR(parse_acl(body, kind == u'S', sd));
          break;
        default:
          return Err(ERROR_INVALID_PARAMETER);
      }
      at = end;
    }
    auto result = make_self_relative(sd);
    if (!result) return Err(ERROR_INVALID_PARAMETER);
    return result;
  }());
}

Win32Result<std::u16string> ConvertSecurityDescriptorToStringSecurityDescriptorW(
    SecurityView descriptor, DWORD revision, SECURITY_INFORMATION information) {
  QM_WIN32_FAULT("ConvertSecurityDescriptorToStringSecurityDescriptorW");
  return noted_error([&]() -> Win32Result<std::u16string> {
    if (revision != SDDL_REVISION_1) return Err(ERROR_UNKNOWN_REVISION);
    if (!IsValidSecurityDescriptor(descriptor)) return Err(ERROR_INVALID_SECURITY_DESCR);
    std::u16string out;
    if (information & OWNER_SECURITY_INFORMATION) {
      if (auto owner = descriptor_owner(descriptor); owner && owner->sid) {
        out += u"O:" + sid_field(*owner->sid);
      }
    }
    if (information & GROUP_SECURITY_INFORMATION) {
      if (auto group = descriptor_group(descriptor); group && group->sid) {
        out += u"G:" + sid_field(*group->sid);
      }
    }
    if (information & DACL_SECURITY_INFORMATION) {
      QM_ASSIGN_OR_RETURN(auto dacl, descriptor_dacl(descriptor));
      // A missing DACL gives no "D:", a NULL one gives "D:NO_ACCESS_CONTROL" and an empty one
      // gives "D:" with at most flags, so the reader can tell the three apart.
      if (dacl.present) {
        out += u"D:";
        WORD control = *descriptor_control(descriptor);
        if (!dacl.dacl) {
          out += u"NO_ACCESS_CONTROL";
        } else {
          QM_ASSIGN_OR_RETURN(std::u16string text, acl_text(*dacl.dacl, control, false));
          out += text;
        }
      }
    }
    // The mandatory label is written when asked for ("Appendix A: SDDL for
    // Mandatory Labels": LABEL_SECURITY_INFORMATION).
    if (information & LABEL_SECURITY_INFORMATION) {
      QM_ASSIGN_OR_RETURN(std::optional<SecurityView> sacl, descriptor_sacl(descriptor));
      // The part is written for any SACL, even one without labels, which then gives just the flags
      // after "S:".
      if (sacl) {
        QM_ASSIGN_OR_RETURN(std::u16string text,
                            acl_text(*sacl, *descriptor_control(descriptor), true));
        out += u"S:" + text;
      }
    }
    return out;
  }());
}

Win32Result<void> ConvertSecurityDescriptorToStringSecurityDescriptorW(
    SecurityView descriptor, DWORD revision, SECURITY_INFORMATION information,
    char16_t** string_descriptor, std::uint32_t* length) {
  // Tested before the inner call, which holds the fault hook, so a refused null pointer does not
  // count as a use of it.
  if (!string_descriptor) return noted_error(Win32Result<void>(Err(ERROR_INVALID_PARAMETER)));
  QM_ASSIGN_OR_RETURN(std::u16string text, ConvertSecurityDescriptorToStringSecurityDescriptorW(
                                               descriptor, revision, information));
  // The inner call has noted its own failure; this wrapper does so for local_string. The output
  // pointer is assigned only when that succeeds.
  return noted_error([&]() -> Win32Result<void> {
    QM_ASSIGN_OR_RETURN(*string_descriptor, local_string(text, length));
    return {};
  }());
}

}  // namespace quillmere::win32
