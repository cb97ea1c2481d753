// The file steps of the grant store: presence, the lock, loading and the
// replacement of the store file through a temporary file.
#include "permissions/store_files.h"

#include <atomic>
#include <span>
#include <vector>

#include "permissions/store.h"
#include "policy/path.h"
#include "win32/environment.h"
#include "win32/file_security.h"
#include "win32/security.h"

namespace quillmere::permissions {
namespace {

using win32::DWORD;

// Names the temporary files of this process's writes; taken and advanced in
// one step so that no two writes share a name.
std::atomic<std::uint64_t> g_temp_counter{0};

// A temporary name already taken (a file left by a crashed process whose id
// has come round again) is skipped for the next one, this many times.
constexpr int kTempNameAttempts = 16;

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string io_error(DWORD code) { return win32::os_error_text(code); }

PermissionStoreError write_error(DWORD code) { return PermissionStoreError::write(io_error(code)); }

Result<std::u16string, std::string> unicode_path(const NativeString& path) {
  if (!path.is_unicode()) return Err(std::string(kPathNotUnicode));
  return path.to_utf16();
}

// The DACL part of a descriptor must read exactly as the owner-only text.
Result<void, std::string> check_owner_only(win32::SecurityView descriptor) {
  auto text = win32::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, win32::SDDL_REVISION_1, win32::DACL_SECURITY_INFORMATION);
  if (!text) return Err(io_error(text.error()));
  std::u16string units = std::move(*text);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  if (units != kOwnerOnlyDacl) return Err(std::string(kNotOwnerOnly));
  return {};
}

Result<win32::SecurityBuffer, DWORD> owner_only_descriptor() {
  return win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlyDacl,
                                                                     win32::SDDL_REVISION_1);
}

Result<void, PermissionStoreError> create_parent(const NativeString& path) {
  auto created = win32::create_directory_all(parent_of(path).to_utf16());
  if (!created) return Err(write_error(created.error()));
  return {};
}

Result<void, DWORD> write_all(const win32::Handle& file, std::string_view bytes) {
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  while (!data.empty()) {
    QM_ASSIGN_OR_RETURN(DWORD written, win32::WriteFile(file, data));
    if (written == 0) return Err(win32::ERROR_WRITE_FAULT);
    data = data.subspan(written);
  }
  return {};
}

Result<std::string, DWORD> read_all(std::u16string_view path) {
  QM_ASSIGN_OR_RETURN(win32::Handle file, win32::CreateFileW(
      path, win32::GENERIC_READ,
      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE, nullptr,
      win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL));
  std::string bytes;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (true) {
    QM_ASSIGN_OR_RETURN(DWORD read, win32::ReadFile(file, buffer));
    if (read == 0) break;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), read);
  }
  return bytes;
}

// The temporary file of one write: created new (an existing file or link at
// the name is refused, never opened), unshared, and owner-only from its
// creation, so nobody else can open it while it is written.
struct TempFile {
  NativeString path;
  win32::Handle handle;
};

Result<TempFile, PermissionStoreError> create_temp_file(const NativeString& store_path) {
  if (!store_path.is_unicode()) return Err(PermissionStoreError::write(std::string(kPathNotUnicode)));
  auto descriptor = owner_only_descriptor();
  if (!descriptor) return Err(write_error(descriptor.error()));
  win32::SecurityAttributes security;
  security.security_descriptor = std::move(*descriptor);
  DWORD process_id = win32::GetCurrentProcessId();
  for (int attempt = 0;; ++attempt) {
    std::uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_seq_cst);
    NativeString path = temp_path_of(store_path, process_id, counter);
    auto handle = win32::CreateFileW(
        path.to_utf16(), win32::GENERIC_WRITE | win32::READ_CONTROL, /*share_mode=*/0, &security,
        win32::CREATE_NEW, win32::FILE_ATTRIBUTE_NORMAL | win32::FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle) return TempFile{std::move(path), std::move(*handle)};
    bool taken = handle.error() == win32::ERROR_FILE_EXISTS ||
                 handle.error() == win32::ERROR_ALREADY_EXISTS;
    if (!taken || attempt + 1 == kTempNameAttempts) return Err(write_error(handle.error()));
  }
}

