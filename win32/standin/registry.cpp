// The registry in the stand-in: every key and value under HKEY_LOCAL_MACHINE
// in one machine-state store ("registry"), keys found without regard to
// letter case and kept in the spelling they were created with.
#include "win32/registry.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/native_string.h"
#include "win32/fault.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/machine_store.h"
#include "win32/standin/path_map.h"
#include "win32/standin/test_hooks.h"

namespace quillmere::win32 {
namespace standin {
namespace {

constexpr char kStoreName[] = "registry";

struct RegistryValue {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;  // hex
};
struct RegistryKey {
  std::string path;  // below the root, components joined by backslashes
  std::vector<RegistryValue> values;
};
struct RegistryStore {
  std::vector<RegistryKey> keys;
};

constexpr auto json_record(const RegistryValue*) {
  return json::record("RegistryValue", json::member<&RegistryValue::name>("name"),
                      json::member<&RegistryValue::type>("type"),
                      json::member<&RegistryValue::data>("data"));
}
constexpr auto json_record(const RegistryKey*) {
  return json::record("RegistryKey", json::member<&RegistryKey::path>("path"),
                      json::member<&RegistryKey::values>("values"));
}
constexpr auto json_record(const RegistryStore*) {
  return json::record("RegistryStore", json::member<&RegistryStore::keys>("keys"));
}

bool same_name(std::string_view a, std::string_view b) {
  return a == b || fold_name(utf8_to_utf16(a)) == fold_name(utf8_to_utf16(b));
}

template <class Records>
auto find_named(Records& records, std::string_view name, auto member) {
  return std::find_if(records.begin(), records.end(),
                      [&](const auto& record) { return same_name(record.*member, name); });
}

class KeyObject final : public KernelObject {
 public:
  KeyObject(std::string path, REGSAM access) : path_(std::move(path)), access_(access) {}
  const std::string& path() const { return path_; }  // empty: the root itself
  REGSAM access() const { return access_; }

