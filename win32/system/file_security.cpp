// Security descriptors of files, directories, kernel objects and desktops
// through the system's calls, which do the inheritance, the protection and
// the generic-rights mapping themselves. The descriptors go in and come out
// self-relative, the form of the layer's portable descriptor code.
#include "win32/file_security.h"

#include "win32/fault.h"
#include "win32/security_test_hooks.h"
#include "win32/system/native.h"

namespace quillmere::win32 {
namespace {

using native::Wide;

Win32Result<void> status(::DWORD code) {
  if (code == ERROR_SUCCESS) return {};
  return native::failure(static_cast<DWORD>(code));
}

// A self-relative descriptor the system handed out in a local block, copied
// into the caller's buffer and freed.
Win32Result<SecurityBuffer> take_descriptor(::DWORD code, PSECURITY_DESCRIPTOR descriptor) {
  QM_RETURN_IF_ERROR(status(code));
  const auto* bytes = static_cast<const BYTE*>(descriptor);
  SecurityBuffer copy(bytes, bytes + ::GetSecurityDescriptorLength(descriptor));
  ::LocalFree(descriptor);
  return copy;
}

// The pointers the system takes: into the caller's bytes, which it only reads.
PSID sid_of(const std::optional<SecurityView>& view) {
  return view ? const_cast<BYTE*>(view->data()) : nullptr;
}
PACL acl_of(const std::optional<SecurityView>& view) {
  return view ? reinterpret_cast<PACL>(const_cast<BYTE*>(view->data())) : nullptr;
}

// The handle's object is a file or directory, whose hook slot is the files'.
bool is_file(const Handle& object) {
  return ::GetFileType(native::handle_of(object)) == FILE_TYPE_DISK;
}

// A DACL the hook bends, as its own bytes; the caller's otherwise.
class HookedDacl {
 public:
  HookedDacl(bool file, const std::optional<SecurityView>& dacl) : view_(dacl) {
    if (!dacl) return;
    std::optional<SecurityBuffer> copy = SecurityBuffer(dacl->begin(), dacl->end());
    auto slot = file ? security_detail::StoredDaclSlot::File
                     : security_detail::StoredDaclSlot::KernelObject;
    if (security_detail::apply_stored_dacl_change(slot, copy) && copy) {
      bent_ = std::move(*copy);
      view_ = SecurityView(*bent_);
    }
  }
  const std::optional<SecurityView>& view() const { return view_; }

 private:
  std::optional<SecurityView> view_;
  std::optional<SecurityBuffer> bent_;
};

}  // namespace

namespace native {

Win32Result<std::optional<std::vector<std::uint8_t>>> hooked_descriptor(
    bool file, std::span<const std::uint8_t> descriptor) {
  QM_ASSIGN_OR_RETURN(AbsoluteSecurityDescriptor parts, MakeAbsoluteSD(descriptor));
  std::optional<SecurityBuffer> dacl = parts.Dacl;
  auto slot =
      file ? security_detail::StoredDaclSlot::File : security_detail::StoredDaclSlot::KernelObject;
  QM_RETURN_IF_ERROR(security_detail::apply_stored_dacl_change(slot, dacl));
  if (dacl == parts.Dacl) return std::optional<std::vector<std::uint8_t>>();
  parts.Dacl = std::move(dacl);
  QM_ASSIGN_OR_RETURN(SecurityBuffer bent, MakeSelfRelativeSD(parts));
  return std::optional<std::vector<std::uint8_t>>(std::move(bent));
}

}  // namespace native

Win32Result<SecurityBuffer> GetSecurityInfo(const Handle& object, SE_OBJECT_TYPE type,
                                            SECURITY_INFORMATION information) {
  QM_WIN32_FAULT("GetSecurityInfo");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ::DWORD code = ::GetSecurityInfo(native::handle_of(object), static_cast<::SE_OBJECT_TYPE>(type),
                                   information, nullptr, nullptr, nullptr, nullptr, &descriptor);
  QM_ASSIGN_OR_RETURN(SecurityBuffer taken, take_descriptor(code, descriptor));
  security_detail::apply_malformed_entry(taken);
  return taken;
}

Win32Result<SecurityBuffer> GetNamedSecurityInfoW(std::u16string_view path, SE_OBJECT_TYPE type,
                                                  SECURITY_INFORMATION information) {
  QM_WIN32_FAULT("GetNamedSecurityInfoW");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Wide name(path);
  ::DWORD code = ::GetNamedSecurityInfoW(name, static_cast<::SE_OBJECT_TYPE>(type), information,
                                         nullptr, nullptr, nullptr, nullptr, &descriptor);
  return take_descriptor(code, descriptor);
}

Win32Result<void> SetSecurityInfo(const Handle& object, SE_OBJECT_TYPE type,
                                  SECURITY_INFORMATION information,
                                  std::optional<SecurityView> owner,
                                  std::optional<SecurityView> group,
                                  std::optional<SecurityView> dacl,
                                  std::optional<SecurityView> sacl) {
  QM_WIN32_FAULT("SetSecurityInfo");
  HookedDacl hooked(type == SE_FILE_OBJECT, dacl);
  return status(::SetSecurityInfo(native::handle_of(object), static_cast<::SE_OBJECT_TYPE>(type),
                                  information, sid_of(owner), sid_of(group), acl_of(hooked.view()),
                                  acl_of(sacl)));
}

Win32Result<void> SetNamedSecurityInfoW(std::u16string_view path, SE_OBJECT_TYPE type,
                                        SECURITY_INFORMATION information,
                                        std::optional<SecurityView> owner,
                                        std::optional<SecurityView> group,
                                        std::optional<SecurityView> dacl,
                                        std::optional<SecurityView> sacl) {
  QM_WIN32_FAULT("SetNamedSecurityInfoW");
  Wide name(path);
  HookedDacl hooked(type == SE_FILE_OBJECT, dacl);
  return status(::SetNamedSecurityInfoW(name.mutable_data(), static_cast<::SE_OBJECT_TYPE>(type),
                                        information, sid_of(owner), sid_of(group),
                                        acl_of(hooked.view()), acl_of(sacl)));
}

Win32Result<void> SetFileSecurityW(std::u16string_view path, SECURITY_INFORMATION information,
                                   SecurityView descriptor) {
  QM_WIN32_FAULT("SetFileSecurityW");
  QM_ASSIGN_OR_RETURN(auto bent, native::hooked_descriptor(true, descriptor));
  return native::bool_result(::SetFileSecurityW(
      Wide(path), information, bent ? bent->data() : const_cast<BYTE*>(descriptor.data())));
}

Win32Result<void> SetKernelObjectSecurity(const Handle& object, SECURITY_INFORMATION information,
                                          SecurityView descriptor) {
  QM_WIN32_FAULT("SetKernelObjectSecurity");
  QM_ASSIGN_OR_RETURN(auto bent, native::hooked_descriptor(is_file(object), descriptor));
  return native::bool_result(
      ::SetKernelObjectSecurity(native::handle_of(object), information,
                                bent ? bent->data() : const_cast<BYTE*>(descriptor.data())));
}

}  // namespace quillmere::win32
