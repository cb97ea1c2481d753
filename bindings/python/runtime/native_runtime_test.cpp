#include "bindings/python/runtime/native_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/native_string_testing.h"
#include "bindings/python/runtime/launch_inputs.h"
#include "bindings/python/runtime/sandbox_process_testing.h"
#include "permissions/grant.h"
#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/testing/test_machine.h"

// The machine these tests run on is the one launch_inputs_test.cpp sets up
// for the whole program.
namespace quillmere::runtime {
namespace {

using namespace std::string_literals;

using quillmere::testing::N;

// What the backend of a runtime was given; shared with the test.
struct Launches {
  std::atomic<int> count = 0;
  std::optional<policy::SandboxError> refuse;
  // A launch waits while `hold` is set, after setting `entered`.
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool entered = false;
  bool backend_dropped = false;
  config::GatewayLimits limits;
  NativeString resource_directory;
};

class FakeBackend : public windows::NativeBackend {
 public:
  explicit FakeBackend(std::shared_ptr<Launches> launches) : launches_(std::move(launches)) {}
  ~FakeBackend() override {
    std::lock_guard lock(launches_->mutex);
    launches_->backend_dropped = true;
  }
  const policy::InstanceToken& instance() const override { return token_; }
  policy::CapabilitySet capabilities() const override { return {}; }
  Result<std::unique_ptr<windows::NativeChild>, policy::SandboxError> launch(
      const policy::CommandSpec&, const policy::ComposedSandbox&,
      const policy::EffectivePathContext&) override {
    if (launches_->refuse) return Err(*launches_->refuse);
    ++launches_->count;
    {
      std::unique_lock lock(launches_->mutex);
      launches_->entered = true;
      launches_->changed.notify_all();
      launches_->changed.wait(lock, [&] { return !launches_->hold; });
    }
    auto fake = std::make_shared<testing::FakeCommand>();
    fake->exit_code = 0;
    return std::unique_ptr<windows::NativeChild>(std::make_unique<testing::FakeChild>(fake));
  }

