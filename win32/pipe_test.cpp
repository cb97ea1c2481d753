#include "win32/pipe.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/native_string.h"
#include "base/wine_testing.h"
#include "win32/child_role_testing.h"
#include "win32/environment.h"
#include "win32/error_testing.h"
#include "win32/file_security.h"
#include "win32/security.h"
#include "win32/security_testing.h"
#include "win32/testing/test_machine.h"
#include "win32/time.h"

namespace quillmere::win32 {
namespace {

using standin::TestMachine;
using testing::code_of;
using testing::kOwnerAndDacl;
using testing::sd;

constexpr DWORD kServe = FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_ACCESS_DUPLEX;

// `name` as this test program's own: on Windows the pipe namespace is the
// machine's, shared with other runs.
std::u16string pipe_name(std::u16string_view name) {
#ifdef _WIN32
  return std::u16string(name) + u"-" + utf8_to_utf16(std::to_string(GetCurrentProcessId()));
#else
  return std::u16string(name);
#endif
}

bool under_wine() {
#ifdef _WIN32
  return quillmere::testing::running_under_wine();
#else
  return false;
#endif
}

Win32Result<Handle> serve(std::u16string_view name, DWORD open_mode = kServe,
                          const SecurityAttributes* security = nullptr) {
  return CreateNamedPipeW(name, open_mode, PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
                          security);
}

Win32Result<Handle> open_client(std::u16string_view name,
                                DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, 0);
}

Win32Result<DWORD> write_text(const Handle& pipe, std::string_view text) {
  return WriteFile(pipe,
                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string read_text(const Handle& pipe, std::size_t size) {
  std::string buffer(size, '\0');
  auto n = ReadFile(pipe, std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), size));
  if (!n) return "error " + std::to_string(n.error());
  buffer.resize(*n);
  return buffer;
}

std::string sddl_of(const Handle& object, SECURITY_INFORMATION information = kOwnerAndDacl) {
  auto descriptor = GetSecurityInfo(object, SE_KERNEL_OBJECT, information);
  if (!descriptor) return "error " + std::to_string(descriptor.error());
  auto text = ConvertSecurityDescriptorToStringSecurityDescriptorW(*descriptor, SDDL_REVISION_1,
                                                                   information);
  return text ? utf16_to_utf8_lossy(*text) : "<invalid>";
}

// The two process ids the client of the tests across processes sends: the
// bytes read until they are there or the pipe ends.
std::size_t read_ids(const Handle& server, DWORD (&ids)[2]) {
  std::size_t got = 0;
  while (got < sizeof ids) {
    auto n =
        ReadFile(server, std::span(reinterpret_cast<std::uint8_t*>(ids) + got, sizeof ids - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  return got;
}

// Opens a client of `name` while `server` waits for one on another thread,
// trying again while the instance is not listening yet; the wait's result
// in `connected`.
Win32Result<Handle> open_while_server_waits(const Handle& server, std::u16string_view name,
                                            DWORD& connected) {
  std::thread waiter([&] { connected = code_of(ConnectNamedPipe(server)); });
  Win32Result<Handle> opened = Err(DWORD{ERROR_PIPE_BUSY});
  for (int tries = 0; tries < 2000 && !opened && opened.error() == ERROR_PIPE_BUSY; ++tries) {
    opened = open_client(name);
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  waiter.join();
  return opened;
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // A write that raised SIGPIPE would end the test program.
    previous_ = ::signal(SIGPIPE, SIG_DFL);
#endif
    user_ = standin::current_user_sid_text();
  }
#ifndef _WIN32
  void TearDown() override { ::signal(SIGPIPE, previous_); }
#endif

  TestMachine machine_;
  std::string user_;
#ifndef _WIN32
  sighandler_t previous_ = SIG_DFL;
#endif
};

TEST_F(PipeTest, OpensFollowTheStateOfTheName) {
  const std::u16string name = pipe_name(u"\\\\.\\pipe\\Quillmere-a");
  std::optional<Handle> server, client, second;
  struct Step {
    const char* what;
    std::function<DWORD()> run;
    DWORD expected;
    // Wine 8 differs from Windows there (the comment of the step says how).
    bool wine_differs = false;
  } steps[] = {
      {"a client with no server", [&] { return code_of(open_client(name)); }, ERROR_FILE_NOT_FOUND},
      {"the first instance of a free name",
       [&] {
         auto created = serve(name);
         if (created) server = std::move(*created);
         return code_of(created);
       },
       ERROR_SUCCESS},
      // Wine 8 refuses a second first instance with ERROR_PIPE_BUSY, where
      // Windows documents ERROR_ACCESS_DENIED for FILE_FLAG_FIRST_PIPE_INSTANCE.
      {"a first instance of the taken name", [&] { return code_of(serve(name)); },
       ERROR_ACCESS_DENIED, true},
      {"the same in another letter case",
       [&] { return code_of(serve(pipe_name(u"\\\\.\\PIPE\\quillmere-A"))); }, ERROR_ACCESS_DENIED,
       true},
      {"another instance of the taken name",
       [&] { return code_of(serve(name, PIPE_ACCESS_DUPLEX)); }, ERROR_PIPE_BUSY},
      // Wine 8 answers with a process id before any client came.
      {"the client's pid before anyone came",
       [&] { return code_of(GetNamedPipeClientProcessId(*server)); }, ERROR_PIPE_NOT_CONNECTED,
       true},
      {"a client in another letter case, before the server waits",
       [&] {
         auto opened = open_client(pipe_name(u"\\\\.\\pipe\\QUILLMERE-a"));
         if (opened) client = std::move(*opened);
         return code_of(opened);
       },
       ERROR_SUCCESS},
      {"the server's wait after the client came",
       [&] { return code_of(ConnectNamedPipe(*server)); }, ERROR_PIPE_CONNECTED},
      {"a second client", [&] { return code_of(open_client(name)); }, ERROR_PIPE_BUSY},
      {"a client after the first one left",
       [&] {
         client.reset();
         return code_of(open_client(name));
       },
       ERROR_PIPE_BUSY},
      {"a client after the server closed",
       [&] {
         server.reset();
         return code_of(open_client(name));
       },
       ERROR_FILE_NOT_FOUND},
      {"the first instance of the freed name", [&] { return code_of(serve(name)); }, ERROR_SUCCESS},
      {"a name outside the pipe namespace", [&] { return code_of(serve(u"C:\\pipe\\x")); },
       ERROR_INVALID_NAME},
      {"a message-mode pipe",
       [&] {
         return code_of(CreateNamedPipeW(pipe_name(u"\\\\.\\pipe\\m"), kServe, PIPE_TYPE_MESSAGE, 1,
                                         0, 0, 0, nullptr));
       },
       ERROR_INVALID_PARAMETER},
  };
  for (const Step& step : steps) {
    DWORD code = step.run();
    if (step.wine_differs && under_wine()) continue;
    EXPECT_EQ(code, step.expected) << step.what;
  }
}

TEST_F(PipeTest, AWaitingServerTakesTheClientAndBothSeeTheProcessIds) {
  auto server = serve(pipe_name(u"\\\\.\\pipe\\q-wait"));
  ASSERT_TRUE(server);
  DWORD connected = ~0u;
  std::thread waiter([&] { connected = code_of(ConnectNamedPipe(*server)); });
  // The server's other calls answer while it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(code_of(PeekNamedPipe(*server)), ERROR_BAD_PIPE);
  auto client = open_client(pipe_name(u"\\\\.\\pipe\\q-wait"));
  waiter.join();
  ASSERT_TRUE(client);
  EXPECT_TRUE(connected == ERROR_SUCCESS || connected == ERROR_PIPE_CONNECTED) << connected;
  DWORD self = GetCurrentProcessId();
  for (const Handle* end : {&*server, &*client}) {
    EXPECT_EQ(GetNamedPipeClientProcessId(*end).value_or(0), self);
    EXPECT_EQ(GetNamedPipeServerProcessId(*end).value_or(0), self);
  }
  ASSERT_EQ(write_text(*client, "ping").value_or(0), 4u);
  EXPECT_EQ(read_text(*server, 16), "ping");
  ASSERT_EQ(write_text(*server, "pong").value_or(0), 4u);
  EXPECT_EQ(read_text(*client, 16), "pong");
#ifndef _WIN32
  // The stand-in's anonymous pipes are no named pipes; Windows makes each
  // a named pipe of a unique name.
  auto anonymous = CreatePipe(nullptr, 0);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(GetNamedPipeServerProcessId(anonymous->read).error(), ERROR_INVALID_HANDLE);
#endif
}

// Both ends of an anonymous pipe are inheritable exactly when its security
// attributes say so.
TEST_F(PipeTest, AnAnonymousPipesEndsInheritAsItsAttributesSay) {
  for (bool inherit : {false, true}) {
    SecurityAttributes attributes;
    attributes.inherit_handle = inherit;
    auto ends = CreatePipe(&attributes, 0);
    ASSERT_TRUE(ends);
    for (const Handle* end : {&ends->read, &ends->write}) {
      EXPECT_EQ(GetHandleInformation(*end).value_or(~0u) & HANDLE_FLAG_INHERIT,
                inherit ? HANDLE_FLAG_INHERIT : 0u);
    }
  }
}

// An instance its server took stays its client's, also once that client
// has closed, until the server disconnects it; then it takes no client
// until the server listens again.
TEST_F(PipeTest, AClosedClientHoldsTheInstanceUntilTheServerDisconnects) {
  const std::u16string name = pipe_name(u"\\\\.\\pipe\\q-disconnect");
  auto server = serve(name);
  ASSERT_TRUE(server);
  {
    auto a = open_client(name);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(code_of(ConnectNamedPipe(*server)), ERROR_PIPE_CONNECTED);
    ASSERT_EQ(write_text(*a, "from a").value_or(0), 6u);
  }
  EXPECT_EQ(code_of(open_client(name)), ERROR_PIPE_BUSY) << "B once A has closed";
  EXPECT_EQ(code_of(ConnectNamedPipe(*server)), ERROR_NO_DATA) << "the wait after A closed";
  EXPECT_EQ(read_text(*server, 16), "from a");
  EXPECT_EQ(read_text(*server, 16), "") << "A's end, read";
  EXPECT_EQ(code_of(open_client(name)), ERROR_PIPE_BUSY) << "B after the server read A's end";
  // Opens a client once the server listens again.
  auto connect_client = [&](const char* who) -> std::optional<Handle> {
    DWORD connected = ~0u;
    auto opened = open_while_server_waits(*server, name, connected);
    EXPECT_TRUE(opened) << who << ": " << opened.error();
    EXPECT_TRUE(connected == ERROR_SUCCESS || connected == ERROR_PIPE_CONNECTED)
        << who << ": " << connected;
    if (!opened) return std::nullopt;
    return std::move(*opened);
  };
  ASSERT_TRUE(DisconnectNamedPipe(*server));
  EXPECT_EQ(code_of(open_client(name)), ERROR_PIPE_BUSY) << "B before the server listens again";
  std::optional<Handle> b = connect_client("B");
  ASSERT_TRUE(b);
  ASSERT_EQ(write_text(*b, "from b").value_or(0), 6u);
  EXPECT_EQ(read_text(*server, 16), "from b");
  EXPECT_EQ(code_of(open_client(name)), ERROR_PIPE_BUSY) << "C while B is connected";
  b.reset();
  ASSERT_TRUE(DisconnectNamedPipe(*server));
  std::optional<Handle> c = connect_client("C");
  ASSERT_TRUE(c);
  ASSERT_EQ(write_text(*server, "to c").value_or(0), 4u);
  EXPECT_EQ(read_text(*c, 16), "to c");
  EXPECT_EQ(GetNamedPipeClientProcessId(*server).value_or(0), GetCurrentProcessId());
}

// The same for a client that closed before the server took it: its open
// took the instance, so a host pipe of one instance serves the next client
// only after a DisconnectNamedPipe and a new ConnectNamedPipe.
TEST_F(PipeTest, AClientThatClosedBeforeTheServerTookItStillHoldsTheInstance) {
  const std::u16string name = pipe_name(u"\\\\.\\pipe\\q-untaken");
  auto server = serve(name);
  ASSERT_TRUE(server);
  ASSERT_TRUE(open_client(name));
  EXPECT_EQ(code_of(open_client(name)), ERROR_PIPE_BUSY) << "B once A has closed";
  EXPECT_EQ(code_of(ConnectNamedPipe(*server)), ERROR_NO_DATA);
  EXPECT_EQ(code_of(open_client(name)), ERROR_PIPE_BUSY) << "B after the server's wait";
  ASSERT_TRUE(DisconnectNamedPipe(*server));
  DWORD connected = ~0u;
  auto b = open_while_server_waits(*server, name, connected);
  EXPECT_TRUE(b) << b.error();
  EXPECT_EQ(connected, ERROR_SUCCESS);
}

// Instances of one name: each takes a client of its own, a client takes
// whichever listens, and the name lives while one of them does.
TEST_F(PipeTest, EachInstanceOfANameTakesAClientOfItsOwn) {
  const std::u16string name = pipe_name(u"\\\\.\\pipe\\q-instances");
  auto instance = [&](DWORD open_mode) {
    return CreateNamedPipeW(name, open_mode, PIPE_REJECT_REMOTE_CLIENTS, 2, 65536, 65536, 0,
                            nullptr);
  };
  std::optional<Handle> first, second, a, b;
  auto made = instance(kServe);
  ASSERT_TRUE(made) << made.error();
  first = std::move(*made);
  made = instance(PIPE_ACCESS_DUPLEX);
  ASSERT_TRUE(made) << made.error();
  second = std::move(*made);
  EXPECT_EQ(code_of(instance(PIPE_ACCESS_DUPLEX)), ERROR_PIPE_BUSY) << "past the count";
  for (auto* client : {&a, &b}) {
    auto opened = open_client(name);
    ASSERT_TRUE(opened) << opened.error();
    *client = std::move(*opened);
  }
  EXPECT_EQ(code_of(open_client(name)), ERROR_PIPE_BUSY) << "a third client";
  ASSERT_EQ(write_text(*a, "a").value_or(0), 1u);
  ASSERT_EQ(write_text(*b, "b").value_or(0), 1u);
  EXPECT_EQ(code_of(ConnectNamedPipe(*first)), ERROR_PIPE_CONNECTED);
  EXPECT_EQ(code_of(ConnectNamedPipe(*second)), ERROR_PIPE_CONNECTED);
  // Which instance took which client is not said: each reads its own.
  std::string got = read_text(*first, 1) + read_text(*second, 1);
  EXPECT_TRUE(got == "ab" || got == "ba") << got;
  a.reset();
  b.reset();
  first.reset();
  EXPECT_EQ(code_of(open_client(name)), ERROR_PIPE_BUSY) << "with the second instance left";
  second.reset();
  EXPECT_EQ(code_of(open_client(name)), ERROR_FILE_NOT_FOUND) << "with none left";
}

// The other process of the tests below, by its first argument: "client"
// opens the pipe the second names, changes its DACL for the server to see
// and sends its own id and the server's as it sees them; "serve" serves the
// name and dies holding it when told to go on.
QM_TEST_ROLE(PipePeer) {
  if (arguments.size() != 2) return 2;
  const std::u16string& name = arguments[1];
  if (arguments[0] == u"serve") {
    auto server = serve(name);
    testing_child::answer_parent(server ? 'y' : 'n');
    std::_Exit(0);
  }
  auto client = open_client(name, GENERIC_WRITE | WRITE_DAC);
  if (!client) return testing_child::answer_parent('o'), 0;
  if (!SetKernelObjectSecurity(*client, DACL_SECURITY_INFORMATION, sd("D:P(A;;FA;;;BA)"))) {
    return testing_child::answer_parent('d'), 0;
  }
  auto server_pid = GetNamedPipeServerProcessId(*client);
  if (!server_pid) return testing_child::answer_parent('s'), 0;
  DWORD ids[2] = {GetCurrentProcessId(), *server_pid};
  auto sent = WriteFile(*client, std::span(reinterpret_cast<const std::uint8_t*>(ids), 8));
  testing_child::answer_parent(sent && *sent == 8 ? 'y' : 'w');
  std::_Exit(0);
}

TEST_F(PipeTest, TheProcessIdsAndTheDescriptorAcrossTwoProcesses) {
  const std::u16string name = pipe_name(u"\\\\.\\pipe\\q-two");
  auto server = serve(name);
  ASSERT_TRUE(server);
  testing_child::RoleChild child("PipePeer", {u"client", name});
  DWORD connected = code_of(ConnectNamedPipe(*server));
  EXPECT_TRUE(connected == ERROR_SUCCESS || connected == ERROR_PIPE_CONNECTED) << connected;
  EXPECT_EQ(GetNamedPipeClientProcessId(*server).value_or(0), child.process_id());
  DWORD ids[2] = {};
  std::size_t got = read_ids(*server, ids);
  EXPECT_EQ(child.answer(), 'y');
  child.finish();
  ASSERT_EQ(got, 8u);
  EXPECT_EQ(ids[0], child.process_id());
  EXPECT_EQ(ids[1], GetCurrentProcessId());
  // Wine keeps no protection flag on a pipe's DACL.
  if (!under_wine()) {
    EXPECT_EQ(sddl_of(*server, DACL_SECURITY_INFORMATION), "D:P(A;;FA;;;BA)");
  }
}

TEST_F(PipeTest, ThePipeOfADeadServerIsFreeAgain) {
  const std::u16string name = pipe_name(u"\\\\.\\pipe\\q-dead");
  {
    testing_child::RoleChild child("PipePeer", {u"serve", name});
    ASSERT_EQ(child.answer(), 'y');
    child.finish();  // dies holding the pipe, without closing anything
  }
  EXPECT_EQ(code_of(open_client(name)), ERROR_FILE_NOT_FOUND);
  auto server = serve(name);
  ASSERT_TRUE(server);
  EXPECT_TRUE(open_client(name));
}

#ifndef _WIN32
// The stand-in's pipe namespace: Unix sockets under the machine root.
TEST_F(PipeTest, AnotherHostUsersConnectionNeverBecomesTheClient) {
  auto server = serve(u"\\\\.\\pipe\\q-user");
  ASSERT_TRUE(server);
  // The server's socket name, as a host user who lists the sockets finds it
  // (in the state file after the open mode, the most instances and the
  // first instance's state).
  std::string state;
  for (const auto& entry : std::filesystem::directory_iterator(machine_.root() + "/pipe")) {
    if (entry.path().extension() == ".pipe") state = entry.path();
  }
  std::uint8_t name[16];
  int state_fd = ::open(state.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::pread(state_fd, name, sizeof name, 12), ssize_t(sizeof name));
  ::close(state_fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = "quillmere-pipe-" + to_hex(name);
  std::memcpy(address.sun_path + 1, text.data(), text.size());
  auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + text.size());

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t other = ::fork();
  if (other == 0) {
    char outcome = 's';  // skipped: this host cannot switch users
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      outcome = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                        ::write(fd, "evil", 4) == 4
                    ? 'c'
                    : 'f';
    }
    (void)!::write(ready[1], &outcome, 1);
    ::pause();
    ::_exit(0);
  }
  char outcome = 0;
  ASSERT_EQ(::read(ready[0], &outcome, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  if (outcome != 'c') {
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    if (outcome == 's') GTEST_SKIP() << "the host does not let this test switch users";
    FAIL() << "the other user could not connect";
  }
  // Queued first, the other user's connection is dropped, and this user's
  // client is the one the server takes.
  auto client = open_client(u"\\\\.\\pipe\\q-user");
  ASSERT_TRUE(client);
  DWORD connected = code_of(ConnectNamedPipe(*server));
  EXPECT_TRUE(connected == ERROR_SUCCESS || connected == ERROR_PIPE_CONNECTED) << connected;
  EXPECT_EQ(GetNamedPipeClientProcessId(*server).value_or(0), DWORD(::getpid()));
  ASSERT_EQ(write_text(*client, "mine").value_or(0), 4u);
  EXPECT_EQ(read_text(*server, 16), "mine");
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// A closed pipe's file serves a next pipe, but never while a client of the
// old pipe still holds it, and never under the old name.
TEST_F(PipeTest, AClosedPipesFileServesTheNextPipeOnlyWhenNoClientHoldsIt) {
  auto connected = [](std::u16string_view name, std::optional<Handle>& server,
                      std::optional<Handle>& client) {
    auto served = serve(name);
    ASSERT_TRUE(served);
    server = std::move(*served);
    auto opened = open_client(name);
    ASSERT_TRUE(opened) << opened.error();
    client = std::move(*opened);
    EXPECT_EQ(code_of(ConnectNamedPipe(*server)), ERROR_PIPE_CONNECTED);
  };
  std::optional<Handle> server_a, client_a, server_b, client_b, server_c, client_c;
  connected(u"\\\\.\\pipe\\q-a", server_a, client_a);
  server_a.reset();  // its client still holds the pipe's file
  connected(u"\\\\.\\pipe\\q-b", server_b, client_b);
  ASSERT_TRUE(write_text(*client_b, "to b"));
  EXPECT_EQ(read_text(*server_b, 4), "to b");
  client_a.reset();
  client_b.reset();
  server_b.reset();
  connected(u"\\\\.\\pipe\\q-c", server_c, client_c);
  for (const char16_t* closed : {u"\\\\.\\pipe\\q-a", u"\\\\.\\pipe\\q-b"}) {
    EXPECT_EQ(code_of(open_client(closed)), ERROR_FILE_NOT_FOUND) << utf16_to_utf8_lossy(closed);
  }
  client_c.reset();
  server_c.reset();
  // Three pipes one after another leave one file, kept for the next.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(machine_.root() + "/pipe")) {
    (void)entry;
    ++files;
  }
  EXPECT_LE(files, 1u);
}

// A server that is closing keeps its file while it still holds it; a new
// pipe that takes that file at once must not find it served.
TEST_F(PipeTest, AKeptFileItsLastServerStillHoldsServesNoNewPipe) {
  auto closing = serve(u"\\\\.\\pipe\\q-closing");
  ASSERT_TRUE(closing);
  const std::string directory = machine_.root() + "/pipe";
  std::string state;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == ".pipe") state = entry.path().string();
  }
  ASSERT_FALSE(state.empty());
  // As its close does, before its descriptor (and its locks) go.
  ASSERT_EQ(::rename(state.c_str(), (directory + "/.kept-0").c_str()), 0);
  auto fresh = serve(u"\\\\.\\pipe\\q-fresh");
  ASSERT_TRUE(fresh) << fresh.error();
  auto client = open_client(u"\\\\.\\pipe\\q-fresh");
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(code_of(ConnectNamedPipe(*fresh)), ERROR_PIPE_CONNECTED);
  ASSERT_TRUE(write_text(*client, "new"));
  EXPECT_EQ(read_text(*fresh, 3), "new");
}

#endif  // _WIN32

TEST_F(PipeTest, DirectionsGrantTheirDataRights) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine lets a client open an inbound pipe for reading, where Windows refuses "
                    "with ERROR_ACCESS_DENIED";
  }
  const std::u16string name = pipe_name(u"\\\\.\\pipe\\q-in");
  auto inbound = serve(name, FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_ACCESS_INBOUND);
  ASSERT_TRUE(inbound);
  EXPECT_EQ(code_of(open_client(name, FILE_GENERIC_READ)), ERROR_ACCESS_DENIED);
  auto writer = open_client(name, 0x00120192);
  ASSERT_TRUE(writer);
  EXPECT_EQ(code_of(write_text(*inbound, "x")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_text(*writer, 1), "error 5");
}

// The stream behaviour every kind of pipe shares, from the writing end to
// the reading end.
struct Ends {
  Handle reader;
  Handle writer;
  std::vector<Handle> keep;  // what else the pair needs alive
};

struct Kind {
  const char* name;
  std::function<Ends()> make;
};

Ends anonymous_ends() {
  auto ends = CreatePipe(nullptr, 0);
  EXPECT_TRUE(ends);
  return {std::move(ends->read), std::move(ends->write), {}};
}

Ends named_ends(bool server_writes) {
  static int serial = 0;
  std::u16string name =
      pipe_name(u"\\\\.\\pipe\\q-stream-" + utf8_to_utf16(std::to_string(++serial)));
  auto server = serve(name);
  auto client = open_client(name);
  EXPECT_TRUE(server && client);
  if (server_writes) return {std::move(*client), std::move(*server), {}};
  return {std::move(*server), std::move(*client), {}};
}

const Kind kKinds[] = {
    {"anonymous", anonymous_ends},
    {"named, client to server", [] { return named_ends(false); }},
    {"named, server to client", [] { return named_ends(true); }},
};

TEST_F(PipeTest, AReadTakesAtMostItsSizeAndAnEndedStreamIsSeenAtOnce) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Ends ends = kind.make();
    EXPECT_EQ(PeekNamedPipe(ends.reader).value_or(99), 0u);
    ASSERT_EQ(write_text(ends.writer, "0123456789").value_or(0), 10u);
    EXPECT_EQ(read_text(ends.reader, 4), "0123");
    EXPECT_EQ(PeekNamedPipe(ends.reader).value_or(0), 6u);
    ASSERT_TRUE(CloseHandle(ends.writer));
    // What is left is still there; then the gone writer is the end.
    EXPECT_EQ(PeekNamedPipe(ends.reader).value_or(0), 6u);
    EXPECT_EQ(read_text(ends.reader, 64), "456789");
    EXPECT_EQ(code_of(PeekNamedPipe(ends.reader)), ERROR_BROKEN_PIPE);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(read_text(ends.reader, 64), "");
  }
}

