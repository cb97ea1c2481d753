// One round on the machine it runs on, as a user takes it, each step a test
// run in this order: the install (the built setup program, elevated), a
// launch in strict local-IPC mode (a pipe grant) and one in non-strict mode,
// launches whose probe restricts its token further, a fetch through the
// gateway, the layer probe's denial matrix, and the
// uninstall; then one summary line. The round's folders are its own
// (C:\qm-round-<suffix>), removed after it.
//
// Its home is a Windows machine, which settles what the stand-in only
// models (the stand-in runs it too, as the behaviours it models). A step
// that needs what the system does not do (keep a protected file DACL, ship
// curl.exe) skips and says what it found missing, as does every step that
// needs the installation once the install skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/native_string.h"
#include "policy/composition_testing.h"
#include "win32/environment.h"
#include "win32/file.h"
#include "win32/file_security.h"
#include "win32/pipe.h"
#include "win32/security.h"
#include "win32/testing/test_machine.h"
#include "win32/token.h"
#include "windows/denial_matrix_testing.h"
#include "windows/launch.h"
#include "windows/launch_installation.h"
#include "windows/runner/host_pipe_testing.h"
#include "windows/setup/current_user.h"
#include "windows/setup/operations.h"

namespace quillmere::windows {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kBody = "hello from the round\n";

// A loopback HTTP origin on a free port: each request gets kBody.
class Origin {
 public:
  Origin() : thread_([this] { serve(); }) {}
  ~Origin() {
    stopping_ = true;
    tcp::socket poke(context_);
    boost::system::error_code ignored;
    poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(context_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_) continue;
      std::string request;
      asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", error);
      const std::string response =
          "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kBody.size()) +
          "\r\nconnection: close\r\n\r\n" + std::string(kBody);
      asio::write(socket, asio::buffer(response), error);
      socket.shutdown(tcp::socket::shutdown_both, error);
    }
  }

  asio::io_context context_;
  tcp::acceptor acceptor_{context_, {asio::ip::address_v4::loopback(), 0}};
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// Every step after the install needs what it installed.
#define QM_NEEDS_THE_INSTALLATION() \
  if (!round_state->backend) GTEST_SKIP() << "needs the installation"

// What the steps share, made once for the round.
struct RoundState {
  win32::standin::TestMachine machine;
  std::string owner;
  std::string base, work, bin, probe;
  WindowsSetupOptions setup;
  policy::EffectivePathContext context = policy::EffectivePathContext::make();
  Origin origin;
  // The install was tried and did not skip: the uninstall gives back what
  // it made.
  bool install_tried = false;
  std::optional<WindowsBackend> backend;
};
RoundState* round_state = nullptr;

// Why a directory does not keep the protected DACL it is given, as every
// install's read-back requires; none when it does.
std::optional<std::string> protected_dacl_not_kept(const std::string& directory,
                                                   const std::string& owner) {
  const std::string written = "D:P(A;OICI;FA;;;" + owner + ")(A;OICI;FA;;;SY)";
  const std::u16string path = utf8_to_utf16(directory);
  if (!win32::create_directory_all(path)) return "cannot make " + directory;
  auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      utf8_to_utf16(written), SDDL_REVISION_1);
  if (!descriptor) return "cannot convert " + written;
  if (auto set = win32::SetFileSecurityW(path, DACL_SECURITY_INFORMATION, *descriptor); !set) {
    return "setting a protected DACL on " + directory + " fails with " +
           std::to_string(set.error());
  }
  auto read = win32::GetNamedSecurityInfoW(path, win32::SE_FILE_OBJECT, DACL_SECURITY_INFORMATION);
  auto text = read ? win32::ConvertSecurityDescriptorToStringSecurityDescriptorW(
                         *read, SDDL_REVISION_1, DACL_SECURITY_INFORMATION)
                   : win32::Win32Result<std::u16string>(Err(read.error()));
  const std::string back = text ? utf16_to_utf8_lossy(*text) : "an error";
  if (back == written) return std::nullopt;
  return directory + " read back " + back + " where " + written + " was written";
}

std::u16string system32() {
  return win32::get_environment_variable(u"SystemRoot").value_or(u"C:\\Windows") + u"\\System32";
}

