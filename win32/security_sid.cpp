// SIDs in binary and text form.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "win32/fault.h"
#include "win32/memory.h"
#include "win32/security.h"
#include "win32/security_internal.h"

namespace quillmere::win32 {

using namespace security_detail;

// The size test comes first because the revision and count bytes are read next. The last test
// passes a view longer than the SID, so trailing bytes don't make it invalid. A count of 0 is
// accepted: eight bytes are then enough.
bool IsValidSid(SecurityView sid) {
  if (sid.size() < 8) return false;
  if (sid[0] != SID_REVISION || sid[1] > SID_MAX_SUB_AUTHORITIES) return false;
  return sid.size() >= GetLengthSid(sid);
}

// Works from the count byte alone, without looking at the revision or at how many bytes the view
// holds. A count of 2 gives 8 + 4 * 2 = 16 even for a 12-byte view, so only IsValidSid tells
// whether that many bytes can be read.
DWORD GetLengthSid(SecurityView sid) {
  if (sid.size() < 2) return 0;
  return 8 + 4 * static_cast<DWORD>(sid[1]);
}

// Validity is checked before any comparison, so an invalid SID is unequal even to itself. Only the
// length taken from the count byte is compared; bytes behind the SID in either view don't matter.
bool EqualSid(SecurityView a, SecurityView b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return false;
  DWORD length = GetLengthSid(a);
  return length == GetLengthSid(b) && std::memcmp(a.data(), b.data(), length) == 0;
}

Win32Result<SecurityBuffer> AllocateAndInitializeSid(std::uint64_t authority,
                                                     std::span<const DWORD> sub_authorities) {
  // The authority field has six bytes, so values from 2^48 up are refused rather than cut. An
  // empty list of sub-authorities is accepted and gives an 8-byte SID.
  if (sub_authorities.size() > SID_MAX_SUB_AUTHORITIES || authority >= (std::uint64_t{1} << 48)) {
    return Err(ERROR_INVALID_PARAMETER);
  }
  SecurityBuffer sid(8 + 4 * sub_authorities.size());
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(sub_authorities.size());
  // The authority is stored high byte first, unlike the sub-authorities: authority 5 leaves sid[2]
  // to sid[6] zero and puts 5 in sid[7].
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
  for (std::size_t i = 0; i < sub_authorities.size(); ++i) {
    write32(&sid[8 + 4 * i], sub_authorities[i]);
  }
  return sid;
}

namespace security_detail {

namespace {

// Parses a run of digits (decimal, or hex after "0x") of at most `limit`.
std::optional<std::uint64_t> parse_number(std::u16string_view text, std::uint64_t limit) {
  int base = 10;
  // A bare "0x" is too short to lose its prefix; it is read as decimal and fails at the x.
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Twenty digits are enough for the largest 64-bit decimal number. Leading zeros count towards
  // the twenty.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::string narrow;
  for (char16_t c : text) {
    // Must come before the narrowing cast, which would drop the high byte and could turn a foreign
    // character into a digit.
    if (c > 0x7F) return std::nullopt;
    narrow.push_back(static_cast<char>(c));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value, base);
  // The end check refuses trailing characters, as in "18 ", and ec reports overflow or a missing
  // digit.
  if (ec != std::errc() || end != narrow.data() + narrow.size() || value > limit) {
    return std::nullopt;
  }
  return value;
}

// Names are held in upper case, which sid_of_alias relies on. The SID must be spelled exactly as
// sid_text writes it, since alias_of_sid compares the texts.
struct Alias {
  std::u16string_view name;
  std::u16string_view sid;
};

// The aliases of well-known SIDs: Windows writes these in place of the SID.
constexpr std::array<Alias, 32> kAliases{{
    {u"SY", u"S-1-5-18"},     {u"BA", u"S-1-5-32-544"}, {u"BU", u"S-1-5-32-545"},
    {u"OW", u"S-1-3-4"},      {u"AU", u"S-1-5-11"},     {u"LS", u"S-1-5-19"},
    {u"NS", u"S-1-5-20"},     {u"WD", u"S-1-1-0"},      {u"CO", u"S-1-3-0"},
    {u"AC", u"S-1-15-2-1"},   {u"CG", u"S-1-3-1"},      {u"NU", u"S-1-5-2"},
    {u"IU", u"S-1-5-4"},      {u"SU", u"S-1-5-6"},      {u"AN", u"S-1-5-7"},
    {u"ED", u"S-1-5-9"},      {u"PS", u"S-1-5-10"},     {u"RC", u"S-1-5-12"},
    {u"WR", u"S-1-5-33"},     {u"BG", u"S-1-5-32-546"}, {u"PU", u"S-1-5-32-547"},
    {u"AO", u"S-1-5-32-548"}, {u"SO", u"S-1-5-32-549"}, {u"PO", u"S-1-5-32-550"},
    {u"BO", u"S-1-5-32-551"}, {u"RE", u"S-1-5-32-552"}, {u"RU", u"S-1-5-32-554"},
    {u"RD", u"S-1-5-32-555"}, {u"LW", u"S-1-16-4096"},  {u"ME", u"S-1-16-8192"},
    {u"HI", u"S-1-16-12288"}, {u"SI", u"S-1-16-16384"},
}};

}  // namespace

std::optional<SecurityBuffer> parse_sid_text(std::u16string_view text) {
  if (text.size() < 2 || (text[0] != u'S' && text[0] != u's') || text[1] != u'-') {
    return std::nullopt;
  }
  std::vector<std::u16string_view> parts;
  std::size_t start = 2;
  while (true) {
    std::size_t dash = text.find(u'-', start);
    // Empty parts are kept, so "S-1--5" and "S-1-5-" fail later in parse_number instead of being
    // read as shorter SIDs.
    parts.push_back(text.substr(start, dash == std::u16string_view::npos ? dash : dash - start));
    if (dash == std::u16string_view::npos) break;
    start = dash + 1;
  }
  // Revision and authority, then at most 15 sub-authorities.
  if (parts.size() < 2 || parts.size() > 2 + SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  auto revision = parse_number(parts[0], 0xFF);
  if (!revision || *revision != SID_REVISION || parts[0].starts_with(u"0x")) return std::nullopt;
  auto authority = parse_number(parts[1], (std::uint64_t{1} << 48) - 1);
  if (!authority) return std::nullopt;
  std::vector<DWORD> subs;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    auto value = parse_number(parts[i], 0xFFFFFFFF);
    if (!value) return std::nullopt;
    subs.push_back(static_cast<DWORD>(*value));
  }
  // The part count and both number limits were checked above, so the arguments are already within
  // the bounds this call enforces.
  auto sid = AllocateAndInitializeSid(*authority, subs);
  if (!sid) return std::nullopt;
  return std::move(*sid);
}

// Only the input is folded to upper case, so "sy" finds SY.
std::optional<SecurityBuffer> sid_of_alias(std::u16string_view alias) {
  for (const Alias& entry : kAliases) {
    if (entry.name.size() == alias.size() &&
        std::equal(alias.begin(), alias.end(), entry.name.begin(), [](char16_t a, char16_t b) {
          return (a >= u'a' && a <= u'z' ? a - 32 : a) == b;
        })) {
      return parse_sid_text(entry.sid);
    }
  }
  return std::nullopt;
}

// An invalid SID and a SID without an alias both give nullopt.
std::optional<std::u16string_view> alias_of_sid(SecurityView sid) {
  auto text = sid_text(sid);
  if (!text) return std::nullopt;
  for (const Alias& entry : kAliases) {
    if (entry.sid == *text) return entry.name;
  }
  return std::nullopt;
}

}  // namespace security_detail

Win32Result<SecurityBuffer> ConvertStringSidToSidW(std::u16string_view text) {
  QM_WIN32_FAULT("ConvertStringSidToSidW");
  // The full form is tried first and an alias only for two characters. Whatever the reason for a
  // failure, the caller sees ERROR_INVALID_SID.
  return noted_error([&]() -> Win32Result<SecurityBuffer> {
    if (auto sid = parse_sid_text(text)) return std::move(*sid);
    if (text.size() == 2) {
      if (auto sid = sid_of_alias(text)) return std::move(*sid);
    }
    return Err(ERROR_INVALID_SID);
  }());
}

Win32Result<std::u16string> ConvertSidToStringSidW(SecurityView sid) {
  QM_WIN32_FAULT("ConvertSidToStringSidW");
  return noted_error(sid_text(sid));
}

Win32Result<void> ConvertSidToStringSidW(SecurityView sid, char16_t** string_sid) {
  QM_WIN32_FAULT("ConvertSidToStringSidW");
  return noted_error([&]() -> Win32Result<void> {
    // Checked before the SID is converted, so a null pointer is reported even when the SID is
    // invalid too.
    if (!string_sid) return Err(ERROR_INVALID_PARAMETER);
    QM_ASSIGN_OR_RETURN(std::u16string text, sid_text(sid));
    QM_ASSIGN_OR_RETURN(*string_sid, local_string(text));
    return {};
  }());
}

Win32Result<std::u16string> security_detail::sid_text(SecurityView sid) {
  if (!IsValidSid(sid)) return Err(ERROR_INVALID_SID);
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
  // The revision can be a literal because IsValidSid has already required SID_REVISION.
  std::string out = "S-1-";
  if (authority < (std::uint64_t{1} << 32)) {
    out += std::to_string(authority);
  } else {
    // Windows writes large authorities as twelve hex digits.
    char buffer[20];
    // Zero-padded with upper-case digits: 2^32 becomes 0x000100000000. That is 14 characters,
    // which fit the buffer with the terminator.
    std::snprintf(buffer, sizeof buffer, "0x%012llX", static_cast<unsigned long long>(authority));
    out += buffer;
  }
  for (BYTE i = 0; i < sid[1]; ++i) {
    out += '-';
    out += std::to_string(read32(&sid[8 + 4 * i]));
  }
  return std::u16string(out.begin(), out.end());
}

}  // namespace quillmere::win32