TEST_F(PipeTest, APollingReadersPauseEndsWhenBytesComeOrTheWriterGoes) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Ends ends = kind.make();
    // Nothing but the write or the close ends a pause without a limit.
    std::thread writer([&] { ASSERT_EQ(write_text(ends.writer, "x").value_or(0), 1u); });
    wait_for_pipe_data(ends.reader, INFINITE);
    writer.join();
    EXPECT_EQ(PeekNamedPipe(ends.reader).value_or(0), 1u);
    EXPECT_EQ(read_text(ends.reader, 1), "x");
    std::thread closer([&] { ASSERT_TRUE(CloseHandle(ends.writer)); });
    wait_for_pipe_data(ends.reader, INFINITE);
    closer.join();
    EXPECT_EQ(code_of(PeekNamedPipe(ends.reader)), ERROR_BROKEN_PIPE);
  }
}

// A writer that writes its last bytes and closes while the reader peeks:
// the bytes are seen every time, never a broken pipe before them.
TEST_F(PipeTest, APeekSeesTheLastBytesOfAWriterThatGoesMeanwhile) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    for (int round = 0; round < 300; ++round) {
      Ends ends = kind.make();
      std::thread writer([&] {
        (void)write_text(ends.writer, "x");
        (void)CloseHandle(ends.writer);
      });
      Win32Result<DWORD> waiting = DWORD{0};
      while (waiting && *waiting == 0) waiting = PeekNamedPipe(ends.reader);
      writer.join();
      ASSERT_TRUE(waiting) << "round " << round << ": " << code_of(waiting);
      EXPECT_EQ(read_text(ends.reader, 1), "x");
    }
  }
}

