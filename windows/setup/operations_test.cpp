/*
 * Tests verifying, installing, uninstalling and reading the status of the Windows setup, at two
 * levels. The OperationsTest cases start from an installation their base fixture made and pass
 * lambdas in place of the program run and the ACL restore, so a case can count calls, probe locks
 * in the middle of an operation or return a chosen error. The ProgramOperationsTest cases call the
 * plain functions and compare status, ACLs and the owner binding around them. Steps within a case
 * build on the state left by earlier ones, including the token elevation setting, so their order
 * matters.
 */
#include "windows/setup/operations.h"

#include <gtest/gtest.h>

#include "win32/fault.h"
#include "win32/filtering.h"
#include "win32/security.h"
#include "windows/bin/windows_setup/wfp_policy.h"
#include "windows/capability/state_error.h"
#include "windows/filesystem/enforce.h"
#include "windows/setup/built_setup_testing.h"
#include "windows/setup/current_user.h"
#include "windows/setup/installation_testing.h"
#include "windows/setup/state_directory.h"
#include "windows/setup/status.h"

namespace quillmere::windows {
namespace {

using W = WindowsSetupErrorVariants;

class OperationsTest : public testing::InstalledMachine {
 protected:
  // Names a state root other than the fixture's, where no installation exists until a test makes
  // one. The unchecked value() relies on the mapped path being absolute, since
  // with_state_directory refuses a relative one.
  WindowsSetupOptions elsewhere() const {
    return WindowsSetupOptions{}
        .with_state_directory(NativeString(win32::standin::on_test_machine("C:\\other")))
        .value();
  }
};

TEST_F(OperationsTest, VerifyDemandsReady) {
  auto verified = verify_windows_setup(options_);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, installed());
  // As the owner's unelevated programs verify it before each launch.
  win32::testing::set_token_elevation(false);
  auto unelevated = verify_windows_setup(options_);
  EXPECT_TRUE(unelevated) << unelevated.error().message();
  // Elevation comes back before the next block, which replaces the DACLs of the WFP objects.
  win32::testing::set_token_elevation(true);
  // A provider and sublayer there before, readable by Administrators only,
  // fail that check until an install grants the owner read on them.
  {
    // The display name is passed as a non-const pointer, so the text sits in a local string that
    // outlives the open call.
    std::u16string name = u"test";
    win32::FWPM_SESSION0 session{};
    session.displayData.name = name.data();
    auto engine = win32::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &session);
    ASSERT_TRUE(engine);
    // The descriptor's DACL has a single entry, which allows generic all to the built-in
    // Administrators group. The buffer must outlive the DACL taken from it on the next statement,
    // which refers into it.
    const win32::SecurityBuffer admins =
        *win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;;GA;;;BA)",
                                                                     SDDL_REVISION_1);
    const win32::SecurityView dacl = *win32::GetSecurityDescriptorDacl(admins)->dacl;
    // DACL_SECURITY_INFORMATION confines the change to the DACL; the object's owner and group stay
    // as they were.
    ASSERT_TRUE(win32::FwpmProviderSetSecurityInfoByKey0(*engine, kWfpProviderKey,
                                                         DACL_SECURITY_INFORMATION, dacl));
    ASSERT_TRUE(win32::FwpmSubLayerSetSecurityInfoByKey0(*engine, kWfpSublayerKey,
                                                         DACL_SECURITY_INFORMATION, dacl));
    ASSERT_TRUE(win32::FwpmEngineClose0(*engine));
  }
  // An elevated token would still match the Administrators entry, so the lost read access shows
  // only with elevation off.
  win32::testing::set_token_elevation(false);
  auto unreadable = verify_windows_setup(options_);
  ASSERT_FALSE(unreadable);
  // The sublayer was closed off as well, but the provider is the one the message has to name.
  EXPECT_NE(unreadable.error().message().find("WFP provider"), std::string::npos)
      << unreadable.error().message();
  win32::testing::set_token_elevation(true);
  // The policy is installed again from the names, SIDs and ports already in the marker, so it
  // agrees with the installation that the next verification reads.
  const SetupMarker record = marker();
  ASSERT_TRUE(setup_program::install_wfp_policy(
      owner_, record.accounts.offline_name, record.accounts.offline_sid, namespace_rid_sid(),
      record.proxy_ports, [](SetupStage, std::string_view) {}));
  win32::testing::set_token_elevation(false);
  auto granted = verify_windows_setup(options_);
  EXPECT_TRUE(granted) << granted.error().message();
  win32::testing::set_token_elevation(true);

  auto missing = verify_windows_setup(elsewhere());
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().get_if<W::Missing>(), nullptr);
  EXPECT_NE(missing.error().message().find("Windows elevated setup is missing at"),
            std::string::npos);

  // Only the version changes here, so the mismatch must report 1 as expected and 2 as found.
  edit_marker([](SetupMarker& m) { m.version = 2; });
  auto stale = verify_windows_setup(options_);
  ASSERT_FALSE(stale);
  const auto* version = stale.error().get_if<W::VersionMismatch>();
  ASSERT_NE(version, nullptr) << stale.error().message();
  EXPECT_EQ(version->expected, 1u);
  EXPECT_EQ(version->actual, 2u);
  // The version goes back to 1 in the same edit, which leaves the foreign owner SID as the only
  // altered field.
  edit_marker([](SetupMarker& m) {
    m.version = 1;
    m.owner_sid = "S-1-5-21-9-9-9-1";
  });
  EXPECT_EQ(verify_windows_setup(options_).error().get_if<W::OwnerMismatch>()->actual,
            "S-1-5-21-9-9-9-1");
}

