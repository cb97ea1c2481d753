/*
 * Exercises the verification on an installed machine set up by the fixture, mostly by changing one
 * thing at a time and checking which error variant comes back and what it carries. Table tests
 * either restore the object after each case or write a fresh one, so that a failure belongs to its
 * own case. Where a change would be caught by an earlier check, the marker is edited along with it
 * so that the intended check is reached. The last tests run child processes that compete for the
 * capability state.
 */
#include "windows/setup/verification.h"

#include <gtest/gtest.h>

#include "win32/child_role_testing.h"
#include "windows/capability/state.h"
#include "windows/capability/store.h"
#include "windows/capability/store_testing.h"
#include "windows/setup/installation_testing.h"

namespace quillmere::windows {
namespace {

using V = SetupVerificationErrorVariants;
using capability::testing::kChildSetupExitCode;
using capability::testing::store_of_role;

class VerificationTest : public testing::InstalledMachine {};

// The baseline for the other tests: since an untouched installation passes, a later failure can be
// put down to the change a test made.
TEST_F(VerificationTest, AFreshInstallationVerifies) { EXPECT_EQ(verify_message(), "verified"); }

TEST_F(VerificationTest, ProxyPortsReduceToTwoDistinctNonZeroPorts) {
  const auto stored = installed().proxy_ports;
  // Ordered here so that the cases do not depend on the order in which the installation stored its
  // ports.
  const std::uint16_t low = std::min(stored[0], stored[1]);
  const std::uint16_t high = std::max(stored[0], stored[1]);
  struct Case {
    std::vector<std::uint16_t> ports;
    bool passes;
  };
  // Going through the cases: {low, low} shrinks to one port, {0, low} has two distinct values but
  // a zero in front, and {low, high, 9} keeps three. The last one sorts to low, low, high and
  // reduces to the pair.
  const Case cases[] = {
      {{low, low}, false},     {{low}, false},           {{0, low}, false},
      {{low, high, 9}, false}, {{high, low, low}, true},  // sorted and de-duplicated to the pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ports));
    // Only this copy in memory changes, so there is nothing on disk to restore.
    InstalledSetup setup = installed();
    setup.proxy_ports = c.ports;
    auto verified = verify(setup);
    if (c.passes) {
      EXPECT_TRUE(verified) << verified.error().message();
    } else {
      ASSERT_FALSE(verified);
      const auto* invalid = verified.error().get_if<V::InvalidProxyPorts>();
      ASSERT_NE(invalid, nullptr) << verified.error().message();
      // {low, low} must come back with both entries, not in the reduced form the check works on.
      EXPECT_EQ(invalid->ports, c.ports);  // as stored
    }
  }
}

TEST_F(VerificationTest, EachObjectCarriesItsOwnDescriptor) {
  const std::string o = owner_;
  const std::string g = marker().accounts.group_sid;
  // Full access for the system, the administrators and the owner, without inheritance. It is the
  // base from which the cases below add or leave out one entry.
  const std::string three = "(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + o + ")";
  // The same three entries with OICI, which passes them on to files and subdirectories.
  const std::string three_inherited = "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + o + ")";
  const std::string rx = "(A;;0x1200a9;;;" + g + ")";
  const std::string r = "(A;;FR;;;" + g + ")";
  struct Case {
    std::string_view name;
    NativeString path;
    std::string dacl;
  };
  // Each list differs from the accepted one in one respect, such as a missing entry, an extra one,
  // another SID or the inheritance flags, so a check that ignored that respect would let its case
  // through.
  const Case cases[] = {
      {"state directory without inheritance", paths_.state_directory, three},
      {"bin without the group", paths_.bin, three},
      {"bin with the group read-only", paths_.bin, three + r},
      {"lock file inheritable", paths_.capability_lock, three_inherited},
      {"credentials without administrators", paths_.credentials, "(A;;FA;;;SY)(A;;FA;;;" + o + ")"},
      {"setup program with the group", paths_.setup_helper, three + rx},
      {"marker with another owner entry", paths_.marker,
       "(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-5-21-9-9-9-1)"},
      {"runner without the group", paths_.command_runner, three},
      {"runner with the group read-only", paths_.command_runner, three + r},
      {"manifest with the group executing", paths_.runner_manifest, three + rx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = setup_program::testing::sddl_of(c.path);
    // The owner stays correct, and the P flag keeps entries of the parent directory from being
    // merged in, so the DACL under test is exactly the one given.
    set_descriptor(c.path, "O:" + o + "D:P" + c.dacl);
    auto verified = verify();
    ASSERT_FALSE(verified);
    const auto* mismatch = verified.error().get_if<V::ProtectedSecurityDescriptorMismatch>();
    ASSERT_NE(mismatch, nullptr) << verified.error().message();
    EXPECT_EQ(mismatch->path, c.path);
    set_descriptor(c.path, before);
    // Shows that the restore worked; otherwise the next case could fail because of this one's
    // leftovers.
    ASSERT_EQ(verify_message(), "verified");
  }
  // The capability state's own read checks its file first.
  set_descriptor(paths_.capability_state, "O:" + o + "D:P" + three + r);
  // This case stands outside the table because it expects another variant: the capability store
  // refuses the file before the general descriptor check gets to it.
  auto verified = verify();
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().get_if<V::CapabilityStateInvalid>(), nullptr)
      << verified.error().message();
}

