/*
 * Fixes which identities a request accepts, the exact JSON it writes, and the digest and grant id
 * taken from that JSON. A constant identity feeds literal JSON vectors, against which text, digest
 * and grant id are each compared. Further tests check that a long request hashes the same when
 * streamed and that insertion order leaves the digest alone; the last reads grant ids from hex.
 * Because the expected bytes are literals, a change to member names, member order or escaping
 * fails here, and it would change the digest that binds grants too.
 */
#include "permissions/request.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "permissions/grant_id.h"
#include "permissions_testing.h"

namespace quillmere::permissions {
namespace {

using testing::fs;
using testing::net;
using Access = FilesystemAccess;

// Both constants also stand written out in the expected JSON below, so a change here needs the
// same change there and new expected digests.
const std::string kManifest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kConfig = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// The "empty sets" vector uses both defaults, so changing one alters its JSON and digest.
ToolIdentity fixed_identity(std::string tool_id = "quillmere-python",
                            std::string version = "0.5.0") {
  return ToolIdentity{std::move(tool_id),
                      std::move(version),
                      kManifest,
                      kConfig,
                      TargetPlatform::Windows,
                      "x86_64"};
}

TEST(PermissionRequestIdentity, ChecksEachFieldInOrder) {
  struct Case {
    const char* name;
    ToolIdentity identity;
    const char* error;  // nullptr: accepted
  };
  // Starts from an accepted identity and lets the case spoil what it names, so an error cannot
  // come from some other field.
  auto with = [](auto change) {
    ToolIdentity identity = fixed_identity();
    change(identity);
    return identity;
  };
  const Case cases[] = {
      {"spaces and tabs", with([](ToolIdentity& i) { i.tool_id = " \t "; }), "invalid tool id"},
      {"letter between spaces", with([](ToolIdentity& i) { i.tool_id = " a "; }), nullptr},
      {"version", with([](ToolIdentity& i) { i.tool_version = ""; }), "invalid tool version"},
      {"upper-case digest", with([](ToolIdentity& i) { i.manifest_digest = std::string(64, 'A'); }),
       "invalid manifest digest"},
      {"63 digits", with([](ToolIdentity& i) { i.manifest_digest = std::string(63, 'a'); }),
       "invalid manifest digest"},
      {"65 digits", with([](ToolIdentity& i) { i.config_digest = std::string(65, 'a'); }),
       "invalid config digest"},
      {"architecture", with([](ToolIdentity& i) { i.architecture = std::string("x\0", 2); }),
       "invalid architecture"},
      {"first failure wins", with([](ToolIdentity& i) {
         // Three fields are bad at once. The version is checked before the manifest digest and the
         // architecture, so its error is the one reported.
         i.tool_version = "";
         i.manifest_digest = "";
         i.architecture = "";
       }),
       "invalid tool version"},
  };
  for (const Case& c : cases) {
    // c is const, so the identity is copied into the call and can still be compared with what the
    // request kept.
    auto request = PermissionRequest::from_identity(c.identity, {});
    if (!c.error) {
      // ASSERT leaves the test here on a refusal, before the next line reads a request that does
      // not exist.
      ASSERT_TRUE(request.has_value()) << c.name;
      EXPECT_EQ(request->identity(), c.identity) << "kept as given: " << c.name;
    } else {
      ASSERT_FALSE(request.has_value()) << c.name;
      EXPECT_EQ(request.error().display(), c.error) << c.name;
    }
  }
}

struct JsonVector {
  const char* name;
  PermissionRequest request;
  std::string json;
  const char* digest;
};

std::vector<JsonVector> json_vectors() {
  PermissionSet escapes;
  // Inserted as Deny, Write, Read but expected in the JSON as read, write, deny, so this vector
  // checks the sorting as well as the escapes.
  escapes = PermissionSet::with_filesystem(std::move(escapes),
                                           fs(Access::Deny, "glob:\x01/\b\f\n\r\x1f\x7f"));
  escapes = PermissionSet::with_filesystem(std::move(escapes), fs(Access::Write, "C:\\tab\there"));
  escapes = PermissionSet::with_filesystem(std::move(escapes), fs(Access::Read, "C:\\w\\\"q\""));
  // Inserted first but written second: its first byte, 0xC3, is greater than the u of "unix:".
  escapes = PermissionSet::with_network(std::move(escapes), net("\xC3\xA9.example"));
  escapes = PermissionSet::with_network(std::move(escapes), net("unix:/run/a.sock"));
  escapes = PermissionSet::with_child_process(std::move(escapes), {"C:\\tools\\tool.exe"});

  std::vector<JsonVector> vectors;
  vectors.push_back({
      "empty sets",
      testing::request_of({}, fixed_identity()),
      R"({"tool_id":"quillmere-python","tool_version":"0.5.0",)"
      R"("manifest_digest":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("config_digest":"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",)"
      R"("platform":"windows","architecture":"x86_64",)"
      R"("capabilities":{"filesystem":[],"network":[],"child_processes":[]}})",
      "efa280ad0b7c0a9cd97734c59485a4710613fda7b631d28444b09930b1dd0033",
  });
  vectors.push_back({
      "escapes and order",
      testing::request_of(std::move(escapes), fixed_identity("t", "1")),
      R"({"tool_id":"t","tool_version":"1",)"
      R"("manifest_digest":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("config_digest":"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",)"
      R"("platform":"windows","architecture":"x86_64","capabilities":{"filesystem":[)"
      R"({"operation":"read","path":"C:\\w\\\"q\""},)"
      R"({"operation":"write","path":"C:\\tab\there"},)"
      R"({"operation":"deny","path":"glob:\u0001/\b\f\n\r\u001f)"
      "\x7f"
      R"("}],)"
      R"("network":[{"endpoint":"unix:/run/a.sock"},{"endpoint":")"
      "\xC3\xA9"
      R"(.example"}],)"
      R"("child_processes":[{"program":"C:\\tools\\tool.exe"}]}})",
      "9e7f8dc5e4d13df8b0e63d99f10437cf7fe956c0dbc9a621c66c9c372d18773c",
  });
  return vectors;
}

