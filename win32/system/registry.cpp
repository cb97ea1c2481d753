// The registry through the system's calls, which return their status.
#include "win32/registry.h"

#include "win32/fault.h"
#include "win32/system/native.h"

namespace quillmere::win32 {
namespace {

HKEY key_of(const Handle& key) { return static_cast<HKEY>(native::handle_of(key)); }

bool is_key(const Handle& key) {
  return key.valid() && (native::kind_of(key) == native::Kind::registry_key ||
                         native::kind_of(key) == native::Kind::borrowed);
}

// The SDK's HKEY_LOCAL_MACHINE, whose name the layer's own root takes.
HKEY system_machine_key() {
  return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002u)));
}

}  // namespace

const Handle& predefined_key(std::uint32_t root) {
  // The layer keeps that root only.
  static const Handle* machine = new Handle(Handle::pseudo(
      std::make_shared<standin::KernelObject>(native::Kind::borrowed, system_machine_key()),
      static_cast<HandleValue>(reinterpret_cast<std::uintptr_t>(system_machine_key()))));
  static const Handle* none = new Handle();
  return root == 0x80000002u ? *machine : *none;
}

Win32Result<Handle> RegCreateKeyExW(const Handle& parent, std::u16string_view subkey,
                                    DWORD reserved, const char16_t* class_name, DWORD options,
                                    REGSAM desired, const SecurityAttributes* security,
                                    DWORD* disposition) {
  QM_WIN32_FAULT("RegCreateKeyExW");
  if (!is_key(parent)) return Err(ERROR_INVALID_HANDLE);
  native::SecurityAttributesIn attributes(security);
  if (DWORD code = attributes.refusal()) return native::failure(code);
  HKEY key = nullptr;
  ::DWORD created = 0;
  LONG status = ::RegCreateKeyExW(key_of(parent), native::Wide(subkey), reserved,
                                  const_cast<wchar_t*>(native::as_wide(class_name)), options,
                                  desired, attributes.get(), &key, &created);
  QM_RETURN_IF_ERROR(native::status_result(status));
  if (disposition) *disposition = static_cast<DWORD>(created);
  return native::adopt(native::Kind::registry_key, key);
}

Win32Result<Handle> RegOpenKeyExW(const Handle& parent, std::u16string_view subkey, DWORD options,
                                  REGSAM desired) {
  QM_WIN32_FAULT("RegOpenKeyExW");
  if (!is_key(parent)) return Err(ERROR_INVALID_HANDLE);
  HKEY key = nullptr;
  LONG status = ::RegOpenKeyExW(key_of(parent), native::Wide(subkey), options, desired, &key);
  QM_RETURN_IF_ERROR(native::status_result(status));
  return native::adopt(native::Kind::registry_key, key);
}

Win32Result<void> RegQueryValueExW(const Handle& key, std::u16string_view value_name,
                                   DWORD* reserved, DWORD* type, BYTE* data, DWORD* data_size) {
  QM_WIN32_FAULT("RegQueryValueExW");
  if (!is_key(key)) return Err(ERROR_INVALID_HANDLE);
  ::DWORD value_type = 0;
  ::DWORD size = data_size ? *data_size : 0;
  LONG status = ::RegQueryValueExW(key_of(key), native::Wide(value_name), nullptr, &value_type,
                                   data, data_size ? &size : nullptr);
  if (type && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) {
    *type = static_cast<DWORD>(value_type);
  }
  if (data_size && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) {
    *data_size = static_cast<DWORD>(size);
  }
  return native::status_result(status);
}

Win32Result<void> RegSetValueExW(const Handle& key, std::u16string_view value_name, DWORD reserved,
                                 DWORD type, std::span<const BYTE> data) {
  QM_WIN32_FAULT("RegSetValueExW");
  if (!is_key(key)) return Err(ERROR_INVALID_HANDLE);
  return native::status_result(::RegSetValueExW(key_of(key), native::Wide(value_name), reserved,
                                                type, data.data(),
                                                static_cast<::DWORD>(data.size())));
}

Win32Result<void> RegDeleteValueW(const Handle& key, std::u16string_view value_name) {
  QM_WIN32_FAULT("RegDeleteValueW");
  if (!is_key(key)) return Err(ERROR_INVALID_HANDLE);
  return native::status_result(::RegDeleteValueW(key_of(key), native::Wide(value_name)));
}

Win32Result<void> RegCloseKey(Handle& key) {
  QM_WIN32_FAULT("RegCloseKey");
  return native::status_result(
      static_cast<LONG>(native::close_as(key, native::Kind::registry_key)));
}

}  // namespace quillmere::win32