// The injected run returns no installation of its own: an error from it is passed on, and after a
// success the result comes from verifying what is on disk.
TEST_F(OperationsTest, InstallReportsTheRunOrTheVerification) {
  int runs = 0;
  auto installed_elsewhere = install_windows_setup_with(
      elsewhere(),
      [&](const WindowsSetupOptions& options,
          SetupOperation operation) -> Result<void, WindowsSetupError> {
        ++runs;
        EXPECT_EQ(operation, SetupOperation::Install);
        // The options carry only the root, so the owner's own directory beneath it is resolved
        // here, as the steps need the full path.
        NativeString directory = resolve_setup_state_directory(options, owner_).value();
        EXPECT_TRUE(win32::create_directory_all(win32::standin::on_test_machine(u"C:\\other")));
        auto made = testing::install_with_setup_steps(directory, owner_, "setup", "runner");
        EXPECT_TRUE(made) << made.error();
        return {};
      });
  // The same accounts, group and filters serve both directories' markers.
  ASSERT_TRUE(installed_elsewhere) << installed_elsewhere.error().message();
  EXPECT_EQ(runs, 1);

  // A good installation already exists under these options, yet the cancellation is returned and
  // not a verification of what was there.
  auto refused = install_windows_setup_with(
      options_, [](const WindowsSetupOptions&, SetupOperation) -> Result<void, WindowsSetupError> {
        return Err(WindowsSetupError(W::ElevationCanceled{}));
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant_name(), "ElevationCanceled");

  // The program said it succeeded; the read-back decides.
  rewrite(paths_.setup_helper, "changed");
  // This run changes nothing and claims success, so the altered helper file is still in place when
  // the installation is read back.
  auto unverified = install_windows_setup_with(
      options_, [](const WindowsSetupOptions&, SetupOperation) -> Result<void, WindowsSetupError> {
        return {};
      });
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().variant_name(), "Verification");
}

