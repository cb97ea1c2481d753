// A provisioned installation on the current test machine for the filesystem
// enforcement benchmarks: the state directory with capabilities.lock and a
// fresh capabilities.json, both owner-only, as the setup program leaves
// them.
#pragma once

#include <optional>
#include <string>

#include "win32/constants.h"
#include "win32/file.h"
#include "win32/security.h"
#include "windows/capability/store.h"
#include "windows/setup/current_user.h"

namespace quillmere::windows::filesystem::bench {

inline win32::SecurityBuffer descriptor_of(const std::string& sddl) {
  return win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(utf8_to_utf16(sddl),
                                                                     SDDL_REVISION_1)
      .value();
}

inline void write_file(const NativeString& path, const std::string& bytes,
                       std::optional<win32::SecurityBuffer> descriptor) {
  win32::SecurityAttributes attributes;
  attributes.security_descriptor = std::move(descriptor);
  auto file = win32::CreateFileW(path.to_utf16(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL)
                  .value();
  if (!bytes.empty()) {
    (void)win32::WriteFile(
        file, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
}

// The store of an installation owned by the current user.
inline capability::CapabilityStore provision_installation(const std::string& owner) {
  const NativeString state_directory("C:\\ProgramData\\q");
  (void)win32::create_directory_all(state_directory.to_utf16());
  capability::CapabilityStore store(state_directory, owner);
  const std::string owner_only =
      "O:" + owner + "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + owner + ")";
  write_file(store.lock_path(), "", descriptor_of(owner_only));
  write_file(store.state_path(), capability::CapabilityState::create_new().value().encode().value(),
             descriptor_of(owner_only));
  return store;
}

// The size of a file, 0 when it cannot be read.
inline double file_size(const NativeString& path) {
  auto file = win32::CreateFileW(path.to_utf16(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  return file ? static_cast<double>(win32::GetFileSizeEx(*file).value_or(0)) : 0;
}

}  // namespace quillmere::windows::filesystem::bench