// A copy of the file `from` at `to`, through the layer.
bool copy_file(const std::u16string& from, const std::u16string& to) {
  auto source = win32::CreateFileW(from, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL);
  auto target =
      win32::CreateFileW(to, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (!source || !target) return false;
  std::vector<std::uint8_t> buffer(1 << 16);
  while (true) {
    auto got = win32::ReadFile(*source, buffer);
    if (!got) return false;
    if (*got == 0) return true;
    if (!win32::WriteFile(*target, std::span(buffer.data(), *got))) return false;
  }
}

class Round : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // The stand-in's token is elevated, as the prompt a Windows machine's
    // round runs from: its installs then run the setup program directly.
    win32::testing::set_token_elevation(true);
    round_state = new RoundState;
    RoundState& s = *round_state;
    s.owner = current_user_sid().value();
    s.base = utf16_to_utf8_lossy(s.machine.unique_name(u"C:\\qm-round"));
    s.work = s.base + "\\work";
    s.bin = s.base + "\\bin";
    for (const std::string& directory : {s.base + "\\state", s.work, s.bin}) {
      ASSERT_TRUE(win32::create_directory_all(utf8_to_utf16(directory))) << directory;
    }
    // The probe runs from a folder of the round's, which its launches read.
    s.probe = s.bin + "\\quillmere-layer-probe.exe";
    ASSERT_TRUE(copy_file(win32::standin::to_windows_path(QUILLMERE_LAYER_PROBE_PROGRAM),
                          utf8_to_utf16(s.probe)));
    s.setup = launch_testing::built_setup_options(NativeString(s.base + "\\state"),
                                                  QUILLMERE_SETUP_HELPER_PROGRAM,
                                                  QUILLMERE_COMMAND_RUNNER_PROGRAM);
    using Context = policy::EffectivePathContext;
    s.context = Context::add_workspace_root(std::move(s.context), NativeString(s.work)).value();
    s.context = Context::add_root(std::move(s.context), NativeString(s.bin)).value();
    s.context =
        Context::add_minimal_path(std::move(s.context), NativeString::from_utf16(system32()))
            .value();
    s.context.current_directory = NativeString(s.work);
  }
  static void TearDownTestSuite() {
    win32::testing::set_token_elevation(std::nullopt);
    // The stand-in's drive goes with its machine; a Windows drive stays.
    if (!win32::testing::kOnStandIn) {
      std::error_code ignored;
      std::filesystem::remove_all(win32::standin::host_path_of(utf8_to_utf16(round_state->base)),
                                  ignored);
    }
    delete round_state;
    round_state = nullptr;
  }

 protected:
  RoundState& state() { return *round_state; }

  // Reads the probe's folder and the system's minimal paths, writes the
  // workspace.
  policy::SandboxPolicy confined() {
    using namespace policy::composition_testing;
    policy::SandboxPolicy policy;
    for (policy::PathSelectorKind kind :
         {policy::PathSelectorKind::Root, policy::PathSelectorKind::Minimal}) {
      policy = with_rule(std::move(policy), selector_rule(policy::PathSelector::of(kind),
                                                          policy::FilesystemAccess::Read));
    }
    return with_rule(std::move(policy),
                     selector_rule(policy::PathSelector::absolute(NativeString(state().work)),
                                   policy::FilesystemAccess::Write));
  }

  static policy::ComposedSandbox compose(const policy::SandboxPolicy& policy) {
    return policy::composition_testing::compose(policy, policy::PolicyCeiling::unbounded(),
                                                std::nullopt, policy::EnvironmentSpec::core());
  }

  // Launches `program` with `arguments` in `sandbox`; the error as the
  // user reads it.
  Result<WindowsChild, std::string> launch(const std::string& program,
                                           const std::vector<std::string>& arguments,
                                           const policy::ComposedSandbox& sandbox) {
    std::vector<NativeString> args;
    for (const std::string& argument : arguments) args.emplace_back(argument);
    policy::CommandSpec command(policy::CommandArgv{NativeString(program), std::move(args)});
    command.stdin_mode = policy::StdioMode::Null;
    auto request = state().backend->prepare(command, sandbox, state().context);
    if (!request) return Err(request.error().display());
    auto child = state().backend->spawn(std::move(*request));
    if (!child) return Err(child.error().display());
    return std::move(*child);
  }

  struct Ran {
    std::int32_t exit_code = -1;
    std::string output;
  };
  // Runs `program` to its end: its exit code and what it wrote on stdout.
  Ran run(const std::string& program, const std::vector<std::string>& arguments,
          const policy::ComposedSandbox& sandbox) {
    Ran ran;
    auto child = launch(program, arguments, sandbox);
    EXPECT_TRUE(child) << child.error();
    if (!child) return ran;
    auto output = child->take_stdout();
    if (output) ran.output = launch_testing::read_all(*output);
    auto exit = child->wait();
    EXPECT_TRUE(exit) << exit.error().display();
    if (exit) ran.exit_code = *exit;
    return ran;
  }
};

