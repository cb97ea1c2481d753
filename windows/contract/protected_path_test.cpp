/*
 * Creates files and directories from security descriptor templates and checks that the path and
 * descriptor checks accept the right ones and refuse the rest with the exact error. The fixture
 * fills the current user's SID into a template, creates the object and returns its path, which a
 * test then hands to the function under test. A refusal is compared by kind, Windows code or
 * message, and often followed by a probe that no handle to the object stayed open. Failures that
 * Windows would not produce on demand are armed through `win32::testing` just before a call and
 * cleared before the probe, which calls the same layer.
 */
#include "windows/contract/protected_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/wine_testing.h"
#include "win32/fault.h"
#include "win32/file_security.h"
#include "win32/memory.h"
#include "win32/security.h"
#include "win32/security_testing.h"
#include "win32/token.h"
#include "windows/contract/open_path_testing.h"
#include "windows/setup/current_user.h"

namespace quillmere::windows {
namespace {

using PathKind = ProtectedPathError::Kind;
using V = SetupVerificationError;
using I = InstalledResourceErrorVariants;

// The same text fills {g} in the templates and is passed to the checks as the expected group, so a
// mismatch comes from the descriptor and not from the SID.
constexpr std::string_view kGroup = "S-1-5-21-1-2-3-1001";

// `from` must not be empty: an empty text is found at every position and the loop would not end. A
// text without `from` comes back unchanged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Goes on behind the inserted text, so a replacement that itself contains `from` is not
    // expanded again.
    at += to.size();
  }
  return text;
}

// For a test whose objects must read back the protected DACL they were
// given.
#define QM_SKIP_WITHOUT_DACL_READ_BACK()                                                   \
  if (::quillmere::testing::running_under_wine())                                          \
  GTEST_SKIP() << "Wine keeps no file DACLs (it reads one back from the Unix mode bits), " \
                  "so no protected DACL reads back as written"

// Fixture for the tests that need objects on disk. `owner_` is the SID of the user running the
// test, used both to build descriptors and as the owner the checks expect.
class ProtectedPathTest : public testing::OpenPathTree {
 protected:
  void SetUp() override {
    OpenPathTree::SetUp();
    owner_ = current_user_sid().value();
  }
  // Armed faults and the pretended elevation live outside the fixture object, so a test that
  // leaves early through an ASSERT would hand them to the next one. They go first, so that the
  // base class tears down its tree without them.
  void TearDown() override {
    win32::testing::clear_faults();
    win32::testing::set_token_elevation(std::nullopt);
    OpenPathTree::TearDown();
  }

