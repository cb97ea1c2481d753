#include "win32/shell.h"

#include <filesystem>

#include "win32/command_line.h"
#include "win32/fault.h"
#include "win32/process.h"
#include "win32/standin/file_host.h"
#include "win32/standin/machine_root.h"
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

constexpr char kConsentFile[] = "elevation-consent";

bool user_consents() {
  std::string content =
      standin::read_small_file(standin::machine_root() + "/" + kConsentFile, /*follow_link=*/true)
          .value_or("");
  auto words = standin::text_words(content);
  return words.empty() || words[0] != "refuse";
}

}  // namespace

Win32Result<void> ShellExecuteExW(ShellExecuteInfo& info) {
  QM_WIN32_FAULT("ShellExecuteExW");
  info.hProcess.reset();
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
    if (!user_consents()) return standin::fail_void(ERROR_CANCELLED);
    StartupInfo startup;
    started = standin::create_process(
        info.lpFile, command_line, false, CREATE_UNICODE_ENVIRONMENT, nullptr, directory, startup,
        nullptr, {.token = std::nullopt, .elevated = true, .own_console = true});
  } else {
    StartupInfo startup;
    started = CreateProcessW(info.lpFile, command_line, nullptr, nullptr, false,
                             CREATE_UNICODE_ENVIRONMENT, nullptr, directory, startup);
  }
  if (!started) return standin::fail_void(started.error());
  if (info.fMask & SEE_MASK_NOCLOSEPROCESS) info.hProcess = std::move(started->hProcess);
  return {};
}

namespace testing {

void set_elevation_consent(std::optional<bool> accept) {
  auto path = standin::machine_state_path(kConsentFile);
  if (!path) return;
  if (!accept) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    return;
  }
  (void)standin::write_machine_file(*path, *accept ? "accept\n" : "refuse\n");
}

}  // namespace testing
}  // namespace quillmere::win32