// The two callbacks look at the lock from inside the uninstall. During the restore a new launch
// must be turned away, and by the time the program runs the exclusion must have been released, so
// that it can be taken again.
TEST_F(OperationsTest, UninstallHoldsTheExclusionForTheRestoreOnly) {
  // This second store covers the same state directory, so it contends with the uninstall for the
  // same lock file.
  capability::CapabilityStore store(state_, owner_);
  bool restore_saw_exclusion = false, run_saw_it_free = false;
  auto uninstalled = uninstall_windows_setup_with(
      options_,
      [&](const WindowsSetupOptions&, SetupOperation operation) -> Result<void, WindowsSetupError> {
        EXPECT_EQ(operation, SetupOperation::Uninstall);
        // The lock result is a temporary, so a lock gained here is gone after this statement and
        // does not hinder the rest of the uninstall.
        run_saw_it_free = store.lock_uninstall_exclusion().has_value();
        // The uninstall succeeds only if the marker is gone afterwards; a run that merely returned
        // success would end in HelperExitMismatch.
        EXPECT_TRUE(win32::DeleteFileW(paths_.marker.to_utf16()));
        return {};
      },
      [&](const capability::CapabilityStore& given) -> Result<void, ForeignError> {
        EXPECT_EQ(given.lock_path(), paths_.capability_lock);
        auto launch = store.lock_sandbox_lifetime();
        // The kind is checked too, so a launch that failed for some other reason would not pass as
        // proof of the exclusion.
        restore_saw_exclusion =
            !launch &&
            launch.error().kind == capability::CapabilityStateError::Kind::UninstallInProgress;
        return {};
      });
  ASSERT_TRUE(uninstalled) << uninstalled.error().message();
  EXPECT_TRUE(restore_saw_exclusion);
  EXPECT_TRUE(run_saw_it_free);
}

// Takes the refusals in the order an uninstall can meet them: nothing installed, an active child,
// a failed restore, a marker left behind and a missing lock file. The counters show how far each
// attempt got.
TEST_F(OperationsTest, UninstallStopsAtEachRefusal) {
  int runs = 0, restores = 0;
  // Returns success without deleting the marker, which the later case with exit code 0 depends on.
  auto run = [&](const WindowsSetupOptions&, SetupOperation) -> Result<void, WindowsSetupError> {
    ++runs;
    return {};
  };
  auto restore = [&](const capability::CapabilityStore&) -> Result<void, ForeignError> {
    ++restores;
    return {};
  };
  // Never installed: nothing at all happens.
  EXPECT_TRUE(uninstall_windows_setup_with(elsewhere(), run, restore));
  EXPECT_EQ(runs + restores, 0);

  {
    // A launch's child holds byte 1 shared.
    capability::CapabilityStore store(state_, owner_);
    // The lifetime lock lasts until the end of this block; held any longer, it would stop the
    // following cases at the same refusal.
    auto launch = store.lock_sandbox_lifetime();
    ASSERT_TRUE(launch);
    auto active = uninstall_windows_setup_with(options_, run, restore);
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().message(),
              "cannot uninstall Windows setup while a sandbox child is active");
    EXPECT_EQ(runs + restores, 0);
  }

  // This restore replaces the counting one and fails, and runs staying at 0 shows that the program
  // is not started after a failed restore.
  auto failing = uninstall_windows_setup_with(
      options_, run, [&](const capability::CapabilityStore&) -> Result<void, ForeignError> {
        return Err(ForeignError(IoError::invalid_data("restore refused")));
      });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().variant_name(), "UninstallFilesystemCleanup");
  EXPECT_EQ(runs, 0);
  // The exclusion went with the failure.
  EXPECT_TRUE(capability::CapabilityStore(state_, owner_).lock_uninstall_exclusion());

  // The program reported success, yet the marker is still there.
  auto kept = uninstall_windows_setup_with(options_, run, restore);
  ASSERT_FALSE(kept);
  ASSERT_NE(kept.error().get_if<W::HelperExitMismatch>(), nullptr) << kept.error().message();
  // Exit code 0 inside a mismatch error means that the program claimed success while the marker
  // contradicted it.
  EXPECT_EQ(kept.error().get_if<W::HelperExitMismatch>()->exit_code, 0u);

  // A state directory without its lock file: the lock is never created.
  ASSERT_TRUE(win32::DeleteFileW(paths_.capability_lock.to_utf16()));
  auto uncoordinated = uninstall_windows_setup_with(options_, run, restore);
  ASSERT_FALSE(uncoordinated);
  EXPECT_EQ(uncoordinated.error().variant_name(), "UninstallCoordination");
  // The lookup yields false for an absent file, so this shows that the refused uninstall did not
  // bring the lock file back.
  EXPECT_FALSE(win32::GetFileAttributesW(paths_.capability_lock.to_utf16()));
}

}  // namespace
}  // namespace quillmere::windows

