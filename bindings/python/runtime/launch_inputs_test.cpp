/*
 * Checks the launch inputs from single paths up to a complete permission request, against a test
 * machine in place of the real system. One global environment keeps that machine alive for the
 * whole run, and tests whose result depends on SystemRoot set it through a scoped guard. Most
 * cases share one small TOML text with a full and a bare profile, and refusals are compared by
 * their exact message, so rewording an error breaks them.
 */
#include "bindings/python/runtime/launch_inputs.h"

#include <gtest/gtest.h>

#include "base/native_string_testing.h"
#include "base/sha256.h"
#include "win32/environment.h"
#include "win32/testing/test_machine.h"

namespace quillmere::runtime {
namespace {

// A fresh machine for the program: the system's directories come from it,
// never from the user's own.
class MachineEnvironment : public ::testing::Environment {
 public:
  // Built here and not with the object, which is created during static initialisation, before the
  // test run starts.
  void SetUp() override { machine_.emplace(); }
  void TearDown() override { machine_.reset(); }

 private:
  std::optional<win32::standin::TestMachine> machine_;
};
// GoogleTest owns the registered environment and deletes it, so nothing here may. The constant
// exists only to make the registration run before main.
const ::testing::Environment* const kMachine =
    ::testing::AddGlobalTestEnvironment(new MachineEnvironment);

using quillmere::testing::N;

// SystemRoot set (or removed) for one test, restored after it.
class SystemRoot {
 public:
  explicit SystemRoot(std::optional<std::u16string> value) {
    // The old value must be read before it is overwritten. If the variable was unset, previous_
    // stays empty and the destructor removes the variable again.
    if (auto previous = win32::get_environment_variable(u"SystemRoot")) previous_ = *previous;
    set(value);
  }
  ~SystemRoot() { set(previous_); }

 private:
  // A separate void function because ASSERT_TRUE returns from its caller with no value, which
  // constructors and destructors do not allow.
  static void set(const std::optional<std::u16string>& value) {
    auto done = value ? win32::SetEnvironmentVariableW(u"SystemRoot", std::u16string_view(*value))
                      : win32::SetEnvironmentVariableW(u"SystemRoot", std::nullopt);
    ASSERT_TRUE(done.has_value());
  }
  std::optional<std::u16string> previous_;
};

// Single-quoted TOML strings are literal, so the backslashes need no escaping. The tool profile
// has a relative, an absolute and a disabled root plus a command; bare has none of these.
constexpr std::string_view kProfiles = R"([profiles.tool]
workspace_roots = { 'src' = true, 'D:\shared' = true, 'off' = false }

[profiles.tool.command]
program = 'C:\tools\tool.exe'

[[profiles.tool.filesystem.rules]]
target = 'workspace-root'
access = 'write'

[profiles.bare]
)";

// Returns a value, so the checks are EXPECT; a fatal ASSERT compiles only in functions returning
// void.
config::ResolvedProfile profile(std::string_view name) {
  auto config = parse_config_text(kProfiles);
  EXPECT_TRUE(config.has_value()) << config.error().display();
  auto resolved = resolve_profile(*config, std::string(name));
  EXPECT_TRUE(resolved.has_value()) << resolved.error().display();
  return std::move(resolved).value();
}

TEST(MakeContext, AbsolutePathsOnly) {
  // A network share counts as absolute just as a drive path does.
  auto made = make_context(N("C:\\w"), N("\\\\srv\\share\\bin"));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->current_directory, N("C:\\w"));
  EXPECT_EQ(made->minimal_path, N("\\\\srv\\share\\bin"));

  // No current directory given: the process's, which is absolute.
  auto process = make_context(std::nullopt, std::nullopt);
  ASSERT_TRUE(process.has_value());
  EXPECT_EQ(process->current_directory, process_current_directory());

  // C:w depends on the current directory of drive C and \w on the current drive, so both are
  // refused although they look rooted.
  struct Case {
    std::optional<NativeString> current, minimal;
    std::string_view message;
  } cases[] = {
      {N("C:w"), std::nullopt, "current_directory must be absolute: C:w"},
      {N("\\w"), std::nullopt, "current_directory must be absolute: \\w"},
      {N("C:\\w"), N("bin"), "minimal_path must be absolute: bin"},
      // The current directory is checked first.
      {N("w"), N("bin"), "current_directory must be absolute: w"},
  };
  for (const auto& c : cases) {
    auto refused = make_context(c.current, c.minimal);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().kind, RuntimeError::Kind::PathNotAbsolute);
    EXPECT_EQ(refused.error().display(), c.message);
  }
}

TEST(SystemDriveRoot, ParentOfSystemRootElseTopmostAncestor) {
  struct Case {
    std::optional<std::u16string> system_root;
    std::string_view base, root;
  } cases[] = {
      {u"C:\\Windows", "D:\\w", "C:\\"},
      {u"E:\\Sys\\Windows\\", "D:\\w", "E:\\Sys"},
      // A relative or rootless SystemRoot gives no absolute parent.
      {u"Windows", "D:\\w\\x", "D:\\"},
      {u"C:\\", "D:\\w", "D:\\"},
      {std::nullopt, "\\\\srv\\share\\w", "\\\\srv\\share\\"},
      {std::nullopt, "\\\\?\\C:\\w", "\\\\?\\C:\\"},
      {std::nullopt, "w", ""},
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so each case starts from the original variable.
    SystemRoot scoped(c.system_root);
    EXPECT_EQ(system_drive_root(N(c.base)), N(c.root)) << c.base;
  }
}

