// Texts that Windows hands out in LocalAlloc'd blocks (SID strings, SDDL),
// taken only when the block's own size says they are whole. Nothing here
// trusts a terminator or a length it has not checked against LocalSize.
//
//   char16_t* text = nullptr;
//   if (ConvertSidToStringSidW(sid, &text)) name = local_wide_string_to_string(text);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "win32/security.h"

namespace quillmere::windows {

// The largest block accepted for a NUL-terminated wide string: more than
// any SID text needs.
inline constexpr std::size_t kMaxLocalWideStringBytes = 544;

// Takes ownership of a NUL-terminated UTF-16 string in a local block and
// frees it in every case. A text only when the block's size is non-zero,
// even and at most 544 bytes, a NUL unit lies within it, and the units before
// the first NUL are valid UTF-16. Null gives nothing and frees nothing.
std::optional<std::string> local_wide_string_to_string(char16_t* owned);

// A local block of `length` UTF-16 units as its call reported them (a final
// NUL among them is dropped, one only); unpaired surrogates become U+FFFD.
// Nothing for a null block, a length of 0, or a block whose size is zero, odd
// or smaller than the length. The block stays with the caller.
std::optional<std::string> local_wide_buffer_to_string(const char16_t* buffer,
                                                       std::uint32_t length);

// The standard text form of a SID the caller has checked with IsValidSid
// (ConvertSidToStringSidW, then local_wide_string_to_string); nothing when
// either fails.
std::optional<std::string> sid_to_string(win32::SecurityView sid);

}  // namespace quillmere::windows