TEST(PermissionRequestJson, FixedRequestsGiveFixedBytesAndDigests) {
  for (const JsonVector& v : json_vectors()) {
    EXPECT_EQ(v.request.to_json(), v.json) << v.name;
    EXPECT_EQ(v.request.digest_hex(), v.digest) << v.name;
    // The streamed digest is the digest of the text.
    EXPECT_EQ(v.request.digest(), sha256(v.request.to_json())) << v.name;
    // The id is the same 32 bytes as the digest, so one expected hex text serves both, and the raw
    // bytes are compared as well.
    EXPECT_EQ(v.request.grant_id().to_hex(), v.digest) << v.name;
    EXPECT_EQ(v.request.grant_id().bytes, v.request.digest()) << v.name;
  }
}

TEST(PermissionRequestJson, DigestCrossesHasherBlocksLikeTheText) {
  // Long enough to fill the writer's buffer and many hash blocks.
  PermissionSet set;
  // Each entry takes at least 45 bytes of JSON, so 300 of them exceed 13,000. The numbers grow
  // from one to three digits, so the escapes fall at shifting offsets within SHA-256's 64-byte
  // blocks.
  for (int i = 0; i < 300; ++i)
    set = PermissionSet::with_filesystem(
        std::move(set), fs(Access::Read, "C:\\data\\" + std::to_string(i) + "\\\t"));
  PermissionRequest request = testing::request_of(std::move(set));
  // Guards the test itself: with a much shorter text the digest check would still pass but cross
  // few blocks.
  EXPECT_GT(request.to_json().size(), 4096u);
  EXPECT_EQ(request.digest(), sha256(request.to_json()));
}

TEST(PermissionRequestJson, InsertionOrderDoesNotChangeTheDigest) {
  PermissionSet forward;
  PermissionSet backward;
  const FilesystemCapability paths[] = {fs(Access::Write, "C:\\b"), fs(Access::Read, "C:\\b"),
                                        fs(Access::Deny, "C:\\a")};
  const NetworkCapability endpoints[] = {net("b.example"), net("a.example"),
                                         net("network://enabled")};
  // backward takes both arrays from last to first, by index 2 - i, and its network entry before
  // its filesystem entry, so order varies within the lists and between them.
  for (int i = 0; i < 3; ++i) {
    forward = PermissionSet::with_filesystem(std::move(forward), paths[i]);
    forward = PermissionSet::with_network(std::move(forward), endpoints[i]);
    backward = PermissionSet::with_network(std::move(backward), endpoints[2 - i]);
    backward = PermissionSet::with_filesystem(std::move(backward), paths[2 - i]);
  }
  PermissionRequest a = testing::request_of(std::move(forward));
  PermissionRequest b = testing::request_of(std::move(backward));
  EXPECT_EQ(a.to_json(), b.to_json());
  EXPECT_EQ(a.grant_id(), b.grant_id());
  // The identity is the same default in all three requests, so this difference shows that the
  // capabilities do enter the digest.
  EXPECT_NE(a.grant_id(), testing::request_of({}).grant_id());
}

TEST(GrantId, ReadsEitherCaseAndWritesLowerCase) {
  const std::string lower = "9e7f8dc5e4d13df8b0e63d99f10437cf7fe956c0dbc9a621c66c9c372d18773c";
  const std::string upper = "9E7F8DC5E4D13DF8B0E63D99F10437CF7FE956C0DBC9A621C66C9C372D18773C";
  auto id = GrantId::from_hex(upper);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_hex(), lower);
  // Two hex digits make one byte, high digit first: the leading 9E is byte 0 and the closing 3C is
  // byte 31.
  EXPECT_EQ(id->bytes[0], 0x9e);
  EXPECT_EQ(id->bytes[31], 0x3c);
  EXPECT_EQ(GrantId::from_hex(lower), id);

  // The first four have the wrong length: 0, 3, 63 and 65 characters. The other three are 64 bytes
  // long but hold something that is not a hex digit: a g, the two bytes of a non-ASCII letter
  // after 62 digits, and a leading space, which is not trimmed.
  const std::string refused[] = {
      "",
      "abc",
      lower.substr(0, 63),
      lower + "0",
      lower.substr(0, 63) + "g",
      lower.substr(0, 62) + "\xC3\xA9",
      " " + lower.substr(1),
  };
  for (const std::string& text : refused) {
    auto bad = GrantId::from_hex(text);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_EQ(bad.error().display(), "invalid grant id");
  }
}

}  // namespace
}  // namespace quillmere::permissions