TEST(NormalizeLineEndings, CrlfThenCr) {
  // The tail "\n\r\r\n" holds an LF, a lone CR and a CRLF, hence three LFs.
  EXPECT_EQ(normalize_line_endings("a\r\nb\rc\n\r\r\n"), "a\nb\nc\n\n\n");
  EXPECT_EQ(normalize_line_endings(""), "");
}

TEST(BuildEffectivePathContext, RootsBelowTheCurrentDirectory) {
  SystemRoot scoped(u"C:\\Windows");
  // The trailing slash is deliberate: the join below must give C:\w\src without a doubled
  // separator, while the context keeps the directory as it was given.
  auto plan = build_effective_path_context(profile("tool"), N("C:\\w/"), std::nullopt);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  const policy::EffectivePathContext& context = plan->inputs.context;
  // Enabled roots only, in the profile's order, relative ones joined and
  // shown in their display form.
  const std::vector<NativeString> roots = {N("D:\\shared"), N("C:\\w\\src")};
  EXPECT_EQ(plan->inputs.workspace_roots, roots);
  EXPECT_EQ(context.workspace_roots, roots);
  EXPECT_EQ(context.roots, std::vector<NativeString>{N("C:\\")});
  EXPECT_EQ(context.minimal_paths, std::vector<NativeString>{N("C:\\Windows\\System32")});
  EXPECT_EQ(context.current_directory, N("C:\\w/"));

  // The given minimal path replaces the System32 default, and a profile without roots leaves the
  // optional empty instead of holding an empty list.
  auto minimal = build_effective_path_context(profile("bare"), N("C:\\w"), N("D:\\bin"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->inputs.context.minimal_paths, std::vector<NativeString>{N("D:\\bin")});
  EXPECT_EQ(minimal->inputs.workspace_roots, std::nullopt);
}

TEST(BuildEffectivePathContext, Refusals) {
  SystemRoot scoped(u"C:\\Windows");
  // The configuration refuses such a root already; the runtime checks the
  // roots it is given all the same.
  config::ResolvedProfile climb = profile("bare");
  // The bad root comes second, so a valid one before it must not let the plan through.
  climb.workspace_roots = {{N("src"), true}, {N("..\\up"), true}};
  auto climbed = build_effective_path_context(climb, N("C:\\w"), std::nullopt);
  ASSERT_FALSE(climbed.has_value());
  EXPECT_EQ(climbed.error().display(), "workspace root contains parent traversal: ..\\up");

  // These calls bypass make_context, so a relative minimal path meets the context's own check and
  // its different message.
  struct Case {
    std::string_view profile, current;
    std::optional<NativeString> minimal;
    std::string_view message;
  } cases[] = {
      {"bare", "C:\\w\\..\\x", std::nullopt,
       "workspace-relative path cannot contain parent traversal: C:\\w\\..\\x"},
      {"bare", "C:\\w", N("bin"), "path must be absolute: bin"},
  };
  for (const auto& c : cases) {
    auto refused = build_effective_path_context(profile(c.profile), N(c.current), c.minimal);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().display(), c.message);
  }
}

TEST(ProfilePermissionRequest, DefaultIdentityIsTheRuntimes) {
  SystemRoot scoped(u"C:\\Windows");
  // The added CRLF makes the given text differ from its normalised form; without it the digest
  // check could not tell which of the two was hashed. The tool id and version keep their defaults.
  RequestInputs inputs{.toml = std::string(kProfiles) + "\r\n",
                       .profile_name = "tool",
                       .context = {N("C:\\w"), std::nullopt},
                       .manifest_digest = std::nullopt,
                       .config_digest = std::nullopt};
  // Passed as a copy, because the same inputs are changed and used again below.
  auto made = profile_permission_request(inputs);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  // The digest is that of the normalised text, as a runtime's.
  const std::string normalised = std::string(kProfiles) + "\n";
  EXPECT_EQ(made->identity(), launch_tool_identity(nullptr, normalised));
  EXPECT_EQ(made->identity().config_digest, sha256_hex(normalised));

  inputs.tool_version = "2.0";
  inputs.config_digest = std::string(64, 'a');
  auto versioned = profile_permission_request(inputs);
  ASSERT_TRUE(versioned.has_value());
  EXPECT_EQ(versioned->identity().tool_version, "2.0");
  EXPECT_EQ(versioned->identity().config_digest, std::string(64, 'a'));
  // Overriding the version and config digest must leave the manifest digest at its default.
  EXPECT_EQ(versioned->identity().manifest_digest, sha256_hex(kDefaultToolId));

  inputs.profile_name = "missing";
  auto missing = profile_permission_request(inputs);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, RuntimeError::Kind::InvalidProfile);
}

TEST(CheckProfile, ParsesResolvesAndComposes) {
  SystemRoot scoped(u"C:\\Windows");
  EXPECT_TRUE(check_profile(kProfiles, "tool", {N("C:\\w"), std::nullopt}).has_value());
  // No profile is asked for by name, yet the malformed name in the text alone is enough to refuse
  // it.
  auto broken = check_profile("[profiles.'bad name']", std::nullopt, {N("C:\\w"), std::nullopt});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().display(), "invalid profile name: \"bad name\"");
}

}  // namespace
}  // namespace quillmere::runtime