namespace quillmere::windows {
namespace {

// The four operations through the built setup program, on a machine root of
// its own with a placeholder runner.
class ProgramOperationsTest : public ::testing::Test {
 protected:
  // A fatal assertion inside the helper returns only from the helper. The wrapper turns it into a
  // failure of SetUp, after which googletest skips the test body.
  void SetUp() override {
    win32::testing::set_token_elevation(true);
    ASSERT_NO_FATAL_FAILURE(testing::make_built_setup_options(options_));
  }
  // Neither value stays forced for tests that run later in the same process.
  void TearDown() override { win32::testing::set_token_elevation(std::nullopt); }

  // Folds a failed read into the returned text, so a comparison with "ready" or "missing" prints
  // the error message when it fails.
  std::string status() const {
    auto read = read_windows_setup_status(options_);
    return read ? std::string(read->name()) : read.error().message();
  }

  // Declared before the options, so the machine exists before they are filled in and is destroyed
  // after them.
  win32::standin::TestMachine machine_;
  WindowsSetupOptions options_;
};

TEST_F(ProgramOperationsTest, InstallVerifyUninstall) {
  EXPECT_EQ(status(), "missing");
  auto nothing = uninstall_windows_setup(options_);  // nothing there yet
  EXPECT_TRUE(nothing) << nothing.error().message();
  auto installed = install_windows_setup(options_);
  // The skip has to come before the assertion, which would otherwise count an install that Wine
  // stopped as a failure.
  QM_SKIP_IF_WINE_STOPPED_INSTALL(installed);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(status(), "ready");
  auto verified = verify_windows_setup(options_);
  ASSERT_TRUE(verified) << verified.error().message();
  // What install returned must equal what a fresh verification reads back.
  EXPECT_EQ(*verified, *installed);
  auto removed = uninstall_windows_setup(options_);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(status(), "missing");
  EXPECT_EQ(verify_windows_setup(options_).error().variant_name(), "Missing");
}

}  // namespace
}  // namespace quillmere::windows

