/*
 * Queries the process token for elevation, switches a privilege on in it, and tests three fields
 * of the request, handing back the first failure as a SetupFailure. Each token function opens the
 * process token for itself and shares nothing with the other, but a privilege once enabled stays
 * on the token after the return. The request check works on copies where it must reorder, so the
 * request itself is left as it came.
 */
#include "windows/bin/windows_setup/request_boundary.h"

#include <algorithm>
#include <span>
#include <vector>

#include "policy/path.h"
#include "win32/security.h"
#include "win32/token.h"

namespace quillmere::windows::setup_program {

SetupStep<void> verify_elevated_token() {
  auto failure = [](std::uint32_t code, std::string detail) {
    return SetupFailure::windows(SetupStage::Elevation, SetupFailureCode::NotElevated, code,
                                 std::move(detail));
  };
  auto token = win32::OpenProcessToken(win32::GetCurrentProcess(), TOKEN_QUERY);
  if (!token) return Err(failure(token.error(), "failed to open the setup helper process token"));
  win32::TOKEN_ELEVATION elevation{};
  win32::DWORD returned = 0;
  auto queried = win32::GetTokenInformation(
      *token, win32::TokenElevation,
      std::span<win32::BYTE>(reinterpret_cast<win32::BYTE*>(&elevation), sizeof elevation),
      &returned);
  if (!queried) return Err(failure(queried.error(), "failed to query setup helper elevation"));
  // A short answer counts as not elevated, as does the zero the struct starts with, so a partly
  // filled result cannot pass.
  if (returned < sizeof elevation || elevation.TokenIsElevated == 0) {
    return Err(SetupFailure::plain(
        SetupStage::Elevation, SetupFailureCode::NotElevated,
        "the Windows setup helper must run with an elevated administrator token"));
  }
  return {};
}

SetupStep<void> enable_restore_privilege() {
  auto failure = [](std::uint32_t code) {
    return Err(SetupFailure::windows(
        SetupStage::Elevation, SetupFailureCode::NotElevated, code,
        "the Windows setup helper cannot enable SeRestorePrivilege, which it needs to make the "
        "installing user the owner of the installation's files"));
  };
  auto token =
      win32::OpenProcessToken(win32::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  if (!token) return failure(token.error());
  auto luid = win32::LookupPrivilegeValueW(std::nullopt, u"SeRestorePrivilege");
  if (!luid) return failure(luid.error());
  const win32::LUID_AND_ATTRIBUTES enabled[] = {{*luid, SE_PRIVILEGE_ENABLED}};
  // The call can succeed without enabling anything, and then only the last error tells; no other
  // Windows call may come between it and the GetLastError check below.
  auto adjusted = win32::AdjustTokenPrivileges(*token, false, enabled);
  if (!adjusted) return failure(adjusted.error());
  // Success with ERROR_NOT_ALL_ASSIGNED: the token does not hold it.
  if (win32::GetLastError() == ERROR_NOT_ALL_ASSIGNED) return failure(ERROR_NOT_ALL_ASSIGNED);
  return {};
}

bool is_canonical_owner_sid(std::string_view sid) {
  // The prefix is matched by letter case, so "s-1-5-18" stops here. A NUL is refused before the
  // conversion, because Windows reads SID text as ending at the first one.
  if (!sid.starts_with("S-1-5-") || sid.find('\0') != std::string_view::npos) return false;
  auto parsed = win32::ConvertStringSidToSidW(utf8_to_utf16(sid));
  if (!parsed) return false;
  auto written = win32::ConvertSidToStringSidW(*parsed);
  // Parsing alone is too lenient: "S-1-5-021-1-2-3-1001" parses, but is written back without the
  // leading zero, and so differs from the text given.
  return written && *written == utf8_to_utf16(sid);
}

SetupStep<void> validate_request_boundary(const SetupRequest& request) {
  auto refused = [](SetupFailureCode code, std::string detail) {
    return Err(SetupFailure::plain(SetupStage::Request, code, std::move(detail)));
  };
  if (!is_canonical_owner_sid(request.owner_sid)) {
    return refused(SetupFailureCode::InvalidOwnerSid,
                   "setup owner must be a canonical Windows account SID");
  }
  const NativeString& directory = request.state_directory;
  const std::u16string units = directory.to_utf16();
  if (!policy::native_path_is_absolute(directory) || policy::path_has_parent_traversal(directory) ||
      units.find(u'\0') != std::u16string::npos) {
    return refused(
        SetupFailureCode::InvalidStateDirectory,
        "setup state directory is not a safe absolute Windows path: " + directory.display());
  }
  // Sorting brings repeats together for unique and puts a zero in front: {40000, 40000, 40001}
  // shrinks to two ports and passes, while {0, 40001} keeps two but fails on its first. The size
  // is tested first, so an empty list is not indexed.
  std::vector<std::uint16_t> ports = request.proxy_ports;
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  if (ports.size() != 2 || ports[0] == 0) {
    // The port check reports this code too.
    return refused(SetupFailureCode::InvalidStateDirectory,
                   "setup requires two distinct non-zero loopback proxy ports");
  }
  return {};
}

}  // namespace quillmere::windows::setup_program
