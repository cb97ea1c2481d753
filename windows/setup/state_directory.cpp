#include "windows/setup/state_directory.h"

#include <algorithm>
#include <vector>

#include "policy/path.h"
#include "policy/path_join.h"
#include "win32/environment.h"
#include "win32/file.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "windows/contract/owner_key.h"

namespace quillmere::windows {
namespace {

using policy::join_native_path;

// Windows paths end within this many units.
constexpr std::size_t kMaxPathUnits = 32767;

NativeString join(const NativeString& directory, std::string_view name) {
  return join_native_path(directory, NativeString(name));
}

// The path without its last normal component, or nothing for a root or a
// bare name (a relative executable path is never resolved against the
// current directory).
std::optional<NativeString> parent_directory(const NativeString& path) {
  policy::SplitPath split = policy::split_native_path(path.to_utf16());
  std::u16string prefix;
  bool root = false;
  std::vector<std::u16string> names;
  for (const auto& piece : split.pieces) {
    switch (piece.kind) {
      case policy::NativeComponentKind::Prefix:
        prefix = piece.text;
        break;
      case policy::NativeComponentKind::RootDir:
        root = true;
        break;
      case policy::NativeComponentKind::CurDir:
        break;
      case policy::NativeComponentKind::ParentDir:
        names.push_back(u"..");
        break;
      case policy::NativeComponentKind::Normal:
        names.push_back(piece.text);
        break;
    }
  }
  if (names.empty() || names.back() == u"..") return std::nullopt;
  names.pop_back();
  if (names.empty() && prefix.empty() && !root) return std::nullopt;
  std::u16string parent = prefix;
  if (root) parent += u'\\';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) parent += u'\\';
    parent += names[i];
  }
  return NativeString::from_utf16(parent);
}

std::u16string last_name(const NativeString& path) {
  policy::SplitPath split = policy::split_native_path(path.to_utf16());
  if (split.pieces.empty() || split.pieces.back().kind != policy::NativeComponentKind::Normal)
    return {};
  return split.pieces.back().text;
}

SetupResult<NativeString> current_executable() {
  auto path = win32::module_file_name(nullptr);
  if (!path)
    return Err(
        WindowsSetupError(WindowsSetupError::CurrentExecutable{IoError::windows(path.error())}));
  return NativeString::from_utf16(*path);
}

}  // namespace

bool is_setup_resource_file(const NativeString& path) {
  using namespace win32;
  auto file = CreateFileW(path.to_utf16(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file) return false;
  auto info = GetFileInformationByHandle(*file);
  return info && (info->file_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Result<NativeString, win32::HRESULT> program_data_directory() {
  auto folder = win32::SHGetKnownFolderPath(win32::FOLDERID_ProgramData, 0, nullptr);
  if (!folder) return Err(folder.error());
  if (folder->size() >= kMaxPathUnits) return Err(E_INVALIDARG);
  return NativeString::from_utf16(*folder);
}

Result<NativeString, win32::HRESULT> default_state_directory(std::string_view owner_sid) {
  QM_ASSIGN_OR_RETURN(NativeString directory, program_data_directory());
  return join(join(join(directory, "Quillmere"), "windows-sandbox"),
              owner_sid_digest_hex(owner_sid));
}

SetupResult<NativeString> resolve_setup_state_directory(const WindowsSetupOptions& options,
                                                        std::string_view owner_sid) {
  if (options.state_directory)
    return join(*options.state_directory, owner_sid_digest_hex(owner_sid));
  auto directory = default_state_directory(owner_sid);
  if (!directory)
    return Err(WindowsSetupError(WindowsSetupError::ProgramDataUnavailable{directory.error()}));
  return std::move(directory).value();
}

std::vector<NativeString> setup_resource_candidates(const NativeString& executable,
                                                    std::string_view name) {
  auto directory = parent_directory(executable);
  if (!directory) return {};
  std::vector<NativeString> candidates{join(*directory, name)};
  // An installed layout keeps the programs in a resources folder beside bin.
  if (last_name(*directory) == u"bin") {
    if (auto parent = parent_directory(*directory)) {
      candidates.push_back(join(join(*parent, "quillmere-resources"), name));
    }
  }
  candidates.push_back(join(join(*directory, "quillmere-resources"), name));
  return candidates;
}

SetupResult<NativeString> locate_setup_resource(std::string_view name) {
  QM_ASSIGN_OR_RETURN(auto executable, current_executable());
  for (auto& candidate : setup_resource_candidates(executable, name)) {
    if (is_setup_resource_file(candidate)) return std::move(candidate);
  }
  return Err(
      WindowsSetupError(WindowsSetupError::BundledResourceMissing{name, std::move(executable)}));
}

SetupResult<NativeString> setup_resource_beside_executable(std::string_view name) {
  QM_ASSIGN_OR_RETURN(auto executable, current_executable());
  auto directory = parent_directory(executable);
  if (!directory)
    return Err(WindowsSetupError(WindowsSetupError::ExecutableDirectoryMissing{executable}));
  return join(*directory, name);
}

SetupResult<NativeString> resolve_setup_resource(const SetupResourceLocation& location,
                                                 std::string_view name) {
  switch (location.kind) {
    case SetupResourceLocation::Kind::Search:
      return locate_setup_resource(name);
    case SetupResourceLocation::Kind::BesideExecutable:
      return setup_resource_beside_executable(name);
    case SetupResourceLocation::Kind::Explicit:
      return location.path;
  }
  return location.path;
}

bool owner_binding_names(std::string_view owner_sid, const NativeString& state_directory) {
  auto key =
      win32::RegOpenKeyExW(HKEY_LOCAL_MACHINE, owner_setup_subkey(owner_sid), 0, KEY_QUERY_VALUE);
  if (!key) return false;
  win32::DWORD type = 0, size = 0;
  bool named = false;
  if (win32::RegQueryValueExW(*key, kOwnerBindingValue, nullptr, &type, nullptr, &size) &&
      type == REG_SZ && size % 2 == 0 && size / 2 <= kMaxPathUnits + 1) {
    std::u16string units(size / 2, u'\0');
    win32::DWORD read = size;
    if (win32::RegQueryValueExW(*key, kOwnerBindingValue, nullptr, &type,
                                reinterpret_cast<win32::BYTE*>(units.data()), &read) &&
        type == REG_SZ) {
      units.resize(std::min<std::size_t>(read / 2, units.find(u'\0')));
      named = !units.empty() &&
              policy::native_paths_equal(NativeString::from_utf16(units), state_directory);
    }
  }
  (void)win32::RegCloseKey(*key);
  return named;
}

}  // namespace quillmere::windows