 private:
  std::shared_ptr<Launches> launches_;
  policy::InstanceToken token_ = policy::InstanceToken::make();
};

constexpr std::string_view kConfig = R"(default_profile = "open"

[profiles.open]
workspace_roots = { 'src' = true }

[profiles.open.command]
program = 'C:\tools\tool.exe'
args = ['--check']
working_directory = 'build'

[profiles.open.command.stdio]
stdin = 'pipe'
stdout = 'null'

[profiles.open.command.timeout]
mode = 'disabled'

[[profiles.open.filesystem.rules]]
target = 'workspace-root'
access = 'write'

[profiles.gated]
inherits = ['open']

[profiles.gated.approval]
mode = 'preflight'

[profiles.odd]
[profiles.odd.command]
program = 'C:\tools\�.exe'
[profiles.odd.approval]
mode = 'on-demand'

[profiles.bare]
[profiles.bare.approval]
mode = 'preflight-and-on-demand'

[profiles.plain]
)";

const NativeString kWork = N("C:\\work");

struct Built {
  std::shared_ptr<Launches> launches;
  RuntimeOutcome<NativeRuntime> runtime;
};

BackendFactory factory_of(std::shared_ptr<Launches> launches) {
  return [launches](const NativeString& directory, const config::GatewayLimits& limits)
             -> Result<std::unique_ptr<windows::NativeBackend>, std::string> {
    launches->resource_directory = directory;
    launches->limits = limits;
    return std::unique_ptr<windows::NativeBackend>(std::make_unique<FakeBackend>(launches));
  };
}

RuntimeBuildInput input_of(std::string profile) {
  return RuntimeBuildInput{
      .grant = std::nullopt,
      .config_text = std::string(kConfig),
      .current_directory = kWork,
      .resource_directory = N("C:\\native"),
      .profile_name = std::move(profile),
      .minimal_path = std::nullopt,
      .request = std::nullopt,
  };
}

// The request a host would have approved for the profile, and its grant.
permissions::PermissionRequest request_of(
    std::string profile, std::string text = std::string(kConfig),
    std::string tool_version = std::string(kDefaultToolVersion)) {
  auto request = profile_permission_request(RequestInputs{
      .toml = std::move(text),
      .profile_name = std::move(profile),
      .context = {kWork, std::nullopt},
      .tool_version = std::move(tool_version),
      .manifest_digest = std::nullopt,
      .config_digest = std::nullopt,
  });
  EXPECT_TRUE(request.has_value()) << request.error().display();
  return std::move(request).value();
}
permissions::PermissionGrant grant_of(const permissions::PermissionRequest& request) {
  auto grant = permissions::PermissionGrant::issue(
      request, request.capabilities(), config::ApprovalPersistence::Session, std::nullopt);
  EXPECT_TRUE(grant.has_value());
  return std::move(grant).value();
}

Built build(RuntimeBuildInput input) {
  auto launches = std::make_shared<Launches>();
  return Built{launches, NativeRuntime::build(std::move(input), factory_of(launches))};
}
Built build_granted(std::string profile) {
  RuntimeBuildInput input = input_of(profile);
  input.grant = grant_of(request_of(profile));
  return build(std::move(input));
}

TEST(NativeRuntimeBuild, DisabledModeIgnoresGrantAndRequest) {
  RuntimeBuildInput input = input_of("open");
  // A grant of another configuration would not match; it is not looked at.
  auto other = request_of("gated", std::string(kConfig) + "\n# edited\n");
  input.grant = grant_of(other);
  input.request = other;
  Built built = build(std::move(input));
  ASSERT_TRUE(built.runtime.has_value()) << built.runtime.error().message;
  EXPECT_FALSE(built.runtime->preflight());
  EXPECT_FALSE(built.runtime->bound_program());
  EXPECT_EQ(built.launches->resource_directory, N("C:\\native"));
  // Relative workspace roots below the current directory.
  EXPECT_EQ(built.runtime->path_context().workspace_roots,
            std::vector<NativeString>{N("C:\\work\\src")});
  ASSERT_TRUE(built.runtime->command());
  EXPECT_EQ(built.runtime->command()->program(), N("C:\\tools\\tool.exe"));
}

TEST(NativeRuntimeBuild, PreflightModesNeedAMatchingGrant) {
  // Every mode other than disabled asks for a grant, a request or not.
  for (const char* profile : {"gated", "odd", "bare"}) {
    RuntimeBuildInput input = input_of(profile);
    input.request = request_of(profile);
    Built refused = build(std::move(input));
    ASSERT_FALSE(refused.runtime.has_value()) << profile;
    EXPECT_EQ(refused.runtime.error(), (RuntimeFailure{RuntimeFailure::Kind::Permission,
                                                       std::string(kPreflightGrantRequired)}));

    Built granted = build_granted(profile);
    ASSERT_TRUE(granted.runtime.has_value()) << profile << ": " << granted.runtime.error().message;
    EXPECT_TRUE(granted.runtime->preflight());
  }
  const RuntimeFailure mismatch{RuntimeFailure::Kind::Permission,
                                "permission grant does not match the preflight request"};

  // A grant for another configuration text, or for another profile.
  RuntimeBuildInput edited = input_of("gated");
  edited.grant = grant_of(request_of("gated", std::string(kConfig) + "\n# edited\n"));
  EXPECT_EQ(build(std::move(edited)).runtime.error(), mismatch);
  RuntimeBuildInput other = input_of("gated");
  other.grant = grant_of(request_of("bare"));
  EXPECT_EQ(build(std::move(other)).runtime.error(), mismatch);

  // A grant for a request of another identity holds only with that request.
  permissions::PermissionRequest versioned = request_of("gated", std::string(kConfig), "9.9.9");
  RuntimeBuildInput without = input_of("gated");
  without.grant = grant_of(versioned);
  EXPECT_EQ(build(std::move(without)).runtime.error(), mismatch);
  RuntimeBuildInput with = input_of("gated");
  with.grant = grant_of(versioned);
  with.request = versioned;
  EXPECT_TRUE(build(std::move(with)).runtime.has_value());
}

TEST(NativeRuntimeBuild, Failures) {
  using Kind = RuntimeFailure::Kind;
  struct Case {
    std::string text;
    std::string profile;
    RuntimeFailure failure;
  } cases[] = {
      {"[profiles", "", {Kind::Configuration, ""}},
      {std::string(kConfig), "missing", {Kind::Configuration, ""}},
      {"[profiles.a]\nworkspace_roots = { 'a\\..\\b' = true }\n",
       "a",
       {Kind::Configuration,
        R"(profile "a" has invalid workspace_roots: path must not contain parent traversal)"}},
  };
  for (const auto& c : cases) {
    RuntimeBuildInput input = input_of(c.profile);
    input.config_text = c.text;
    Built built = build(std::move(input));
    ASSERT_FALSE(built.runtime.has_value()) << c.text;
    EXPECT_EQ(built.runtime.error().kind, c.failure.kind) << c.text;
    if (!c.failure.message.empty()) {
      EXPECT_EQ(built.runtime.error().message, c.failure.message);
    }
  }

  // A backend that cannot be made: its text, after every other check.
  auto failing = [](const NativeString&, const config::GatewayLimits&)
      -> Result<std::unique_ptr<windows::NativeBackend>, std::string> {
    return Err(std::string("native sandbox initialization failed: no setup"));
  };
  auto refused = NativeRuntime::build(input_of("open"), failing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (RuntimeFailure{Kind::Initialization,
                                             "native sandbox initialization failed: no setup"}));
  EXPECT_EQ(NativeRuntime::build(input_of("gated"), failing).error().kind, Kind::Permission);
}

std::shared_ptr<const NativeRuntime> shared(Built& built) {
  EXPECT_TRUE(built.runtime.has_value()) << built.runtime.error().message;
  return std::make_shared<const NativeRuntime>(std::move(built.runtime).value());
}

TEST(NativeRuntimeLaunch, ProgramBinding) {
  using Kind = RuntimeFailure::Kind;
  const std::string bound(kProgramNotBound);
  // A program differing from the profile's only in an unpaired surrogate
  // has the same lossy text.
  const NativeString surrogate = NativeString::from_utf16(u"C:\\tools\\\xD800.exe");
  ASSERT_EQ(surrogate.display(), "C:\\tools\\\xEF\xBF\xBD.exe");
  struct Case {
    const char* profile;
    std::vector<NativeString> argv;
    std::optional<RuntimeFailure> failure;
  } cases[] = {
      {"gated", {}, std::nullopt},
      {"gated", {N("C:\\tools\\tool.exe"), N("--other")}, std::nullopt},
      {"gated", {N("C:\\tools\\other.exe")}, RuntimeFailure{Kind::Permission, bound}},
      {"gated", {N("C:\\TOOLS\\tool.exe")}, RuntimeFailure{Kind::Permission, bound}},
      {"odd", {N("C:\\tools\\\xEF\xBF\xBD.exe")}, std::nullopt},
      {"odd", {surrogate}, RuntimeFailure{Kind::Permission, bound}},
      {"bare", {}, RuntimeFailure{Kind::Launch, std::string(kNoProfileCommand)}},
      {"bare", {N("C:\\tools\\tool.exe")}, RuntimeFailure{Kind::Permission, bound}},
      {"open", {N("C:\\any.exe")}, std::nullopt},
      {"plain", {}, RuntimeFailure{Kind::Launch, std::string(kNoProfileCommand)}},
      {"plain", {N("C:\\any.exe"), N("a\0b"s)}, RuntimeFailure{Kind::Launch, ""}},
  };
  for (const auto& c : cases) {
    Built built = c.profile == std::string_view("open") || c.profile == std::string_view("plain")
                      ? build(input_of(c.profile))
                      : build_granted(c.profile);
    auto runtime = shared(built);
    auto child = NativeRuntime::launch(runtime, c.argv);
    const std::string label = std::string(c.profile) + " argv of " + std::to_string(c.argv.size());
    if (!c.failure) {
      ASSERT_TRUE(child.has_value()) << label << ": " << child.error().message;
      EXPECT_EQ(built.launches->count, 1) << label;
      // The process holds the child and its three streams.
      EXPECT_EQ((*child)->id(), ProcessOutcome<std::uint32_t>(4242));
      for (StreamIndex stream : {kStdin, kStdout, kStderr}) {
        EXPECT_EQ((*child)->has_stream(stream), ProcessOutcome<bool>(true)) << label;
      }
      continue;
    }
    ASSERT_FALSE(child.has_value()) << label;
    EXPECT_EQ(child.error().kind, c.failure->kind) << label;
    if (!c.failure->message.empty()) {
      EXPECT_EQ(child.error().message, c.failure->message) << label;
    }
    EXPECT_EQ(built.launches->count, 0) << label;
  }
}

TEST(NativeRuntimeLaunch, BackendRefusalIsALaunchError) {
  Built built = build(input_of("open"));
  built.launches->refuse = windows::sandbox_error(
      policy::SandboxError::Kind::Preparation,
      windows::WindowsBackendError::of(windows::WindowsBackendError::Kind::ProcessTimedOut));
  auto refused = NativeRuntime::launch(shared(built), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RuntimeFailure::Kind::Launch);
  EXPECT_TRUE(refused.error().message.starts_with("sandbox preparation failed: "))
      << refused.error().message;
}

TEST(NativeRuntimeLaunch, ConcurrentLaunchesKeepTheRuntime) {
  Built built = build(input_of("open"));
  std::shared_ptr<Launches> launches = built.launches;
  auto runtime = shared(built);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([runtime] {
      for (int j = 0; j < 25; ++j) EXPECT_TRUE(NativeRuntime::launch(runtime, {}).has_value());
    });
  }
  // The host's own reference may go while launches hold theirs.
  runtime.reset();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(launches->count, 100);
}