// The move of the temporary file over the store file. NTFS refuses a plain
// move over a file that is open elsewhere; a rename by handle with POSIX
// semantics replaces it all the same.
Result<void, DWORD> replace_store_file(const NativeString& temp, const NativeString& store) {
  std::u16string from = temp.to_utf16();
  std::u16string to = store.to_utf16();
  auto moved = win32::MoveFileExW(from, to, win32::MOVEFILE_REPLACE_EXISTING);
  if (moved || moved.error() != win32::ERROR_ACCESS_DENIED) return moved;
  QM_ASSIGN_OR_RETURN(win32::Handle file, win32::CreateFileW(
      from, win32::DELETE | win32::SYNCHRONIZE,
      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE, nullptr,
      win32::OPEN_EXISTING, win32::FILE_FLAG_OPEN_REPARSE_POINT));
  win32::FileRenameInfoEx rename;
  rename.flags = win32::FILE_RENAME_FLAG_REPLACE_IF_EXISTS | win32::FILE_RENAME_FLAG_POSIX_SEMANTICS;
  rename.file_name = to;
  return win32::SetFileInformationByHandle(file, rename);
}

}  // namespace

NativeString with_extension(const NativeString& path, std::string_view extension) {
  std::string text = path.wtf8();
  // A trailing separator belongs to no name: C:\s\grants\ names grants.
  while (text.size() > 1 && is_separator(text.back())) text.pop_back();
  std::size_t name_start = 0;
  for (std::size_t i = text.size(); i > 0; --i) {
    if (is_separator(text[i - 1])) {
      name_start = i;
      break;
    }
  }
  std::size_t dot = text.rfind('.');
  if (dot != std::string::npos && dot > name_start) {
    text.resize(dot + 1);
  } else {
    text += '.';
  }
  text += extension;
  return *NativeString::from_wtf8(text);
}

NativeString lock_path_of(const NativeString& store_path) { return with_extension(store_path, "json.lock"); }

NativeString temp_path_of(const NativeString& store_path, std::uint32_t process_id,
                          std::uint64_t counter) {
  return with_extension(store_path,
                        "json.tmp." + std::to_string(process_id) + "." + std::to_string(counter));
}

NativeString parent_of(const NativeString& path) {
  const std::string& text = path.wtf8();
  std::size_t end = text.size();
  while (end > 0 && !is_separator(text[end - 1])) --end;
  if (end == 0) return NativeString(".");
  std::size_t cut = end - 1;
  // Keep the separator of a root: "\", "C:\", and the roots after a
  // verbatim, device or UNC prefix ("\\?\C:\", "\\server\share\"), since
  // without it a prefix names a volume or a share, not its root directory.
  std::size_t prefix = 0;
  policy::SplitPath split = policy::split_native_path(path.to_utf16());
  if (!split.pieces.empty() && split.pieces.front().kind == policy::NativeComponentKind::Prefix) {
    prefix = NativeString::from_utf16(split.pieces.front().text).wtf8().size();
  }
  bool root = cut == 0 || (prefix > 0 && cut == prefix);
  return *NativeString::from_wtf8(text.substr(0, root ? end : cut));
}

Result<bool, DWORD> store_file_present(const NativeString& path) {
  auto attributes = win32::GetFileAttributesExW(path.to_utf16());
  if (attributes) return true;
  if (attributes.error() == win32::ERROR_FILE_NOT_FOUND ||
      attributes.error() == win32::ERROR_PATH_NOT_FOUND) {
    return false;
  }
  return Err(attributes.error());
}

Result<void, std::string> apply_owner_only_dacl(const NativeString& path) {
  QM_ASSIGN_OR_RETURN(std::u16string units, unicode_path(path));
  auto descriptor = owner_only_descriptor();
  if (!descriptor) return Err(io_error(descriptor.error()));
  auto set = win32::SetFileSecurityW(units, win32::DACL_SECURITY_INFORMATION, *descriptor);
  if (!set) return Err(io_error(set.error()));
  return {};
}

Result<void, std::string> verify_owner_only_dacl(const NativeString& path) {
  QM_ASSIGN_OR_RETURN(std::u16string units, unicode_path(path));
  auto descriptor =
      win32::GetNamedSecurityInfoW(units, win32::SE_FILE_OBJECT, win32::DACL_SECURITY_INFORMATION);
  if (!descriptor) return Err(io_error(descriptor.error()));
  return check_owner_only(*descriptor);
}

void StoreLockGuard::release() {
  if (!file_.valid()) return;
  (void)win32::UnlockFileEx(file_, 0, 1, 0, overlapped_);
  (void)win32::CloseHandle(file_);
  file_.reset();
}

