#include "win32/standin/machine_root.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "win32/standin/kernel_object.h"

namespace quillmere::win32::standin {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string host_user_name() {
  if (struct passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name && *pw->pw_name) {
    return pw->pw_name;
  }
  return "user";
}

// mkdir -p on the host; an existing directory is fine.
Win32Result<void> make_host_directories(const std::string& path) {
  std::size_t position = 1;
  while (true) {
    std::size_t slash = path.find('/', position);
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return Err(error_from_errno(errno));
    }
    if (slash == std::string::npos) break;
    position = slash + 1;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Err(error_from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return Err(ERROR_PATH_NOT_FOUND);
  return {};
}

std::mutex g_mutex;
std::set<std::string> g_prepared;  // drive_c directories laid out by this process

}  // namespace

std::string machine_root() {
  std::string root = env(kMachineRootVariable);
  if (root.empty()) {
    std::string data = env("XDG_DATA_HOME");
    if (data.empty() || data.front() != '/') {
      std::string home = env("HOME");
      if (home.empty()) {
        struct passwd* pw = ::getpwuid(::geteuid());
        home = pw && pw->pw_dir ? pw->pw_dir : "/tmp";
      }
      data = strip_trailing_slashes(home) + "/.local/share";
    }
    root = strip_trailing_slashes(data) + "/quillmere/machine";
  }
  if (root.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) root = std::string(cwd) + "/" + root;
  }
  return strip_trailing_slashes(root);
}

Win32Result<std::string> drive_c() {
  std::string drive = machine_root() + "/drive_c";
  {
    std::lock_guard lock(g_mutex);
    if (g_prepared.count(drive)) return drive;
  }
  struct stat st;
  if (::stat((drive + "/Users/Public").c_str(), &st) != 0) {
    for (const std::string& directory :
         {drive + "/ProgramData", drive + "/Windows/Temp", drive + "/Users/Public",
          drive + "/Users/" + host_user_name()}) {
      QM_RETURN_IF_ERROR(make_host_directories(directory));
    }
  }
  std::lock_guard lock(g_mutex);
  g_prepared.insert(drive);
  return drive;
}

Win32Result<std::string> machine_state_path(const std::string& name) {
  std::string root = machine_root();
  QM_RETURN_IF_ERROR(make_host_directories(root));
  return root + "/" + name;
}

}  // namespace quillmere::win32::standin