  // Creates the object with the descriptor the SDDL template gives, {o}
  // standing for the owner SID and {g} for the group; the DACL is then
  // written again as it stands, so that an unprotected one gains nothing
  // from the parent.
  NativeString create(std::string_view name, std::string_view sddl, bool directory = false) {
    // A template that names its owner outright, such as "O:BAD:P...", has no {o} there and keeps
    // that owner.
    std::string text = replaced(replaced(std::string(sddl), "{o}", owner_), "{g}", kGroup);
    win32::SecurityAttributes attributes;
    attributes.security_descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                         utf8_to_utf16(text), SDDL_REVISION_1)
                                         .value();
    std::u16string path = on_machine(u"C:\\ProgramData\\q\\" + utf8_to_utf16(name));
    if (directory) {
      EXPECT_TRUE(win32::CreateDirectoryW(path, &attributes));
    } else {
      // CREATE_NEW makes a name used twice in one test fail instead of keeping the older object's
      // descriptor. The handle shares nothing and is not kept, since it would block the opens that
      // follow. The expectations here are not ASSERTs because those cannot be used in a function
      // that returns a value.
      EXPECT_TRUE(win32::CreateFileW(path, GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL));
    }
    // Only the DACL is named, so the owner stays the one given at creation.
    EXPECT_TRUE(
        win32::SetFileSecurityW(path, DACL_SECURITY_INFORMATION, *attributes.security_descriptor));
    return NativeString::from_utf16(path);
  }
  // The SDDL text of owner and DACL as Windows writes it, read by name.
  static std::string sddl_by_name(const NativeString& path) {
    // Owner and DACL are requested here and again in the conversion, without group or SACL, so
    // that the text can be compared whole with the one a mismatch error carries.
    auto descriptor =
        win32::GetNamedSecurityInfoW(path.to_utf16(), win32::SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    auto text = win32::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor.value(), SDDL_REVISION_1,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    return utf16_to_utf8_lossy(text.value());
  }
  // Whether no file handle of the checks holds the object: none of them
  // shares deletion, so an open for deletion would meet it.
  static bool closed(const NativeString& path) {
    // This open shares everything itself, so that it is the other handle's share mode that
    // decides. Backup semantics are needed to open a directory. The result is also false when the
    // object does not exist, so the answer only means something for an object the test has
    // created.
    return bool(win32::CreateFileW(path.to_utf16(), DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  }

  std::string owner_;
};

// Protected DACL (P) with three allow entries for full access: Local System, Administrators and
// the owner. No entry carries inheritance flags.
constexpr std::string_view kOwnerOnly = "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})";

// Quoted paths are escaped in the message, so C:\s appears there with two backslashes and in these
// literals with four.
TEST(ProtectedPathErrorTest, Messages) {
  const NativeString s("C:\\s");
  struct Row {
    ProtectedPathError error;
    std::string message;
  } rows[] = {
      {{PathKind::Relative, NativeString("s")},
       "protected Windows setup requires an absolute file path: \"s\""},
      {{PathKind::ParentTraversal, s},
       "protected Windows setup rejects parent traversal in file path \"C:\\\\s\""},
      {{PathKind::Nul, s}, "protected Windows setup file path contains NUL: \"C:\\\\s\""},
      {{PathKind::Open, s, 32},
       "failed to open protected Windows setup file \"C:\\\\s\": Windows error 32"},
      {{PathKind::AttributeRead, s, 5},
       "failed to inspect protected Windows setup file attributes \"C:\\\\s\": Windows error 5"},
      {{PathKind::ReparsePoint, s}, "protected Windows setup path is a reparse point: \"C:\\\\s\""},
      {{PathKind::NotDirectory, s},
       "protected Windows setup directory path is not a directory: \"C:\\\\s\""},
      {{PathKind::FinalPathRead, s, 6},
       "failed to resolve protected Windows setup file handle \"C:\\\\s\": Windows error 6"},
      {{PathKind::FinalPathLength, s},
       "Windows returned an invalid final protected setup file path length for \"C:\\\\s\""},
      {{PathKind::LongPathRead, s, 3},
       "failed to expand a protected Windows setup file path \"C:\\\\s\": Windows error 3"},
      {{PathKind::LongPathLength, s},
       "Windows returned an invalid expanded protected setup path length for \"C:\\\\s\""},
      {ProtectedPathError::mismatch(PathKind::FinalPathMismatch, s, NativeString("\\\\?\\C:\\t")),
       "protected Windows setup file handle resolves outside its requested path: requested "
       "\"C:\\\\s\", final \"\\\\\\\\?\\\\C:\\\\t\""},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // The row number must equal the numeric kind, so the rows stand in the order of the
    // enumeration: `Open` is row 3 and has the value 3. A kind inserted or moved without its row
    // shows up here.
    EXPECT_EQ(static_cast<std::size_t>(rows[i].error.kind), i);
    EXPECT_EQ(rows[i].error.message(), rows[i].message);
  }
}

// The installed-resource failures and their names in the setup client's
// vocabulary, kind by kind.
TEST(ProtectedPathErrorTest, InstalledResourceErrorsAndTheirMapping) {
  const NativeString p("C:\\bin\\r.exe");
  // Nested in the first row's error, whose two messages both end with the text of this one.
  const ProtectedPathError link{PathKind::ReparsePoint, p};
  struct Row {
    InstalledResourceError error;
    std::string message;
    std::string mapped;
  } rows[] = {
      {I::UnsafePath{p, link},
       "installed Windows resource path is unsafe at \"C:\\\\bin\\\\r.exe\": " + link.message(),
       "protected Windows setup path is unsafe at \"C:\\\\bin\\\\r.exe\": " + link.message()},
      {I::DescriptorRead{p, 5},
       "failed to read Windows security descriptor for \"C:\\\\bin\\\\r.exe\": error 5",
       "failed to read protected Windows setup DACL \"C:\\\\bin\\\\r.exe\": error 5"},
      {I::DescriptorMismatch{p, "O:BAD:P"},
       "protected Windows security descriptor mismatch for \"C:\\\\bin\\\\r.exe\": O:BAD:P",
       "protected Windows setup security descriptor mismatch at \"C:\\\\bin\\\\r.exe\": O:BAD:P"},
  };
  // Matched to `rows` by position: the first name belongs to the unsafe path, the second to the
  // failed read, the third to the mismatch.
  const std::string_view mapped_names[] = {"ProtectedPathUnsafe", "ProtectedAclRead",
                                           "ProtectedSecurityDescriptorMismatch"};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(rows[i].error.message(), rows[i].message);
    SetupVerificationError mapped = verification_error_of(rows[i].error);
    EXPECT_EQ(mapped.variant_name(), mapped_names[i]);
    EXPECT_EQ(mapped.message(), rows[i].mapped);
  }
  // The nested protected-path error stays typed: its debug form and cause.
  SetupVerificationError unsafe = verification_error_of(rows[0].error);
  EXPECT_EQ(unsafe.debug(),
            "ProtectedPathUnsafe { path: \"C:\\\\bin\\\\r.exe\", source: ReparsePoint { path: "
            "\"C:\\\\bin\\\\r.exe\" } }");
  // The cause reached through `source()` must give the same text as the error put in, which shows
  // that mapping did not flatten it.
  EXPECT_EQ(unsafe.source()->message(), link.message());
}

TEST_F(ProtectedPathTest, PathTextsAsBothOpensTreatThem) {
  testing::expect_open_path_cases(
      [](const NativeString& path) {
        // Adapts the protected open to the shared table of path cases: no directory is required
        // and the final path is verified.
        return open_protected_path(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, false, true);
      },
      links());
  // Stands at the end so that the cases that can run here are checked before the test reports
  // itself as skipped.
  if (!all_path_cases()) GTEST_SKIP() << kNotAllPathCases;
}

TEST_F(ProtectedPathTest, DirectoriesAndTheFinalPathFlag) {
  const NativeString file = on_machine("C:\\ProgramData\\q\\d\\f");
  const NativeString dir = on_machine("C:\\ProgramData\\q\\d");
  // The access and share mode stay fixed; the two flags are what this test varies. Nothing here
  // shares deletion, which `closed` relies on.
  auto open = [](const NativeString& path, bool require_directory, bool verify_final_path) {
    return open_protected_path(path, FILE_GENERIC_READ, FILE_SHARE_READ, require_directory,
                               verify_final_path);
  };
  // The whole error is compared, so the path must be the requested one and no Windows code may be
  // attached.
  EXPECT_EQ(open(file, true, true).error(), (ProtectedPathError{PathKind::NotDirectory, file}));
  EXPECT_TRUE(closed(file));
  EXPECT_TRUE(open(dir, true, true));
  // A directory where a file was asked for: the descriptor check decides.
  EXPECT_TRUE(open(dir, false, true));
  // Without the final-path check a link in a parent passes; one at the leaf
  // never does.
  if (links()) {
    EXPECT_TRUE(open(on_machine("C:\\ProgramData\\q\\via\\f"), false, false));
    EXPECT_EQ(open(on_machine("C:\\ProgramData\\q\\file-link"), false, false).error().kind,
              PathKind::ReparsePoint);
  }

  // `nth` chooses which call of the function fails. For the final path it is the second, so the
  // first one goes through and the failure arrives later in the check.
  struct Fault {
    const char* call;
    std::uint64_t nth;
    PathKind kind;
  } faults[] = {
      {"GetFileInformationByHandleEx", 1, PathKind::AttributeRead},
      {"GetFinalPathNameByHandleW", 2, PathKind::FinalPathRead},
      {"GetLongPathNameW", 1, PathKind::LongPathRead},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.call);
    win32::testing::fail_call(fault.call, fault.nth, ERROR_NOT_ENOUGH_MEMORY);
    auto opened = open(file, false, true);
    // Cleared before the expectations because `closed` opens the file through the same layer and
    // must not meet a fault.
    win32::testing::clear_faults();
    // The code that was injected must come back unchanged beside the kind of the step that failed,
    // and the handle opened before that step must be gone.
    EXPECT_EQ(opened.error(), (ProtectedPathError{fault.kind, file, ERROR_NOT_ENOUGH_MEMORY}));
    EXPECT_TRUE(closed(file));
  }

  if (!links()) GTEST_SKIP() << kNoLinks;
  // The handle check alone, on a handle opened elsewhere.
  auto handle = win32::CreateFileW(on_machine(u"C:\\ProgramData\\q\\via\\f"), FILE_GENERIC_READ,
                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(handle);
  EXPECT_EQ(
      verify_protected_handle_path(*handle, on_machine("C:\\ProgramData\\q\\via\\f"), false, true)
          .error()
          .kind,
      PathKind::FinalPathMismatch);
  // The handle is the same open one, so this refusal comes from the path text alone.
  EXPECT_EQ(verify_protected_handle_path(*handle, NativeString("f"), false, true).error().kind,
            PathKind::Relative);
}

// The defaults describe a file that must be refused, so a row with only a template and a
// protection is a rejection.
struct DescriptorCase {
  const char* what;
  std::string_view sddl;
  ExpectedProtection protection;
  bool directory = false;
  bool passes = false;
};

TEST_F(ProtectedPathTest, ProtectedDescriptors) {
  // One case plants an object of another owner, which takes the restore privilege.
  ASSERT_NO_FATAL_FAILURE(win32::testing::enable_restore_privilege());
  QM_SKIP_WITHOUT_DACL_READ_BACK();
  // The passing rows below show what the three stand for: full access for System, Administrators
  // and owner; the same entries with OICI flags; and the first set plus a 0x1200a9 entry for the
  // group.
  const ExpectedProtection owner_only = ExpectedProtection::owner_only();
  const ExpectedProtection inheritable = ExpectedProtection::owner_only(true);
  const ExpectedProtection group = ExpectedProtection::group_executable(std::string(kGroup));
  // A refused row departs from a passing one in a single respect, so its failure points to one
  // rule. The duplicate row shows why counting is not enough: it has three entries, and each one
  // is expected, but System stands twice and Administrators is missing.
  const DescriptorCase cases[] = {
      {"owner only", kOwnerOnly, owner_only, false, true},
      {"entries in another order", "O:{o}D:P(A;;FA;;;{o})(A;;FA;;;SY)(A;;FA;;;BA)", owner_only,
       false, true},
      {"inheritable directory", "O:{o}D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{o})",
       inheritable, true, true},
      {"group executable directory",
       "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})(A;;0x1200a9;;;{g})", group, true, true},
      {"an extra entry", "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})(A;;FR;;;BU)", owner_only},
      {"a missing entry", "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;{o})", owner_only},
      {"a duplicate in place of another", "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;SY)(A;;FA;;;{o})",
       owner_only},
      {"a deny entry for the group",
       "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})(D;;0x1200a9;;;{g})", group, true},
      {"an inherited entry", "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;ID;FA;;;{o})", owner_only},
      {"inheritance flags where none belong",
       "O:{o}D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{o})", owner_only, true},
      {"none where they belong", "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})", inheritable,
       true},
      {"another mask", "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;{o})", owner_only},
      {"the group with read only", "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})(A;;FR;;;{g})",
       group, true},
      {"not protected", "O:{o}D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})", owner_only},
      {"another owner", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})", owner_only},
  };
  int n = 0;
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter gives each case its own name (object0, object1, ...), which `create` needs
    // because it refuses an existing one.
    NativeString path = create("object" + std::to_string(n++), c.sddl, c.directory);
    auto checked = verify_protected_path(path, owner_, c.protection, c.directory);
    if (c.passes) {
      ASSERT_TRUE(checked) << checked.error().message();
      // The handle that passed comes back open. (A directory's handle reads
      // only metadata, which no share mode records.)
      if (!c.directory) {
        EXPECT_FALSE(closed(path));
      }
      continue;
    }
    ASSERT_FALSE(checked);
    const auto* mismatch = checked.error().get_if<V::ProtectedSecurityDescriptorMismatch>();
    // `get_if` gives null for any other variant; stopping here prints the actual error and keeps
    // the next lines from using a null pointer.
    ASSERT_NE(mismatch, nullptr) << checked.error().message();
    EXPECT_EQ(mismatch->path, path);
    // The text recorded by the check, which worked on its handle, must equal the one read
    // afterwards by name.
    EXPECT_EQ(mismatch->actual, sddl_by_name(path));
    EXPECT_EQ(checked.error().message(),
              "protected Windows setup security descriptor mismatch at " + quoted(path) + ": " +
                  sddl_by_name(path));
    EXPECT_TRUE(closed(path));
  }
}