Result<PermissionStore, PermissionStoreError> PermissionStore::open(NativeString path) {
  if (!policy::native_path_is_absolute(path)) {
    return Err(PermissionStoreError::path_not_absolute(std::move(path)));
  }
  auto present = store_file_present(path);
  if (!present) return Err(PermissionStoreError::read(io_error(present.error())));
  if (*present) { QM_RETURN_IF_ERROR(load_document(path)); }
  return PermissionStore(std::move(path));
}

Result<StoreLockGuard, PermissionStoreError> PermissionStore::lock(const NativeString& path) {
  NativeString lock_path = lock_path_of(path);
  QM_RETURN_IF_ERROR(create_parent(lock_path));
  auto file = win32::CreateFileW(
      lock_path.to_utf16(), win32::GENERIC_READ | win32::GENERIC_WRITE,
      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE, nullptr,
      win32::OPEN_ALWAYS, win32::FILE_ATTRIBUTE_NORMAL);
  if (!file) return Err(write_error(file.error()));
  // Every time, so that a lock file whose DACL was changed is repaired first.
  if (auto applied = apply_owner_only_dacl(lock_path); !applied) {
    return Err(PermissionStoreError::write(std::move(applied).error()));
  }
  if (auto verified = verify_owner_only_dacl(lock_path); !verified) {
    return Err(PermissionStoreError::write(std::move(verified).error()));
  }
  // Waits as long as another holder keeps the lock; the release unlocks
  // with the same all-zero record (offset 0).
  win32::Overlapped overlapped{};
  auto locked = win32::LockFileEx(*file, win32::LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, overlapped);
  if (!locked) return Err(PermissionStoreError::lock_failed(io_error(locked.error())));
  return StoreLockGuard(std::move(*file), overlapped);
}

Result<StoreDocument, PermissionStoreError> PermissionStore::load_document(const NativeString& path) {
  if (auto verified = verify_owner_only_dacl(path); !verified) {
    return Err(PermissionStoreError::write(std::move(verified).error()));
  }
  auto bytes = read_all(path.to_utf16());
  if (!bytes) return Err(PermissionStoreError::read(io_error(bytes.error())));
  auto document = StoreDocument::from_json(*bytes);
  if (!document) return Err(PermissionStoreError::invalid_store(std::move(document).error()));
  if (document->schema_version != kStoreSchemaVersion) {
    return Err(PermissionStoreError::unsupported_schema_version(document->schema_version));
  }
  for (const auto& [key, grant] : document->grants) {
    auto id = GrantId::from_hex(key);
    // Only the canonical lower-case form of an identity keys a grant.
    if (!id || id->to_hex() != key) {
      return Err(PermissionStoreError::of(PermissionStoreError::Kind::InvalidGrantId));
    }
    if (key != grant.request_digest) {
      return Err(PermissionStoreError::invalid_store("grant key does not match request digest"));
    }
  }
  return std::move(*document);
}

Result<void, PermissionStoreError> PermissionStore::write_document(const NativeString& path,
                                                                   const StoreDocument& document) {
  QM_RETURN_IF_ERROR(create_parent(path));
  std::string text = document.to_pretty_json();
  QM_ASSIGN_OR_RETURN(TempFile temp, create_temp_file(path));
  // Born owner-only, the file gets the descriptor once more as it is, so its
  // DACL reads exactly as the one every store file must carry (creation marks
  // it auto-inherited). Nobody can have opened it meanwhile: it is unshared.
  if (auto applied = apply_owner_only_dacl(temp.path); !applied) {
    return Err(PermissionStoreError::write(std::move(applied).error()));
  }
  auto descriptor =
      win32::GetSecurityInfo(temp.handle, win32::SE_FILE_OBJECT, win32::DACL_SECURITY_INFORMATION);
  if (!descriptor) return Err(write_error(descriptor.error()));
  if (auto checked = check_owner_only(*descriptor); !checked) {
    return Err(PermissionStoreError::write(std::move(checked).error()));
  }
  if (auto written = write_all(temp.handle, text); !written) return Err(write_error(written.error()));
  if (auto flushed = win32::FlushFileBuffers(temp.handle); !flushed) {
    return Err(write_error(flushed.error()));
  }
  if (auto closed = win32::CloseHandle(temp.handle); !closed) return Err(write_error(closed.error()));
  if (auto replaced = replace_store_file(temp.path, path); !replaced) {
    return Err(write_error(replaced.error()));
  }
  // The DACL moved with the file; a failure here leaves the new content in place.
  if (auto verified = verify_owner_only_dacl(path); !verified) {
    return Err(PermissionStoreError::write(std::move(verified).error()));
  }
  return {};
}

}  // namespace quillmere::permissions
