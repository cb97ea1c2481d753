/*
 * Runs put, get, revoke and revoke_all against a store file and checks both the returned results
 * and what is on disk. Tests read the file back with load_document or as raw text, and some edit
 * it behind an open store to show that later calls work from the file's present content. Refused
 * puts, revokes that find nothing and calls on a broken store must leave the disk as it was. Tests
 * call QM_SKIP_WITHOUT_FILE_DACLS before the first step that writes a store.
 */
#include "permissions/store.h"

#include <gtest/gtest.h>

#include "permissions/store_fixture_testing.h"

namespace quillmere::permissions {
namespace {

using store_testing::file_exists;
using store_testing::grant_of;
using store_testing::kIssuedAt;
using store_testing::read_file;
using store_testing::request_of;
using store_testing::StoreTest;
using store_testing::write_file;
using Kind = PermissionStoreError::Kind;

class StoreOperations : public StoreTest {
 protected:
  // Edits the stored entry of the request as a hand-edited file would.
  template <class Edit>
  void edit_entry(const PermissionRequest& request, Edit edit) {
    // The entry keeps its key even when the edit changes fields the request is made of. A lookup
    // by key therefore still finds it, and get has to notice the difference by comparing fields.
    // The request must have been put before, since at() throws for a missing key.
    StoreDocument document = PermissionStore::load_document(path_).value();
    edit(document.grants.at(request.digest_hex()));
    write_file(path_, document.to_pretty_json());
  }

  // The file must exist, because the attributes are used without a check.
  win32::FileTime modified() const {
    return win32::GetFileAttributesExW(path_.to_utf16())->last_write_time;
  }
};

TEST_F(StoreOperations, PutRefusesBadGrantsBeforeTouchingAnything) {
  PermissionStore store = open_store();
  PermissionRequest request = request_of(1);
  PermissionRequest other = request_of(2);
  struct Case {
    PermissionGrant grant;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {grant_of(other), "permission grant does not match request"},
           // The mismatch is told before the scope.
           {grant_of(other, std::nullopt, ApprovalPersistence::Launch),
            "permission grant does not match request"},
           {grant_of(request, std::nullopt, ApprovalPersistence::Session),
            "only persistent grants may be written to the permission store"},
           {grant_of(request, std::nullopt, ApprovalPersistence::Launch),
            "only persistent grants may be written to the permission store"},
       }) {
    auto put = store.put(c.grant, request);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().display(), c.message);
  }
  // A grant whose approved set is more than the request's does not match it.
  PermissionGrant wider = grant_of(request);
  // The added child process is beyond the request's capabilities. The grant is otherwise the
  // matching one, so the refusal comes from the approved set.
  wider.approved = PermissionSet::with_child_process(wider.approved, {"C:\\x.exe"});
  EXPECT_EQ(store.put(wider, request).error().kind, Kind::RequestMismatch);
  // Neither the lock file nor the directory exists after these refusals, so the grant is checked
  // before the lock is taken.
  EXPECT_FALSE(file_exists(lock_path_of(path_)));
  EXPECT_FALSE(file_exists(parent_of(path_)));
}