TEST_F(Round, Install) {
  RoundState& s = state();
  auto installed = install_windows_setup(s.setup);
  if (!installed) {
    const std::string message = installed.error().message();
    if (auto missing = protected_dacl_not_kept(s.base + "\\dacl-check", s.owner)) {
      GTEST_SKIP() << "this system keeps no protected file DACL\n"
                   << *missing << "\nso the install stopped: " << message;
    }
    s.install_tried = true;
    FAIL() << message;
  }
  s.install_tried = true;
  auto verified = verify_windows_setup(s.setup);
  ASSERT_TRUE(verified) << verified.error().message();
  WindowsBackendOptions options;
  options.setup = s.setup;
  auto backend = WindowsBackend::create(std::move(options));
  ASSERT_TRUE(backend) << backend.error().display();
  s.backend.emplace(std::move(*backend));
}

// With a pipe grant: the command opens the granted pipe and no other, and
// reaches no address past the firewall.
TEST_F(Round, StrictLaunch) {
  QM_NEEDS_THE_INSTALLATION();
  RoundState& s = state();
  const std::string granted = utf16_to_utf8_lossy(s.machine.unique_name(u"\\\\.\\pipe\\qm-round"));
  const std::string other = granted + "-other";
  const std::string host_only = "D:P(A;;GA;;;" + s.owner + ")";
  win32::SecurityAttributes attributes;
  attributes.security_descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                       utf8_to_utf16(host_only), SDDL_REVISION_1)
                                       .value();
  auto served = testing::serve_host_pipe(granted, attributes);
  ASSERT_TRUE(served) << served.error();
  auto served_other = testing::serve_host_pipe(other, attributes);
  ASSERT_TRUE(served_other) << served_other.error();
  policy::SandboxPolicy policy = confined();
  policy.network.local_ipc.push_back(
      {policy::LocalIpcEndpoint::windows_named_pipe(NativeString(granted)),
       policy::NetworkAccess::Allow});
  const Ran ran =
      run(s.probe,
          {"pipe", granted, "pipe", other, "connect",
           "127.0.0.1:" + std::to_string(s.origin.port()), "write", s.work + "\\strict.txt"},
          compose(policy));
  EXPECT_EQ(ran.output, "0\n5\n10013\n0\n");
  EXPECT_EQ(ran.exit_code, 0);
}

// Without one: another launch's command, its thread and token among them,
// is closed to the command.
TEST_F(Round, NonStrictLaunch) {
  QM_NEEDS_THE_INSTALLATION();
  RoundState& s = state();
  const policy::ComposedSandbox sandbox = compose(confined());
  auto other = launch(s.probe, {"sleep", "-"}, sandbox);
  ASSERT_TRUE(other) << other.error();
  const std::string pid = std::to_string(other->id());
  const Ran ran =
      run(s.probe,
          {"open", pid, "open-thread", pid, "open-token", pid, "connect",
           "127.0.0.1:" + std::to_string(s.origin.port()), "write", s.work + "\\non-strict.txt"},
          sandbox);
  EXPECT_EQ(ran.output, "5\n5\n5\n10013\n0\n");
  EXPECT_EQ(ran.exit_code, 0);
  auto killed = other->kill();
  EXPECT_TRUE(killed) << killed.error().display();
}

// A copy of its own token that the command restricts further or lowers to
// low integrity, and a child it starts under it, reach no address past the
// filters either.
TEST_F(Round, RestrictedCopiesOfTheCommandsToken) {
  QM_NEEDS_THE_INSTALLATION();
  RoundState& s = state();
  const policy::ComposedSandbox sandbox = compose(confined());
  const std::string origin = "127.0.0.1:" + std::to_string(s.origin.port());
  for (const char* kind : {"user-deny-only", "restrict-everyone", "restrict-restricted",
                           "write-restricted", "low-integrity"}) {
    SCOPED_TRACE(kind);
    const Ran ran = run(s.probe, {"restricted", kind, "connect", origin}, sandbox);
    EXPECT_EQ(ran.output, "10013\n");
    EXPECT_EQ(ran.exit_code, 0);
  }
}

