// A test program over the layer: it makes the calls its arguments name,
// through the layer only, and prints what each gave, so that a test can see
// what the layer lets a process do (a sandboxed command among them) and read
// the machine as the layer shows it. Built for the tests, never installed.
//
//   quillmere-layer-probe read C:\work\a write C:\other\b connect 10.0.0.1:80
//
// Operations, each with its arguments:
//   read PATH            opens the file for reading
//   write PATH           opens (or creates) the file for writing, writes a line
//   connect A.B.C.D:PORT a TCP connect
//   hold A.B.C.D:PORT    a TCP connect left open until the probe ends
//   pipe NAME            opens the named pipe NAME (\\.\pipe\...) for
//                        reading and writing
//   dacl PATH            the path's DACL as SDDL
//   lock PATH OFFSET     whether one byte of the file can be locked
//                        exclusively at once (unlocked again)
//   owner PORT PEER      the owning process of the TCP connection from the
//                        local port PORT to the remote port PEER
//   token -              its own token: "user SID;enabled group SIDs;
//                        restricting SIDs", the lists comma-separated
//   move FROM TO         MoveFileExW without flags
//   delete PATH          DeleteFileW of a file, RemoveDirectoryW of a
//                        directory
//   write-dac PATH       opens the file or directory for WRITE_DAC and
//                        writes its own DACL back
//   take-owner PATH      opens the file or directory for WRITE_OWNER
//   open PID             OpenProcess for all access
//   open-parent PID      the same for the parent of process PID
//   open-token PID       OpenProcessToken of process PID (opened for the
//                        limited query) for the rights that change it
//   open-thread PID      OpenThread of the first thread of process PID, as
//                        the host's table lists it, for each right that
//                        takes the thread over, one at a time: 0 when any
//                        opens
//   spawn -              a sleeping copy of the probe, its child started
//                        outside the layer (on Windows, CreateProcessW);
//                        its process id
//   link TARGET NAME     a hard link NAME to TARGET, made on the host as a
//                        program outside the layer would
//   orphan -             a sleeping descendant in a session (on Windows, a
//                        process group) of its own whose parent has gone;
//                        its process id
//   sleep -              sleeps until it is ended
//   fork OPERATIONS...   the rest runs in a copy of the probe that a plain
//                        fork and exec started, outside the layer (on
//                        Windows, CreateProcessW); the probe ends with its
//                        exit code
//   restricted KIND OPERATIONS...
//                        the rest runs in a copy of the probe started by
//                        CreateProcessAsUserW under a restricted copy of
//                        its own token, as any program may make one:
//                        KIND user-deny-only (its user SID for deny only),
//                        restrict-everyone, restrict-restricted
//                        (restricting SIDs Everyone, RESTRICTED) or
//                        write-restricted (WRITE RESTRICTED, for writes),
//                        each restricting on its logon SID as well, which
//                        the desktop admits, or low-integrity (nothing
//                        restricted, its level lowered to low, S-1-16-4096,
//                        by SetTokenInformation);
//                        the probe ends with its exit code, or prints the
//                        code of the failed call and ends with 0
// One line per operation, in order, written as each ends: the Windows code
// of its call (0 for success), then a tab and its value where it has one.
// Exit code 2 for arguments it cannot read.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "win32/command_line.h"
#include "win32/constants.h"
#include "win32/environment.h"
#include "win32/file.h"
#include "win32/file_security.h"
#include "win32/net.h"
#include "win32/process.h"
#include "win32/security.h"
#include "win32/sync.h"
#include "win32/time.h"
#include "win32/token.h"

#ifdef _WIN32
// The host's own calls for what the probe does outside the layer: the
// process table and hard links.
#include "win32/windows_sdk.h"
#include <tlhelp32.h>
#else
#include "win32/standin/path_map.h"
#endif