// The owner is compared as a SID, the entries as texts.
TEST_F(ProtectedPathTest, OwnerTextsAndAdministratorsAsOwner) {
  QM_SKIP_WITHOUT_DACL_READ_BACK();
  NativeString file = create("state", kOwnerOnly);
  // Turns "S-1-5-..." into "s-1-5-...". The owner still matches as a SID, but the expected entry
  // for it now differs in text from the one read back, and that causes the mismatch.
  std::string lower = "s" + owner_.substr(1);
  auto checked = verify_protected_path(file, lower, ExpectedProtection::owner_only(), false);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().get_if<V::ProtectedSecurityDescriptorMismatch>());
  // An owner text that is no SID matches no owner.
  auto unparsable = verify_protected_path(file, "S-1-x", ExpectedProtection::owner_only(), false);
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().get_if<V::ProtectedSecurityDescriptorMismatch>());

  // Administrators as the owner: its entry is expected twice.
  win32::testing::set_token_elevation(true);
  NativeString twice = create("twice", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BA)");
  // Again three entries with expected SIDs, but System is doubled where Administrators should be.
  // It must fail although the count is right and both SIDs occur.
  NativeString once = create("once", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;SY)");
  EXPECT_TRUE(
      verify_protected_path(twice, kAdministratorsSid, ExpectedProtection::owner_only(), false));
  EXPECT_FALSE(
      verify_protected_path(once, kAdministratorsSid, ExpectedProtection::owner_only(), false));
}