TEST_F(StoreOperations, PutStoresTheRecordAndReplacesItsEntry) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  PermissionStore store = open_store();
  PermissionRequest request = request_of(1);
  ASSERT_TRUE(store.put(grant_of(request, 2'000'000'000), request));
  // The same request gives the same key, so this put replaces the first entry. It has no expiry
  // and a later issue time; were the records merged, the expiry of 2'000'000'000 would survive and
  // the check for nullopt would fail.
  PermissionGrant second =
      grant_of(request, std::nullopt, ApprovalPersistence::Persistent, kIssuedAt + 5);
  ASSERT_TRUE(store.put(second, request));
  StoreDocument document = PermissionStore::load_document(path_).value();
  ASSERT_EQ(document.grants.size(), 1u);
  const StoredGrant& stored = document.grants.at(request.grant_id().to_hex());
  EXPECT_EQ(stored.request_digest, request.digest_hex());
  EXPECT_EQ(stored.tool_version, "0.5.1");
  EXPECT_EQ(stored.manifest_digest, request.manifest_digest());
  EXPECT_EQ(stored.config_digest, request.config_digest());
  EXPECT_EQ(stored.platform, TargetPlatform::Windows);
  EXPECT_EQ(stored.architecture, "x86_64");
  EXPECT_EQ(stored.approved, request.capabilities());
  EXPECT_EQ(stored.scope, ApprovalPersistence::Persistent);
  EXPECT_EQ(stored.expires_at, std::nullopt);
  EXPECT_EQ(stored.issued_at, kIssuedAt + 5);
  // The bytes on disk are exactly the pretty form of the document they parse to, so put writes the
  // canonical text.
  EXPECT_EQ(read_file(path_), document.to_pretty_json());
  auto found = store.get(request);
  // There are two levels: the result says whether the store could be read, the optional inside it
  // whether a grant was found.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, second);
}

TEST_F(StoreOperations, GetFindsOnlyTheExactUnexpiredPersistentGrant) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  PermissionStore store = open_store();
  PermissionRequest request = request_of(1);
  constexpr std::uint64_t kExpiry = 1'800'000'000;
  ASSERT_TRUE(store.put(grant_of(request, kExpiry), request));
  // The expiry is exclusive: the grant is found one unit before kExpiry and no longer at kExpiry
  // itself.
  ManualClock clock(kExpiry - 1);
  EXPECT_TRUE(store.get(request, clock).value().has_value());
  clock.set(kExpiry);
  EXPECT_FALSE(store.get(request, clock).value().has_value());
  // An expired grant is stored all the same.
  ASSERT_TRUE(store.put(grant_of(request, 1), request));
  EXPECT_EQ(PermissionStore::load_document(path_)->grants.size(), 1u);
  EXPECT_FALSE(store.get(request).value().has_value());
  // Puts back a grant without expiry, which the edits below need as a starting point that get
  // finds.
  ASSERT_TRUE(store.put(grant_of(request), request));

  // Another tool version is another request with another key.
  EXPECT_FALSE(store.get(request_of(9)).value().has_value());

  struct Edit {
    const char* what;
    // A plain function pointer is enough, as the lambdas in the list capture nothing.
    void (*edit)(StoredGrant&);
  };
  for (const Edit& e : std::initializer_list<Edit>{
           {"tool version", [](StoredGrant& g) { g.tool_version = "0.6.0"; }},
           {"tool id", [](StoredGrant& g) { g.tool_id = "other"; }},
           {"manifest digest", [](StoredGrant& g) { g.manifest_digest = std::string(64, 'a'); }},
           {"config digest", [](StoredGrant& g) { g.config_digest = std::string(64, 'b'); }},
           {"platform", [](StoredGrant& g) { g.platform = TargetPlatform::Linux; }},
           {"architecture", [](StoredGrant& g) { g.architecture = "aarch64"; }},
           {"scope", [](StoredGrant& g) { g.scope = ApprovalPersistence::Session; }},
           {"approved set beyond the request",
            [](StoredGrant& g) { g.approved.child_processes.push_back({"C:\\evil.exe"}); }},
           {"expiry", [](StoredGrant& g) { g.expires_at = kIssuedAt; }},
       }) {
    // The text is restored after each edit and the grant must be found again. A miss is thus due
    // to the one edit just made and not to one left from an earlier round.
    std::string before = read_file(path_);
    edit_entry(request, e.edit);
    auto found = store.get(request);
    // A stored entry that does not fit the request counts as no grant, not as an error: the call
    // succeeds with an empty optional.
    ASSERT_TRUE(found) << e.what << ": " << found.error().display();
    EXPECT_FALSE(found->has_value()) << e.what;
    write_file(path_, before);
    ASSERT_TRUE(store.get(request).value().has_value()) << e.what;
  }
}

// A hand-edited approved set in another order, with repeats, that equals the
// request's comes back as the permission model keeps sets.
TEST_F(StoreOperations, GetNormalisesAStoredApprovedSet) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  PermissionStore store = open_store();
  PermissionRequest request = request_of(1);
  ASSERT_TRUE(store.put(grant_of(request), request));
  // With two filesystem rules a and b the stored list becomes b, a, b: reversed, then its first
  // element repeated at the end. The network list gets a repeat of its first element.
  edit_entry(request, [](StoredGrant& g) {
    auto& fs = g.approved.filesystem;
    std::reverse(fs.begin(), fs.end());
    fs.push_back(fs.front());
    g.approved.network.push_back(g.approved.network.front());
  });
  // Loading keeps the repeated rule, three instead of two, so the sorted set without repeats that
  // is seen below is the work of get.
  ASSERT_EQ(
      PermissionStore::load_document(path_)->grants.begin()->second.approved.filesystem.size(), 3u);
  auto found = store.get(request).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->approved, request.capabilities());
  EXPECT_EQ(*found, grant_of(request));
}