namespace quillmere::windows {
namespace {

// A launch's write grant on C:\work\w is taken back before the program
// removes the rest.
TEST_F(ProgramOperationsTest, UninstallRestoresTheManagedAclsFirst) {
  auto installed = install_windows_setup(options_);
  QM_SKIP_IF_WINE_STOPPED_INSTALL(installed);
  ASSERT_TRUE(installed) << installed.error().message();
  const NativeString work(win32::standin::on_test_machine("C:\\work\\w"));
  ASSERT_TRUE(win32::create_directory_all(work.to_utf16()));
  // The security descriptor as text, taken before any grant, is the baseline that the uninstall
  // must bring back.
  const std::string before = setup_program::testing::sddl_of(work);
  {
    // The block ends the lifetime lock and closes the pinned handle before the uninstall, which
    // refuses to start while a sandbox child counts as active.
    capability::CapabilityStore store(installed->state_directory, installed->owner_sid);
    auto lifetime = store.lock_sandbox_lifetime();
    ASSERT_TRUE(lifetime);
    filesystem::FilesystemEnforcementPlan plan;
    // A filler with the length of a SHA-256 in hex, 64 digits; no real profile is hashed here.
    plan.profile_sha256 = std::string(64, 'a');
    plan.base_path = work;
    // The rights allow reading the descriptor and replacing its DACL. Delete sharing is left out,
    // so the directory cannot be renamed or removed while the handle is open.
    auto pinned =
        open_pinned_path(work, WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(pinned);
    plan.targets.push_back({std::move(*pinned), {}, filesystem::TargetKind::WriteRoot});
    auto enforced = filesystem::enforce_filesystem_acls(
        plan, store,
        {installed->accounts.group_sid,
         {installed->accounts.offline_sid, installed->accounts.online_sid}});
    ASSERT_TRUE(enforced) << enforced.error().message();
  }
  // Without this check, the comparison after the uninstall would also pass if no grant had ever
  // been written.
  ASSERT_NE(setup_program::testing::sddl_of(work), before);
  auto removed = uninstall_windows_setup(options_);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(setup_program::testing::sddl_of(work), before);
  EXPECT_EQ(status(), "missing");
}

// An uninstall stopped after the state directory went, before the owner
// binding was cleared: the next uninstall has no directory to remove but
// runs the program all the same, which clears the binding.
TEST_F(ProgramOperationsTest, AnUninstallFindingOnlyTheBindingClearsIt) {
  auto installed = install_windows_setup(options_);
  QM_SKIP_IF_WINE_STOPPED_INSTALL(installed);
  ASSERT_TRUE(installed) << installed.error().message();
  const std::string owner = current_user_sid().value();
  // Resolved while the installation is whole, because the path is needed after the directory has
  // gone, to look up the binding.
  const NativeString state = resolve_setup_state_directory(options_, owner).value();
  // The fault stops the program at its registry value deletion, so the first uninstall fails with
  // the directory already removed.
  win32::testing::write_fault_file("RegDeleteValueW 1 exit 3");
  EXPECT_FALSE(uninstall_windows_setup(options_));
  win32::testing::write_fault_file("");
  EXPECT_FALSE(win32::GetFileAttributesW(state.to_utf16()));
  // The binding must still be there at this point, or finding it gone after the second uninstall
  // would prove nothing.
  ASSERT_TRUE(owner_binding_names(owner, state));
  auto removed = uninstall_windows_setup(options_);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(owner_binding_names(owner, state));
  EXPECT_EQ(status(), "missing");
}

}  // namespace
}  // namespace quillmere::windows

namespace quillmere::windows {
namespace {

// A runtime holds what verify_runner_manifest gives it for its whole life.
// Meanwhile an install refuses and leaves the installation ready, and an
// uninstall stops with the installation reading as missing; once the
// runtime has gone, both go through.
TEST_F(ProgramOperationsTest, AnIdleRuntimeKeepsAnInstallOutAndLeavesAStoppedUninstallMissing) {
  auto installed = install_windows_setup(options_);
  QM_SKIP_IF_WINE_STOPPED_INSTALL(installed);
  ASSERT_TRUE(installed) << installed.error().message();
  {
    // The runtime's hold lasts to the end of this block, across both the refused install and the
    // stopped uninstall.
    auto runtime = verify_runner_manifest(*installed);
    ASSERT_TRUE(runtime) << runtime.error().message();
    auto again = install_windows_setup(options_);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("while a runtime holds"), std::string::npos)
        << again.error().message();
    // The refusal must come before anything is altered: the status is still ready and the verified
    // value still equals the first install's.
    EXPECT_EQ(status(), "ready");
    auto verified = verify_windows_setup(options_);
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(*verified, *installed);

    auto removed = uninstall_windows_setup(options_);
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().message().find("failed to remove setup file"), std::string::npos)
        << removed.error().message();
    // The uninstall failed on a file, but by then it had gone far enough that the status no longer
    // finds an installation.
    EXPECT_EQ(status(), "missing");
  }
  // With the runtime gone, the same call finishes the removal from the half-removed state.
  auto removed = uninstall_windows_setup(options_);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(status(), "missing");
}

}  // namespace
}  // namespace quillmere::windows