TEST_F(PipeTest, UnderAFixedClockAPollingReadersPauseIsASleep) {
  testing::set_test_clock(kUnixEpochFileTime);
  auto pipe = CreatePipe(nullptr, 0);
  ASSERT_TRUE(pipe);
  // Empty: the clock moves by the pause; with bytes waiting it does not;
  // a handle that is no pipe is slept on.
  std::uint64_t start = GetTickCount64();
  wait_for_pipe_data(pipe->read, 15000);
  EXPECT_EQ(GetTickCount64() - start, 15000u);
  ASSERT_EQ(write_text(pipe->write, "x").value_or(0), 1u);
  wait_for_pipe_data(pipe->read, 15000);
  EXPECT_EQ(GetTickCount64() - start, 15000u);
  wait_for_pipe_data(pipe->write, 2);
  EXPECT_EQ(GetTickCount64() - start, 15002u);
  testing::set_test_clock(std::nullopt);
}

TEST_F(PipeTest, AWriteMayTakeLessAndFailsWithoutASignalOnceTheReaderIsGone) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Ends ends = kind.make();
#ifndef _WIN32
    // Windows's blocking write waits for the reader to take everything;
    // the stand-in's takes what there is room for.
    std::vector<std::uint8_t> big(4 << 20, 'x');
    auto written = WriteFile(ends.writer, big);
    ASSERT_TRUE(written);
    EXPECT_GT(*written, 0u);
    EXPECT_LT(*written, big.size());