// The curl that Windows ships fetches the origin through the gateway's HTTP
// listener (the one HTTP_PROXY names to the command; named here, as curl
// outside Windows reads only http_proxy), and is refused a host outside the
// grant.
TEST_F(Round, GatewayFetch) {
  QM_NEEDS_THE_INSTALLATION();
  RoundState& s = state();
  const std::u16string curl = win32::testing::kOnStandIn
                                  ? win32::standin::to_windows_path("/usr/bin/curl")
                                  : system32() + u"\\curl.exe";
  if (!win32::GetFileAttributesW(curl)) {
    GTEST_SKIP() << "no curl.exe in System32 (Windows ships one from Windows 10 1803 on)";
  }
  policy::SandboxPolicy policy = confined();
  policy.network.mode = policy::NetworkMode::Enabled;
  policy.network.domain_mode = policy::DomainMode::Restricted;
  policy.network.local_network_access = policy::LocalNetworkAccess::Allow;
  // Closed unix sockets would ask for an isolation this backend lacks.
  policy.network.unix_socket_mode = policy::UnixSocketMode::Enabled;
  policy.network = policy::NetworkPolicy::add_domain_rule(std::move(policy.network), "localhost",
                                                          policy::NetworkAccess::Allow)
                       .value();
  const Ran ran =
      run(utf16_to_utf8_lossy(curl),
          {"-s", "-S", "-w", "%{http_code}\n", "--proxy",
           "http://127.0.0.1:" + std::to_string(s.backend->setup_marker().proxy_ports[0]),
           "http://localhost:" + std::to_string(s.origin.port()) + "/", "http://denied.invalid/"},
          compose(policy));
  EXPECT_EQ(ran.output, std::string(kBody) + "200\ndestination denied\n403\n");
  EXPECT_EQ(ran.exit_code, 0);
}

TEST_F(Round, DenialMatrix) {
  QM_NEEDS_THE_INSTALLATION();
  RoundState& s = state();
  ASSERT_TRUE(testing::make_denial_fixture(s.work));
  const testing::DenialMatrix matrix = testing::denial_matrix(s.work);
  const Ran ran =
      run(s.probe, matrix.operations, compose(testing::with_denial_rules(confined(), s.work)));
  EXPECT_EQ(ran.output, matrix.expected);
  EXPECT_EQ(ran.exit_code, 0);
}

// The installation given back: afterwards no backend can be made from it.
TEST_F(Round, Uninstall) {
  RoundState& s = state();
  if (!s.install_tried) GTEST_SKIP() << "nothing was installed";
  s.backend.reset();
  auto removed = uninstall_windows_setup(s.setup);
  ASSERT_TRUE(removed) << removed.error().message();
  WindowsBackendOptions options;
  options.setup = s.setup;
  auto backend = WindowsBackend::create(std::move(options));
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().kind, WindowsBackendError::Kind::Setup) << backend.error().display();
}

// The round's one line, after GoogleTest's own: the count of each outcome,
// and for each skip the first line of its reason with the steps it kept.
class Summary : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const ::testing::TestResult& result = *info.result();
    if (result.Failed()) {
      ++failed_;
    } else if (result.Skipped()) {
      std::string reason;
      for (int i = 0; i < result.total_part_count(); ++i) {
        if (result.GetTestPartResult(i).skipped()) reason = result.GetTestPartResult(i).message();
      }
      reason = reason.substr(0, reason.find('\n'));
      auto same = std::find_if(skips_.begin(), skips_.end(),
                               [&](const auto& skip) { return skip.first == reason; });
      if (same == skips_.end()) {
        skips_.push_back({reason, info.name()});
      } else {
        same->second += std::string(", ") + info.name();
      }
    } else {
      ++passed_;
    }
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    std::string skipped;
    int count = 0;
    for (const auto& [reason, steps] : skips_) {
      skipped += (skipped.empty() ? " (" : "; ") + steps + ": " + reason;
      count += 1 + static_cast<int>(std::count(steps.begin(), steps.end(), ','));
    }
    std::printf("round: %d passed, %d failed, %d skipped%s\n", passed_, failed_, count,
                skipped.empty() ? "" : (skipped + ")").c_str());
    std::fflush(stdout);
  }

  int passed_ = 0, failed_ = 0;
  std::vector<std::pair<std::string, std::string>> skips_;  // reason, steps
};

const bool kSummaryListens = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Summary);
  return true;
}();

}  // namespace
}  // namespace quillmere::windows
