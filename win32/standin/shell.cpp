#include "win32/shell.h"

#include <atomic>
#include <filesystem>

#include "win32/command_line.h"
#include "win32/fault.h"
#include "win32/process.h"
#include "win32/standin/apartment.h"
#include "win32/standin/file_host.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/machine_settings.h"
#include "win32/standin/process_object.h"
#include "win32/standin/text_fields.h"
#include "win32/standin/token.h"

namespace quillmere::win32 {

Result<std::u16string, HRESULT> SHGetKnownFolderPath(const GUID& folder, DWORD flags,
                                                     const Handle* token) {
  // An injected Windows code stands for the HRESULT of the same bits.
  if (auto fault = injected_fault("SHGetKnownFolderPath")) return Err(static_cast<HRESULT>(*fault));
  if (folder != FOLDERID_ProgramData) return Err(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // The folder exists on every Windows machine: lay out drive C: first.
  if (auto drive = standin::drive_c(); !drive) return Err(HRESULT_FROM_WIN32(drive.error()));
  return std::u16string(u"C:\\ProgramData");
}

namespace {

bool user_consents() { return standin::machine_setting(standin::kConsentFile) != "refuse"; }

// A standard user's prompt asks for an administrator's credentials, and
// the program then runs as that administrator, not as the user ("Parental
// Controls and User Account Control"; "User Account Control" in the
// Windows user-experience guidelines): the machine says which prompt its
// user sees.
bool elevates_as_another_account() {
  return standin::machine_setting(standin::kElevationAccountFile) == "other";
}

// A service's or a remote shell's session: its window station shows nothing
// ("USEROBJECTFLAGS structure"; "Interactive Services").
bool station_hidden() {
  return standin::machine_setting(standin::kWindowStationShownFile) == "hidden";
}

// -1 before any call, else whether the last caller was in an apartment.
std::atomic<int> g_last_in_apartment{-1};

}  // namespace

Win32Result<void> ShellExecuteExW(ShellExecuteInfo& info) {
  QM_WIN32_FAULT("ShellExecuteExW");
  info.hProcess.reset();
  g_last_in_apartment = standin::thread_in_apartment() ? 1 : 0;
  bool runas = info.lpVerb && *info.lpVerb == u"runas";
  if (info.cbSize != 112 || (info.lpVerb && !runas && *info.lpVerb != u"open")) {
    return standin::fail_void(ERROR_INVALID_PARAMETER);
  }
  std::u16string program[] = {info.lpFile};
  std::u16string command_line = join_command_line(program);
  if (info.lpParameters && !info.lpParameters->empty()) command_line += u" " + *info.lpParameters;
  std::optional<std::u16string_view> directory;
  if (info.lpDirectory) directory = *info.lpDirectory;
  Win32Result<ProcessInformation> started = Err(ERROR_GEN_FAILURE);
  if (runas && !standin::current_token_elevated()) {
    if (station_hidden() || !user_consents()) return standin::fail_void(ERROR_CANCELLED);
    std::optional<standin::TokenRecord> token;
    if (elevates_as_another_account()) {
      // The machine's built-in Administrator, in the user's own session:
      // "standard users will now gain the ability to perform administrative
      // tasks within the currently logged in session by providing valid
      // administrator credentials" ("Step 4: Redesign Your UI for UAC
      // Compatibility", https://learn.microsoft.com/en-us/previous-versions/bb756990(v=msdn.10)),
      // so the program opens that session's station and desktop as the
      // user's own programs do: it carries the session's logon SID.
      std::string logon = standin::logon_sid_of(standin::host_user_token_record())
                              .value_or(standin::new_logon_sid());
      token = standin::user_token_record(standin::machine_account_sid(500), logon,
                                         /*administrator=*/true);
    }
    StartupInfo startup;
    started = standin::create_process(
        info.lpFile, command_line, false, CREATE_UNICODE_ENVIRONMENT, nullptr, directory, startup,
        nullptr, {.token = std::move(token), .elevated = true, .own_console = true});
  } else {
    StartupInfo startup;
    started = CreateProcessW(info.lpFile, command_line, nullptr, nullptr, false,
                             CREATE_UNICODE_ENVIRONMENT, nullptr, directory, startup);
  }
  if (!started) return standin::fail_void(started.error());
  if (info.fMask & SEE_MASK_NOCLOSEPROCESS) info.hProcess = std::move(started->hProcess);
  return {};
}

Win32Result<DWORD> GetProcessWindowStationFlags() {
  QM_WIN32_FAULT("GetProcessWindowStationFlags");
  return station_hidden() ? DWORD{0} : DWORD{WSF_VISIBLE};
}

namespace testing {

std::optional<bool> last_shell_execute_in_apartment() {
  int last = g_last_in_apartment;
  if (last < 0) return std::nullopt;
  return last == 1;
}

}  // namespace testing
}  // namespace quillmere::win32
