// The state directory of an owner's installation and the location of the two
// programs the setup client starts.
//
//   default:        %ProgramData%\Quillmere\windows-sandbox\{owner key}
//   state_directory set to D:\state:  D:\state\{owner key}
#pragma once

#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "win32/error.h"
#include "windows/contract/errors.h"
#include "windows/setup/options.h"

namespace quillmere::windows {

template <class T>
using SetupResult = Result<T, WindowsSetupError>;

// The machine's program-data folder (C:\ProgramData); the error is the
// known-folder HRESULT, or E_INVALIDARG for a path no Windows path can be.
Result<NativeString, win32::HRESULT> program_data_directory();
// The program-data default for the owner; the error is the known-folder
// HRESULT, which each caller maps to its own error (the setup program
// resolves the same default).
Result<NativeString, win32::HRESULT> default_state_directory(std::string_view owner_sid);

// The option's root (taken as it stands) joined with the owner key, else
// the default; a failing program-data lookup is ProgramDataUnavailable.
SetupResult<NativeString> resolve_setup_state_directory(const WindowsSetupOptions& options,
                                                        std::string_view owner_sid);

// Whether the owner's registry binding names this state directory (read
// only; any failure to read it counts as no). An uninstall stopped after it
// removed the directory leaves such a binding for the next one to clear.
bool owner_binding_names(std::string_view owner_sid, const NativeString& state_directory);

// The first existing file (links followed, not a directory) among
// D\{name}, P\quillmere-resources\{name} when D's last component is "bin"
// and D has a parent P, and D\quillmere-resources\{name}, D being the
// current executable's directory. `name` is one of the program file names of
// options.h (it is kept as a static text in the error).
SetupResult<NativeString> locate_setup_resource(std::string_view name);
// The candidates of locate_setup_resource for an executable path, in order;
// none when the path has no directory.
std::vector<NativeString> setup_resource_candidates(const NativeString& executable,
                                                    std::string_view name);
// A regular file at the path once links are followed (not a directory).
bool is_setup_resource_file(const NativeString& path);
// D\{name}, whether or not it exists.
SetupResult<NativeString> setup_resource_beside_executable(std::string_view name);
// The path a location names for the program `name`.
SetupResult<NativeString> resolve_setup_resource(const SetupResourceLocation& location,
                                                 std::string_view name);

}  // namespace quillmere::windows