namespace quillmere::win32 {
namespace {

struct Outcome {
  DWORD code = 0;
  std::string value;
};

Outcome code_outcome(DWORD code) { return {code, {}}; }

template <class T>
Outcome failed(const Win32Result<T>& result) {
  return code_outcome(result.error());
}

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "A.B.C.D:PORT" in host order.
std::optional<SOCKADDR_IN> parse_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<std::uint32_t> port = number(text.substr(colon + 1));
  if (!port || *port > 0xFFFF) return std::nullopt;
  std::uint32_t address = 0;
  std::string_view rest = text.substr(0, colon);
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::optional<std::uint32_t> byte = number(rest.substr(0, dot));
    if (!byte || *byte > 255) return std::nullopt;
    address = address << 8 | *byte;
    rest = part < 3 ? rest.substr(dot + 1) : std::string_view();
  }
  return loopback_address(static_cast<std::uint16_t>(*port), address);
}

Outcome read(std::u16string_view path) {
  auto file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!file) return failed(file);
  std::uint8_t buffer[64];
  auto got = ReadFile(*file, buffer);
  if (!got) return failed(got);
  return {};
}

Outcome write(std::u16string_view path) {
  auto file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL);
  if (!file) return failed(file);
  static constexpr std::string_view kLine = "written by the layer probe\n";
  auto written = WriteFile(
      *file, std::span(reinterpret_cast<const std::uint8_t*>(kLine.data()), kLine.size()));
  if (!written) return failed(written);
  return {};
}

Outcome open_pipe(std::u16string_view name) {
  auto pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0);
  if (!pipe) return failed(pipe);
  return {};
}

Outcome remove(std::u16string_view path) {
  auto attributes = GetFileAttributesW(path);
  if (!attributes) return failed(attributes);
  auto removed =
      (*attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path) : DeleteFileW(path);
  if (!removed) return failed(removed);
  return {};
}

// An open of a file or directory for `access` alone.
Win32Result<Handle> open_for(std::u16string_view path, DWORD access) {
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

Outcome write_dac(std::u16string_view path) {
  auto object = open_for(path, READ_CONTROL | WRITE_DAC);
  if (!object) return failed(object);
  auto descriptor = GetSecurityInfo(*object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION);
  if (!descriptor) return failed(descriptor);
  auto dacl = GetSecurityDescriptorDacl(*descriptor);
  if (!dacl || !dacl->present || !dacl->dacl) return code_outcome(ERROR_INVALID_ACL);
  auto written = SetSecurityInfo(*object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, std::nullopt,
                                 std::nullopt, *dacl->dacl, std::nullopt);
  if (!written) return failed(written);
  return {};
}

Outcome take_owner(std::u16string_view path) {
  auto object = open_for(path, WRITE_OWNER);
  if (!object) return failed(object);
  return {};
}

// `hold`: the connection stays open until the probe ends, so that its
// server can find who made it.
Outcome connect_to(const SOCKADDR_IN& address, bool hold = false) {
  WSADATA data{};
  if (auto started = WSAStartup(0x0202, &data); !started) return failed(started);
  Outcome outcome;
  if (auto s = win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); !s) {
    outcome = failed(s);
  } else {
    auto connected = connect(*s, &address, sizeof address);
    if (!connected) outcome = failed(connected);
    if (connected && hold) return outcome;
    (void)closesocket(*s);
  }
  (void)WSACleanup();
  return outcome;
}

Outcome dacl(std::u16string_view path) {
  auto descriptor = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION);
  if (!descriptor) return failed(descriptor);
  auto text = ConvertSecurityDescriptorToStringSecurityDescriptorW(*descriptor, SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION);
  if (!text) return failed(text);
  return {0, utf16_to_utf8_lossy(*text)};
}

Outcome lock(std::u16string_view path, DWORD offset) {
  auto file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!file) return failed(file);
  const Overlapped at{.Offset = offset};
  auto locked = LockFileEx(*file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, at);
  if (!locked) return failed(locked);
  (void)UnlockFileEx(*file, 0, 1, 0, at);
  return {};
}

