// The attribute list of STARTUPINFOEXW, kept as the layer's own record: each
// implementation turns it into what its process creation takes.
#include "win32/process_attributes.h"
#include "win32/fault.h"
#include "win32/process.h"

namespace quillmere::win32 {
namespace {

Win32Result<void> failed(DWORD code) {
  SetLastError(code);
  return Err(code);
}

}  // namespace

Win32Result<void> InitializeProcThreadAttributeList(ProcThreadAttributeList* list,
                                                    DWORD attribute_count, DWORD flags,
                                                    std::size_t* size) {
  QM_WIN32_FAULT("InitializeProcThreadAttributeList");
  // A header and three pointer-sized words per attribute, as Windows sizes it.
  std::size_t needed = 48 + 24 * std::size_t(attribute_count);
  if (flags != 0) return failed(ERROR_INVALID_PARAMETER);
  if (!list || !size || *size < needed) {
    if (size) *size = needed;
    return failed(ERROR_INSUFFICIENT_BUFFER);
  }
  *list = ProcThreadAttributeList();
  list->initialized_ = true;
  list->capacity_ = attribute_count;
  return {};
}

Win32Result<void> UpdateProcThreadAttribute(ProcThreadAttributeList& list, DWORD flags,
                                            std::uint64_t attribute,
                                            std::span<const HandleValue> values) {
  QM_WIN32_FAULT("UpdateProcThreadAttribute");
  if (!list.initialized_ || flags != 0 || values.empty()) {
    return failed(ERROR_INVALID_PARAMETER);
  }
  std::optional<std::vector<HandleValue>>* slot = nullptr;
  if (attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST) slot = &list.handle_list_;
  if (attribute == PROC_THREAD_ATTRIBUTE_JOB_LIST) slot = &list.job_list_;
  if (!slot) return failed(ERROR_NOT_SUPPORTED);
  DWORD used = DWORD(list.handle_list_.has_value()) + DWORD(list.job_list_.has_value());
  if (!slot->has_value() && used >= list.capacity_) {
    return failed(ERROR_INVALID_PARAMETER);
  }
  *slot = std::vector<HandleValue>(values.begin(), values.end());
  return {};
}

Win32Result<void> DeleteProcThreadAttributeList(ProcThreadAttributeList& list) {
  list = ProcThreadAttributeList();
  return {};
}

}  // namespace quillmere::win32
