/*
 * Turns the three installation records into JSON bytes and back. Each json_record table pairs a
 * record's keys with its members, and the JSON library uses it for both directions, so a change to
 * a table changes what is written and what is accepted together. The public encode_record
 * overloads share one private template; the decoders pass their bytes straight to the library. No
 * value is compared with the machine here.
 */
#include "windows/setup/installation_records.h"

#include "base/json_record.h"

namespace quillmere::windows {

// The unnamed pointer only selects the table by type and is never read. The order of the members
// is the order of the written bytes, so moving a line changes the file and with it the digest the
// marker keeps.
constexpr auto json_record(const RunnerManifest*) {
  using R = RunnerManifest;
  return json::record(
      "RunnerManifest", json::member<&R::version>("version"),
      json::member<&R::owner_sid>("owner_sid"), json::member<&R::group_name>("group_name"),
      json::member<&R::group_sid>("group_sid"), json::member<&R::offline_name>("offline_name"),
      json::member<&R::offline_sid>("offline_sid"), json::member<&R::online_name>("online_name"),
      json::member<&R::online_sid>("online_sid"),
      json::member<&R::command_runner_sha256>("command_runner_sha256"));
}

// Written as the nested "accounts" object of the marker. The group keys come last here, while the
// manifest has them before the account names.
constexpr auto json_record(const SetupMarkerAccounts*) {
  using R = SetupMarkerAccounts;
  return json::record(
      "SetupMarkerAccounts", json::member<&R::offline_name>("offline_name"),
      json::member<&R::offline_sid>("offline_sid"), json::member<&R::online_name>("online_name"),
      json::member<&R::online_sid>("online_sid"), json::member<&R::group_name>("group_name"),
      json::member<&R::group_sid>("group_sid"));
}

constexpr auto json_record(const SetupMarker*) {
  using R = SetupMarker;
  return json::record(
      "SetupMarker", json::member<&R::version>("version"), json::member<&R::owner_sid>("owner_sid"),
      json::member<&R::accounts>("accounts"), json::member<&R::proxy_ports>("proxy_ports"),
      json::member<&R::firewall_policy_id>("firewall_policy_id"),
      json::member<&R::wfp_provider_id>("wfp_provider_id"),
      json::member<&R::setup_helper_sha256>("setup_helper_sha256"),
      json::member<&R::command_runner_sha256>("command_runner_sha256"),
      // The one key an older marker may lack: it then reads as empty, which
      // the manifest digest check refuses.
      json::member<&R::runner_manifest_sha256>("runner_manifest_sha256",
                                               json::Missing::kAbsentInObject),
      json::member<&R::credential_sha256>("credential_sha256"));
}

// Byte vectors become arrays of numbers: the bytes 0, 9, 255 are written as [0,9,255], and an
// empty blob as [].
constexpr auto json_record(const ProtectedCredentials*) {
  using R = ProtectedCredentials;
  return json::record("ProtectedCredentials", json::member<&R::version>("version"),
                      json::member<&R::offline_name>("offline_name"),
                      json::member<&R::offline_password>("offline_password"),
                      json::member<&R::online_name>("online_name"),
                      json::member<&R::online_password>("online_password"));
}

namespace {

template <class T>
json::JsonResult<std::string> encode(const T& record) {
  std::string out;
  // A starting capacity only; a longer record grows the string.
  out.reserve(128);
  json::StringSink sink(out);
  json::Writer writer(sink);
  json::write_value(writer, record);
  // The failure is looked at before `out` is returned, so a caller gets an error and not half a
  // record. The flush must also precede the return, as the writer may still hold bytes back from
  // the sink.
  if (writer.failure()) return Err(*writer.failure());
  writer.flush();
  return out;
}

}  // namespace

json::JsonResult<std::string> encode_record(const RunnerManifest& record) { return encode(record); }
json::JsonResult<std::string> encode_record(const SetupMarker& record) { return encode(record); }
json::JsonResult<std::string> encode_record(const ProtectedCredentials& record) {
  return encode(record);
}

// Success means well-formed, not current: a version other than 1 still decodes, and the reader has
// to compare it.
json::JsonResult<RunnerManifest> decode_runner_manifest(std::string_view bytes) {
  return json::from_json<RunnerManifest>(bytes);
}
json::JsonResult<SetupMarker> decode_setup_marker(std::string_view bytes) {
  return json::from_json<SetupMarker>(bytes);
}
json::JsonResult<ProtectedCredentials> decode_protected_credentials(std::string_view bytes) {
  return json::from_json<ProtectedCredentials>(bytes);
}

}  // namespace quillmere::windows