Outcome owner(std::uint16_t port, std::uint16_t peer) {
  DWORD size = 0;
  std::vector<std::uint8_t> table;
  // The table may grow between the size query and the read.
  for (;;) {
    auto read = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, false, AF_INET,
                                    TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0);
    if (read) break;
    if (read.error() != ERROR_INSUFFICIENT_BUFFER) return failed(read);
    table.resize(size);
  }
  auto rows = parse_tcp_table(table.data(), size);
  if (!rows) return code_outcome(ERROR_INVALID_DATA);
  for (const MIB_TCPROW_OWNER_MODULE& row : *rows) {
    // Ports in network byte order in the low 16 bits.
    auto host_port = [](DWORD value) {
      return static_cast<std::uint16_t>((value & 0xFF) << 8 | (value >> 8 & 0xFF));
    };
    if (host_port(row.dwLocalPort) == port && host_port(row.dwRemotePort) == peer &&
        row.dwState == MIB_TCP_STATE_ESTAB) {
      return {0, std::to_string(row.dwOwningPid)};
    }
  }
  return code_outcome(ERROR_NOT_FOUND);
}

// The SIDs of a TokenUser, TokenGroups or TokenRestrictedSids record whose
// attributes hold all of `attributes`, comma-separated.
Win32Result<std::string> token_sids(const Handle& token, TOKEN_INFORMATION_CLASS kind,
                                    DWORD attributes) {
  DWORD needed = 0;
  if (auto sized = GetTokenInformation(token, kind, {}, &needed);
      !sized && sized.error() != ERROR_INSUFFICIENT_BUFFER) {
    return Err(sized.error());
  }
  std::vector<BYTE> buffer(needed);
  QM_RETURN_IF_ERROR(GetTokenInformation(token, kind, buffer, &needed));
  std::vector<SID_AND_ATTRIBUTES> entries(1);
  if (kind == TokenUser) {
    std::memcpy(entries.data(), buffer.data(), sizeof(SID_AND_ATTRIBUTES));
  } else {
    DWORD count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    entries.resize(count);
    std::memcpy(entries.data(), buffer.data() + 8, count * sizeof(SID_AND_ATTRIBUTES));
  }
  std::string out;
  for (const SID_AND_ATTRIBUTES& entry : entries) {
    if ((entry.Attributes & attributes) != attributes) continue;
    const auto* sid = static_cast<const BYTE*>(entry.Sid);
    QM_ASSIGN_OR_RETURN(std::u16string text,
                        ConvertSidToStringSidW(SecurityView(sid, 8 + 4 * std::size_t(sid[1]))));
    out += (out.empty() ? "" : ",") + utf16_to_utf8_lossy(text);
  }
  return out;
}

Outcome token() {
  auto token = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY);
  if (!token) return failed(token);
  std::string value;
  for (auto [kind, attributes] :
       {std::pair{TokenUser, DWORD(0)}, std::pair{TokenGroups, DWORD(SE_GROUP_ENABLED)},
        std::pair{TokenRestrictedSids, DWORD(0)}}) {
    auto sids = token_sids(*token, kind, attributes);
    if (!sids) return failed(sids);
    value += (kind == TokenUser ? "" : ";") + *sids;
  }
  return {0, value};
}

Outcome open_process(DWORD pid) {
  auto process = OpenProcess(PROCESS_ALL_ACCESS, false, pid);
  if (!process) return failed(process);
  return {};
}

Outcome open_token(DWORD pid) {
  auto process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (!process) return failed(process);
  auto token = OpenProcessToken(*process, TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | WRITE_DAC);
  if (!token) return failed(token);
  return {};
}

// Each right one at a time, so that a single one granted shows.
Outcome open_thread(std::optional<DWORD> thread_id) {
  if (!thread_id) return code_outcome(ERROR_INVALID_PARAMETER);
  Outcome outcome;
  for (DWORD right : std::initializer_list<DWORD>{
           THREAD_SUSPEND_RESUME, THREAD_SET_CONTEXT, THREAD_SET_INFORMATION,
           THREAD_SET_THREAD_TOKEN, THREAD_IMPERSONATE, THREAD_TERMINATE, WRITE_DAC}) {
    auto thread = OpenThread(right, false, *thread_id);
    if (thread) return {};
    outcome = failed(thread);
  }
  return outcome;
}

#ifdef _WIN32
// The first thread of process `pid`, from the host's table.
std::optional<DWORD> first_thread_of(std::uint32_t pid) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<DWORD> thread;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more && !thread;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == pid) thread = entry.th32ThreadID;
  }
  ::CloseHandle(snapshot);
  return thread;
}

