// The registry keys and values the setup keeps under HKEY_LOCAL_MACHINE.
// The calls return the Windows status (the registry calls do not set the
// last error); key handles close with RegCloseKey.
//
//   DWORD disposition = 0;
//   QM_ASSIGN_OR_RETURN(Handle key, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Q", 0,
//       nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_SET_VALUE, nullptr, &disposition));
//   DWORD type = 0, size = 0;
//   auto status = RegQueryValueExW(key, u"StateDirectory", nullptr, &type, nullptr, &size);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"

namespace quillmere::win32 {

using BYTE = std::uint8_t;
using REGSAM = DWORD;

// The predefined key of a root (0x80000002 is HKEY_LOCAL_MACHINE, the only
// root kept here); never closed.
const Handle& predefined_key(std::uint32_t root);
#define HKEY_LOCAL_MACHINE (::quillmere::win32::predefined_key(0x80000002u))

// Opens the key below `parent`, creating it and every missing key above it
// first (REG_OPTION_VOLATILE keys are kept like the others). `disposition`,
// when given, receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
// ERROR_INVALID_HANDLE when `parent` is no key, ERROR_BAD_PATHNAME for a
// subkey that starts with a backslash or has an empty component,
// ERROR_ACCESS_DENIED when a key must be made under a parent opened without
// KEY_CREATE_SUB_KEY.
Win32Result<Handle> RegCreateKeyExW(const Handle& parent, std::u16string_view subkey,
                                    DWORD reserved, const char16_t* class_name, DWORD options,
                                    REGSAM desired, const SecurityAttributes* security,
                                    DWORD* disposition);

// Opens an existing key below `parent` and creates nothing:
// ERROR_FILE_NOT_FOUND when it (or a key above it) does not exist,
// ERROR_INVALID_HANDLE when `parent` is no key, ERROR_BAD_PATHNAME for a
// malformed subkey. Any user may open a key for reading.
Win32Result<Handle> RegOpenKeyExW(const Handle& parent, std::u16string_view subkey, DWORD options,
                                  REGSAM desired);

// The Windows protocol: `type`, when given, receives the value's type;
// `data` null with `data_size` given asks for the size (ERROR_SUCCESS); a
// buffer of `*data_size` bytes smaller than the value gives ERROR_MORE_DATA
// with the size needed in `*data_size`; otherwise the bytes are copied as
// stored (a REG_SZ is not terminated for the caller) and `*data_size` is
// their count. A value that does not exist is ERROR_FILE_NOT_FOUND; the key
// needs KEY_QUERY_VALUE. The empty name is the key's default value.
Win32Result<void> RegQueryValueExW(const Handle& key, std::u16string_view value_name,
                                   DWORD* reserved, DWORD* type, BYTE* data, DWORD* data_size);

// Stores the bytes as given under the type (the key needs KEY_SET_VALUE).
Win32Result<void> RegSetValueExW(const Handle& key, std::u16string_view value_name, DWORD reserved,
                                 DWORD type, std::span<const BYTE> data);

// ERROR_FILE_NOT_FOUND when the value does not exist.
Win32Result<void> RegDeleteValueW(const Handle& key, std::u16string_view value_name);

// ERROR_INVALID_HANDLE for a handle that is no open key.
Win32Result<void> RegCloseKey(Handle& key);

namespace testing {
// Plants a value of any type and bytes under HKEY_LOCAL_MACHINE\<key_path>
// (creating the key), as another program may have left it.
void plant_registry_value(std::u16string_view key_path, std::u16string_view value_name, DWORD type,
                          std::span<const BYTE> data);
}  // namespace testing

}  // namespace quillmere::win32
