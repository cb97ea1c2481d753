/*
 * Checks paged listing of a grant store: the bounds of a page size, the token form of a cursor,
 * the order and splitting of pages, and when a cursor stops being valid. The fixture writes a
 * generated document straight to path_, opens the store anew for each page and follows the next
 * cursors until a page has none. Expected identities come from walking the grants of the same
 * generated document, so that walk and the listing must agree on order. A test that writes a store
 * first runs QM_SKIP_WITHOUT_FILE_DACLS; those on page sizes, tokens and the absent store do not
 * need it.
 */
#include "permissions/store_listing.h"

#include <gtest/gtest.h>

#include "permissions/store.h"
#include "permissions/store_fixture_testing.h"

namespace quillmere::permissions {
namespace {

using store_testing::file_exists;
using store_testing::grant_of;
using store_testing::read_file;
using store_testing::request_of;
using store_testing::StoreTest;
using store_testing::write_file;
using Kind = PermissionStoreError::Kind;

// A store of n grants under valid keys, written in one go.
StoreDocument document_of(int n) {
  // The result depends on n alone, so a test can call this again to get the content it stored, for
  // expected identities or for a snapshot digest.
  StoreDocument document;
  for (int i = 0; i < n; ++i) {
    StoredGrant grant;
    // The key is a hash of the index, so identity order is unrelated to the order of insertion. A
    // listing that kept insertion order would not pass the comparisons of identities below.
    grant.request_digest = sha256_hex("grant " + std::to_string(i));
    grant.tool_id = "tool";
    grant.tool_version = std::to_string(i);
    grant.architecture = "x86_64";
    grant.issued_at = static_cast<std::uint64_t>(i);
    // Listing has no filter: expired grants and other scopes are shown.
    if (i % 3 == 1) grant.expires_at = 1;
    // Index 7 is the first with both marks: 7 % 3 is 1 and 7 % 5 is 2. The large documents thus
    // mix plain, expired, session and doubly marked grants, and a listing that filtered on either
    // field would give shorter pages.
    if (i % 5 == 2) grant.scope = ApprovalPersistence::Session;
    document.grants.emplace(grant.request_digest, grant);
  }
  return document;
}

// The keys come from sha256_hex, so the parse is expected to succeed and its result is taken
// unchecked.
GrantId id_of(const std::string& hex) { return GrantId::from_hex(hex).value(); }

class StoreListing : public StoreTest {
 protected:
  // Writes the document without going through put, which refuses grants of session scope. A failed
  // ASSERT_TRUE returns from this helper only, and the calling test goes on.
  void store_grants(int n) { ASSERT_TRUE(PermissionStore::write_document(path_, document_of(n))); }

  // Opens the store for this one call, so nothing but the file and the cursor links one page to
  // the next. The size must be from 1 to 1000, because the validated request is taken unchecked.
  Result<GrantListPage, PermissionStoreError> page(std::uint64_t size,
                                                   std::optional<GrantPageCursor> cursor = {}) {
    return open_store().list_page(validate_page_size(size, std::move(cursor)).value());
  }

