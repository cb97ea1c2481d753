#include "windows/filesystem/materialize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "win32/child_role_testing.h"
#include "win32/fault.h"
#include "win32/testing/test_machine.h"
#include "windows/filesystem/enforcement_testing.h"

namespace quillmere::windows::filesystem {
namespace {

using Kind = FilesystemAclError::Kind;

// The nonce of the pending journal of `store`, read without the lock (whose
// holder may be the caller).
capability::MarkerNonce pending_nonce(const capability::CapabilityStore& store) {
  auto file = win32::CreateFileW(store.state_path().to_utf16(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  std::string bytes(1 << 16, '\0');
  auto read = win32::ReadFile(
      *file, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  bytes.resize(read.value_or(0));
  return capability::CapabilityState::decode(bytes)->pending_materialization->marker_nonce;
}

// The launch of the tests below in a child: the plan it is given, stopped
// (dying with kCrashExitCode) before the materialization step it names,
// after leaving at the path it names what it says: "half the nonce" (of
// the pending journal, written into the existing marker there), "a file"
// (made there), "nothing".
QM_TEST_ROLE(EnforceStoppedBeforeStep) {
  auto child = testing::EnforcementTest::enforcement_child(arguments, 3);
  if (!child) return capability::testing::kChildSetupExitCode;
  const std::string stop = utf16_to_utf8_lossy(arguments[1]);
  const std::u16string leave = arguments[2];
  const std::u16string at = arguments[3];
  if (leave != u"half the nonce" && leave != u"a file" && leave != u"nothing") {
    return capability::testing::kChildSetupExitCode;
  }
  testing::before_materialization_step([&](std::string_view step) {
    if (step != stop) return;
    if (leave == u"half the nonce") {
      auto file = win32::CreateFileW(at, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
      const auto nonce = pending_nonce(child->store);
      if (!file || !win32::WriteFile(*file, std::span(nonce).first(16))) std::_Exit(2);
    } else if (leave == u"a file") {
      testing::EnforcementTest::make_file(at.c_str());
    }
    std::_Exit(capability::testing::kCrashExitCode);
  });
  return testing::EnforcementTest::enforce_as_child(*child);
}

class MaterializeTest : public testing::EnforcementTest {
 protected:
  void SetUp() override {
    EnforcementTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    make_directories({u"C:\\work\\w", u"C:\\work\\r"});
  }
  static NativeString marker_of(const char* directory) {
    return NativeString(path(directory).wtf8() + "\\.quillmere-materialized-path");
  }
  static FilesystemEnforcementPlan nested_plan() {
    return plan_of({{"C:\\work\\w", TargetKind::WriteRoot}},
                   {{"C:\\work\\w\\a\\b", MissingTargetKind::ReadOnlySubpath, "C:\\work\\w"},
                    {"C:\\work\\w\\a\\c", MissingTargetKind::ProtectedPath, "C:\\work\\w"},
                    {"C:\\work\\gone", MissingTargetKind::MissingRoot, nullptr}});
  }
  // The marker's bytes, or none.
  static std::optional<std::vector<std::uint8_t>> content_of(const NativeString& file) {
    auto handle =
        win32::CreateFileW(file.to_utf16(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!handle) return std::nullopt;
    std::vector<std::uint8_t> bytes(64);
    auto read = win32::ReadFile(*handle, bytes);
    if (!read) return std::nullopt;
    bytes.resize(*read);
    return bytes;
  }
  static void rewrite(const NativeString& file, std::vector<std::uint8_t> bytes) {
    auto handle =
        win32::CreateFileW(file.to_utf16(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(win32::WriteFile(*handle, bytes));
  }
};

// Each directory from below the anchor down to the target is made once,
// owner-only, with its own marker of 32 bytes and its own record; a
// missing rule root is left alone.
TEST_F(MaterializeTest, MakesEachDirectoryOfTheChainOnce) {
  auto enforced = enforce(nested_plan());
  ASSERT_TRUE(enforced) << enforced.error().message();
  const capability::CapabilityState state = locked_state();
  ASSERT_EQ(state.materialized_objects.size(), 3u);
  auto directory_form = build_materialization_descriptor(owner_, DescriptorForm::Directory);
  auto marker_form = build_materialization_descriptor(owner_, DescriptorForm::Marker);
  ASSERT_TRUE(directory_form && marker_form);
  for (const char* at : {"C:\\work\\w\\a", "C:\\work\\w\\a\\b", "C:\\work\\w\\a\\c"}) {
    const capability::MaterializedObject* made =
        capability::find_by_normalized_path(state.materialized_objects, path(at));
    ASSERT_NE(made, nullptr) << at;
    EXPECT_EQ(made->descriptor, directory_form->dacl) << at;
    EXPECT_EQ(dacl_of(made->marker_path), marker_form->dacl) << at;
    EXPECT_EQ(content_of(made->marker_path),
              std::vector<std::uint8_t>(made->marker_nonce.begin(), made->marker_nonce.end()));
  }
  EXPECT_FALSE(exists(path("C:\\work\\gone")));
  // Three directories, each pinned with its marker, beside the required objects.
  EXPECT_EQ(std::ranges::count_if(enforced->pinned_objects,
                                  [](const PinnedPath& pin) {
                                    return pin.requested.wtf8().ends_with("materialized-path");
                                  }),
            3);
}

TEST_F(MaterializeTest, Refusals) {
  struct Case {
    const char* name;
    testing::MissingSpec missing;
    Kind expected;
  };
  make_directories({u"C:\\work\\w\\there"});
  const Case cases[] = {
      {"anchor not above",
       {"C:\\work\\w\\x", MissingTargetKind::ProtectedPath, "C:\\work\\r"},
       Kind::MaterializationOutsideAnchor},
      {"no anchor",
       {"C:\\work\\w\\x", MissingTargetKind::ProtectedPath, nullptr},
       Kind::MaterializationMissingAnchor},
      {"made after planning",
       {"C:\\work\\w\\there", MissingTargetKind::ProtectedPath, "C:\\work\\w"},
       Kind::MaterializationRace},
  };
  for (const Case& c : cases) {
    FilesystemEnforcementPlan plan = plan_of({{"C:\\work\\w", TargetKind::WriteRoot}}, {c.missing});
    auto enforced = enforce(plan);
    ASSERT_FALSE(enforced) << c.name;
    EXPECT_EQ(enforced.error().kind, c.expected) << c.name;
    EXPECT_FALSE(locked_state().pending_materialization) << c.name;
  }
  // A NUL in the path is refused before any journal.
  FilesystemEnforcementPlan plan = plan_of({{"C:\\work\\w", TargetKind::WriteRoot}});
  MissingTarget nul;
  nul.path = NativeString::from_utf16(path(u"C:\\work\\w\\a") + std::u16string(u"\0b", 2));
  nul.kind = MissingTargetKind::ProtectedPath;
  nul.anchor = open_pinned_path(path("C:\\work\\w"), WRITE_DAC | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE)
                   .value();
  plan.missing.push_back(std::move(nul));
  auto enforced = enforce(plan);
  ASSERT_FALSE(enforced);
  EXPECT_EQ(enforced.error().kind, Kind::MaterializationMetadata);
  EXPECT_FALSE(locked_state().pending_materialization);
}

// A marker that appears meanwhile is a race whether the layer says 80 (what
// CREATE_NEW gives for a file) or 183.
// The marker's creation alone needs no capability state: a fixture of its
// own, so that it runs where the store cannot (under Wine).
class MarkerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const NativeString* directory : {&w_, &r_}) {
      ASSERT_TRUE(win32::create_directory_all(directory->to_utf16()));
    }
  }
  static NativeString marker_in(const NativeString& directory) {
    return NativeString(directory.wtf8() + "\\.quillmere-materialized-path");
  }
  win32::standin::TestMachine machine_;
  const NativeString w_{win32::standin::on_test_machine("C:\\work\\w")};
  const NativeString r_{win32::standin::on_test_machine("C:\\work\\r")};
};

TEST_F(MarkerFileTest, AMarkerAlreadyThereIsARace) {
  auto marker_form = build_materialization_descriptor(win32::standin::current_user_sid_text(),
                                                      DescriptorForm::Marker);
  ASSERT_TRUE(marker_form);
  const NativeString marker = marker_in(w_);
  ASSERT_TRUE(win32::CreateFileW(marker.to_utf16(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL));
  auto existing = create_marker_file(marker, *marker_form);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().kind, Kind::MaterializationRace);
  win32::testing::fail_call("CreateFileW", 1, ERROR_ALREADY_EXISTS);
  auto reported = create_marker_file(marker_in(r_), *marker_form);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().kind, Kind::MaterializationRace);
  win32::testing::fail_call("CreateFileW", 1, ERROR_ACCESS_DENIED);
  auto denied = create_marker_file(marker_in(r_), *marker_form);
  win32::testing::clear_faults();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, Kind::MaterializationMarkerCreate);
  EXPECT_EQ(denied.error().code, ERROR_ACCESS_DENIED);
}

// A launch that dies at each step of a creation leaves a journal the next
// launch settles: nothing made yet drops it; the system's own half-made
// directory (empty, or with a marker cut short) is deleted and the journal
// dropped; a complete one is recorded. Either way the next launch ends with
// the directory made once and recorded.
TEST_F(MaterializeTest, ACrashAtEachStepIsSettledByTheNextLaunch) {
  const FilesystemEnforcementPlan plan =
      plan_of({{"C:\\work\\w", TargetKind::WriteRoot}},
              {{"C:\\work\\w\\p", MissingTargetKind::ProtectedPath, "C:\\work\\w"}});
  const NativeString marker = marker_of("C:\\work\\w\\p");
  struct Case {
    const char* step;
    // What the crash leaves: a directory, a marker of so many bytes.
    bool directory;
    std::optional<std::size_t> marker_bytes;
  };
  const Case cases[] = {{"create directory", false, std::nullopt},
                        {"create marker", true, std::nullopt},
                        {"write marker", true, 16},
                        {"flush marker", true, 32}};
  for (const Case& c : cases) {
    // At 16 bytes the write got half way.
    const int exit_code =
        enforce_in_child("EnforceStoppedBeforeStep",
                         {utf8_to_utf16(c.step),
                          c.marker_bytes == 16 ? u"half the nonce" : u"nothing", marker.to_utf16()},
                         plan);
    ASSERT_EQ(exit_code, capability::testing::kCrashExitCode) << c.step;
    ASSERT_TRUE(locked_state().pending_materialization) << c.step;
    EXPECT_EQ(exists(path("C:\\work\\w\\p")), c.directory) << c.step;
    if (c.marker_bytes) {
      EXPECT_EQ(content_of(marker)->size(), *c.marker_bytes) << c.step;
    }

    std::optional<capability::MarkerNonce> first_nonce;
    if (c.marker_bytes == 32) first_nonce = locked_state().pending_materialization->marker_nonce;
    {
      auto next = enforce(plan);
      ASSERT_TRUE(next) << c.step << ": " << next.error().message();
    }
    const capability::CapabilityState state = locked_state();
    EXPECT_FALSE(state.pending_materialization) << c.step;
    ASSERT_EQ(state.materialized_objects.size(), 1u) << c.step;
    // The complete one was kept as it was; the others were made anew.
    if (first_nonce) {
      EXPECT_EQ(state.materialized_objects[0].marker_nonce, *first_nonce);
    }
    EXPECT_EQ(content_of(marker)->size(), 32u) << c.step;

    // Back to the start: the directory and its records gone.
    ASSERT_TRUE(win32::DeleteFileW(marker.to_utf16()));
    ASSERT_TRUE(win32::RemoveDirectoryW(path(u"C:\\work\\w\\p")));
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    locked->state.materialized_objects.clear();
    locked->state.acl_objects.clear();
    ASSERT_TRUE(capability::CapabilityState::persist(*locked));
  }
}

// What cannot be proven the system's own is never adopted or deleted: the
// journal stays and the launch fails with the verification's error.
TEST_F(MaterializeTest, AForeignDirectoryIsLeftPending) {
  const FilesystemEnforcementPlan plan =
      plan_of({{"C:\\work\\w", TargetKind::WriteRoot}},
              {{"C:\\work\\w\\p", MissingTargetKind::ProtectedPath, "C:\\work\\w"}});
  ASSERT_EQ(enforce_in_child("EnforceStoppedBeforeStep",
                             {u"create marker", u"a file", path(u"C:\\work\\w\\p\\extra")}, plan),
            capability::testing::kCrashExitCode);
  auto next = enforce(plan);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, Kind::InvalidPath);  // the marker cannot be pinned
  EXPECT_TRUE(locked_state().pending_materialization);
  EXPECT_TRUE(exists(path("C:\\work\\w\\p\\extra")));
}

// A recorded directory is verified on every launch: its marker must hold
// exactly its nonce, and the directory must be the recorded object.
TEST_F(MaterializeTest, ARecordedDirectoryIsVerifiedBeforeReuse) {
  const FilesystemEnforcementPlan plan =
      plan_of({{"C:\\work\\w", TargetKind::WriteRoot}},
              {{"C:\\work\\w\\p", MissingTargetKind::ProtectedPath, "C:\\work\\w"}});
  ASSERT_TRUE(enforce(plan));
  const NativeString marker = marker_of("C:\\work\\w\\p");
  const capability::MarkerNonce nonce = locked_state().materialized_objects[0].marker_nonce;
  std::vector<std::uint8_t> other(nonce.begin(), nonce.end());
  other[5] ^= 1;
  const std::vector<std::vector<std::uint8_t>> contents = {
      std::vector<std::uint8_t>(nonce.begin(), nonce.begin() + 31),
      [&] {
        std::vector<std::uint8_t> longer(nonce.begin(), nonce.end());
        longer.push_back(0);
        return longer;
      }(),
      other};
  for (const auto& content : contents) {
    rewrite(marker, content);
    auto next = enforce(plan);
    ASSERT_FALSE(next) << content.size();
    EXPECT_EQ(next.error().kind, Kind::MaterializationMarkerMismatch) << content.size();
  }
  rewrite(marker, std::vector<std::uint8_t>(nonce.begin(), nonce.end()));
  ASSERT_TRUE(enforce(plan));
}

}  // namespace
}  // namespace quillmere::windows::filesystem
