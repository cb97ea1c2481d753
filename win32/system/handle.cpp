// Handles over the system's handle table: a Handle owns one native handle
// and closes it with the call of its kind.
#include <mutex>
#include <unordered_set>

#include "win32/fault.h"
#include "win32/file.h"
#include "win32/process.h"
#include "win32/system/native.h"
#include "win32/thread.h"

namespace quillmere::win32 {
namespace {

std::mutex g_owned_mutex;
std::unordered_set<void*> g_owned;  // guarded by g_owned_mutex

void forget(standin::KernelObject::Kind kind, void* native) {
  if (kind != standin::KernelObject::Kind::kernel || !native) return;
  std::lock_guard lock(g_owned_mutex);
  g_owned.erase(native);
}

}  // namespace

namespace standin {

KernelObject::KernelObject(Kind kind, void* native) : kind_(kind), native_(native) {
  if (kind_ != Kind::kernel || !native_) return;
  std::lock_guard lock(g_owned_mutex);
  g_owned.insert(native_);
}

void* KernelObject::release() {
  void* native = std::exchange(native_, nullptr);
  forget(kind_, native);
  return native;
}

DWORD KernelObject::close() {
  void* native = release();
  if (!native) return ERROR_INVALID_HANDLE;
  switch (kind_) {
    case Kind::kernel:
      return ::CloseHandle(native) ? ERROR_SUCCESS : static_cast<DWORD>(::GetLastError());
    case Kind::find:
      return ::FindClose(native) ? ERROR_SUCCESS : static_cast<DWORD>(::GetLastError());
    case Kind::registry_key:
      return static_cast<DWORD>(::RegCloseKey(static_cast<HKEY>(native)));
    case Kind::desktop:
      return ::CloseDesktop(static_cast<HDESK>(native)) ? ERROR_SUCCESS
                                                        : static_cast<DWORD>(::GetLastError());
    case Kind::window_station:
      return ::CloseWindowStation(static_cast<HWINSTA>(native))
                 ? ERROR_SUCCESS
                 : static_cast<DWORD>(::GetLastError());
    case Kind::lsa_policy:
      return static_cast<DWORD>(::LsaNtStatusToWinError(::LsaClose(native)));
    case Kind::filter_engine:
      return static_cast<DWORD>(::FwpmEngineClose0(native));
    case Kind::borrowed:
      return ERROR_SUCCESS;
  }
  return ERROR_INVALID_HANDLE;
}

KernelObject::~KernelObject() { (void)close(); }

}  // namespace standin

namespace native {

bool is_owned(void* handle) {
  std::lock_guard lock(g_owned_mutex);
  return g_owned.contains(handle);
}

Handle adopt(Kind kind, void* handle) {
  return Handle(std::make_shared<standin::KernelObject>(kind, handle));
}

DWORD close_as(Handle& handle, Kind kind) {
  if (!handle.valid() || kind_of(handle) != kind) return ERROR_INVALID_HANDLE;
  DWORD code = handle.object()->close();
  handle.reset();
  return code;
}

}  // namespace native

Handle::Handle(std::shared_ptr<standin::KernelObject> object, DWORD /*access*/)
    : object_(std::move(object)),
      value_(object_ ? reinterpret_cast<std::uintptr_t>(object_->native()) : 0) {}

// A protected handle stays open: its close fails in the object and the
// native handle is left as it is.
void Handle::reset() {
  object_.reset();
  value_ = 0;
}

const Handle& GetCurrentProcess() {
  static const Handle* process = new Handle(Handle::pseudo(
      std::make_shared<standin::KernelObject>(native::Kind::borrowed, ::GetCurrentProcess()),
      kCurrentProcessPseudoHandle));
  return *process;
}

const Handle& GetCurrentThread() {
  static const Handle* thread = new Handle(Handle::pseudo(
      std::make_shared<standin::KernelObject>(native::Kind::borrowed, ::GetCurrentThread()),
      kCurrentThreadPseudoHandle));
  return *thread;
}

Win32Result<void> CloseHandle(Handle& handle) {
  QM_WIN32_FAULT("CloseHandle");
  // Pseudo handles and borrowed ones (the standard handles) close as
  // nothing: the process keeps them.
  if (handle.valid() && (handle.is_pseudo() || native::kind_of(handle) == native::Kind::borrowed)) {
    handle.reset();
    return {};
  }
  // One protected from close stays open and the Handle keeps it, as the
  // system would refuse the close only after the Handle had let it go.
  ::DWORD flags = 0;
  if (handle.valid() && native::kind_of(handle) == native::Kind::kernel &&
      ::GetHandleInformation(native::handle_of(handle), &flags) &&
      (flags & HANDLE_FLAG_PROTECT_FROM_CLOSE)) {
    return native::failure(ERROR_INVALID_HANDLE);
  }
  if (DWORD code = native::close_as(handle, native::Kind::kernel); code != ERROR_SUCCESS) {
    return native::failure(code);
  }
  return {};
}

namespace {

// Find handles are no entries of the handle table; the other kinds are.
Win32Result<HANDLE> duplicable(const Handle& handle) {
  if (!handle.valid()) return Err(ERROR_INVALID_HANDLE);
  if (native::kind_of(handle) == native::Kind::find) return Err(ERROR_NOT_SUPPORTED);
  return native::handle_of(handle);
}

}  // namespace

Win32Result<Handle> DuplicateHandle(const Handle& source, DWORD desired_access, bool inherit,
                                    DWORD options) {
  QM_WIN32_FAULT("DuplicateHandle");
  QM_ASSIGN_OR_RETURN(HANDLE from, duplicable(source));
  HANDLE duplicate = nullptr;
  // The source stays with its owner: DUPLICATE_CLOSE_SOURCE is not acted on.
  if (!::DuplicateHandle(::GetCurrentProcess(), from, ::GetCurrentProcess(), &duplicate,
                         desired_access, inherit, options & ~DUPLICATE_CLOSE_SOURCE)) {
    return native::last_error();
  }
  // A duplicate of a pseudo handle is a real handle of the same kind.
  native::Kind kind = native::kind_of(source);
  if (kind == native::Kind::borrowed) kind = native::Kind::kernel;
  return native::adopt(kind, duplicate);
}

Win32Result<HandleValue> DuplicateHandle(const Handle& source_process, const Handle& source,
                                         const Handle& target_process, DWORD desired_access,
                                         bool inherit, DWORD options) {
  QM_WIN32_FAULT("DuplicateHandle");
  QM_ASSIGN_OR_RETURN(HANDLE from, duplicable(source));
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(native::handle_of(source_process), from, native::handle_of(target_process),
                         &duplicate, desired_access, inherit, options & ~DUPLICATE_CLOSE_SOURCE)) {
    return native::last_error();
  }
  return static_cast<HandleValue>(reinterpret_cast<std::uintptr_t>(duplicate));
}

Win32Result<Handle> take_handle_value(HandleValue value) {
  QM_WIN32_FAULT("take_handle_value");
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  ::DWORD flags = 0;
  // Pseudo handles, values that are no entry of the table and handles a
  // Handle owns already are refused.
  if (value == 0 || value % 4 != 0 || value >= kCurrentThreadPseudoHandle - 8 ||
      native::is_owned(handle) || !::GetHandleInformation(handle, &flags)) {
    return native::failure(ERROR_INVALID_HANDLE);
  }
  return native::adopt(native::Kind::kernel, handle);
}

Win32Result<DWORD> GetHandleInformation(const Handle& handle) {
  QM_WIN32_FAULT("GetHandleInformation");
  ::DWORD flags = 0;
  if (!::GetHandleInformation(native::handle_of(handle), &flags)) return native::last_error();
  return static_cast<DWORD>(flags);
}

Win32Result<void> SetHandleInformation(const Handle& handle, DWORD mask, DWORD flags) {
  QM_WIN32_FAULT("SetHandleInformation");
  return native::bool_result(::SetHandleInformation(native::handle_of(handle), mask, flags));
}

}  // namespace quillmere::win32