  // Every page of the given size, in order.
  std::vector<GrantListPage> all_pages(std::uint64_t size) {
    std::vector<GrantListPage> pages;
    std::optional<GrantPageCursor> cursor;
    do {
      auto next = page(size, cursor);
      // An expectation does not stop the function, hence the break below before the page is used.
      // The streamed message is evaluated only on failure, so error() is not asked of a good
      // result.
      EXPECT_TRUE(next) << next.error().display();
      if (!next) break;
      // The cursor is copied out before the page is moved into the list; after the move it could
      // no longer be read from here.
      cursor = next->next;
      pages.push_back(std::move(*next));
    } while (cursor);
    return pages;
  }
};

TEST(StoreListingPageSize, Bounds) {
  // 1001 is the first size above the limit. 1ull << 40 has nothing but zeros in its low 32 bits,
  // so a narrowed value would show as 0 in the message instead of 1099511627776.
  for (std::uint64_t size : {0ull, 1001ull, 1ull << 40}) {
    auto request = validate_page_size(size, std::nullopt);
    ASSERT_FALSE(request) << size;
    EXPECT_EQ(request.error().display(),
              "invalid permission grant page size " + std::to_string(size) + "; maximum is 1000");
  }
  for (std::uint64_t size : {1ull, 50ull, 1000ull}) {
    auto request = validate_page_size(size, std::nullopt);
    ASSERT_TRUE(request) << size;
    EXPECT_EQ(request->page_size(), size);
  }
}

TEST(StoreListingCursor, Tokens) {
  GrantPageCursor cursor{sha256("snapshot"), GrantId{sha256("after")}};
  std::string token = cursor.to_token();
  EXPECT_EQ(token, "v1." + sha256_hex("snapshot") + "." + sha256_hex("after"));
  // 2 characters of version, a dot, 64 digits, a dot and 64 digits: 2 + 1 + 64 + 1 + 64 = 132.
  EXPECT_EQ(token.size(), 132u);
  EXPECT_EQ(GrantPageCursor::from_token(token).value(), cursor);
  // Only the part after the prefix is put in upper case, which leaves the dots as they are. The
  // prefix itself has one accepted case: "V1" is among the refused tokens below.
  std::string upper = "v1.";
  for (char c : token.substr(3))
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(GrantPageCursor::from_token(upper).value(), cursor);

  const std::string a = sha256_hex("a");
  // The refused forms are missing parts, another version or case of the prefix, a fourth part
  // (even an empty one after a last dot), groups of 63, 65 or no digits, a group of the right
  // length with a "g" in it, and a leading space.
  for (const std::string& bad : std::vector<std::string>{
           "", "v1", "v2." + a + "." + a, "V1." + a + "." + a, "v1." + a + "." + a + ".",
           "v1." + a + "." + a + "." + a, "v1." + a.substr(1) + "." + a, "v1." + a + "." + a + "0",
           "v1." + a + ".g" + a.substr(1), "v1.." + a, " v1." + a + "." + a}) {
    auto parsed = GrantPageCursor::from_token(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().display(), "invalid permission grant listing cursor");
  }
}

TEST_F(StoreListing, AnAbsentStoreIsOneEmptyPage) {
  auto first = page(1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->entries.empty());
  EXPECT_FALSE(first->next);
  // Listing is a read, so it must not create even the directory of the store.
  EXPECT_FALSE(file_exists(parent_of(path_)));
  // Its snapshot is the empty document's.
  GrantPageCursor cursor{snapshot_digest(StoreDocument{}), GrantId{}};
  EXPECT_TRUE(page(1, cursor));
}

TEST_F(StoreListing, EntriesCarryOnlyMetadataInIdentityOrder) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  PermissionRequest request = request_of(1);
  // This grant goes through put, so the listed identity can be compared with the one its request
  // computes.
  ASSERT_TRUE(open_store().put(grant_of(request, 99), request));
  auto listed = page(50);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->entries.size(), 1u);
  const GrantListEntry& entry = listed->entries[0];
  EXPECT_EQ(entry.id, request.grant_id());
  EXPECT_EQ(entry.tool_id, "quillmere-python");
  EXPECT_EQ(entry.tool_version, "0.5.1");
  EXPECT_EQ(entry.architecture, "x86_64");
  EXPECT_EQ(entry.platform, TargetPlatform::Windows);
  EXPECT_EQ(entry.scope, ApprovalPersistence::Persistent);
  EXPECT_EQ(entry.expires_at, std::optional<std::uint64_t>(99));
  EXPECT_EQ(entry.issued_at, store_testing::kIssuedAt);
}

TEST_F(StoreListing, PagesSplitExactlyAtThePageSize) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  struct Case {
    int grants;
    std::uint64_t page_size;
    std::vector<std::size_t> page_lengths;
  };
  // A full last page has no next cursor: 1000 grants by 1000 give one page, not a second empty
  // one. One grant more gives a page of 1000 and a page of 1.
  for (const Case& c : std::vector<Case>{
           {1, 1, {1}},
           {2, 1, {1, 1}},
           {5, 2, {2, 2, 1}},
           {1000, 1000, {1000}},
           {1001, 1000, {1000, 1}},
       }) {
    store_grants(c.grants);
    std::vector<GrantListPage> pages = all_pages(c.page_size);
    std::vector<std::size_t> lengths;
    std::vector<GrantId> ids;
    for (const GrantListPage& p : pages) {
      lengths.push_back(p.entries.size());
      for (const GrantListEntry& e : p.entries) ids.push_back(e.id);
      // The next cursor points after the last entry of its page.
      if (p.next) {
        EXPECT_EQ(p.next->after, p.entries.back().id);
      }
    }
    EXPECT_EQ(lengths, c.page_lengths) << c.grants << " by " << c.page_size;
    // Comparing the joined identities of the pages with the whole document shows a grant skipped,
    // repeated or out of order at a page boundary, which the page lengths alone would not.
    std::vector<GrantId> expected;
    for (const auto& [key, grant] : document_of(c.grants).grants) expected.push_back(id_of(key));
    EXPECT_EQ(ids, expected) << c.grants << " by " << c.page_size;
    EXPECT_FALSE(pages.back().next);
  }
}

TEST_F(StoreListing, AHandMadeCursorStartsAfterItsIdentity) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  store_grants(4);
  StoreDocument document = document_of(4);
  std::vector<GrantId> ids;
  for (const auto& [key, grant] : document.grants) ids.push_back(id_of(key));
  // Between the first and the second identity: one more than the first.
  GrantId between = ids[0];
  // Adds one to the identity read as a big-endian number. A byte that wraps to 0 carries into the
  // byte before it, so an ending of 12 ff becomes 13 00; the loop stops at the first byte that
  // does not wrap.
  for (std::size_t i = between.bytes.size(); i-- > 0;) {
    if (++between.bytes[i] != 0) break;
  }
  ASSERT_LT(between, ids[1]);
  // The cursor's identity need not be stored: the page starts at the first identity greater than
  // it, which leaves three of the four grants.
  auto listed = page(10, GrantPageCursor{snapshot_digest(document), between});
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->entries.size(), 3u);
  EXPECT_EQ(listed->entries[0].id, ids[1]);
  // The cursor's own identity is not repeated, and one past the end gives nothing.
  EXPECT_EQ(page(10, GrantPageCursor{snapshot_digest(document), ids[1]})->entries.size(), 2u);
  EXPECT_TRUE(page(10, GrantPageCursor{snapshot_digest(document), ids[3]})->entries.empty());
}

