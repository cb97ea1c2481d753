/*
 * Turns a setup request into JSON text and back through the member table in json_record. Writing
 * first refuses paths that JSON cannot carry and then streams the members in table order. The two
 * path members use their own read and write functions, because they are held as native strings.
 */
#include "windows/setup/request.h"

#include "base/json_record.h"

namespace quillmere::windows {
namespace {

// The two paths travel as JSON strings holding their text.
template <NativeString SetupRequest::* Path>
json::Status read_path(json::Reader& reader, SetupRequest& request) {
  QM_ASSIGN_OR_RETURN(std::string text, reader.read_string());
  request.*Path = NativeString(text);
  return {};
}
// The counterpart for a value that has already been parsed; like the reader version, it leaves the
// request untouched if the value is not a string.
template <NativeString SetupRequest::* Path>
json::Status read_path_value(const json::Value& value, SetupRequest& request) {
  QM_ASSIGN_OR_RETURN(std::string text, json::value_reader::read_string(value));
  request.*Path = NativeString(text);
  return {};
}
// Only called once both paths are known to be Unicode.
template <NativeString SetupRequest::* Path>
void write_path(json::Writer& writer, const SetupRequest& request) {
  // Without unpaired surrogates, WTF-8 is the same as UTF-8, so the text is valid JSON.
  writer.string((request.*Path).wtf8());
}

template <NativeString SetupRequest::* Path>
constexpr auto path_member(std::string_view name) {
  return json::custom_member<SetupRequest>(name, &read_path<Path>, &read_path_value<Path>,
                                           &write_path<Path>);
}

}  // namespace

// The pointer parameter only selects the overload by type and is never read.
constexpr auto json_record(const SetupRequest*) {
  return json::record("SetupRequest", json::member<&SetupRequest::version>("version"),
                      json::member<&SetupRequest::operation>("operation"),
                      json::member<&SetupRequest::owner_sid>("owner_sid"),
                      path_member<&SetupRequest::state_directory>("state_directory"),
                      json::member<&SetupRequest::setup_helper_sha256>("setup_helper_sha256"),
                      path_member<&SetupRequest::command_runner_source>("command_runner_source"),
                      json::member<&SetupRequest::command_runner_sha256>("command_runner_sha256"),
                      json::member<&SetupRequest::proxy_ports>("proxy_ports"));
}

std::string_view json_name(SetupOperation operation) { return enum_text(operation); }

json::JsonResult<std::string> SetupRequest::to_json() const {
  // Checked before any output, since write_path cannot report a failure. A further path member
  // would need its own test here.
  if (!state_directory.is_unicode() || !command_runner_source.is_unicode()) {
    return Err(json::Error::custom(std::string(json::kPathNotUnicode)));
  }
  std::string out;
  // Only a starting capacity: the two 64-digit digests alone fill 128 bytes, so a full request
  // grows beyond it.
  out.reserve(128);
  json::StringSink sink(out);
  json::write_json(sink, *this);
  return out;
}

json::JsonResult<SetupRequest> SetupRequest::from_json(std::string_view bytes) {
  return json::from_json<SetupRequest>(bytes);
}

}  // namespace quillmere::windows
