/*
 * Pins the numbers and texts of the capabilities, the arithmetic that turns a mode into its
 * capability, the behaviour of the capability set, and the wrapping of errors by SandboxError. The
 * numbers matter because they serve three uses at once: index into the text table, bit position in
 * the set, and offset within a mode block. A reordered enumerator, here or in one of the mode
 * enumerations, is meant to show up in these tests.
 */
#include "policy/capabilities.h"

#include <gtest/gtest.h>

#include <vector>

#include "policy/command.h"
#include "policy/environment_base.h"
#include "policy/filesystem.h"
#include "policy/network.h"

namespace quillmere::policy {
namespace {

using C = BackendCapability;

// The expected values are written out in full and not derived from the table under test, so a
// swapped row or a shifted number fails. An enumerator inserted in the middle moves the numbers
// after it, and the table in capabilities.cpp has to move with them.
TEST(BackendCapability, NumberingNamesAndTexts) {
  struct Case {
    C capability;
    int number;
    std::string_view name, text;
  } cases[] = {
      {C::CommandExecution, 0, "CommandExecution", "command execution"},
      {C::WorkingDirectory, 1, "WorkingDirectory", "working-directory resolution"},
      {C::StdioInherit, 2, "StdioInherit", "inherited standard streams"},
      {C::StdioNull, 3, "StdioNull", "null standard streams"},
      {C::StdioPipe, 4, "StdioPipe", "piped standard streams"},
      {C::TimeoutBackendDefault, 5, "TimeoutBackendDefault", "backend-default timeout"},
      {C::TimeoutLimit, 6, "TimeoutLimit", "explicit timeout limits"},
      {C::TimeoutDisabled, 7, "TimeoutDisabled", "disabled automatic timeouts"},
      {C::FilesystemRestricted, 8, "FilesystemRestricted", "restricted filesystem enforcement"},
      {C::FilesystemUnrestricted, 9, "FilesystemUnrestricted", "unrestricted filesystem execution"},
      {C::FilesystemExternal, 10, "FilesystemExternal", "external filesystem enforcement"},
      {C::FilesystemScopes, 11, "FilesystemScopes",
       "filesystem scope resolution, including workspace roots"},
      {C::FilesystemAbsoluteScopes, 12, "FilesystemAbsoluteScopes",
       "absolute filesystem scope resolution"},
      {C::FilesystemWorkspaceScopes, 13, "FilesystemWorkspaceScopes",
       "workspace-root filesystem scope resolution"},
      {C::FilesystemRootScopes, 14, "FilesystemRootScopes",
       "system-root filesystem scope resolution"},
      {C::FilesystemMinimalScopes, 15, "FilesystemMinimalScopes",
       "platform-minimal filesystem scope resolution"},
      {C::FilesystemTmpdirScopes, 16, "FilesystemTmpdirScopes",
       "temporary-directory filesystem scope resolution"},
      {C::FilesystemConventionalTemporaryScopes, 17, "FilesystemConventionalTemporaryScopes",
       "conventional temporary filesystem scope resolution"},
      {C::FilesystemGlobs, 18, "FilesystemGlobs", "filesystem deny-glob matching"},
      {C::FilesystemGlobScanDepth, 19, "FilesystemGlobScanDepth",
       "filesystem glob scan-depth semantics, including unbounded scans"},
      {C::FilesystemReadOnlySubpaths, 20, "FilesystemReadOnlySubpaths",
       "filesystem read-only subpaths"},
      {C::FilesystemMissingPathBehavior, 21, "FilesystemMissingPathBehavior",
       "filesystem missing-path behavior (error or skip)"},
      {C::FilesystemProtectedPaths, 22, "FilesystemProtectedPaths",
       "filesystem protected paths such as .git"},
      {C::NetworkDisabled, 23, "NetworkDisabled", "disabled network enforcement"},
      {C::NetworkEnabled, 24, "NetworkEnabled", "local network enforcement"},
      {C::NetworkExternal, 25, "NetworkExternal", "external network enforcement"},
      {C::NetworkDomainRules, 26, "NetworkDomainRules", "network domain rules"},
      {C::NetworkLocalAddressRestrictions, 27, "NetworkLocalAddressRestrictions",
       "network non-public and special-purpose address restrictions"},
      {C::NetworkResolvedTargets, 28, "NetworkResolvedTargets", "exact resolved network targets"},
      {C::NetworkLocalIpcIsolation, 29, "NetworkLocalIpcIsolation", "pathname local-IPC isolation"},
      {C::NetworkLocalIpcRules, 30, "NetworkLocalIpcRules", "per-path local-IPC allow rules"},
      {C::NetworkLocalIpcDenyRules, 31, "NetworkLocalIpcDenyRules",
       "explicit local-IPC deny rules"},
      {C::NetworkWindowsNamedPipeRules, 32, "NetworkWindowsNamedPipeRules",
       "Windows named-pipe local-IPC rules"},
      {C::EnvironmentAll, 33, "EnvironmentAll", "all inherited environment variables"},
      {C::EnvironmentCore, 34, "EnvironmentCore", "backend-selected core environment variables"},
      {C::EnvironmentNone, 35, "EnvironmentNone", "an empty inherited environment"},
      {C::EnvironmentFilters, 36, "EnvironmentFilters", "environment include and exclude filters"},
      {C::EnvironmentOverrides, 37, "EnvironmentOverrides", "environment set and remove overrides"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.capability), c.number);
    EXPECT_EQ(name_of(c.capability), c.name);
    EXPECT_EQ(display_text(c.capability), c.text);
  }
  // The last enumerator is 37, so the count must be 38. The count sizes the text table and bounds
  // the loops below.
  EXPECT_EQ(static_cast<std::size_t>(C::EnvironmentOverrides) + 1, kBackendCapabilityCount);
  // Every capability has its own name and text.
  for (std::size_t i = 0; i < kBackendCapabilityCount; ++i)
    for (std::size_t j = i + 1; j < kBackendCapabilityCount; ++j) {
      // With j starting at i + 1, each pair is compared once. Besides copied rows this finds two
      // or more rows left blank, as their empty texts would be equal.
      EXPECT_NE(name_of(C(i)), name_of(C(j)));
      EXPECT_NE(display_text(C(i)), display_text(C(j)));
    }
}

// capability_of_mode only adds two numbers, so it is right just as long as each mode enumeration
// keeps the order of its capability block. The cases check positions within the five blocks:
// streams, timeout, filesystem, network and environment.
TEST(BackendCapability, ModeBlocksFollowTheModeOrder) {
  // Position zero gives the block's first capability itself; Pipe at position two gives 2 + 2 = 4,
  // StdioPipe.
  EXPECT_EQ(capability_of_mode(C::StdioInherit, StdioMode::Inherit), C::StdioInherit);
  EXPECT_EQ(capability_of_mode(C::StdioInherit, StdioMode::Pipe), C::StdioPipe);
  // The timeout block starts at 5, so Limit at position one gives 6 and Disabled at position two
  // gives 7.
  EXPECT_EQ(capability_of_mode(C::TimeoutBackendDefault, TimeoutPolicy::Kind::Limit),
            C::TimeoutLimit);
  EXPECT_EQ(capability_of_mode(C::TimeoutBackendDefault, TimeoutPolicy::Kind::Disabled),
            C::TimeoutDisabled);
  // External is at position two, so 8 + 2 = 10. A wrong position would still give a valid
  // capability, only a different one, and nothing but a check like this would notice.
  EXPECT_EQ(capability_of_mode(C::FilesystemRestricted, FilesystemMode::External),
            C::FilesystemExternal);
  EXPECT_EQ(capability_of_mode(C::NetworkDisabled, NetworkMode::Enabled), C::NetworkEnabled);
  // The environment block starts at 33: Core gives 34 and None gives 35. The two capabilities
  // after them, filters and overrides, belong to no base.
  EXPECT_EQ(capability_of_mode(C::EnvironmentAll, EnvironmentBase::Core), C::EnvironmentCore);
  EXPECT_EQ(capability_of_mode(C::EnvironmentAll, EnvironmentBase::None), C::EnvironmentNone);
}

TEST(CapabilitySet, HoldsEachOnceInEnumerationOrder) {
  CapabilitySet set;
  EXPECT_TRUE(set.empty());
  // Inserted out of order and with StdioPipe twice, which sets bits 37, 4 and 0. The set therefore
  // has size 3.
  for (C c : {C::EnvironmentOverrides, C::StdioPipe, C::CommandExecution, C::StdioPipe})
    set.insert(c);
  EXPECT_EQ(set.size(), 3u);
  // Iteration takes the lowest set bit first and then clears it, so the order is 0, 4, 37 whatever
  // the order of insertion.
  EXPECT_EQ(std::vector<C>(set.begin(), set.end()),
            (std::vector<C>{C::CommandExecution, C::StdioPipe, C::EnvironmentOverrides}));
  EXPECT_TRUE(set.contains(C::StdioPipe));
  EXPECT_FALSE(set.contains(C::StdioNull));
  // Equality compares the bits alone, so another order and a repeated member make no difference.
  EXPECT_EQ(set, (CapabilitySet{C::StdioPipe, C::EnvironmentOverrides, C::CommandExecution,
                                C::CommandExecution}));
  EXPECT_NE(set, (CapabilitySet{C::StdioPipe}));
}

// One source error goes through each kind, so only the prefix changes between the cases.
TEST(SandboxError, PrefixesTheSourceText) {
  auto source = CommandSpecError::of(CommandSpecError::Kind::EmptyProgram);
  struct Case {
    SandboxError::Kind kind;
    std::string_view prefix;
  } cases[] = {
      {SandboxError::Kind::Preparation, "sandbox preparation failed: "},
      {SandboxError::Kind::Launch, "sandbox launch failed: "},
      {SandboxError::Kind::Status, "sandbox status check failed: "},
      {SandboxError::Kind::Wait, "sandbox wait failed: "},
      {SandboxError::Kind::Termination, "sandbox termination failed: "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SandboxError(c.kind, source).display(),
              std::string(c.prefix) + "command program must not be empty");

  SandboxError error(SandboxError::Kind::Launch, source);
  // The copy shares the source with the original, and the typed error must still be reachable
  // through it. The null check is an ASSERT because the next line dereferences the pointer, which
  // source_as leaves null when the type differs.
  SandboxError copy = error;
  ASSERT_NE(copy.source_as<CommandSpecError>(), nullptr);
  EXPECT_EQ(*copy.source_as<CommandSpecError>(), source);
  // The source's own text comes without the lifecycle prefix.
  EXPECT_EQ(copy.source_display(), "command program must not be empty");
}

}  // namespace
}  // namespace quillmere::policy