TEST(NativeRuntimeLaunch, ALaunchOutlivesTheHostsReference) {
  Built built = build(input_of("open"));
  std::shared_ptr<Launches> launches = built.launches;
  launches->hold = true;
  auto runtime = shared(built);
  std::optional<RuntimeOutcome<std::shared_ptr<SandboxProcessState>>> process;
  std::thread launching([&process, held = runtime]() mutable {
    process = NativeRuntime::launch(std::move(held), {});
  });
  {
    std::unique_lock lock(launches->mutex);
    launches->changed.wait(lock, [&] { return launches->entered; });
  }
  // The host closes its object while the launch runs.
  runtime.reset();
  {
    std::lock_guard lock(launches->mutex);
    EXPECT_FALSE(launches->backend_dropped);
    launches->hold = false;
    launches->changed.notify_all();
  }
  launching.join();
  ASSERT_TRUE(process && process->has_value());
  // The launch held the last reference; the process keeps none and stays usable.
  EXPECT_TRUE(launches->backend_dropped);
  EXPECT_EQ((**process)->wait(), ProcessOutcome<ExitState>(ExitState{ExitState::Kind::Exited, 0}));
}

TEST(ResolveLaunchCommand, ExplicitArgvTakesTheProfileSettings) {
  Built built = build(input_of("open"));
  const policy::CommandSpec& profile = *built.runtime->command();
  const std::vector<NativeString> argv = {N("C:\\other.exe"), N(""), N("x")};
  auto command = resolve_launch_command(profile, argv);
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(command->program(), N("C:\\other.exe"));
  EXPECT_EQ(command->args(), (std::vector<NativeString>{N(""), N("x")}));
  EXPECT_EQ(command->working_directory(), N("build"));
  EXPECT_EQ(command->environment(), profile.environment());
  EXPECT_EQ(command->stdin_mode, policy::StdioMode::Pipe);
  EXPECT_EQ(command->stdout_mode, policy::StdioMode::Null);
  EXPECT_EQ(command->stderr_mode, policy::StdioMode::Pipe);
  EXPECT_EQ(command->timeout, policy::TimeoutPolicy::disabled());

  // Without a profile command: the defaults.
  auto plain = resolve_launch_command(std::nullopt, argv);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->working_directory(), std::nullopt);
  EXPECT_EQ(plain->stdin_mode, policy::StdioMode::Null);
  EXPECT_EQ(plain->timeout, policy::TimeoutPolicy::backend_default());

  struct Case {
    std::vector<NativeString> argv;
  } refused[] = {{{N("")}}, {{N("a\0b"s)}}, {{N("C:\\a.exe"), N("ok"), N("a\0b"s)}}};
  for (const auto& c : refused) {
    auto error = resolve_launch_command(profile, c.argv);
    ASSERT_FALSE(error.has_value());
    EXPECT_FALSE(error.error().empty());
  }
}

