/*
 * Pins what callers can observe of the Windows backend error: numeric tag, message, debug form,
 * cause chain and the mapping from runner session errors. Two small fake errors, one holding the
 * other, stand in for subsystem errors, so the text of the reported cause tells which level of the
 * chain was returned. The first test walks a table of all kinds, the second follows a chain link
 * by link, and the third feeds session errors through from_runner_session.
 */
#include "windows/backend_error.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::windows {
namespace {

using Kind = WindowsBackendError::Kind;
using policy::BackendPreflightError;
using policy::CommandSpecError;

// The end of the chain: it has no source() of its own, and asking a reference to it for one yields
// nothing.
struct Inner {
  std::string display() const { return "inner cause"; }
};

// A carried error with a cause of its own, to tell a transparent variant
// (which reports that cause) from a wrapping one (which reports the error).
struct Outer {
  // Held as a member because source() returns a reference to it, which stays valid as long as the
  // Outer does.
  Inner inner;
  std::string display() const { return "outer text"; }
  std::optional<ErrorRef> source() const { return ErrorRef(inner); }
};

// The native code is a parameter so the rows can tell an absent code from zero: 0 must print as
// Some(0) and nullopt as None.
runner::WindowsRunnerFailure token_failure(std::optional<std::uint32_t> native_code) {
  return {runner::RunnerStage::Token, runner::RunnerFailureCode::RunnerTokenOpen, native_code,
          "access denied"};
}

// Checks all 22 kinds, tags 0 to 21. The tags are written as numbers on purpose: inserting or
// moving a row in the header's list shifts the later ones and fails here.
TEST(WindowsBackendError, EveryVariantHasItsTagTextAndSource) {
  struct Case {
    WindowsBackendError error;
    std::uint8_t tag;
    std::string display;
    // nullopt means that source() must return nothing, which is a different expectation from a
    // cause with empty text.
    std::optional<std::string> source;  // the next cause's text
  };
  // Gives each carrying kind the same Outer. A transparent kind then reports "inner cause" as its
  // source and a wrapping one "outer text", so a wrong source rule in the header's list shows up
  // as the other string.
  auto carrying = [](Kind kind) { return WindowsBackendError::carrying(kind, Outer{}); };
  // Rows run in tag order. FilesystemShape and NetworkCombination have one row per reason, which
  // also checks the order of the hand-written reason tables, and RunnerFailure has one per form of
  // the native code.
  const std::vector<Case> cases = {
      {WindowsBackendError::backend_contract(
           BackendPreflightError::of(BackendPreflightError::Kind::BackendIdentityMismatch)),
       0, "prepared backend request belongs to a different backend instance", std::nullopt},
      {carrying(Kind::Setup), 1, "outer text", "inner cause"},
      {WindowsBackendError::filesystem_shape_error(FilesystemShapeReason::ExternalOwnership), 2,
       "Windows backend does not accept external filesystem ownership", std::nullopt},
      {WindowsBackendError::filesystem_shape_error(
           FilesystemShapeReason::MissingReadablePlatformBase),
       2,
       "Windows elevated filesystem enforcement requires a readable root or platform-minimal "
       "scope",
       std::nullopt},
      {WindowsBackendError::filesystem_shape_error(FilesystemShapeReason::SlashTmpScope), 2,
       "Windows backend cannot enforce the conventional Unix /tmp selector", std::nullopt},
      {WindowsBackendError::filesystem_shape_error(FilesystemShapeReason::UnboundedRootGlob), 2,
       "Windows backend rejects an unbounded glob rooted at a complete system volume",
       std::nullopt},
      {WindowsBackendError::network_combination_error(NetworkCombinationReason::ExternalOwnership),
       3, "Windows backend does not accept external network ownership", std::nullopt},
      {WindowsBackendError::network_combination_error(NetworkCombinationReason::UnixSocketPolicy),
       3, "Windows backend does not support pathname Unix socket policy", std::nullopt},
      {WindowsBackendError::network_combination_error(
           NetworkCombinationReason::UnrestrictedFilesystemWithRestrictedNetwork),
       3, "unrestricted filesystem access requires unrestricted direct networking on Windows",
       std::nullopt},
      {WindowsBackendError::network_combination_error(
           NetworkCombinationReason::RestrictedFilesystemWithCurrentIdentity),
       3, "restricted Windows filesystem enforcement requires a provisioned sandbox identity",
       std::nullopt},
      {carrying(Kind::NetworkGateway), 4, "outer text", "inner cause"},
      {carrying(Kind::NetworkRuntime), 5, "outer text", "inner cause"},
      {carrying(Kind::LocalIpcEnforcement), 6,
       "failed to apply Windows local-IPC enforcement: outer text", "outer text"},
      {WindowsBackendError::unsupported_capability(
           policy::BackendCapability::FilesystemUnrestricted),
       7,
       "Windows backend cannot safely enforce required capability: unrestricted filesystem "
       "execution",
       std::nullopt},
      {WindowsBackendError::invalid_lowering_modes(policy::FilesystemMode::Unrestricted,
                                                   policy::NetworkMode::Enabled),
       8, "invalid Windows native lowering modes: filesystem=Unrestricted, network=Enabled",
       std::nullopt},
      {WindowsBackendError::environment_preparation(
           CommandSpecError::of(CommandSpecError::Kind::EnvironmentNameContainsEquals)),
       9,
       "failed to prepare the Windows command environment: environment variable name must not "
       "contain '='",
       "environment variable name must not contain '='"},
      {WindowsBackendError::request_encoding(kFieldWorkingDirectory), 10,
       "Windows runner request field working directory contains an embedded NUL", std::nullopt},
      {carrying(Kind::FilesystemPlanning), 11,
       "failed to plan Windows filesystem enforcement: outer text", "outer text"},
      {carrying(Kind::FilesystemEnforcement), 12,
       "failed to apply Windows filesystem enforcement: outer text", "outer text"},
      {WindowsBackendError::from_runner_launch(Outer{}), 13,
       "failed to launch the authenticated Windows command runner: outer text", "outer text"},
      {carrying(Kind::RunnerProtocol), 14, "outer text", "inner cause"},
      // The stream error's cause is not reported.
      {carrying(Kind::StandardStream), 15, "outer text", std::nullopt},
      {carrying(Kind::RunnerBoundary), 16, "Windows parent process boundary failed: outer text",
       "outer text"},
      {WindowsBackendError::runner_failure(token_failure(5)), 17,
       "Windows command runner failed during Token/RunnerTokenOpen (Some(5)): access denied",
       std::nullopt},
      {WindowsBackendError::runner_failure(token_failure(0)), 17,
       "Windows command runner failed during Token/RunnerTokenOpen (Some(0)): access denied",
       std::nullopt},
      {WindowsBackendError::runner_failure(token_failure(std::nullopt)), 17,
       "Windows command runner failed during Token/RunnerTokenOpen (None): access denied",
       std::nullopt},
      {WindowsBackendError::of(Kind::ProcessTimedOut), 18,
       "the sandboxed Windows command exceeded its prepared timeout", std::nullopt},
      {carrying(Kind::RunnerDispatcherStart), 19,
       "failed to create the Windows runner lifecycle dispatcher: outer text", "outer text"},
      {carrying(Kind::TimeoutWatchdogStart), 20,
       "failed to create the Windows command timeout watchdog: outer text", "outer text"},
      {carrying(Kind::RunnerLifecycle), 21, "Windows command lifecycle failed: outer text",
       "outer text"},
  };
  for (const Case& c : cases) {
    // Adds the expected message to any failure in this pass, since the line number alone would not
    // tell which row failed.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.tag(), c.tag);
    EXPECT_EQ(c.error.display(), c.display);
    std::optional<ErrorRef> source = c.error.source();
    // Fatal, because the next step dereferences c.source whenever source is set; going on after a
    // mismatch could read an empty optional. It ends the whole test, so later rows are not
    // checked.
    ASSERT_EQ(source.has_value(), c.source.has_value());
    if (source) {
      EXPECT_EQ(source->message(), *c.source);
    }
  }
}

// Covers what the table leaves out: the second step of a chain, and the debug form of a nested
// error.
TEST(WindowsBackendError, WrappedCausesKeepEveryPrefixAndTheChain) {
  // A wrapping variant's source is the carried error, whose own source is the
  // next step.
  WindowsBackendError error = WindowsBackendError::carrying(Kind::LocalIpcEnforcement, Outer{});
  // A view into error, which is therefore kept in a named local for as long as the chain is
  // walked.
  std::optional<ErrorRef> first = error.source();
  ASSERT_TRUE(first);
  // The step from the carried Outer to its Inner is answered by Outer's own source(), not by the
  // backend error.
  std::optional<ErrorRef> second = first->source();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message(), "inner cause");
  // The chain has to end after Inner; a link that returned itself would send a caller printing
  // causes into an endless loop.
  EXPECT_FALSE(second->source());