#endif
    ASSERT_TRUE(CloseHandle(ends.reader));
    EXPECT_EQ(code_of(write_text(ends.writer, "late")), ERROR_NO_DATA);
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  }
}

// Without waiting, a write takes what fits and nothing once the pipe is
// full; waiting again, a write goes in as soon as the pipe is read.
TEST_F(PipeTest, AWriteThatDoesNotWaitTakesWhatFitsOrNothing) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Ends ends = kind.make();
    EXPECT_EQ(code_of(SetNamedPipeHandleState(ends.writer, 7)), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(SetNamedPipeHandleState(ends.writer, PIPE_NOWAIT));
    const std::vector<std::uint8_t> piece(4096, 'x');
    std::size_t taken = 0;
    for (int i = 0; i < 100000; ++i) {
      auto count = WriteFile(ends.writer, piece);
      ASSERT_TRUE(count) << code_of(count);
      if (*count == 0) break;
      taken += *count;
    }
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(WriteFile(ends.writer, piece).value_or(99), 0u);
    std::size_t drained = 0;
    while (drained < taken) {
      std::string text = read_text(ends.reader, 65536);
      ASSERT_FALSE(text.empty());
      drained += text.size();
    }
    EXPECT_EQ(drained, taken);
    ASSERT_TRUE(SetNamedPipeHandleState(ends.writer, PIPE_WAIT));
    EXPECT_EQ(write_text(ends.writer, "late").value_or(0), 4u);
    EXPECT_EQ(read_text(ends.reader, 64), "late");
  }
}

