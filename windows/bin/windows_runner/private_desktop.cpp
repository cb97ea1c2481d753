/*
 * Makes a randomly named desktop for each call and returns it only after its stored owner and DACL
 * have been read again and compared with what was asked. create_private_desktop drives the steps:
 * the window station's name gives the first half of the path, the token's SIDs give the descriptor
 * text, and PrivateDesktop takes the handle as soon as there is one. Errors travel as a kind with
 * an optional Windows code, and a table built from the enum's own list turns the kind into text.
 */
#include "windows/bin/windows_runner/private_desktop.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/hex.h"
#include "base/native_string.h"
#include "base/quote.h"
#include "win32/constants.h"
#include "win32/desktop.h"
#include "win32/file_security.h"
#include "win32/memory.h"
#include "win32/random.h"

namespace quillmere::windows::runner_program {

namespace {

using Kind = PrivateDesktopError::Kind;

struct Row {
  std::string_view name;
  std::string_view text;
  bool coded;
};

constexpr Row kRows[] = {QM_PRIVATE_DESKTOP_ERROR_KINDS(QM_KIND_ENTRY)};

// The rows and the enum expand the same list, so a kind's value is its row's index; there is no
// range check.
const Row& row_of(Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

std::unexpected<PrivateDesktopError> fail(Kind kind, win32::DWORD code = 0) {
  return Err(PrivateDesktopError{kind, code});
}

// The name of the runner's window station, where CreateDesktopW makes the
// desktop ("creates a new desktop, associates it with the current window
// station of the calling process",
// https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-createdesktopw):
// WinSta0 only in an interactive session.
Result<std::u16string, PrivateDesktopError> window_station_name() {
  auto station = win32::GetProcessWindowStation();
  if (!station) return fail(Kind::StationName, station.error());
  win32::DWORD needed = 0;
  // With an empty buffer the call is expected to fail and report the size in bytes; a success, or
  // fewer than two bytes, leaves no name to read.
  auto probe = win32::GetUserObjectInformationW(*station, UOI_NAME, {}, &needed);
  if (probe || probe.error() != ERROR_INSUFFICIENT_BUFFER || needed < 2) {
    return fail(Kind::StationName, probe ? ERROR_INVALID_DATA : probe.error());
  }
  std::vector<win32::BYTE> buffer(needed, 0);
  if (auto read = win32::GetUserObjectInformationW(*station, UOI_NAME, buffer, &needed); !read) {
    return fail(Kind::StationName, read.error());
  }
  // From bytes to UTF-16 units: WinSta0 with its terminator takes 16 bytes, so eight units are
  // copied and the trailing NUL is dropped. The minimum keeps the copy inside the buffer should
  // the second call report a larger size.
  std::u16string name(std::min<std::size_t>(needed, buffer.size()) / 2, u'\0');
  std::memcpy(name.data(), buffer.data(), name.size() * 2);
  while (!name.empty() && name.back() == u'\0') name.pop_back();
  // The path joins station and desktop with a backslash, so one inside the station's name would
  // move that border.
  if (name.empty() || name.find(u'\\') != std::u16string::npos) {
    return fail(Kind::StationName, ERROR_INVALID_DATA);
  }
  return name;
}

}  // namespace

PrivateDesktop::~PrivateDesktop() {
  // The destructor also runs on moved-from records, hence the test.
  if (handle_.valid()) (void)win32::CloseDesktop(handle_);
}

std::string PrivateDesktopError::display() const {
  const Row& row = row_of(kind);
  return row.coded ? fill(row.text, {std::to_string(code)}) : std::string(row.text);
}

std::optional<std::uint32_t> PrivateDesktopError::native_code() const {
  if (!row_of(kind).coded) return std::nullopt;
  return code;
}

std::string private_desktop_sddl(const RestrictedToken& token) {
  // Eight hex digits and the terminator fill the nine bytes exactly: 000f01ff.
  char mask[9];
  std::snprintf(mask, sizeof mask, "%08x", kPrivateDesktopMask);
  auto entry = [&](std::string_view sid) {
    return "(A;;0x" + std::string(mask) + ";;;" + std::string(sid) + ")";
  };
  // P keeps inherited entries out of the DACL. With one capability SID the text holds five allow
  // entries.
  std::string sddl = "O:" + token.user_sid + "D:P" + entry("SY") + entry("BA") +
                     entry(token.user_sid) + entry(token.logon_sid);
  for (const std::string& capability : token.capability_sids) sddl += entry(capability);
  return sddl;
}

Result<std::string, PrivateDesktopError> security_descriptor_to_sddl(
    win32::SecurityView descriptor) {
  char16_t* text = nullptr;
  std::uint32_t length = 0;
  if (auto converted = win32::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &text, &length);
      !converted) {
    return fail(Kind::DescriptorReadBack, converted.error());
  }
  // Owned before the checks, so the returns below free the block too.
  win32::LocalPtr<char16_t> owned(text);
  if (text == nullptr || length == 0) return fail(Kind::DescriptorReadBack, ERROR_INVALID_DATA);
  auto size = win32::LocalSize(text);
  // LocalSize counts bytes and length counts UTF-16 units: a length of 10 needs a block of at
  // least 20 bytes.
  if (!size || *size == 0 || *size % 2 != 0 || *size / 2 < length) {
    return fail(Kind::DescriptorReadBack, ERROR_INVALID_DATA);
  }
  std::u16string_view units(text, length);
  if (units.back() == u'\0') units.remove_suffix(1);
  return utf16_to_utf8_lossy(units);
}

Result<PrivateDesktop, PrivateDesktopError> create_private_desktop(const RestrictedToken& token) {
  std::array<std::uint8_t, 16> random{};
  if (!win32::ProcessPrng(random)) return fail(Kind::Identity);
  std::string name = "Quillmere-";
  push_hex_bytes(random, name);

  QM_ASSIGN_OR_RETURN(std::u16string station, window_station_name());
  std::string requested = private_desktop_sddl(token);
  // Parsed before the desktop is made, so a malformed SID fails with nothing to close.
  auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      utf8_to_utf16(requested), SDDL_REVISION_1);
  if (!descriptor) return fail(Kind::DescriptorParse, descriptor.error());

  win32::SecurityAttributes attributes;
  attributes.security_descriptor = *descriptor;
  auto created = win32::CreateDesktopW(utf8_to_utf16(name), nullptr, nullptr, 0,
                                       kPrivateDesktopMask, &attributes);
  if (!created) return fail(Kind::DesktopCreate, created.error());
  // Closed by the record on every failure below.
  PrivateDesktop desktop(station + u"\\" + utf8_to_utf16(name), std::move(*created));

  auto stored = win32::GetSecurityInfo(desktop.handle(), win32::SE_WINDOW_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  if (!stored) return fail(Kind::DescriptorReadBack, stored.error());
  // Both sides go through the same conversion. The requested text itself could differ in spelling
  // alone, such as a SID's lower-case s, and would then fail the comparison for an equal
  // descriptor.
  QM_ASSIGN_OR_RETURN(std::string asked, security_descriptor_to_sddl(*descriptor));
  QM_ASSIGN_OR_RETURN(std::string found, security_descriptor_to_sddl(*stored));
  if (asked != found) return fail(Kind::DescriptorMismatch);
  return desktop;
}

}  // namespace quillmere::windows::runner_program