// The parent of process `pid`, from the host's table.
std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::uint32_t> parent;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !parent;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) parent = entry.th32ParentProcessID;
  }
  ::CloseHandle(snapshot);
  return parent;
}

Outcome link(std::u16string_view target, std::u16string_view name) {
  const std::wstring from(target.begin(), target.end());
  const std::wstring to(name.begin(), name.end());
  if (!::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return code_outcome(::GetLastError());
  return {};
}

// Starts this probe again with `operations` and no console of its own.
Win32Result<ProcessInformation> start_probe(std::vector<std::u16string> operations, DWORD flags) {
  QM_ASSIGN_OR_RETURN(std::u16string self, module_file_name());
  operations.insert(operations.begin(), std::move(self));
  StartupInfo startup;
  return CreateProcessW(std::nullopt, join_command_line(operations), nullptr, nullptr, false,
                        flags | CREATE_UNICODE_ENVIRONMENT, nullptr, std::nullopt, startup);
}

// Windows keeps no parent link to cut: a sleeper in a process group of its
// own, which this probe leaves behind when it ends.
Outcome orphan() {
  auto sleeper = start_probe({u"sleep", u"-"}, CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS);
  if (!sleeper) return failed(sleeper);
  return {0, std::to_string(sleeper->dwProcessId)};
}

Outcome spawn() {
  auto sleeper = start_probe({u"sleep", u"-"}, 0);
  if (!sleeper) return failed(sleeper);
  return {0, std::to_string(sleeper->dwProcessId)};
}

// Runs the operations from `first` on in a copy of the probe; its exit code.
int fork_rest(const std::vector<std::u16string>& arguments, std::size_t first) {
  std::fflush(stdout);
  auto child = start_probe({arguments.begin() + first, arguments.end()}, 0);
  if (!child || !WaitForSingleObject(child->hProcess, INFINITE)) return 2;
  auto code = GetExitCodeProcess(child->hProcess);
  return code ? static_cast<int>(*code) : 2;
}

#else
// The host numbers a process's first thread by the process's own id.
std::optional<DWORD> first_thread_of(std::uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  return pid;
}

// The parent of process `pid`, from the host's table.
std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return std::nullopt;
  char buffer[1024] = {};
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  std::string_view stat(buffer, n);
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(close + 4);  // after ") S "
  return number(rest.substr(0, rest.find(' ')));
}

Outcome link(std::u16string_view target, std::u16string_view name) {
  auto from = standin::resolve_path(target);
  auto to = standin::resolve_path(name);
  if (!from || !to) return code_outcome(ERROR_PATH_NOT_FOUND);
  if (::link(from->path.c_str(), to->path.c_str()) != 0) return code_outcome(ERROR_ACCESS_DENIED);
  return {};
}