 private:
  std::string path_;
  REGSAM access_;
};

Win32Result<KeyObject*> key_object(const Handle& handle) {
  auto* key = dynamic_cast<KeyObject*>(handle.object());
  if (!key) return Err(ERROR_INVALID_HANDLE);
  return key;
}

std::string join(const std::string& parent, const std::string& child) {
  return parent.empty() ? child : parent + "\\" + child;
}

// The components of a subkey; nothing for a malformed one.
std::optional<std::vector<std::string>> components(std::u16string_view subkey) {
  std::vector<std::string> parts;
  if (subkey.empty()) return parts;
  if (subkey.front() == u'\\') return std::nullopt;
  while (subkey.ends_with(u'\\')) subkey.remove_suffix(1);  // as Windows allows
  for (std::size_t start = 0;;) {
    std::size_t end = subkey.find(u'\\', start);
    std::u16string_view part = subkey.substr(
        start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
    if (part.empty()) return std::nullopt;
    parts.push_back(utf16_to_utf8_lossy(part));
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Creates the keys of the path that are missing; the path as stored.
Win32Result<std::string> create_keys(const std::string& parent, std::span<const std::string> parts,
                                     bool may_create, DWORD* disposition) {
  std::string made;
  QM_RETURN_IF_ERROR(
      update_json_store<RegistryStore>(kStoreName, [&](RegistryStore& store) -> Win32Result<bool> {
        std::string path = parent;
        bool created = false;
        for (const std::string& part : parts) {
          std::string wanted = join(path, part);
          auto found = find_named(store.keys, wanted, &RegistryKey::path);
          if (found != store.keys.end()) {
            path = found->path;
            continue;
          }
          if (!may_create) return Err(ERROR_ACCESS_DENIED);
          store.keys.push_back({wanted, {}});
          path = wanted;
          created = true;
        }
        made = path;
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return created;
      }));
  return made;
}

Win32Result<void> set_value(const std::string& key_path, std::u16string_view value_name, DWORD type,
                            std::span<const BYTE> data) {
  std::string name = utf16_to_utf8_lossy(value_name);
  return update_json_store<RegistryStore>(
      kStoreName, [&](RegistryStore& store) -> Win32Result<bool> {
        auto key = find_named(store.keys, key_path, &RegistryKey::path);
        if (key == store.keys.end()) {
          if (!key_path.empty()) return Err(ERROR_KEY_DELETED);
          store.keys.push_back({key_path, {}});
          key = store.keys.end() - 1;
        }
        RegistryValue value{name, type, to_hex(data)};
        auto existing = find_named(key->values, name, &RegistryValue::name);
        if (existing == key->values.end()) {
          key->values.push_back(std::move(value));
        } else {
          if (existing->type == type && existing->data == value.data) return false;
          existing->type = type;
          existing->data = std::move(value.data);
        }
        return true;
      });
}

}  // namespace
}  // namespace standin

using standin::KeyObject;

const Handle& predefined_key(std::uint32_t root) {
  static const Handle* local_machine =
      new Handle(std::make_shared<KeyObject>(std::string(), KEY_ALL_ACCESS));
  static const Handle* none = new Handle();
  return root == 0x80000002u ? *local_machine : *none;
}

Win32Result<Handle> RegCreateKeyExW(const Handle& parent, std::u16string_view subkey,
                                    DWORD reserved, const char16_t* class_name, DWORD options,
                                    REGSAM desired, const SecurityAttributes* security,
                                    DWORD* disposition) {
  QM_WIN32_FAULT("RegCreateKeyExW");
  (void)class_name;
  (void)security;
  QM_ASSIGN_OR_RETURN(KeyObject * key, standin::key_object(parent));
  if (reserved != 0 || (options & ~REG_OPTION_VOLATILE) != 0) return Err(ERROR_INVALID_PARAMETER);
  auto parts = standin::components(subkey);
  if (!parts) return Err(ERROR_BAD_PATHNAME);
  QM_ASSIGN_OR_RETURN(std::string path,
                      standin::create_keys(key->path(), *parts,
                                           (key->access() & KEY_CREATE_SUB_KEY) != 0, disposition));
  if (desired & MAXIMUM_ALLOWED) desired = KEY_ALL_ACCESS;
  return Handle(std::make_shared<KeyObject>(std::move(path), desired));
}

Win32Result<Handle> RegOpenKeyExW(const Handle& parent, std::u16string_view subkey, DWORD options,
                                  REGSAM desired) {
  QM_WIN32_FAULT("RegOpenKeyExW");
  QM_ASSIGN_OR_RETURN(KeyObject * key, standin::key_object(parent));
  if (options != 0) return Err(ERROR_INVALID_PARAMETER);
  auto parts = standin::components(subkey);
  if (!parts) return Err(ERROR_BAD_PATHNAME);
  QM_ASSIGN_OR_RETURN(auto store,
                      standin::read_json_store<standin::RegistryStore>(standin::kStoreName));
  std::string path = key->path();
  for (const std::string& part : *parts) {
    auto found =
        standin::find_named(store.keys, standin::join(path, part), &standin::RegistryKey::path);
    if (found == store.keys.end()) return Err(ERROR_FILE_NOT_FOUND);
    path = found->path;
  }
  if (desired & MAXIMUM_ALLOWED) desired = KEY_ALL_ACCESS;
  return Handle(std::make_shared<KeyObject>(std::move(path), desired));
}

Win32Result<void> RegQueryValueExW(const Handle& key, std::u16string_view value_name,
                                   DWORD* reserved, DWORD* type, BYTE* data, DWORD* data_size) {
  QM_WIN32_FAULT("RegQueryValueExW");
  QM_ASSIGN_OR_RETURN(KeyObject * object, standin::key_object(key));
  if (reserved || (data && !data_size)) return Err(ERROR_INVALID_PARAMETER);
  if (!(object->access() & KEY_QUERY_VALUE)) return Err(ERROR_ACCESS_DENIED);
  QM_ASSIGN_OR_RETURN(auto store,
                      standin::read_json_store<standin::RegistryStore>(standin::kStoreName));
  auto found = standin::find_named(store.keys, object->path(), &standin::RegistryKey::path);
  if (found == store.keys.end()) {
    return Err(object->path().empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
  }
  auto value = standin::find_named(found->values, utf16_to_utf8_lossy(value_name),
                                   &standin::RegistryValue::name);
  if (value == found->values.end()) return Err(ERROR_FILE_NOT_FOUND);
  std::vector<BYTE> bytes(value->data.size() / 2);
  if (!decode_hex(value->data, bytes)) return Err(ERROR_INVALID_DATA);
  if (type) *type = value->type;
  if (!data_size) return {};
  DWORD offered = *data_size;
  *data_size = static_cast<DWORD>(bytes.size());
  if (!data) return {};
  if (offered < bytes.size()) return Err(ERROR_MORE_DATA);
  std::ranges::copy(bytes, data);  // memcpy from an empty vector's null data is undefined
  return {};
}

Win32Result<void> RegSetValueExW(const Handle& key, std::u16string_view value_name, DWORD reserved,
                                 DWORD type, std::span<const BYTE> data) {
  QM_WIN32_FAULT("RegSetValueExW");
  QM_ASSIGN_OR_RETURN(KeyObject * object, standin::key_object(key));
  if (reserved != 0) return Err(ERROR_INVALID_PARAMETER);
  if (!(object->access() & KEY_SET_VALUE)) return Err(ERROR_ACCESS_DENIED);
  return standin::set_value(object->path(), value_name, type, data);
}

Win32Result<void> RegDeleteValueW(const Handle& key, std::u16string_view value_name) {
  QM_WIN32_FAULT("RegDeleteValueW");
  QM_ASSIGN_OR_RETURN(KeyObject * object, standin::key_object(key));
  if (!(object->access() & KEY_SET_VALUE)) return Err(ERROR_ACCESS_DENIED);
  std::string name = utf16_to_utf8_lossy(value_name);
  return standin::update_json_store<standin::RegistryStore>(
      standin::kStoreName, [&](standin::RegistryStore& store) -> Win32Result<bool> {
        auto found = standin::find_named(store.keys, object->path(), &standin::RegistryKey::path);
        if (found == store.keys.end()) return Err(ERROR_FILE_NOT_FOUND);
        auto value = standin::find_named(found->values, name, &standin::RegistryValue::name);
        if (value == found->values.end()) return Err(ERROR_FILE_NOT_FOUND);
        found->values.erase(value);
        return true;
      });
}

Win32Result<void> RegCloseKey(Handle& key) {
  QM_WIN32_FAULT("RegCloseKey");
  QM_RETURN_IF_ERROR(standin::key_object(key));
  key.reset();
  return {};
}

namespace standin {

void plant_registry_value(std::u16string_view key_path, std::u16string_view value_name, DWORD type,
                          std::span<const BYTE> data) {
  auto parts = standin::components(key_path);
  if (!parts) return;
  auto path = standin::create_keys(std::string(), *parts, true, nullptr);
  if (path) (void)standin::set_value(*path, value_name, type, data);
}

}  // namespace standin
}  // namespace quillmere::win32