  // BackendContract is transparent, so the message below is the preflight error's own, with no
  // prefix from the backend.
  WindowsBackendError contract = WindowsBackendError::backend_contract(
      BackendPreflightError::unsupported_capability(policy::BackendCapability::NetworkExternal));
  EXPECT_EQ(contract.display(),
            "backend cannot safely enforce required capability: external network enforcement");
  // The carried error's debug form is nested whole in parentheses. A wrapping kind would print "{
  // source: ... }" instead.
  EXPECT_EQ(contract.debug(),
            "BackendContract(UnsupportedCapability { capability: "
            "NetworkExternal })");
}

// Session kinds with a counterpart must arrive as that kind with its single prefix; the others
// must arrive as RunnerLifecycle with the session error's full text after the prefix.
TEST(WindowsBackendError, RunnerSessionFailuresMapToTheirVariants) {
  using Session = runner::RunnerSessionError;
  using SK = Session::Kind;
  Session closed = Session::of(SK::ResponseClosed);
  // The phase ends up in the message: "spawn" gives "during the spawn handshake" in the expected
  // text below.
  closed.phase = "spawn";
  Session mismatch = Session::of(SK::RunnerExitMismatch);
  // A value other than the default shows that the exit code survives the move into the carried
  // error: the message must say "code 3".
  mismatch.code = 3;
  struct Case {
    Session session;
    Kind kind;
    std::string display;
  };
  // The Protocol row takes its expected text from an equal frame error, so it checks that the text
  // passes through unchanged without fixing its wording. The last four rows have no case of their
  // own in the mapping and check its default branch.
  const std::vector<Case> cases = {
      {Session::carrying(SK::Launch, Outer{}), Kind::RunnerLaunch,
       "failed to launch the authenticated Windows command runner: outer text"},
      {Session::carrying(SK::StandardStream, Outer{}), Kind::StandardStream, "outer text"},
      {Session::from_protocol(runner::RunnerFrameError::version_mismatch(1)), Kind::RunnerProtocol,
       runner::RunnerFrameError::version_mismatch(1).display()},
      {Session::carrying(SK::Boundary, Outer{}), Kind::RunnerBoundary,
       "Windows parent process boundary failed: outer text"},
      {Session::runner_failure(token_failure(5)), Kind::RunnerFailure,
       "Windows command runner failed during Token/RunnerTokenOpen (Some(5)): access denied"},
      {Session::carrying(SK::DispatcherStart, Outer{}), Kind::RunnerDispatcherStart,
       "failed to create the Windows runner lifecycle dispatcher: outer text"},
      {Session::carrying(SK::WatchdogStart, Outer{}), Kind::TimeoutWatchdogStart,
       "failed to create the Windows command timeout watchdog: outer text"},
      {Session::of(SK::TimedOut), Kind::ProcessTimedOut,
       "the sandboxed Windows command exceeded its prepared timeout"},
      {Session::of(SK::SpawnHandshakeTimeout), Kind::RunnerLifecycle,
       "Windows command lifecycle failed: timed out waiting for the authenticated runner spawn "
       "response"},
      {closed, Kind::RunnerLifecycle,
       "Windows command lifecycle failed: authenticated runner response pipe closed during the "
       "spawn handshake"},
      {mismatch, Kind::RunnerLifecycle,
       "Windows command lifecycle failed: authenticated command runner exited with code 3 after "
       "reporting success"},
      {Session::of(SK::LifecycleConsumed), Kind::RunnerLifecycle,
       "Windows command lifecycle failed: the sandboxed command lifecycle was already consumed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    // from_runner_session takes its argument by value and moves parts out of it. c is const, so it
    // gets a copy and the table row stays intact.
    WindowsBackendError error = WindowsBackendError::from_runner_session(c.session);
    // The kind is compared as well as the text, since a StandardStream error displays just "outer
    // text", as any kind without a prefix would.
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.display(), c.display);
  }
  // The thread-start error stays the cause.
  const WindowsBackendError watchdog =
      WindowsBackendError::from_runner_session(Session::carrying(SK::WatchdogStart, Outer{}));
  // watchdog has to be a named value: a source taken from the temporary result of
  // from_runner_session would dangle once the statement ended.
  std::optional<ErrorRef> source = watchdog.source();
  ASSERT_TRUE(source);
  // Outer itself must be the cause. "inner cause" here would mean that the kind had become
  // transparent and that the link to the thread-start error was lost.
  EXPECT_EQ(source->message(), "outer text");
}

}  // namespace
}  // namespace quillmere::windows