TEST_F(StoreListing, CursorsEndWhenTheContentChanges) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  PermissionStore store = open_store();
  for (int i = 0; i < 3; ++i) {
    PermissionRequest request = request_of(i);
    ASSERT_TRUE(store.put(grant_of(request), request));
  }
  auto first = page(1);
  ASSERT_TRUE(first && first->next);
  GrantPageCursor cursor = *first->next;

  struct Step {
    const char* what;
    std::function<void()> change;
    bool expires;
  };
  // The steps run in order on one store and build on each other, so their order matters: the
  // revoke of request 3 needs the put before it, and the last step needs the store emptied.
  std::vector<Step> steps = {
      {"reading a page again", [] {}, false},
      {"a revoke that found nothing", [&] { ASSERT_TRUE(store.revoke(request_of(7).grant_id())); },
       false},
      {"a put of the grant already stored",
       [&] { ASSERT_TRUE(store.put(grant_of(request_of(0)), request_of(0))); }, false},
      {"another formatting and undeclared members",
       [&] {
         std::string text = read_file(path_);
         write_file(path_, R"({"note":[1,{"x":null}],)" + text.substr(1));
       },
       false},
      {"a hand edit of one stored byte, the file keeping its size",
       [&] {
         // The character at offset 5 of "x86_64" is the final 4, so the entry becomes "x86_65" at
         // the same length. The change can be seen in the content, not in the size of the file.
         std::string text = read_file(path_);
         std::size_t at = text.find("x86_64");
         ASSERT_NE(at, std::string::npos);
         text[at + 5] = '5';
         write_file(path_, text);
       },
       true},
      {"a put of a new grant",
       [&] { ASSERT_TRUE(store.put(grant_of(request_of(3)), request_of(3))); }, true},
      {"a revoke that removed a grant",
       [&] { ASSERT_TRUE(store.revoke(request_of(3).grant_id())); }, true},
      {"a put that changes a stored grant",
       [&] { ASSERT_TRUE(store.put(grant_of(request_of(0), 5), request_of(0))); }, true},
      {"revoke_all", [&] { ASSERT_TRUE(store.revoke_all()); }, true},
      {"revoke_all of an empty store", [&] { ASSERT_TRUE(store.revoke_all()); }, false},
  };
  for (const Step& step : steps) {
    step.change();
    auto next = page(1, cursor);
    if (step.expires) {
      ASSERT_FALSE(next) << step.what;
      EXPECT_EQ(next.error().display(), "permission grant listing snapshot expired") << step.what;
      auto restart = page(1);
      ASSERT_TRUE(restart) << step.what;
      // After a refusal the listing starts over and later steps use the fresh cursor. The emptied
      // store has no next page to give one, so there the snapshot is computed from the loaded
      // document.
      if (restart->next)
        cursor = *restart->next;
      else
        cursor.snapshot = snapshot_digest(PermissionStore::load_document(path_).value());
    } else {
      EXPECT_TRUE(next) << step.what << ": " << next.error().display();
    }
  }
}

// Pages of two stores read in turn: each cursor keeps to its own store's
// content, however the listings interleave.
TEST_F(StoreListing, InterleavedListingsOfTwoStoresKeepTheirOwnSnapshots) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  // The document of four grants contains the three of this one, so the stores share identities and
  // the snapshot is what tells their cursors apart.
  store_grants(3);
  NativeString other_path = sibling("other.json");
  ASSERT_TRUE(PermissionStore::write_document(other_path, document_of(4)));
  PermissionStore other = PermissionStore::open(other_path).value();
  auto other_page = [&](std::optional<GrantPageCursor> cursor) {
    return other.list_page(validate_page_size(1, std::move(cursor)).value());
  };
  auto mine = page(1);
  auto theirs = other_page(std::nullopt);
  ASSERT_TRUE(mine && mine->next && theirs && theirs->next);
  EXPECT_NE(mine->next->snapshot, theirs->next->snapshot);
  // A second round shows that neither a successful read nor a refusal uses up a cursor.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(page(1, mine->next)) << round;
    EXPECT_TRUE(other_page(theirs->next)) << round;
    auto crossed = page(1, theirs->next);
    ASSERT_FALSE(crossed) << round;
    EXPECT_EQ(crossed.error().kind, Kind::SnapshotExpired) << round;
  }
}

TEST_F(StoreListing, ACursorOfAnotherSnapshotIsRefusedBeforeReadingOn) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  store_grants(3);
  // A page of 5 would hold the three stored grants, so without the snapshot check this call would
  // succeed.
  auto listed = page(5, GrantPageCursor{sha256("elsewhere"), GrantId{}});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, Kind::SnapshotExpired);
}

}  // namespace
}  // namespace quillmere::permissions