TEST_F(PipeTest, AClientOpenIsCheckedAgainstThePipesDacl) {
  if (under_wine()) GTEST_SKIP() << "Wine does not check a client's open against the pipe's DACL";
  struct Case {
    std::string dacl;
    DWORD access;
    DWORD expected;
  } cases[] = {
      {"(A;;0x120089;;;" + user_ + ")", 0x00120089, ERROR_SUCCESS},
      {"(A;;0x120089;;;" + user_ + ")", 0x00120116, ERROR_ACCESS_DENIED},
      {"(A;;FA;;;S-1-5-21-1-2-3-4)", 0x00120089, ERROR_ACCESS_DENIED},
      {"(D;;FW;;;WD)(A;;FA;;;" + user_ + ")", 0x00120192, ERROR_ACCESS_DENIED},
      {"(A;;FA;;;WD)", 0x00120192, ERROR_SUCCESS},
      // Reading the attributes needs no grant of the pipe's own.
      {"(A;;FA;;;S-1-5-21-1-2-3-4)", FILE_READ_ATTRIBUTES, ERROR_SUCCESS},
  };
  // The objects are owned by SYSTEM, which a creator names with the privilege only.
  ASSERT_NO_FATAL_FAILURE(testing::enable_restore_privilege());
  for (const Case& c : cases) {
    const std::u16string name = pipe_name(u"\\\\.\\pipe\\q-checked");
    SecurityAttributes attributes;
    attributes.security_descriptor = sd("O:SYD:P" + c.dacl);
    auto server = serve(name, kServe, &attributes);
    ASSERT_TRUE(server);
    EXPECT_EQ(code_of(open_client(name, c.access)), c.expected) << c.dacl << " " << c.access;
  }
}

