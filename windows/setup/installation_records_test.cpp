/*
 * Pins the exact bytes of each record kind, checks that decoding them gives back an equal record,
 * and ends with two inputs that must be refused. The expected texts are spelled out because a
 * round trip alone would still pass if a key were renamed or moved in the shared tables.
 */
#include "windows/setup/installation_records.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::windows {
namespace {

// Each record's bytes are its members in declaration order, compact; the
// readers give back the same record.
TEST(InstallationRecords, CompactInDeclarationOrderAndReadBack) {
  // Initialised by position, so the values follow the declaration order; each is distinct, so two
  // swapped members would show.
  RunnerManifest manifest{1, "S-1", "g", "S-2", "off", "S-3", "on", "S-4", "AB"};
  auto manifest_bytes = encode_record(manifest);
  ASSERT_TRUE(manifest_bytes);
  EXPECT_EQ(*manifest_bytes,
            "{\"version\":1,\"owner_sid\":\"S-1\",\"group_name\":\"g\",\"group_sid\":\"S-2\","
            "\"offline_name\":\"off\",\"offline_sid\":\"S-3\",\"online_name\":\"on\","
            "\"online_sid\":\"S-4\",\"command_runner_sha256\":\"AB\"}");
  EXPECT_EQ(*decode_runner_manifest(*manifest_bytes), manifest);

  // Covers both ends of the byte range, a quote that must be escaped, and an empty password.
  ProtectedCredentials credentials{1, "off", {0, 9, 255}, "on\"", {}};
  auto credential_bytes = encode_record(credentials);
  ASSERT_TRUE(credential_bytes);
  EXPECT_EQ(*credential_bytes,
            "{\"version\":1,\"offline_name\":\"off\",\"offline_password\":[0,9,255],"
            "\"online_name\":\"on\\\"\",\"online_password\":[]}");
  EXPECT_EQ(*decode_protected_credentials(*credential_bytes), credentials);

  // The version is left unset, so the expected 1 comes from the member's default.
  SetupMarker marker;
  marker.owner_sid = "S-1";
  marker.accounts = {"off", "S-3", "on", "S-4", "g", "S-2"};
  // Unsorted and with a repeat, so sorting or de-duplicating would change the bytes.
  marker.proxy_ports = {2, 1, 2};
  marker.firewall_policy_id = "p";
  marker.wfp_provider_id = "w";
  marker.setup_helper_sha256 = "h";
  marker.command_runner_sha256 = "r";
  marker.runner_manifest_sha256 = "m";
  marker.credential_sha256 = "c";
  auto marker_bytes = encode_record(marker);
  ASSERT_TRUE(marker_bytes);
  EXPECT_EQ(*marker_bytes,
            "{\"version\":1,\"owner_sid\":\"S-1\",\"accounts\":{\"offline_name\":\"off\","
            "\"offline_sid\":\"S-3\",\"online_name\":\"on\",\"online_sid\":\"S-4\","
            "\"group_name\":\"g\",\"group_sid\":\"S-2\"},\"proxy_ports\":[2,1,2],"
            "\"firewall_policy_id\":\"p\",\"wfp_provider_id\":\"w\",\"setup_helper_sha256\":"
            "\"h\",\"command_runner_sha256\":\"r\",\"runner_manifest_sha256\":\"m\","
            "\"credential_sha256\":\"c\"}");
  EXPECT_EQ(*decode_setup_marker(*marker_bytes), marker);

  // Valid JSON, but the other keys are required.
  EXPECT_FALSE(decode_runner_manifest("{\"version\":1}"));
  // A single byte after the closing brace must fail the decode, not be ignored.
  EXPECT_FALSE(decode_protected_credentials(*credential_bytes + "x"));
}

}  // namespace
}  // namespace quillmere::windows
