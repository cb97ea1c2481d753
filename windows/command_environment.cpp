#include "windows/command_environment.h"

#include <algorithm>
#include <utility>

#include "win32/environment.h"

namespace quillmere::windows {
namespace {

using policy::CommandSpecError;
using policy::EnvironmentKey;
using policy::EnvironmentName;

constexpr std::array<std::string_view, 17> kCoreNames = {
    "APPDATA",    "COMSPEC",     "HOMEDRIVE",    "HOMEPATH",          "LOCALAPPDATA", "PATH",
    "PATHEXT",    "PROGRAMDATA", "PROGRAMFILES", "PROGRAMFILES(X86)", "PROGRAMW6432", "SYSTEMDRIVE",
    "SYSTEMROOT", "TEMP",        "TMP",          "USERPROFILE",       "WINDIR",
};

constexpr std::array<std::string_view, 8> kProxyNames = {
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
    "http_proxy", "https_proxy", "all_proxy", "no_proxy",
};

EnvironmentKey key_of(std::string_view ascii_name) {
  return EnvironmentName::key(NativeString::from_valid_utf8(std::string(ascii_name)));
}

bool is_core_key(const EnvironmentKey& key) {
  static const std::vector<EnvironmentKey> keys = [] {
    std::vector<EnvironmentKey> out;
    for (std::string_view name : kCoreNames) out.push_back(key_of(name));
    return out;
  }();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

enum class Collect : uint8_t { All, Core };

Result<EnvironmentMap, CommandSpecError> collect(const char16_t* snapshot, Collect which) {
  EnvironmentMap map;
  EnvironmentKeyIndex key_index;
  for (const char16_t* entry = snapshot; entry != nullptr && *entry != u'\0';) {
    std::u16string_view text(entry);
    entry += text.size() + 1;
    // The first "=" after the first character ends the name, so a leading
    // "=" stays part of it.
    std::size_t split = text.find(u'=', 1);
    if (split == std::u16string_view::npos) continue;
    // The per-drive current directories ("=C:=C:\\work") are no variables:
    // the name check would refuse every one of them and so every launch of
    // base All on an ordinary host.
    if (which == Collect::All && text.front() == u'=') continue;
    NativeString name = NativeString::from_utf16(text.substr(0, split));
    EnvironmentKey key = EnvironmentName::key(name);
    if (which == Collect::Core && !is_core_key(key)) continue;
    QM_RETURN_IF_ERROR(policy::validate_environment_name(name));
    std::u16string_view value = text.substr(split + 1);
    if (value.find(u'\0') != std::u16string_view::npos)
      return Err(CommandSpecError::of(CommandSpecError::Kind::EnvironmentValueContainsNul));
    insert_environment_entry(map, key_index, name);
    key_index.insert_or_assign(std::move(key), name);
    map.insert_or_assign(std::move(name), NativeString::from_utf16(value));
  }
  return map;
}

// The failure to take the host environment snapshot at all.
struct EnvironmentSnapshotError {
  win32::DWORD code = 0;
  std::string display() const {
    return "failed to read the process environment (os error " + std::to_string(code) + ")";
  }
};

std::string endpoint_text(const Ipv4Endpoint& endpoint) {
  std::string out;
  for (std::size_t i = 0; i < endpoint.address.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(endpoint.address[i]);
  }
  return out + ":" + std::to_string(endpoint.port);
}

}  // namespace

std::span<const std::string_view> core_environment_names() { return kCoreNames; }

Result<EnvironmentMap, CommandSpecError> inherited_environment(const char16_t* snapshot) {
  return collect(snapshot, Collect::All);
}

Result<EnvironmentMap, CommandSpecError> core_environment(const char16_t* snapshot) {
  return collect(snapshot, Collect::Core);
}

Result<policy::Environment, WindowsBackendError> base_environment(policy::EnvironmentBase base) {
  policy::Environment out;
  out.base = base;
  if (base == policy::EnvironmentBase::None) return out;
  win32::Win32Result<const char16_t*> snapshot = win32::GetEnvironmentStringsW();
  if (!snapshot) {
    return Err(WindowsBackendError::carrying(WindowsBackendError::Kind::EnvironmentPreparation,
                                             EnvironmentSnapshotError{snapshot.error()}));
  }
  Result<EnvironmentMap, CommandSpecError> variables = base == policy::EnvironmentBase::All
                                                           ? inherited_environment(*snapshot)
                                                           : core_environment(*snapshot);
  // Released on every path; a failed release leaves nothing to undo.
  (void)win32::FreeEnvironmentStringsW(*snapshot);
  if (!variables) return Err(WindowsBackendError::environment_preparation(variables.error()));
  out.variables = std::move(*variables);
  return out;
}

void insert_environment_entry(EnvironmentMap& map, EnvironmentKeyIndex& key_index,
                              const NativeString& name) {
  auto found = key_index.find(EnvironmentName::key(name));
  if (found == key_index.end()) return;
  map.erase(found->second);
  key_index.erase(found);
}

void apply_proxy_environment(EnvironmentMap& map, const GatewayIngressAddresses& addresses) {
  for (std::string_view proxy : kProxyNames) {
    EnvironmentKey key = key_of(proxy);
    std::erase_if(map, [&](const auto& entry) { return EnvironmentName::key(entry.first) == key; });
  }
  NativeString http = NativeString::from_valid_utf8("http://" + endpoint_text(addresses.http));
  NativeString socks = NativeString::from_valid_utf8("socks5h://" + endpoint_text(addresses.socks));
  map.insert_or_assign(NativeString::from_valid_utf8("HTTP_PROXY"), http);
  map.insert_or_assign(NativeString::from_valid_utf8("HTTPS_PROXY"), http);
  map.insert_or_assign(NativeString::from_valid_utf8("ALL_PROXY"), socks);
  map.insert_or_assign(NativeString::from_valid_utf8("NO_PROXY"), NativeString());
}

Result<std::u16string, WindowsBackendError> encode_wide_checked(std::string_view field,
                                                                const NativeString& text) {
  std::u16string units = text.to_utf16();
  if (units.find(u'\0') != std::u16string::npos)
    return Err(WindowsBackendError::request_encoding(field));
  return units;
}

Result<std::u16string, WindowsBackendError> encode_command_argument(const NativeString& argument) {
  return encode_wide_checked(kFieldCommandArgument, argument);
}

Result<std::vector<std::u16string>, WindowsBackendError> build_command_line(
    const NativeString& program, std::span<const NativeString> arguments) {
  std::vector<std::u16string> line;
  line.reserve(arguments.size() + 1);
  QM_ASSIGN_OR_RETURN(std::u16string first, encode_command_argument(program));
  line.push_back(std::move(first));
  for (const NativeString& argument : arguments) {
    QM_ASSIGN_OR_RETURN(std::u16string units, encode_command_argument(argument));
    line.push_back(std::move(units));
  }
  return line;
}

Result<std::u16string, WindowsBackendError> check_environment_entries(EnvironmentMap map) {
  struct Entry {
    EnvironmentKey key;
    NativeString name;
    NativeString value;
  };
  std::vector<Entry> entries;
  entries.reserve(map.size());
  while (!map.empty()) {
    auto node = map.extract(map.begin());
    EnvironmentKey key = EnvironmentName::key(node.key());
    entries.push_back({std::move(key), std::move(node.key()), std::move(node.mapped())});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::u16string block;
  for (const Entry& entry : entries) {
    QM_ASSIGN_OR_RETURN(std::u16string name,
                        encode_wide_checked(kFieldEnvironmentName, entry.name));
    QM_ASSIGN_OR_RETURN(std::u16string value,
                        encode_wide_checked(kFieldEnvironmentValue, entry.value));
    block += name;
    block += u'=';
    block += value;
    block += u'\0';
  }
  if (block.empty()) block += u'\0';
  block += u'\0';
  return block;
}

}  // namespace quillmere::windows
