/*
 * Tests composition from its error texts up to the finished sandbox. Most tests are tables: a row
 * holds the input and the expected value or error, and a loop runs the function and compares whole
 * results. Rows and calls with several faults at once pin down which one is reported. Short
 * helpers build policies and path lists, and try_compose wraps compose_sandbox for the tests that
 * expect failures. The last test checks that both sides survive composition and that each
 * composition has its own identity.
 */
#include "policy/composition.h"

#include <gtest/gtest.h>

#include "policy/composition_testing.h"

namespace quillmere::policy {
namespace {

using namespace composition_testing;
using K = CompositionError::Kind;
using FM = FilesystemMode;
using NM = NetworkMode;

// A network policy that cannot compile: External with local settings.
SandboxPolicy invalid_policy() {
  // The network mode is External on purpose: the setting added next is what makes the policy fail
  // to compile. The filesystem part stays ordinary, so the failure comes from the network part
  // alone.
  SandboxPolicy policy = policy_of(FM::Restricted, NM::External);
  policy.network.local_network_access = LocalNetworkAccess::Allow;
  return policy;
}

// Returns the Result unopened so that a test can inspect the error. By default there is no root
// list and no proof, which keeps those checks out of tests about something else.
Result<ComposedSandbox, CompositionError> try_compose(
    const SandboxPolicy& requested, const PolicyCeiling& ceiling,
    std::optional<std::vector<NativeString>> roots = std::nullopt,
    std::optional<InstanceToken> proof = std::nullopt) {
  // The request holds a reference to this, so it must live until compose_sandbox returns.
  const EnvironmentSpec environment = EnvironmentSpec::all();
  return compose_sandbox(CompositionRequest{.workspace_roots = std::move(roots),
                                            .policy = requested,
                                            .environment = environment,
                                            .ceiling = ceiling,
                                            .external_owner = std::move(proof)});
}

// Has a row for each kind, so a changed template or a wrong argument order shows up as a text
// difference. The environment base row uses two different bases for that reason: with equal ones a
// swap would go unnoticed.
TEST(CompositionError, DisplaysAndDebugForms) {
  // Shared by several rows, whose messages differ only in the text before "path must be absolute:
  // rel".
  const PolicyError source = PolicyError::expected_absolute(NativeString("rel"));
  struct Case {
    CompositionError error;
    const char* display;
    // Null where only the message is checked.
    const char* debug;
  } cases[] = {
      {CompositionError::invalid_requested_policy(source),
       "requested sandbox policy is invalid: path must be absolute: rel",
       "InvalidRequestedPolicy { source: ExpectedAbsolute { path: \"rel\" } }"},
      {CompositionError::invalid_ceiling(source),
       "policy ceiling is invalid: path must be absolute: rel", nullptr},
      {CompositionError::invalid_workspace_root(NativeString("C:\\a\\..\\b"),
                                                "parent traversal is not allowed"),
       "invalid workspace root \"C:\\\\a\\\\..\\\\b\": parent traversal is not allowed",
       "InvalidWorkspaceRoot { path: \"C:\\\\a\\\\..\\\\b\", reason: \"parent traversal is not "
       "allowed\" }"},
      {CompositionError::workspace_root_not_granted(NativeString("C:\\wx")),
       "requested workspace root \"C:\\\\wx\" is outside the policy ceiling", nullptr},
      {CompositionError::invalid_path_context(source),
       "effective path context is invalid: path must be absolute: rel", nullptr},
      {CompositionError::path_context_mismatch(),
       "effective path context belongs to a different composed sandbox", "PathContextMismatch"},
      {CompositionError::environment_base_too_permissive(EnvironmentBase::Core,
                                                         EnvironmentBase::All),
       "environment input base All is broader than effective base Core",
       "EnvironmentBaseTooPermissive { required: Core, supplied: All }"},
      {CompositionError::environment_application(
           CommandSpecError::of(CommandSpecError::Kind::EmptyEnvironmentName)),
       "environment transformation failed: environment variable name must not be empty",
       "EnvironmentApplication { source: EmptyEnvironmentName }"},
      {CompositionError::enforcement_ownership_conflict(PolicyDomain::Filesystem),
       "filesystem enforcement ownership cannot be composed safely",
       "EnforcementOwnershipConflict { boundary: Filesystem }"},
      {CompositionError::external_owner_mismatch(PolicyDomain::Network),
       "network external enforcement requires one shared owner proof", nullptr},
      {CompositionError::unexpected_external_owner(PolicyDomain::Filesystem),
       "filesystem external owner proof is only valid for external enforcement", nullptr},
      {CompositionError::policy_evaluation(PolicyDomain::Network,
                                           PolicyError::invalid_domain_pattern("a..b")),
       "network policy evaluation failed: invalid domain pattern: a..b",
       "PolicyEvaluation { boundary: Network, source: InvalidDomainPattern { pattern: \"a..b\" } "
       "}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // A std::string must not be compared with a null char pointer, so rows without a debug text
    // skip this.
    if (c.debug) {
      EXPECT_EQ(c.error.debug(), c.debug);
    }
  }
}

// Walks through the ownership rules in the order compose_sandbox applies them: modes must agree
// for each domain, External domains need equal proofs, and a proof without an External domain is
// refused. In the row with conflicts in both domains the filesystem one is expected, because it is
// compared first. In "external fs, one proof" the modes agree, but an owner against an absent
// proof does not match, so the result is a mismatch.
TEST(ComposeSandbox, EnforcementOwnershipAndProofs) {
  // Two separate make() calls stand for two different owners. Rows that use the same variable
  // twice present one shared proof.
  const InstanceToken owner = InstanceToken::make();
  const InstanceToken other = InstanceToken::make();
  using T = std::optional<InstanceToken>;
  struct Case {
    const char* name;
    FM requested_fs, ceiling_fs;
    NM requested_net, ceiling_net;
    // An empty pair of braces in a row means that this side presents no proof.
    T requested_proof, ceiling_proof;
    std::optional<CompositionError> error;  // absent: success
  } cases[] = {
      {"external fs, restricted ceiling", FM::External, FM::Restricted, NM::Disabled, NM::Disabled,
       owner, owner, CompositionError::enforcement_ownership_conflict(PolicyDomain::Filesystem)},
      {"unrestricted fs, external ceiling",
       FM::Unrestricted,
       FM::External,
       NM::Disabled,
       NM::Disabled,
       {},
       {},
       CompositionError::enforcement_ownership_conflict(PolicyDomain::Filesystem)},
      {"network modes disagree",
       FM::Restricted,
       FM::Restricted,
       NM::Enabled,
       NM::External,
       {},
       {},
       CompositionError::enforcement_ownership_conflict(PolicyDomain::Network)},
      {"filesystem conflict named before network",
       FM::External,
       FM::Restricted,
       NM::External,
       NM::Disabled,
       {},
       {},
       CompositionError::enforcement_ownership_conflict(PolicyDomain::Filesystem)},
      {"external fs, no proofs",
       FM::External,
       FM::External,
       NM::Disabled,
       NM::Disabled,
       {},
       {},
       CompositionError::external_owner_mismatch(PolicyDomain::Filesystem)},
      {"external fs, one proof",
       FM::External,
       FM::External,
       NM::Disabled,
       NM::Disabled,
       owner,
       {},
       CompositionError::external_owner_mismatch(PolicyDomain::Filesystem)},
      {"external fs, different proofs", FM::External, FM::External, NM::Disabled, NM::Disabled,
       owner, other, CompositionError::external_owner_mismatch(PolicyDomain::Filesystem)},
      {"external fs, one owner",
       FM::External,
       FM::External,
       NM::Disabled,
       NM::Disabled,
       owner,
       owner,
       {}},
      {"external network, one owner",
       FM::Restricted,
       FM::Unrestricted,
       NM::External,
       NM::External,
       owner,
       owner,
       {}},
      {"external network, different proofs", FM::Restricted, FM::Restricted, NM::External,
       NM::External, owner, other,
       CompositionError::external_owner_mismatch(PolicyDomain::Network)},
      {"both external, one owner",
       FM::External,
       FM::External,
       NM::External,
       NM::External,
       owner,
       owner,
       {}},
      {"nothing external, ceiling proof",
       FM::Restricted,
       FM::Restricted,
       NM::Enabled,
       NM::Enabled,
       {},
       owner,
       CompositionError::unexpected_external_owner(PolicyDomain::Filesystem)},
      {"nothing external, requested proof",
       FM::Unrestricted,
       FM::Restricted,
       NM::Disabled,
       NM::Enabled,
       owner,
       {},
       CompositionError::unexpected_external_owner(PolicyDomain::Filesystem)},
      {"nothing external, no proof",
       FM::Unrestricted,
       FM::Restricted,
       NM::Enabled,
       NM::Disabled,
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    // Only the policy and the proof are set. The ceiling's root list stays absent, so no row can
    // fail on roots.
    PolicyCeiling ceiling{.policy = policy_of(c.ceiling_fs, c.ceiling_net),
                          .external_owner = c.ceiling_proof};
    auto composed = try_compose(policy_of(c.requested_fs, c.requested_net), ceiling, std::nullopt,
                                c.requested_proof);
    if (c.error) {
      // Stops the test when composition unexpectedly succeeds, since the next line reads the
      // error.
      ASSERT_FALSE(composed.has_value()) << c.name;
      // Equality covers all fields, so the domain named in the error is checked along with its
      // kind.
      EXPECT_EQ(composed.error(), *c.error) << c.name << ": " << composed.error().display();
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(composed.has_value()) << c.name << ": " << composed.error().display();
    }
  }
}

// Stacks several faults in each call and expects the one from the earliest step. Each call has one
// fault fewer than the one before, so the next step's error comes to light.
TEST(ComposeSandbox, PoliciesAreCheckedBeforeOwnershipAndRoots) {
  // Taken from the same compile function that compose_sandbox uses, so the expected error does not
  // repeat its details here.
  const PolicyError compile_error = SandboxPolicy::compile(invalid_policy()).error();
  // A relative root fails validation. If roots were looked at too early, the calls below would
  // report InvalidWorkspaceRoot instead.
  const auto bad_roots = paths({"relative"});

  // Both policies are invalid in the same way, so only the kind of the error tells which side was
  // compiled first.
  auto requested_bad =
      try_compose(invalid_policy(), PolicyCeiling{.policy = invalid_policy()}, bad_roots);
  EXPECT_EQ(requested_bad.error(), CompositionError::invalid_requested_policy(compile_error));

  // The requested policy is valid here, but its External filesystem also disagrees with the
  // ceiling's mode. The compile error must still win, because modes are compared only after both
  // policies have compiled.
  auto ceiling_bad =
      try_compose(policy_of(FM::External), PolicyCeiling{.policy = invalid_policy()}, bad_roots);
  EXPECT_EQ(ceiling_bad.error(), CompositionError::invalid_ceiling(compile_error));

  // A valid policy pair with an ownership conflict and a bad root reports the conflict.
  auto conflict = try_compose(policy_of(FM::External), PolicyCeiling{}, bad_roots);
  // Only the kind matters here; the ownership table checks which domain is named.
  EXPECT_EQ(conflict.error().kind, K::EnforcementOwnershipConflict);
}

// Several rows break more than one rule and so fix the order of the checks. `C:` and `\w` look
// rooted, but on Windows they depend on the current directory or the current drive, so they count
// as not absolute. The last rows show that drive, UNC and verbatim paths are all accepted.
TEST(ValidateCompositionRoot, ReasonsInCheckOrder) {
  struct Case {
    // A std::string rather than a char pointer, because two rows contain a NUL. The explicit
    // length of 6 keeps the NUL and the characters after it; without it the string would end at
    // the NUL.
    std::string root;
    const char* reason;  // nullptr: valid
  } cases[] = {
      {"", "root must not be empty"},
      {std::string("C:\\a\0b", 6), "root must not contain NUL"},
      {std::string("rel\0..", 6), "root must not contain NUL"},
      {"C:\\a\\..\\b", "parent traversal is not allowed"},
      {"..\\b", "parent traversal is not allowed"},
      {"relative\\dir", "root must be absolute at composition time"},
      {"C:", "root must be absolute at composition time"},
      {"\\w", "root must be absolute at composition time"},
      {"C:\\w", nullptr},
      {"\\\\server\\share\\w", nullptr},
      {"\\\\?\\C:\\w", nullptr},
  };
  for (const auto& c : cases) {
    NativeString root(c.root);
    auto checked = validate_composition_root(root);
    if (!c.reason) {
      EXPECT_TRUE(checked.has_value()) << c.root;
      // A valid root has no error to compare, so the row ends here.
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.root;
    // Compares the path too, which shows that the error carries the root exactly as given, even
    // when it is empty or contains a NUL.
    EXPECT_EQ(checked.error(), CompositionError::invalid_workspace_root(root, c.reason)) << c.root;
  }
}

// Calls check_workspace_roots directly, so no policy or ownership rule can interfere. In the first
// row three spellings share one key and only `C:\w` remains. In "first ungranted root reported",
// `C:\w\a` lies below `C:\w` and passes, `E:\b` fails, and `F:\c` is never looked at. The row with
// `C:\wx` shows that containment goes by whole path components, not by characters.
TEST(CheckWorkspaceRoots, ValidationDeduplicationAndCeiling) {
  using L = std::optional<std::vector<NativeString>>;
  struct Case {
    const char* name;
    // An absent list and an empty one are different inputs: an absent ceiling accepts any valid
    // root, an empty one accepts none.
    L requested, ceiling;
    // Holds either the two lists that should come back or the error; the loop branches on which
    // one is present.
    std::variant<SidePair<L>, CompositionError> expected;
  } cases[] = {
      {"one root in two spellings", paths({"C:\\w", "c:\\W\\", "C:\\.\\w"}), std::nullopt,
       SidePair<L>{paths({"C:\\w"}), std::nullopt}},
      {"verbatim and non-ASCII spellings of one root",
       paths({"\\\\?\\C:\\\u00c9t\u00e9", "c:\\\u00e9T\u00c9"}), paths({"C:\\"}),
       SidePair<L>{paths({"\\\\?\\C:\\\u00c9t\u00e9"}), paths({"C:\\"})}},
      {"below one of the ceiling roots", paths({"C:\\w\\src", "C:\\w"}), paths({"D:\\x", "C:\\w"}),
       SidePair<L>{paths({"C:\\w\\src", "C:\\w"}), paths({"D:\\x", "C:\\w"})}},
      {"a name prefix is not a parent", paths({"C:\\wx"}), paths({"C:\\w"}),
       CompositionError::workspace_root_not_granted(NativeString("C:\\wx"))},
      {"first ungranted root reported", paths({"C:\\w\\a", "E:\\b", "F:\\c"}), paths({"C:\\w"}),
       CompositionError::workspace_root_not_granted(NativeString("E:\\b"))},
      {"ceiling absent: any valid roots", paths({"C:\\a", "\\\\server\\share\\b"}), std::nullopt,
       SidePair<L>{paths({"C:\\a", "\\\\server\\share\\b"}), std::nullopt}},
      {"ceiling present but empty grants nothing", paths({"C:\\a"}), paths({}),
       CompositionError::workspace_root_not_granted(NativeString("C:\\a"))},
      {"empty requested list with an empty ceiling", paths({}), paths({}),
       SidePair<L>{paths({}), paths({})}},
      {"requested absent: ceiling alone passes", std::nullopt, paths({"C:\\w", "c:\\w"}),
       SidePair<L>{std::nullopt, paths({"C:\\w"})}},
      {"invalid requested root", paths({"relative\\dir"}), paths({"C:\\"}),
       CompositionError::invalid_workspace_root(NativeString("relative\\dir"),
                                                "root must be absolute at composition time")},
      {"invalid ceiling root", paths({"C:\\w"}), paths({""}),
       CompositionError::invalid_workspace_root(NativeString(""), "root must not be empty")},
  };
  for (const auto& c : cases) {
    auto checked = check_workspace_roots(c.requested, c.ceiling);
    if (const auto* error = std::get_if<CompositionError>(&c.expected)) {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), *error) << c.name;
    } else {
      ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error().display();
      // Compares spelling, order and absence on both sides, so an absent list returned as an empty
      // one would fail.
      EXPECT_EQ(*checked, std::get<SidePair<L>>(c.expected)) << c.name;
    }
  }
  // Also checks the rendered message: quoting doubles the backslash, and the C++ literal doubles
  // each one again.
  EXPECT_EQ(CompositionError::workspace_root_not_granted(NativeString("C:\\wx")).display(),
            "requested workspace root \"C:\\\\wx\" is outside the policy ceiling");
}

TEST(ComposeSandbox, CeilingWithoutRootListAcceptsAnyValidRequestedRoots) {
  // Kept on purpose: an absent ceiling list fixes no roots, so it grants
  // every valid root the request names, on any volume.
  auto sandbox = compose(SandboxPolicy{}, PolicyCeiling{},
                         paths({"C:\\w", "Z:\\elsewhere", "\\\\host\\share\\x"}));
  // All three roots come back in the order given, although they share no volume.
  EXPECT_EQ(sandbox.workspace_roots().requested,
            paths({"C:\\w", "Z:\\elsewhere", "\\\\host\\share\\x"}));
  // The ceiling list must stay absent and not turn into an empty list, which would mean that
  // nothing is granted.
  EXPECT_FALSE(sandbox.workspace_roots().ceiling.has_value());
  // Invalid roots are still refused.
  EXPECT_EQ(try_compose(SandboxPolicy{}, PolicyCeiling{}, paths({"C:\\w", "rel"})).error().kind,
            K::InvalidWorkspaceRoot);
}

// Gives the two sides different values wherever they are compared, so a swap of requested and
// ceiling inside compose_sandbox would be noticed. It then composes equal input twice to show that
// the token marks one composition and not its content.
TEST(ComposeSandbox, KeepsBothSidesAndAFreshToken) {
  // The single added rule makes the requested filesystem policy recognisable by its rule count.
  SandboxPolicy requested =
      with_rule(SandboxPolicy{}, selector_rule(current_relative_path(), FilesystemAccess::Write));
  PolicyCeiling ceiling{.policy = policy_of(FM::Unrestricted, NM::Enabled),
                        .workspace_roots = paths({"C:\\"}),
                        .environment = EnvironmentSpec::none()};
  const EnvironmentSpec environment = EnvironmentSpec::all();
  // compose_sandbox takes its request by value, so each call gets a newly built one. The policy,
  // environment and ceiling inside it refer to the locals above, which outlive both calls.
  auto request = [&] {
    return CompositionRequest{.workspace_roots = paths({"C:\\w"}),
                              .policy = requested,
                              .environment = environment,
                              .ceiling = ceiling};
  };
  ComposedSandbox first = compose_sandbox(request()).value();
  ComposedSandbox second = compose_sandbox(request()).value();

  EXPECT_EQ(first.filesystem().requested.rules.size(), 1u);
  EXPECT_EQ(first.filesystem().ceiling.mode, FM::Unrestricted);
  // The requested policy never sets a network mode, so this is the default, and it differs from
  // the ceiling's Enabled.
  EXPECT_EQ(first.network().requested.mode, NM::Disabled);
  EXPECT_EQ(first.network().ceiling.mode, NM::Enabled);
  EXPECT_EQ(first.environment().requested.base(), EnvironmentBase::All);
  EXPECT_EQ(first.environment().ceiling.base(), EnvironmentBase::None);
  EXPECT_EQ(first.workspace_roots().ceiling, paths({"C:\\"}));

  // The inputs were equal, so only the separate compositions can account for the difference.
  EXPECT_FALSE(first.token() == second.token());
  const InstanceToken copy = first.token();
  EXPECT_TRUE(copy == first.token());
  // A copied sandbox keeps the token of its source, so both still count as the same composition.
  ComposedSandbox copied_sandbox = first;
  EXPECT_TRUE(copied_sandbox.token() == first.token());
}

}  // namespace
}  // namespace quillmere::policy