TEST_F(PipeTest, ThePipesDescriptorRoundTripsThroughEveryHandleAndGoesWithTheServer) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine keeps no protection flag on a pipe's DACL and reads back an empty "
                    "descriptor for a pipe made without one";
  }
  const std::u16string name = pipe_name(u"\\\\.\\pipe\\q-acl");
  SecurityAttributes attributes;
  attributes.security_descriptor =
      sd("O:" + user_ + "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x120089;;;" + user_ + ")");
  auto server = serve(name, kServe | WRITE_DAC, &attributes);
  ASSERT_TRUE(server);
  EXPECT_EQ(sddl_of(*server), "O:" + user_ + "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + user_ + ")");

  // Another program's pipe, edited as the access grants edit it: read the
  // DACL, add an entry, write it back with the protection it had.
  auto client = open_client(name, WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES);
  ASSERT_TRUE(client);
  struct Case {
    const char* original;
    SECURITY_INFORMATION protection;
    const char* expected;
  } cases[] = {
      {"D:P(A;;FA;;;SY)", PROTECTED_DACL_SECURITY_INFORMATION, "D:P(A;;0x12019f;;;AU)(A;;FA;;;SY)"},
      {"D:(A;;FA;;;SY)", UNPROTECTED_DACL_SECURITY_INFORMATION, "D:(A;;0x12019f;;;AU)(A;;FA;;;SY)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetKernelObjectSecurity(*server, DACL_SECURITY_INFORMATION, sd(c.original)));
    auto original = GetSecurityInfo(*client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION);
    ASSERT_TRUE(original);
    SecurityBuffer users = *ConvertStringSidToSidW(u"S-1-5-11");
    EXPLICIT_ACCESS_W grant{0x12019F, GRANT_ACCESS, NO_INHERITANCE, {}};
    grant.Trustee.Sid = users;
    auto dacl = SetEntriesInAclW(std::span(&grant, 1), GetSecurityDescriptorDacl(*original)->dacl);
    ASSERT_TRUE(dacl);
    ASSERT_TRUE(SetSecurityInfo(*client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | c.protection,
                                std::nullopt, std::nullopt, SecurityView(*dacl), std::nullopt));
    EXPECT_EQ(sddl_of(*server, DACL_SECURITY_INFORMATION), c.expected) << c.original;
  }

  // Drift from outside shows through every handle.
  ASSERT_TRUE(testing::change_kernel_object_security(*server, sd("D:P(A;;FA;;;BA)")));
  EXPECT_EQ(sddl_of(*client), "O:" + user_ + "D:P(A;;FA;;;BA)");

  // A pipe may be made to take less than its creator gave it.
  testing::omit_entry_in_next_kernel_write(2);
  auto short_one = serve(pipe_name(u"\\\\.\\pipe\\q-short"), kServe, &attributes);
  ASSERT_TRUE(short_one);
  EXPECT_EQ(sddl_of(*short_one), "O:" + user_ + "D:P(A;;FA;;;SY)(A;;FA;;;BA)");

  // A server opened without WRITE_DAC may read only.
  auto plain = serve(pipe_name(u"\\\\.\\pipe\\q-plain"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(code_of(SetKernelObjectSecurity(*plain, DACL_SECURITY_INFORMATION, sd("D:"))),
            ERROR_ACCESS_DENIED);
#ifndef _WIN32
  // The stand-in's default, from the token's default DACL (Windows gives a
  // pipe a default of its own: Everyone may read as well).
  EXPECT_EQ(sddl_of(*plain), "O:" + user_ + "D:(A;;FA;;;" + user_ + ")(A;;FA;;;SY)");
#endif

  // The next pipe of the name starts with its own descriptor.
  client->reset();
  server->reset();
  auto again = serve(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(sddl_of(*again), sddl_of(*plain));
}

TEST_F(PipeTest, TheNulDeviceTakesEverythingAndReadsEmpty) {
  for (std::u16string_view path : {u"NUL", u"nul", u"\\\\.\\NUL"}) {
    auto nul = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0);
    ASSERT_TRUE(nul) << utf16_to_utf8_lossy(path);
    EXPECT_EQ(write_text(*nul, "gone").value_or(0), 4u);
    EXPECT_EQ(read_text(*nul, 8), "");
  }
  auto write_only =
      CreateFileW(u"NUL", 0x120116, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0);
  ASSERT_TRUE(write_only);
  EXPECT_EQ(read_text(*write_only, 8), "error 5");
}

TEST_F(PipeTest, StandardHandlesAreTheProcessesStreams) {
  EXPECT_EQ(code_of(GetStdHandle(7)), ERROR_INVALID_PARAMETER);
#ifndef _WIN32
  // Standard input from a pipe reads as one; closing the handle keeps it.
  int host[2];
  ASSERT_EQ(::pipe(host), 0);
  int saved = ::dup(0);
  ::dup2(host[0], 0);
  ASSERT_EQ(::write(host[1], "in", 2), 2);
  {
    auto input = GetStdHandle(STD_INPUT_HANDLE);
    ASSERT_TRUE(input && input->valid());
    EXPECT_EQ(PeekNamedPipe(*input).value_or(0), 2u);
    EXPECT_EQ(read_text(*input, 8), "in");
  }
  EXPECT_EQ(::write(host[1], "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(0, &byte, 1), 1);
  // A process without the stream has a null handle.
  ::close(0);
  auto none = GetStdHandle(STD_INPUT_HANDLE);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->valid());
  ::dup2(saved, 0);
  ::close(saved);
  ::close(host[0]);
  ::close(host[1]);
#endif
}

}  // namespace
}  // namespace quillmere::win32