TEST(ReadTomlFile, TextOrTheIoErrorAlone) {
  // On Windows in the test machine's own directory, which goes with it.
  const NativeString path = N(win32::standin::on_test_machine("C:\\work\\read_toml_file.toml"));
  ASSERT_TRUE(win32::create_directory_all(win32::standin::on_test_machine(u"C:\\work")));
  auto write = [&](std::string_view bytes) {
    auto file = win32::CreateFileW(path.to_utf16(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(win32::WriteFile(
        *file, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  };
  write("a = 1\r\n");
  EXPECT_EQ(read_toml_file(path).value(), "a = 1\r\n");
  write("a = '\xFF'\n");
  EXPECT_EQ(read_toml_file(path).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_toml_file(N(win32::standin::on_test_machine("C:\\work\\missing.toml"))).error(),
            win32::os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(CreateWindowsBackend, OptionsThenInstallation) {
  auto relative = create_windows_backend(N("native"), config::GatewayLimits{});
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(),
            R"(Windows setup helper path must be absolute: "native\\quillmere-windows-setup.exe")");
  // Nothing is installed on this machine.
  auto missing = create_windows_backend(N("C:\\native"), config::GatewayLimits{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("native sandbox initialization failed: "))
      << missing.error();
}

}  // namespace
}  // namespace quillmere::runtime
