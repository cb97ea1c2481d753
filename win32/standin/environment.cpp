/*
 * Answers Win32 questions about environment variables, the working directory and module paths from
 * the POSIX host: getenv and environ, getcwd and chdir, dladdr and /proc/self/exe. Text crosses
 * the border through to_host and from_host, and paths through the path map. Helpers in the unnamed
 * namespace do the lookups. The public calls add either the Windows buffer rules or a plain string
 * result, so both forms of a query share one lookup. Variables and directory are state of the
 * whole process, not of a thread.
 */
#include "win32/environment.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "base/native_string.h"
#include "win32/environment_block.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/path_map.h"
#include "win32/standin/process_registry.h"
#include "win32/test_hooks.h"

extern char** environ;

namespace quillmere::win32 {
namespace {

// A result larger than the buffer means nothing was written and gives the size needed, terminator
// included; a smaller one is the length written without it. For a text of 4 units, a buffer of 4
// returns 5, and a buffer of 5 returns 4.
DWORD copy_with_size_protocol(const std::u16string& text, std::span<char16_t> buffer) {
  if (buffer.size() < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer.begin());
  buffer[text.size()] = u'\0';
  return static_cast<DWORD>(text.size());
}

// Host variable names and values are bytes; Windows text is held as WTF-8.
std::string to_host(std::u16string_view text) { return NativeString::from_utf16(text).wtf8(); }

// Host bytes need not be valid WTF-8, so a failed conversion falls back to building the
// NativeString from the raw bytes instead of reporting an error.
std::u16string from_host(std::string_view bytes) {
  if (auto native = NativeString::from_wtf8(bytes)) return native->to_utf16();
  return NativeString(bytes).to_utf16();
}

Win32Result<std::u16string> variable(std::u16string_view name) {
  // An embedded NUL would cut the name short at c_str() and look up a different variable.
  if (name.empty() || name.find(u'=') != std::u16string_view::npos ||
      name.find(u'\0') != std::u16string_view::npos) {
    return Err(ERROR_ENVVAR_NOT_FOUND);
  }
  const char* value = ::getenv(to_host(name).c_str());
  if (!value) return Err(ERROR_ENVVAR_NOT_FOUND);
  // Copied at once, since a later setenv or unsetenv may invalidate the pointer from getenv. A
  // variable set to nothing gives an empty string, not an error.
  return from_host(value);
}

Win32Result<std::u16string> current() {
  char buffer[PATH_MAX + 1];
  if (!::getcwd(buffer, sizeof buffer)) return Err(standin::error_from_errno(errno));
  return standin::to_windows_path(buffer);
}

// Compares device and inode, so links and different spellings of one file match. If either stat
// fails the answer is false.
bool same_file(const std::string& a, const std::string& b) {
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

Win32Result<std::u16string> module_name(const void* address) {
  Dl_info info{};
  std::string path;
  // Only an absolute name from dladdr is accepted; a null address or a relative name falls through
  // to the main program.
  if (address && ::dladdr(address, &info) != 0 && info.dli_fname && info.dli_fname[0] == '/') {
    path = info.dli_fname;
  } else {
    // The main program (dladdr names it by argv[0], or not at all).
    char buffer[PATH_MAX + 1];
    // readlink adds no terminator, so the path is built from the returned length n.
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return Err(ERROR_MOD_NOT_FOUND);
    path.assign(buffer, std::size_t(n));
    // A program the layer started through its loader: the host's image is
    // the loader, the module the program file.
    const auto& record = standin::own_startup_record();
    if (record && record->image && same_file(path, record->image->loader)) {
      path = record->image->program;
    }
  }
  // With a null second argument realpath allocates the result, which must be freed here. If it
  // fails, the unresolved path is kept.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    ::free(real);
  }
  return standin::to_windows_path(path);
}

}  // namespace

Win32Result<DWORD> GetEnvironmentVariableW(std::u16string_view name, std::span<char16_t> buffer) {
  QM_WIN32_FAULT("GetEnvironmentVariableW");
  auto value = variable(name);
  if (!value) {
    SetLastError(value.error());
    return Err(value.error());
  }
  return copy_with_size_protocol(*value, buffer);
}

Win32Result<std::u16string> get_environment_variable(std::u16string_view name) {
  QM_WIN32_FAULT("GetEnvironmentVariableW");
  return variable(name);
}

Win32Result<void> SetEnvironmentVariableW(std::u16string_view name,
                                          std::optional<std::u16string_view> value) {
  QM_WIN32_FAULT("SetEnvironmentVariableW");
  if (name.empty() || name.find(u'=') != std::u16string_view::npos ||
      name.find(u'\0') != std::u16string_view::npos ||
      (value && value->find(u'\0') != std::u16string_view::npos)) {
    return Err(ERROR_INVALID_PARAMETER);
  }
  std::string host_name = to_host(name);
  // No value removes the variable, while an empty value keeps it set to nothing. Removing an
  // absent name succeeds.
  int rc = value ? ::setenv(host_name.c_str(), to_host(*value).c_str(), 1)
                 : ::unsetenv(host_name.c_str());
  if (rc != 0) return Err(standin::error_from_errno(errno));
  return {};
}

Win32Result<DWORD> GetCurrentDirectoryW(std::span<char16_t> buffer) {
  QM_WIN32_FAULT("GetCurrentDirectoryW");
  QM_ASSIGN_OR_RETURN(std::u16string directory, current());
  return copy_with_size_protocol(directory, buffer);
}

Win32Result<std::u16string> current_directory() {
  QM_WIN32_FAULT("GetCurrentDirectoryW");
  return current();
}

Win32Result<void> SetCurrentDirectoryW(std::u16string_view path) {
  QM_WIN32_FAULT("SetCurrentDirectoryW");
  QM_ASSIGN_OR_RETURN(standin::HostPath host, standin::resolve_path(path));
  if (host.is_pipe) return Err(ERROR_DIRECTORY);
  if (!host.exists) return Err(standin::missing_path_error(host));
  // errno is read straight after chdir, before another call can change it.
  if (::chdir(host.path.c_str()) != 0) {
    return Err(errno == ENOTDIR ? ERROR_DIRECTORY : standin::error_from_errno(errno));
  }
  return {};
}

Win32Result<DWORD> GetModuleFileNameW(const void* address_in_module, std::span<char16_t> buffer) {
  QM_WIN32_FAULT("GetModuleFileNameW");
  QM_ASSIGN_OR_RETURN(std::u16string name, module_name(address_in_module));
  // Must come before the truncating branch, where size() - 1 would wrap around for an empty
  // buffer.
  if (buffer.empty()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Unlike copy_with_size_protocol, this fills what fits: a name of 10 units in a buffer of 4
  // gives 3 units, a terminator and the result 4.
  if (buffer.size() < name.size() + 1) {
    // Windows truncates, terminates and reports the full buffer.
    std::copy(name.begin(), name.begin() + (buffer.size() - 1), buffer.begin());
    buffer[buffer.size() - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(buffer.size());
  }
  std::copy(name.begin(), name.end(), buffer.begin());
  buffer[name.size()] = u'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(name.size());
}

Win32Result<std::u16string> module_file_name(const void* address_in_module) {
  QM_WIN32_FAULT("GetModuleFileNameW");
  return module_name(address_in_module);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

Win32Result<const char16_t*> GetEnvironmentStringsW() {
  QM_WIN32_FAULT("GetEnvironmentStringsW");
  std::vector<std::u16string> entries;
  if (auto snapshot = detail::environment_snapshot()) {
    entries = std::move(*snapshot);
  } else {
    // The per-drive entry Windows keeps for the current directory's drive.
    if (auto directory = current();
        directory && directory->size() >= 2 && (*directory)[1] == u':') {
      // For a current directory of C:\work this adds "=C:=C:\work". When the directory can't be
      // read, the entry is left out and the call still goes on.
      entries.push_back(u"=" + directory->substr(0, 2) + u"=" + *directory);
    }
    for (char** entry = environ; *entry; ++entry) entries.push_back(from_host(*entry));
  }
  return detail::make_environment_block(entries);
}

// Takes a block made by GetEnvironmentStringsW; one that free_environment_block refuses is
// reported both as the last error and in the result.
Win32Result<void> FreeEnvironmentStringsW(const char16_t* block) {
  QM_WIN32_FAULT("FreeEnvironmentStringsW");
  if (!detail::free_environment_block(block)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return Err(ERROR_INVALID_PARAMETER);
  }
  return {};
}

}  // namespace quillmere::win32