TEST_F(ProtectedPathTest, UnsafePathsAndUnreadableDescriptors) {
  if (links()) {
    auto unsafe = verify_protected_path(on_machine("C:\\ProgramData\\q\\file-link"), owner_,
                                        ExpectedProtection::owner_only(), false);
    ASSERT_FALSE(unsafe);
    const auto* path_error = unsafe.error().get_if<V::ProtectedPathUnsafe>();
    ASSERT_NE(path_error, nullptr);
    EXPECT_EQ(path_error->source.kind, PathKind::ReparsePoint);
  }

  NativeString file = create("state", kOwnerOnly);
  // A row arms either a failing call or a damaged string; `call` is null in the row that uses
  // `text_fault`. `code` is what the checks must report in both cases.
  struct Fault {
    const char* call;
    std::uint32_t code;
    std::optional<win32::testing::LocalStringFault> text_fault;
  } faults[] = {
      {"GetSecurityInfo", ERROR_ACCESS_DENIED, std::nullopt},
      {"ConvertSecurityDescriptorToStringSecurityDescriptorW", ERROR_NOT_ENOUGH_MEMORY,
       std::nullopt},
      // An SDDL block of an odd size is no text: ERROR_INVALID_DATA.
      {nullptr, ERROR_INVALID_DATA, win32::testing::LocalStringFault::OddSize},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.code);
    // Opened anew for each fault, since the second check below consumes the handle.
    auto handle = open_protected_path(file, FILE_GENERIC_READ, FILE_SHARE_READ, false, true);
    ASSERT_TRUE(handle);
    // The installed check borrows the handle, the descriptor check takes it.
    for (bool installed : {true, false}) {
      if (fault.call) win32::testing::fail_call(fault.call, 1, fault.code);
      if (fault.text_fault) win32::testing::corrupt_next_local_string(*fault.text_fault);
      if (installed) {
        // The file has no entry for the group, so its descriptor would not match here. The
        // expected error is still the failed read, which comes before any comparison.
        auto checked = verify_installed_resource_security(*handle, file, owner_, kGroup, true);
        EXPECT_EQ(checked.error().message(),
                  InstalledResourceError(I::DescriptorRead{file, fault.code}).message());
      } else {
        auto checked = verify_protected_descriptor(std::move(*handle), file, owner_,
                                                   ExpectedProtection::owner_only());
        EXPECT_EQ(checked.error().message(),
                  SetupVerificationError(V::ProtectedAclRead{file, fault.code}).message());
      }
      win32::testing::clear_faults();
    }
    // Closed with the failure of the check that took it.
    EXPECT_TRUE(closed(file));
  }
  if (!links()) GTEST_SKIP() << kNoLinks;
}

