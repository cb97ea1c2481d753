// Job objects through the system's calls; the layer's records have the
// system's x64 layout and pass through unchanged.
#include "win32/job.h"

#include "win32/fault.h"
#include "win32/system/native.h"

namespace quillmere::win32 {

// Each function unwraps its Handles, makes one system call and turns a failure into the thread's
// last error as a result. Job information travels as raw bytes that are never converted, so these
// asserts stop the build if a record's size differs from the system's. CreateJobObjectW makes the
// owning Handle that the other calls work on.
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) ==
              sizeof(::JOBOBJECT_EXTENDED_LIMIT_INFORMATION));
static_assert(sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION) ==
              sizeof(::JOBOBJECT_BASIC_LIMIT_INFORMATION));
static_assert(sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION) ==
              sizeof(::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION));

Win32Result<Handle> CreateJobObjectW(const SecurityAttributes* security,
                                     std::optional<std::u16string_view> name) {
  QM_WIN32_FAULT("CreateJobObjectW");
  // The layer's jobs are unnamed, as its callers make them.
  if (name) return native::failure(ERROR_NOT_SUPPORTED);
  // Must outlive the creation call, since get() points into it.
  native::SecurityAttributesIn attributes(security);
  // Checked before creation because get() is null after a refusal, and the job would then be made
  // with default security.
  if (DWORD code = attributes.refusal()) return native::failure(code);
  HANDLE job = ::CreateJobObjectW(attributes.get(), nullptr);
  // A failed creation gives null here, not INVALID_HANDLE_VALUE.
  if (!job) return native::last_error();
  return native::adopt(native::Kind::kernel, job);
}

Win32Result<void> SetInformationJobObject(const Handle& job, JOBOBJECTINFOCLASS information_class,
                                          std::span<const BYTE> information) {
  QM_WIN32_FAULT("SetInformationJobObject");
  // The const_cast is there because the system's parameter is not const; the call only reads the
  // bytes.
  return native::bool_result(::SetInformationJobObject(
      native::handle_of(job), static_cast<::JOBOBJECTINFOCLASS>(information_class),
      const_cast<BYTE*>(information.data()), static_cast<::DWORD>(information.size())));
}

Win32Result<void> QueryInformationJobObject(const Handle& job, JOBOBJECTINFOCLASS information_class,
                                            std::span<BYTE> information, DWORD* return_length) {
  QM_WIN32_FAULT("QueryInformationJobObject");
  ::DWORD length = 0;
  BOOL ok = ::QueryInformationJobObject(
      native::handle_of(job), static_cast<::JOBOBJECTINFOCLASS>(information_class),
      information.data(), static_cast<::DWORD>(information.size()), &length);
  // Written before success is checked, so the caller also gets a length from a failed call; it is
  // 0 if the system set none.
  if (return_length) *return_length = static_cast<DWORD>(length);
  return native::bool_result(ok);
}

Win32Result<void> TerminateJobObject(const Handle& job, DWORD exit_code) {
  QM_WIN32_FAULT("TerminateJobObject");
  return native::bool_result(::TerminateJobObject(native::handle_of(job), exit_code));
}

Win32Result<void> AssignProcessToJobObject(const Handle& job, const Handle& process) {
  QM_WIN32_FAULT("AssignProcessToJobObject");
  return native::bool_result(
      ::AssignProcessToJobObject(native::handle_of(job), native::handle_of(process)));
}

Win32Result<bool> IsProcessInJob(const Handle& process, const Handle& job) {
  QM_WIN32_FAULT("IsProcessInJob");
  BOOL member = FALSE;
  // An invalid job Handle becomes null, and the system then answers whether the process is in any
  // job at all.
  if (!::IsProcessInJob(native::handle_of(process), native::handle_of(job), &member)) {
    return native::last_error();
  }
  return member != FALSE;
}

}  // namespace quillmere::win32