TEST_F(VerificationTest, DigestsNameTheirComponent) {
  struct Case {
    NativeString path;
    std::string bytes;
    std::string_view component;
  };
  // The last two cases append a single white space character, so the record would still decode to
  // the same values and only the digest can tell the difference.
  const Case cases[] = {
      {paths_.command_runner, "another runner", "command runner"},
      {paths_.setup_helper, "another setup program", "setup helper"},
      // The same fields, other white space: the digest fails before decoding.
      {paths_.runner_manifest, read(paths_.runner_manifest) + "\n", "command-runner manifest"},
      {paths_.credentials, read(paths_.credentials) + " ", "credential record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    const std::string before = read(c.path);
    // The rewrite has to leave the file's descriptor acceptable, because descriptors are checked
    // before digests and would otherwise fail first.
    rewrite(c.path, c.bytes);
    auto verified = verify();
    ASSERT_FALSE(verified);
    const auto* mismatch = verified.error().get_if<V::DigestMismatch>();
    ASSERT_NE(mismatch, nullptr) << verified.error().message();
    EXPECT_EQ(mismatch->component, c.component);
    // Comparing with the digest of the new bytes shows that the content now on disk was hashed,
    // not a value remembered from before.
    EXPECT_EQ(mismatch->actual, sha256_hex(c.bytes));
    rewrite(c.path, before);
  }
  // A digest recorded in upper case still matches.
  edit_marker([](SetupMarker& m) {
    // The manifest keeps its own copy of the runner digest, so the field comparison also meets the
    // edited text, not just the file digest checks.
    for (std::string* digest : {&m.setup_helper_sha256, &m.command_runner_sha256,
                                &m.runner_manifest_sha256, &m.credential_sha256})
      for (char& c : *digest) c = static_cast<char>(std::toupper(c));
  });
  EXPECT_EQ(verify_message(), "verified");
}

TEST_F(VerificationTest, EveryManifestFieldIsCompared) {
  const RunnerManifest original = decode_runner_manifest(read(paths_.runner_manifest)).value();
  // Records the new digest in the marker together with the new bytes. Without that, each case
  // below would end in DigestMismatch and never reach the decoder or the field comparison.
  auto write_manifest = [&](std::string_view bytes) {
    rewrite(paths_.runner_manifest, bytes);
    edit_marker([&](SetupMarker& m) { m.runner_manifest_sha256 = sha256_hex(bytes); });
  };
  struct Case {
    std::string_view field;
    std::function<void(RunnerManifest&)> change;
    std::string expected;
    std::string actual;
  };
  // Taken before any rewrite. The later edits touch only the manifest digest in the marker, so the
  // expected values in the table stay right. The lambdas refer to this object and need it to
  // outlive the loop.
  const SetupMarker m = marker();
  // Swapping the offline and online SIDs checks that a SID valid in one field is refused in the
  // other. The empty online_name checks that a blank value is compared like any other text.
  const Case cases[] = {
      {"version", [](RunnerManifest& r) { r.version = 2; }, "1", "2"},
      {"owner_sid", [](RunnerManifest& r) { r.owner_sid = "S-1-5-21-9"; }, owner_, "S-1-5-21-9"},
      {"group_name", [](RunnerManifest& r) { r.group_name = "g"; }, m.accounts.group_name, "g"},
      {"group_sid", [](RunnerManifest& r) { r.group_sid = "S-1-2"; }, m.accounts.group_sid,
       "S-1-2"},
      {"offline_name", [](RunnerManifest& r) { r.offline_name += "_"; }, m.accounts.offline_name,
       m.accounts.offline_name + "_"},
      {"offline_sid", [&](RunnerManifest& r) { r.offline_sid = m.accounts.online_sid; },
       m.accounts.offline_sid, m.accounts.online_sid},
      {"online_name", [](RunnerManifest& r) { r.online_name = ""; }, m.accounts.online_name, ""},
      {"online_sid", [&](RunnerManifest& r) { r.online_sid = m.accounts.offline_sid; },
       m.accounts.online_sid, m.accounts.offline_sid},
      {"command_runner_sha256",
       [](RunnerManifest& r) { r.command_runner_sha256 = std::string(64, '0'); },
       m.command_runner_sha256, std::string(64, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Starts again from the original each time, so exactly one field is wrong and the order of
    // comparison cannot hide it.
    RunnerManifest changed = original;
    c.change(changed);
    write_manifest(encode_record(changed).value());
    auto verified = verify();
    ASSERT_FALSE(verified);
    const auto* mismatch = verified.error().get_if<V::RunnerManifestFieldMismatch>();
    ASSERT_NE(mismatch, nullptr) << verified.error().message();
    EXPECT_EQ(mismatch->field, c.field);
    EXPECT_EQ(mismatch->expected, c.expected);
    EXPECT_EQ(mismatch->actual, c.actual);
  }

  // Passing forms: the runner digest in upper case, an unknown key, the
  // array form, white space around it; each under its own digest.
  RunnerManifest upper = original;
  // Digits are left as they are by toupper; only the letters a to f change.
  for (char& ch : upper.command_runner_sha256) ch = static_cast<char>(std::toupper(ch));
  std::string compact = encode_record(original).value();
  // The second entry cuts off the closing brace, adds a key and closes the object again:
  // `{"version":1}` would become `{"version":1,"extra":{"x":[1]}}`.
  const std::string passing[] = {
      encode_record(upper).value(),
      compact.substr(0, compact.size() - 1) + ",\"extra\":{\"x\":[1]}}",
      " \r\n\t" + compact + " \n",
  };
  for (const std::string& bytes : passing) {
    SCOPED_TRACE(bytes);
    write_manifest(bytes);
    EXPECT_EQ(verify_message(), "verified");
  }
  // These bytes pass the digest check, since write_manifest records their digest, and are then
  // refused by the decoder. The repeated version has the same value as the first, so it is the
  // repetition itself that is refused.
  const std::pair<std::string, std::string_view> refused[] = {
      {compact + "x", "trailing characters"},
      {"[1]", "invalid length 1, expected struct RunnerManifest with 9 elements"},
      {"\"m\"", "expected struct RunnerManifest"},
      {compact.substr(0, compact.size() - 1) + ",\"version\":1}", "duplicate field `version`"},
  };
  for (const auto& [bytes, message] : refused) {
    SCOPED_TRACE(bytes);
    write_manifest(bytes);
    auto verified = verify();
    ASSERT_FALSE(verified);
    ASSERT_NE(verified.error().get_if<V::RunnerManifestDecode>(), nullptr)
        << verified.error().message();
    // Looks for the decoder's reason as a part of the message, so the text around it may change.
    EXPECT_NE(verified.error().message().find(message), std::string::npos)
        << verified.error().message();
  }
}

TEST_F(VerificationTest, TheRunnerHandedOutIsTheOneChecked) {
  // Called directly, without the rest of the verification, because only the returned paths and
  // handles matter here.
  auto runner = verify_runner_manifest(installed());
  ASSERT_TRUE(runner) << runner.error().message();
  EXPECT_EQ(runner->runner_path, paths_.command_runner);
  EXPECT_EQ(runner->manifest_path, paths_.runner_manifest);
  // Held sharing read only: nobody replaces the runner meanwhile.
  auto writer = win32::CreateFileW(paths_.command_runner.to_utf16(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL);
  // The writer itself shares both reading and writing, so the refusal comes from the handle inside
  // `runner`, which must still be open at this point.
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), ERROR_SHARING_VIOLATION);
}

// The other process of the test below, given the state directory: holds
// its mutation lock (bytes 0 and 2), says whether it got it, and keeps it
// until told to go on.
QM_TEST_ROLE(HoldStateLock) {
  auto store = store_of_role(arguments);
  // A separate exit code keeps a child that could not set up its store apart from one that ran its
  // part.
  if (!store) return kChildSetupExitCode;
  auto locked = store->lock_for_mutation();
  // Answers in both cases, so the parent sees 'n' at once if the lock was not obtained. `locked`
  // stays in scope across the call, so the lock is held until the role returns.
  win32::testing_child::answer_parent(locked ? 'y' : 'n');
  return 0;
}

TEST_F(VerificationTest, ByteZeroHeldElsewhereForFifteenSecondsFails) {
  win32::testing_child::RoleChild child("HoldStateLock", {state_.to_utf16()});
  // Waiting for the answer ensures the child holds the lock before the verification asks for it.
  ASSERT_EQ(child.answer(), 'y');
  // Sets the clock to 1000000000 seconds after the Unix epoch, in units of 100 ns, 10000000 to the
  // second. With a test clock the wait can be measured exactly.
  win32::testing::set_test_clock(win32::kUnixEpochFileTime + 1'000'000'000ull * 10'000'000);
  const std::uint64_t before = win32::GetTickCount64();
  auto verified = verify();
  const std::uint64_t waited = win32::GetTickCount64() - before;
  // The child is finished before the assertions that can leave the test early.
  EXPECT_EQ(child.finish(), 0);
  ASSERT_FALSE(verified);
  const auto* invalid = verified.error().get_if<V::CapabilityStateInvalid>();
  ASSERT_NE(invalid, nullptr) << verified.error().message();
  // The error names the state file, although it was the lock that could not be taken.
  EXPECT_EQ(invalid->path, paths_.capability_state);
  EXPECT_NE(verified.error().message().find("after 15000 ms"), std::string::npos)
      << verified.error().message();
  // An exact comparison, so giving up early fails the test just as waiting too long does.
  EXPECT_EQ(waited, 15000u);
}

// Another process's launch, given the state directory: persists a new
// namespace SID under the mutation lock (2: the lock failed, 3: the write).
QM_TEST_ROLE(PersistNewNamespace) {
  auto store = store_of_role(arguments);
  if (!store) return kChildSetupExitCode;
  auto locked = store->lock_for_mutation();
  if (!locked) return 2;
  // Changes only the loaded copy; the file gets the new SID through persist, while the lock is
  // still held.
  locked->state.namespace_sid = capability::random_namespace_sid().value();
  return capability::CapabilityState::persist(*locked) ? 0 : 3;
}

// A launch of another process may persist its capability state while the
// rest of the read-back runs: capabilities.json is not held past its check.
TEST_F(VerificationTest, AnotherProcessPersistsDuringTheReadBack) {
  // No result of the role is -1, so a hook that never ran is not mistaken for a successful write.
  int persisted = -1;
  // The hook runs inside the verify_message() call below, on this stack, so capturing `persisted`
  // by reference is sound.
  testing::after_next_descriptor_checks([&] {
    persisted = win32::testing_child::run_role("PersistNewNamespace", {state_.to_utf16()});
  });
  EXPECT_EQ(verify_message(), "verified");
  // A zero needs both the mutation lock and capabilities.json to be free when the hook runs; if
  // the verification still held either, the child would report 2 or 3.
  EXPECT_EQ(persisted, 0);
}

}  // namespace
}  // namespace quillmere::windows