TEST_F(StoreOperations, Revoke) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  PermissionStore store = open_store();
  PermissionRequest kept = request_of(1);
  PermissionRequest removed = request_of(2);
  ASSERT_TRUE(store.put(grant_of(kept), kept));
  ASSERT_TRUE(store.put(grant_of(removed), removed));
  std::string before = read_file(path_);
  // The write time is compared as well as the text, since rewriting the same bytes would leave the
  // text equal. A revoke that finds nothing must not write at all.
  win32::FileTime stamp = modified();

  EXPECT_EQ(store.revoke(request_of(3).grant_id()).value(), RevokeOutcome::NotFound);
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(modified(), stamp);

  EXPECT_EQ(store.revoke(removed.grant_id()).value(), RevokeOutcome::Revoked);
  // Revoking twice is not an error; the second call reports that nothing was there.
  EXPECT_EQ(store.revoke(removed.grant_id()).value(), RevokeOutcome::NotFound);
  EXPECT_FALSE(store.get(removed).value().has_value());
  EXPECT_TRUE(store.get(kept).value().has_value());
  EXPECT_EQ(text_of(RevokeOutcome::Revoked), "revoked");
  EXPECT_EQ(text_of(RevokeOutcome::NotFound), "not-found");
}

TEST_F(StoreOperations, RevokeAllKeepsTheFile) {
  PermissionStore store = open_store();
  // Absent: nothing is created.
  ASSERT_TRUE(store.revoke_all());
  EXPECT_FALSE(file_exists(parent_of(path_)));
  // The skip stands here and not at the top so that the absent case above, which writes nothing,
  // runs in any environment.
  QM_SKIP_WITHOUT_FILE_DACLS();
  // Present but empty, in a form of its own: rewritten in the canonical one.
  write_file(path_, " [2] ");
  ASSERT_TRUE(store.revoke_all());
  EXPECT_EQ(read_file(path_), StoreDocument{}.to_pretty_json());
  for (int i = 0; i < 3; ++i) {
    PermissionRequest request = request_of(i);
    ASSERT_TRUE(store.put(grant_of(request), request));
  }
  ASSERT_TRUE(store.revoke_all());
  EXPECT_EQ(read_file(path_), StoreDocument{}.to_pretty_json());
  // The lock file stays beside the store once the calls are done, so its presence does not mean
  // that the lock is held.
  EXPECT_TRUE(file_exists(lock_path_of(path_)));
}

TEST_F(StoreOperations, ABrokenStoreFailsEveryOperationUntilRepaired) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  write_file(path_, R"({"schema_version":1,"grants":{}})");
  PermissionRequest request = request_of(1);
  const std::string message = "unsupported permission store schema version 1";
  EXPECT_EQ(PermissionStore::open(path_).error().display(), message);
  // Opening checks the document too, so a good file has to be in place to get a store object. It
  // is then broken underneath the open store to reach the other operations.
  write_file(path_, StoreDocument{}.to_pretty_json());
  PermissionStore store = open_store();
  write_file(path_, R"({"schema_version":1,"grants":{}})");
  EXPECT_EQ(store.get(request).error().display(), message);
  EXPECT_EQ(store.put(grant_of(request), request).error().display(), message);
  EXPECT_EQ(store.revoke(request.grant_id()).error().display(), message);
  EXPECT_EQ(store.revoke_all().error().display(), message);
  // The writing calls must not replace content they cannot read. Even revoke_all, which would
  // discard the grants anyway, leaves the bytes as they are.
  EXPECT_EQ(read_file(path_), R"({"schema_version":1,"grants":{}})");
}

}  // namespace
}  // namespace quillmere::permissions
