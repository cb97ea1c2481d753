// Builders and a fresh machine for the grant store tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "base/sha256.h"
#include "base/wine_testing.h"
#include "permissions/clock.h"
#include "permissions/grant.h"
#include "permissions/request.h"
#include "permissions/store.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/security.h"
#include "win32/testing/test_machine.h"

namespace quillmere::permissions::store_testing {

// Default issue time for grant_of, fixed so that a grant's times do not depend on when the tests
// run.
inline constexpr std::uint64_t kIssuedAt = 1767225600;

// A request per number: the tool version tells them apart, so their
// identities differ.
inline PermissionRequest request_of(int n, PermissionSet set = {}) {
  // An empty set stands for "use the defaults", so passing PermissionSet{} explicitly also yields
  // read on the repo, write on its out directory and network access. A test cannot get a request
  // without permissions from here.
  if (set == PermissionSet{}) {
    set =
        PermissionSet::with_filesystem(std::move(set), {FilesystemAccess::Read, "C:\\work\\repo"});
    set = PermissionSet::with_filesystem(std::move(set),
                                         {FilesystemAccess::Write, "C:\\work\\repo\\out"});
    set = PermissionSet::with_network(std::move(set), {"network://enabled"});
  }
  // Only tool_version depends on n: request_of(3) gives "0.5.3". Calls with the same n and set
  // therefore describe the same tool.
  ToolIdentity identity{
      .tool_id = "quillmere-python",
      .tool_version = "0.5." + std::to_string(n),
      .manifest_digest = sha256_hex("manifest"),
      .config_digest = sha256_hex("config"),
      .platform = TargetPlatform::Windows,
      .architecture = "x86_64",
  };
  return PermissionRequest::from_identity(std::move(identity), std::move(set)).value();
}

// Grants exactly the capabilities the request asks for. The time of issue comes from a local
// manual clock, and no expiry is passed unless the caller gives one.
inline PermissionGrant grant_of(const PermissionRequest& request,
                                std::optional<std::uint64_t> expires_at = std::nullopt,
                                ApprovalPersistence scope = ApprovalPersistence::Persistent,
                                std::uint64_t issued_at = kIssuedAt) {
  ManualClock clock(issued_at);
  return PermissionGrant::issue(request, request.capabilities(), scope, expires_at, clock).value();
}

// True for a directory as well; any failure of the attribute query, not just a missing path, gives
// false.
inline bool file_exists(const NativeString& path) {
  return win32::GetFileAttributesExW(path.to_utf16()).has_value();
}

inline std::string read_file(const NativeString& path) {
  // Sharing read, write and delete lets this open succeed beside a handle that already has such
  // access, as long as that handle shares reading.
  auto file = win32::CreateFileW(path.to_utf16(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  // The error becomes the returned text, so a failed comparison shows the code: error 2 reads
  // "<unreadable 2>".
  if (!file) return "<unreadable " + std::to_string(file.error()) + ">";
  std::string bytes;
  std::vector<std::uint8_t> buffer(65536);
  while (auto read = win32::ReadFile(*file, buffer)) {
    if (*read == 0) break;
    // Only the first *read bytes are new; after a short read the rest of the buffer still holds
    // the previous chunk.
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *read);
  }
  return bytes;
}

// Writes a file as a host or an editor would; owner-only unless told not to
// (then it takes its directory's default).
inline void write_file(const NativeString& path, std::string_view bytes, bool owner_only = true) {
  // A failed ASSERT returns from this helper only, and the calling test goes on.
  ASSERT_TRUE(win32::create_directory_all(parent_of(path).to_utf16()));
  (void)win32::DeleteFileW(path.to_utf16());
  // CREATE_NEW refuses an existing file, hence the delete before it; the new file does not keep
  // the old one's access list. WRITE_DAC is what lets the handle change that list below.
  auto file = win32::CreateFileW(path.to_utf16(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(file) << file.error();
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(win32::WriteFile(*file, data));
  if (owner_only) {
    ASSERT_TRUE(apply_owner_only_dacl(*file));
  }
}

// A fresh machine with a store path below a directory that does not exist
// yet, in the test machine's own directory.
class StoreTest : public ::testing::Test {
 protected:
  // Runs even when the test body failed, so an injected fault does not carry over into the next
  // test.
  void TearDown() override { win32::testing::clear_faults(); }

  PermissionStore open_store() {
    auto store = PermissionStore::open(path_);
    // EXPECT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(store) << store.error().display();
    return std::move(store).value();
  }
  NativeString sibling(std::string_view name) const {
    return NativeString(directory_ + "\\" + std::string(name));
  }
  // The same file as the host names it, for std::filesystem.
  std::filesystem::path host(std::string_view name) const {
    return win32::standin::host_path_of(sibling(name).to_utf16());
  }
  // Declaration order matters: directory_ is built from machine_, and path_ from directory_
  // through sibling(), giving the root followed by "\grants\store.json".
  win32::standin::TestMachine machine_;
  std::string directory_ = machine_.windows_root() + "\\grants";
  NativeString path_ = sibling("store.json");
};

}  // namespace quillmere::permissions::store_testing