// The layer hands out a descriptor whose first DACL entry is bent: neither
// check takes it (Windows refuses to write it as SDDL, 1338), and the entry
// walk under both refuses the bent DACL itself.
TEST_F(ProtectedPathTest, MalformedEntriesAreNeverAccepted) {
  using win32::testing::MalformedEntry;
  NativeString file = create("state", kOwnerOnly);
  NativeString program =
      create("program", "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})(A;;0x1200a9;;;{g})");
  auto handle = open_protected_path(program, FILE_GENERIC_READ, FILE_SHARE_READ, false, true);
  ASSERT_TRUE(handle);
  // Empty when the DACL cannot be fetched, when there is none, or when the walk refuses it. The
  // loop expects the last of these.
  auto entries_of = [&](const win32::SecurityBuffer& descriptor) {
    auto dacl = win32::GetSecurityDescriptorDacl(descriptor);
    return dacl && dacl->dacl ? read_allowed_entries(*dacl->dacl) : std::nullopt;
  };
  for (MalformedEntry how :
       {MalformedEntry::Unaligned, MalformedEntry::SizePastEnd, MalformedEntry::SidPastEntry}) {
    SCOPED_TRACE(static_cast<int>(how));
    // The damage applies to the next descriptor handed out, so it is armed again before each of
    // the three reads in this loop.
    win32::testing::corrupt_next_security_info(how);
    auto checked = verify_protected_path(file, owner_, ExpectedProtection::owner_only(), false);
    ASSERT_FALSE(checked);
    // A bent descriptor counts as one that could not be read, with its own Windows code, and not
    // as a mismatch.
    EXPECT_EQ(
        checked.error().message(),
        SetupVerificationError(V::ProtectedAclRead{file, ERROR_INVALID_SECURITY_DESCR}).message());

    win32::testing::corrupt_next_security_info(how);
    EXPECT_EQ(verify_installed_resource_security(*handle, program, owner_, kGroup, false)
                  .error()
                  .variant_name(),
              "DescriptorRead");

    win32::testing::corrupt_next_security_info(how);
    auto bent = win32::GetSecurityInfo(*handle, win32::SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    // The read itself succeeds with the bent descriptor, so the empty result below is the walk's
    // own refusal.
    ASSERT_TRUE(bent);
    EXPECT_EQ(entries_of(*bent), std::nullopt);
  }
  // Unbent, the same objects pass.
  QM_SKIP_WITHOUT_DACL_READ_BACK();
  // The skip stands after the loop because the refusals above do not need a DACL that reads back
  // as written; from here on the contents matter.
  auto plain = win32::GetSecurityInfo(*handle, win32::SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(plain);
  // System, Administrators, owner and group, as in the template of `program`.
  EXPECT_EQ(entries_of(*plain)->size(), 4u);
  EXPECT_TRUE(verify_installed_resource_security(*handle, program, owner_, kGroup, false));
  EXPECT_TRUE(verify_protected_path(file, owner_, ExpectedProtection::owner_only(), false));
}

TEST_F(ProtectedPathTest, InstalledResources) {
  QM_SKIP_WITHOUT_DACL_READ_BACK();
  // The two templates differ only in the group's mask, 0x1200a9 for a program and FR for data.
  // `read_only` selects which of them is expected, and the crossed rows below show that neither
  // passes for the other.
  constexpr std::string_view kProgram =
      "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})(A;;0x1200a9;;;{g})";
  constexpr std::string_view kData = "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})(A;;FR;;;{g})";
  // Each row goes through both the check on an open handle and the one that opens the path itself,
  // and both must agree. The row with a fifth entry of mask 0x0 fails although it grants nothing:
  // the entries must be exactly the four.
  struct Case {
    const char* what;
    std::string_view sddl;
    bool read_only;
    bool passes;
  } cases[] = {
      {"a program", kProgram, false, true},
      {"a data file", kData, true, true},
      {"a program checked as data", kProgram, true, false},
      {"data checked as a program", kData, false, false},
      {"a fifth entry that grants nothing",
       "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})(A;;FR;;;{g})(A;;0x0;;;WD)", true, false},
      {"the right four, one inheritable",
       "O:{o}D:P(A;;FA;;;SY)(A;OICI;FA;;;BA)(A;;FA;;;{o})(A;;FR;;;{g})", true, false},
      {"the right four, one inherited",
       "O:{o}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})(A;ID;FR;;;{g})", true, false},
      {"another owner", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})(A;;FR;;;{g})", true, false},
      {"not protected", "O:{o}D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{o})(A;;FR;;;{g})", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NativeString path = create("resource" + std::to_string(n++), c.sddl);
    auto handle = open_protected_path(path, FILE_GENERIC_READ, FILE_SHARE_READ, false, true);
    ASSERT_TRUE(handle);
    auto checked = verify_installed_resource_security(*handle, path, owner_, kGroup, c.read_only);
    // The check only borrows the handle, so it must still be held afterwards, whatever the result.
    EXPECT_TRUE(*handle);
    // Released before the second check, or `closed` would report the test's own handle instead of
    // one kept by `verify_installed_resource`.
    handle->reset();
    auto verified = verify_installed_resource(path, owner_, kGroup, c.read_only);
    if (c.passes) {
      EXPECT_TRUE(checked) << checked.error().message();
      ASSERT_TRUE(verified) << verified.error().message();
      EXPECT_FALSE(closed(path));
      continue;
    }
    ASSERT_FALSE(checked);
    const auto* mismatch = checked.error().get_if<I::DescriptorMismatch>();
    ASSERT_NE(mismatch, nullptr) << checked.error().message();
    EXPECT_EQ(mismatch->actual, sddl_by_name(path));
    ASSERT_FALSE(verified);
    // The check by path must report the same failure in the setup client's vocabulary. `mismatch`
    // points into `checked`, so it is read before the error is moved out here.
    EXPECT_EQ(verified.error().message(),
              verification_error_of(std::move(checked).error()).message());
    EXPECT_TRUE(closed(path));
  }
  auto link =
      verify_installed_resource(on_machine("C:\\ProgramData\\q\\file-link"), owner_, kGroup, false);
  ASSERT_FALSE(link);
  // The error arrives already mapped: the name is the setup client's, not that of the
  // installed-resource variant.
  EXPECT_EQ(link.error().variant_name(), "ProtectedPathUnsafe");
}

}  // namespace
}  // namespace quillmere::windows