Outcome orphan() {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return code_outcome(ERROR_GEN_FAILURE);
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    pid_t sleeper = ::fork();
    if (sleeper == 0) {
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::execl("/bin/sleep", "sleep", "3002", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)::write(pipe[1], &sleeper, sizeof sleeper);
    ::_exit(0);
  }
  ::close(pipe[1]);
  pid_t sleeper = 0;
  bool read = child > 0 && ::read(pipe[0], &sleeper, sizeof sleeper) == sizeof sleeper;
  ::close(pipe[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  if (!read || sleeper <= 0) return code_outcome(ERROR_GEN_FAILURE);
  return {0, std::to_string(sleeper)};
}

Outcome spawn() {
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::execl("/proc/self/exe", "probe", "sleep", "-", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (child < 0) return code_outcome(ERROR_GEN_FAILURE);
  return {0, std::to_string(child)};
}

// Runs the operations from `first` on in a copy started by fork and exec;
// its exit code.
int fork_rest(const std::vector<std::u16string>& arguments, std::size_t first) {
  std::vector<std::string> texts{"/proc/self/exe"};
  for (std::size_t i = first; i < arguments.size(); ++i) {
    texts.push_back(utf16_to_utf8_lossy(arguments[i]));
  }
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

// Runs the operations from `first` on in a copy of the probe under a copy
// of its own token restricted as `kind` says; its exit code, or the code of
// the call that failed printed and 0. Through the layer on both builds:
// "a restricted version of the caller's primary token" needs no privilege
// (CreateProcessAsUserW).
int restricted_rest(const std::vector<std::u16string>& arguments, std::string_view kind,
                    std::size_t first) {
  auto print_failure = [](DWORD code) {
    std::printf("%u\n", code);
    return 0;
  };
  // The copy may come with the rights of this handle only: those that
  // CreateProcessAsUserW and the lowering ask of it too.
  auto own = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE |
                                                       TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT);
  if (!own) return print_failure(own.error());
  DWORD needed = 0;
  (void)GetTokenInformation(*own, TokenUser, {}, &needed);
  std::vector<BYTE> user(needed);
  if (auto read = GetTokenInformation(*own, TokenUser, user, &needed); !read) {
    return print_failure(read.error());
  }
  SID_AND_ATTRIBUTES user_sid;
  std::memcpy(&user_sid, user.data(), sizeof user_sid);
  user_sid.Attributes = 0;
  const char16_t* restricting = kind == "restrict-everyone"     ? u"S-1-1-0"
                                : kind == "restrict-restricted" ? u"S-1-5-12"
                                : kind == "write-restricted"    ? u"S-1-5-33"
                                                                : nullptr;
  const bool lowered = kind == "low-integrity";
  if (!restricting && kind != "user-deny-only" && !lowered) return 2;
  std::vector<SID_AND_ATTRIBUTES> disable, restrict;
  SecurityBuffer restricting_sid;
  std::vector<BYTE> groups;
  if (restricting) {
    auto sid = ConvertStringSidToSidW(restricting);
    if (!sid) return print_failure(sid.error());
    restricting_sid = std::move(*sid);
    restrict.push_back({restricting_sid.data(), 0});
    // Without its logon SID a restricted process cannot reach the desktop
    // its creator's logon holds, and fails to start.
    (void)GetTokenInformation(*own, TokenGroups, {}, &needed);
    groups.resize(needed);
    if (auto read = GetTokenInformation(*own, TokenGroups, groups, &needed); !read) {
      return print_failure(read.error());
    }
    DWORD count = 0;
    std::memcpy(&count, groups.data(), sizeof count);
    for (DWORD g = 0; g < count; ++g) {
      SID_AND_ATTRIBUTES group;
      std::memcpy(&group, groups.data() + 8 + g * sizeof group, sizeof group);
      if ((group.Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) {
        restrict.push_back({group.Sid, 0});
      }
    }
  } else if (!lowered) {
    disable.push_back(user_sid);
  }
  auto token = CreateRestrictedToken(*own, kind == "write-restricted" ? WRITE_RESTRICTED : 0,
                                     disable, {}, restrict);
  if (!token) return print_failure(token.error());
  if (lowered) {
    // A process may lower a copy of its token without privilege
    // ("Designing Applications to Run at a Low Integrity Level").
    auto low = ConvertStringSidToSidW(u"S-1-16-4096");
    if (!low) return print_failure(low.error());
    std::vector<BYTE> label(sizeof(TOKEN_MANDATORY_LABEL) + low->size());
    const TOKEN_MANDATORY_LABEL given{{label.data() + sizeof given, SE_GROUP_INTEGRITY}};
    std::memcpy(label.data(), &given, sizeof given);
    std::memcpy(label.data() + sizeof given, low->data(), low->size());
    if (auto set = SetTokenInformation(*token, TokenIntegrityLevel, label.data(),
                                       static_cast<DWORD>(label.size()));
        !set) {
      return print_failure(set.error());
    }
  }
  std::vector<std::u16string> command{arguments[0]};
  command.insert(command.end(), arguments.begin() + first, arguments.end());
  std::fflush(stdout);
  StartupInfo startup;
  auto child =
      CreateProcessAsUserW(*token, std::nullopt, join_command_line(command), nullptr, nullptr,
                           false, CREATE_UNICODE_ENVIRONMENT, nullptr, std::nullopt, startup);
  if (!child) return print_failure(child.error());
  if (!WaitForSingleObject(child->hProcess, INFINITE)) return 2;
  auto code = GetExitCodeProcess(child->hProcess);
  return code ? static_cast<int>(*code) : 2;
}

int run(const std::vector<std::u16string>& arguments) {
  std::vector<Outcome> outcomes;
  auto text = [&](std::size_t i) { return utf16_to_utf8_lossy(arguments[i]); };
  std::size_t i = 1;
  auto take = [&](std::size_t count) {
    const bool enough = i + count < arguments.size();
    i += count + 1;
    return enough;
  };
  while (i < arguments.size()) {
    const std::string op = text(i);
    const std::size_t at = i + 1;
    if (op == "read" && take(1)) {
      outcomes.push_back(read(arguments[at]));
    } else if (op == "write" && take(1)) {
      outcomes.push_back(write(arguments[at]));
    } else if (op == "pipe" && take(1)) {
      outcomes.push_back(open_pipe(arguments[at]));
    } else if (op == "dacl" && take(1)) {
      outcomes.push_back(dacl(arguments[at]));
    } else if ((op == "connect" || op == "hold") && take(1)) {
      std::optional<SOCKADDR_IN> address = parse_address(text(at));
      if (!address) return 2;
      outcomes.push_back(connect_to(*address, op == "hold"));
    } else if (op == "token" && take(1)) {
      outcomes.push_back(token());
    } else if (op == "lock" && take(2)) {
      std::optional<std::uint32_t> offset = number(text(at + 1));
      if (!offset) return 2;
      outcomes.push_back(lock(arguments[at], *offset));
    } else if (op == "delete" && take(1)) {
      outcomes.push_back(remove(arguments[at]));
    } else if (op == "write-dac" && take(1)) {
      outcomes.push_back(write_dac(arguments[at]));
    } else if (op == "take-owner" && take(1)) {
      outcomes.push_back(take_owner(arguments[at]));
    } else if (op == "move" && take(2)) {
      auto moved = MoveFileExW(arguments[at], arguments[at + 1], 0);
      outcomes.push_back(moved ? Outcome{} : failed(moved));
    } else if ((op == "open" || op == "open-parent") && take(1)) {
      std::optional<std::uint32_t> pid = number(text(at));
      if (pid && op == "open-parent") pid = parent_of(*pid);
      if (!pid) return 2;
      outcomes.push_back(open_process(*pid));
    } else if (op == "open-token" && take(1)) {
      std::optional<std::uint32_t> pid = number(text(at));
      if (!pid) return 2;
      outcomes.push_back(open_token(*pid));
    } else if (op == "open-thread" && take(1)) {
      std::optional<std::uint32_t> pid = number(text(at));
      if (!pid) return 2;
      outcomes.push_back(open_thread(first_thread_of(*pid)));
    } else if (op == "spawn" && take(1)) {
      outcomes.push_back(spawn());
    } else if (op == "link" && take(2)) {
      outcomes.push_back(link(arguments[at], arguments[at + 1]));
    } else if (op == "orphan" && take(1)) {
      outcomes.push_back(orphan());
    } else if (op == "sleep" && take(1)) {
#ifdef _WIN32
      while (true) Sleep(INFINITE);
#else
      while (true) ::pause();
#endif
    } else if (op == "fork") {
      return fork_rest(arguments, at);
    } else if (op == "restricted" && at < arguments.size()) {
      return restricted_rest(arguments, text(at), at + 1);
    } else if (op == "owner" && take(2)) {
      std::optional<std::uint32_t> port = number(text(at));
      std::optional<std::uint32_t> peer = number(text(at + 1));
      if (!port || !peer || *port > 0xFFFF || *peer > 0xFFFF) return 2;
      outcomes.push_back(
          owner(static_cast<std::uint16_t>(*port), static_cast<std::uint16_t>(*peer)));
    } else {
      std::fprintf(stderr, "unknown operation or missing argument: %s\n", op.c_str());
      return 2;
    }
    const Outcome& outcome = outcomes.back();
    std::printf("%u%s%s\n", outcome.code, outcome.value.empty() ? "" : "\t", outcome.value.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace quillmere::win32

int main() {
  namespace win32 = quillmere::win32;
  const int code = win32::run(win32::split_command_line(win32::GetCommandLineW()));
  std::fflush(stdout);
  // Through the layer, so that a parent reads the full exit code.
  win32::ExitProcess(static_cast<win32::DWORD>(code));
}
