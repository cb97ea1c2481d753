/*
 * Checks how a composed sandbox and the runtime's own paths are merged into the path context that
 * a backend works with, and how that context is then used to place globs and relative paths.
 * Sandboxes come from compose, runtime paths from runtime_of or an empty context, and both go
 * through backend_path_context, whose result is either a context carrying the sandbox's token or a
 * CompositionError. The last two tests stand apart: one compares environment specifications, the
 * other pins the exact texts of preflight errors.
 */
#include "policy/backend_preparation.h"

#include <gtest/gtest.h>

#include "policy/backend_preparation_error.h"
#include "policy/composition_testing.h"

namespace quillmere::policy {
namespace {

using namespace composition_testing;

// Builds a runtime context by feeding each root through add_workspace_root, which takes the
// context by move and hands back the extended one. The result is unwrapped without a check, so
// pass only roots that it accepts, such as absolute paths.
EffectivePathContext runtime_of(std::initializer_list<const char*> workspace_roots) {
  EffectivePathContext context = EffectivePathContext::make();
  for (const char* root : workspace_roots)
    context =
        EffectivePathContext::add_workspace_root(std::move(context), NativeString(root)).value();
  return context;
}

TEST(BackendPathContext, WorkspaceRootsComeFromTheRequestOrTheRuntimeWithinTheCeiling) {
  using L = std::optional<std::vector<NativeString>>;
  // An absent list and an empty one mean different things. With nullopt for requested the
  // runtime's roots are used, while an empty list is a real request for no roots and yields none.
  struct Case {
    const char* name;
    L requested, ceiling;
    std::vector<NativeString> expected;
  } cases[] = {
      {"runtime roots, one outside the ceiling", std::nullopt, paths({"C:\\"}), paths({"C:\\a"})},
      {"runtime roots, no ceiling", std::nullopt, std::nullopt, paths({"C:\\a", "D:\\b"})},
      {"requested roots replace the runtime's", paths({"E:\\r", "C:\\a\\sub"}), std::nullopt,
       paths({"E:\\r", "C:\\a\\sub"})},
      {"requested roots within the ceiling", paths({"C:\\a\\x"}), paths({"C:\\a"}),
       paths({"C:\\a\\x"})},
      {"requested list present but empty", paths({}), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto sandbox =
        compose(SandboxPolicy{}, PolicyCeiling{.workspace_roots = c.ceiling}, c.requested);
    auto context = backend_path_context(sandbox, runtime_of({"C:\\a", "D:\\b"}));
    // A failure ends the test here, before the context is dereferenced below. The message is built
    // only on failure, so error() is not called on a success.
    ASSERT_TRUE(context.has_value()) << c.name << ": " << context.error().display();
    EXPECT_EQ(context->context().workspace_roots, c.expected) << c.name;
    // The context must carry the token of the sandbox it was made from, which is what ties the two
    // together.
    EXPECT_TRUE(context->token() == sandbox.token());
  }
}

// The first half feeds in good paths and checks what survives; the second spoils one field at a
// time and checks the error.
TEST(BackendPathContext, CopiesAndValidatesEveryRuntimePath) {
  auto sandbox = compose(SandboxPolicy{}, PolicyCeiling{});
  // The two spellings differ only in case and a trailing separator, so they must end up as the
  // single root C:\w, in the spelling given first.
  EffectivePathContext runtime = runtime_of({"C:\\w", "c:\\W\\"});
  runtime.roots = paths({"C:\\", "c:\\", "D:\\"});
  // Only equal paths are merged, not nested ones: System32 lies below C:\Windows and is still kept
  // as an entry of its own.
  runtime.minimal_paths = paths({"C:\\Windows", "C:\\Windows\\System32"});
  runtime.tmpdir = NativeString("C:\\tmp");
  runtime.current_directory = NativeString("C:\\w\\src");
  // Plain auto makes a copy, so the context outlives the temporary result that it is read from.
  auto context = backend_path_context(sandbox, runtime).value().context();
  EXPECT_EQ(context.roots, paths({"C:\\", "D:\\"}));
  EXPECT_EQ(context.workspace_roots, paths({"C:\\w"}));
  EXPECT_EQ(context.minimal_paths, paths({"C:\\Windows", "C:\\Windows\\System32"}));
  EXPECT_EQ(context.tmpdir, NativeString("C:\\tmp"));
  // An optional path that the runtime left unset stays unset; no default is filled in.
  EXPECT_FALSE(context.slash_tmp.has_value());
  EXPECT_EQ(context.current_directory, NativeString("C:\\w\\src"));

  // Each lambda captures nothing and so converts to the plain function pointer. It breaks one
  // field, and source is the path error expected inside invalid_path_context, with the offending
  // path as it was written.
  struct Case {
    const char* name;
    void (*spoil)(EffectivePathContext&);
    PolicyError source;
  } cases[] = {
      {"relative tmpdir", [](EffectivePathContext& c) { c.tmpdir = NativeString("tmp"); },
       PolicyError::expected_absolute(NativeString("tmp"))},
      {"slash_tmp with traversal",
       [](EffectivePathContext& c) { c.slash_tmp = NativeString("C:\\a\\..\\tmp"); },
       PolicyError::parent_traversal(NativeString("C:\\a\\..\\tmp"))},
      {"relative current directory",
       [](EffectivePathContext& c) { c.current_directory = NativeString("src"); },
       PolicyError::expected_absolute(NativeString("src"))},
      {"relative root", [](EffectivePathContext& c) { c.roots.push_back(NativeString("x")); },
       PolicyError::expected_absolute(NativeString("x"))},
      {"empty minimal path",
       [](EffectivePathContext& c) { c.minimal_paths.push_back(NativeString("")); },
       PolicyError::empty_path()},
      // Not rebuilt through add_workspace_root, so the builder sees it first here.
      {"relative runtime workspace root",
       [](EffectivePathContext& c) { c.workspace_roots.push_back(NativeString("w")); },
       PolicyError::expected_absolute(NativeString("w"))},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one spoiled field from leaking into the next, so the error
    // can come only from the field under test.
    EffectivePathContext spoiled = runtime;
    c.spoil(spoiled);
    auto result = backend_path_context(sandbox, spoiled);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), CompositionError::invalid_path_context(c.source)) << c.name;
  }
}

TEST(ScanRoots, AbsoluteBaseOrTheBaseBelowEachWorkspaceRoot) {
  auto sandbox = compose(SandboxPolicy{}, PolicyCeiling{});
  auto two_roots = backend_path_context(sandbox, runtime_of({"C:\\w", "D:\\v\\"})).value();
  auto no_roots = backend_path_context(sandbox, EffectivePathContext::make()).value();
  auto glob = [](const char* pattern, GlobAnchor anchor) {
    return FilesystemGlobRule::parse(NativeString(pattern), anchor).value();
  };
  auto absolute = glob("C:\\data\\keys\\*.pem", GlobAnchor::Absolute);
  // An absolute glob is scanned from its own literal base and ignores workspace roots, so the
  // answer is the same one entry with two roots or with none.
  EXPECT_EQ(scan_roots(two_roots, absolute), std::vector<NativeString>{absolute.literal_base()});
  EXPECT_EQ(scan_roots(no_roots, absolute), std::vector<NativeString>{absolute.literal_base()});

  // The literal base is the part ahead of the first wildcard, here secrets, and it is joined to
  // each root in root order. Without roots there is nothing to scan, which is an empty list and
  // not an error.
  auto below = glob("secrets\\**\\*.key", GlobAnchor::Workspace);
  EXPECT_EQ(scan_roots(two_roots, below), paths({"C:\\w\\secrets", "D:\\v\\secrets"}));
  EXPECT_TRUE(scan_roots(no_roots, below).empty());

  // This path matches through the second root, with ** covering the directory a. The next one has
  // the same tail but lies on E:, below neither root.
  EXPECT_TRUE(matches_in_context(two_roots, below, NativeString("D:\\v\\secrets\\a\\b.key")));
  EXPECT_FALSE(matches_in_context(two_roots, below, NativeString("E:\\v\\secrets\\b.key")));
  // The relative path is joined as it is, so its dot stays visible in the results and is not
  // folded away.
  EXPECT_EQ(resolve_in_context(two_roots, current_relative_path()),
            paths({"C:\\w\\.", "D:\\v\\."}));
}

// Variable names that differ only in case, Path and PATH, count as the same entry when their
// values agree. A specification without the override is not equal to one that has it.
TEST(EqEntry, ComparesEnvironmentSpecifications) {
  auto a = EnvironmentSpec::set(EnvironmentSpec::core(), NativeString("Path"), NativeString("x"))
               .value();
  auto b = EnvironmentSpec::set(EnvironmentSpec::core(), NativeString("PATH"), NativeString("x"))
               .value();
  EXPECT_TRUE(EnvironmentSpec::eq_entry(a, b));
  EXPECT_FALSE(EnvironmentSpec::eq_entry(a, EnvironmentSpec::core()));
}

// Compares whole strings, since the texts are built in layers: a prefix for the kind, then the
// source's own text. The network case shows its phrase twice because the preflight error and the
// composition error inside it each add the same words. Paths are quoted with backslashes and
// quotes escaped, so C:\x is shown with two backslashes.
TEST(BackendPreflightError, Displays) {
  using K = BackendPreflightError::Kind;
  const CompositionError mismatch = CompositionError::path_context_mismatch();
  struct Case {
    BackendPreflightError error;
    const char* display;
  } cases[] = {
      {BackendPreflightError::unsupported_capability(BackendCapability::FilesystemProtectedPaths),
       "backend cannot safely enforce required capability: filesystem protected paths such as "
       ".git"},
      {BackendPreflightError::of(K::CommandEnvironmentMismatch),
       "command environment does not match the composed requested environment"},
      {BackendPreflightError::with_source(K::InvalidRuntimeContext,
                                          CompositionError::invalid_path_context(
                                              PolicyError::expected_absolute(NativeString("tmp")))),
       "invalid backend runtime context: effective path context is invalid: path must be absolute: "
       "tmp"},
      {BackendPreflightError::with_source(K::EnvironmentPreparation,
                                          CompositionError::environment_base_too_permissive(
                                              EnvironmentBase::None, EnvironmentBase::Core)),
       "environment preparation failed: environment input base Core is broader than effective base "
       "None"},
      {BackendPreflightError::with_source(K::FilesystemEvaluation, mismatch),
       "filesystem policy evaluation failed: effective path context belongs to a different "
       "composed sandbox"},
      {BackendPreflightError::with_path(K::WorkingDirectoryDenied, NativeString("C:\\x")),
       "working directory \"C:\\\\x\" is denied by the effective filesystem policy"},
      {BackendPreflightError::with_path(K::WorkingDirectoryResolution, NativeString("src\\\"q\"")),
       "relative working directory \"src\\\\\\\"q\\\"\" requires a runtime current directory"},
      {BackendPreflightError::of(K::MissingRuntimeCurrentDirectory),
       "runtime current directory is required for backend preflight"},
      {BackendPreflightError::with_source(
           K::NetworkEvaluation,
           CompositionError::policy_evaluation(PolicyDomain::Network,
                                               PolicyError::invalid_domain_pattern("a..b"))),
       "network policy evaluation failed: network policy evaluation failed: invalid domain "
       "pattern: a..b"},
      {BackendPreflightError::of(K::BackendIdentityMismatch),
       "prepared backend request belongs to a different backend instance"},
      {BackendPreflightError::of(K::BackendCapabilitiesMismatch),
       "backend capabilities changed after request preparation"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(BackendPreflightError::unsupported_capability(BackendCapability::StdioPipe).debug(),
            "UnsupportedCapability { capability: StdioPipe }");
  // The debug form names the variant and nests the source's debug form, not its display text.
  EXPECT_EQ(BackendPreflightError::with_source(K::FilesystemEvaluation, mismatch).debug(),
            "FilesystemEvaluation { source: PathContextMismatch }");
  EXPECT_EQ(
      BackendPreflightError::with_path(K::WorkingDirectoryDenied, NativeString("C:\\x")).debug(),
      "WorkingDirectoryDenied { path: \"C:\\\\x\" }");
}

}  // namespace
}  // namespace quillmere::policy
