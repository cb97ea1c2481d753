#include "windows/setup/request.h"

namespace quillmere::windows {

std::string_view json_name(SetupOperation operation) {
  return operation == SetupOperation::Install ? "install" : "uninstall";
}

json::JsonResult<std::string> SetupRequest::to_json() const {
  if (!state_directory.is_unicode() || !command_runner_source.is_unicode()) {
    return Err(json::Error::custom(std::string(json::kPathNotUnicode)));
  }
  std::string out;
  out.reserve(128);
  {
    json::StringSink sink(out);
    json::Writer writer(sink, json::Style::kCompact);
    writer.begin_object();
    writer.key("version");
    writer.unsigned_integer(version);
    writer.key("operation");
    writer.string(json_name(operation));
    writer.key("owner_sid");
    writer.string(owner_sid);
    writer.key("state_directory");
    writer.string(state_directory.wtf8());
    writer.key("setup_helper_sha256");
    writer.string(setup_helper_sha256);
    writer.key("command_runner_source");
    writer.string(command_runner_source.wtf8());
    writer.key("command_runner_sha256");
    writer.string(command_runner_sha256);
    writer.key("proxy_ports");
    writer.begin_array();
    for (std::uint16_t port : proxy_ports) writer.unsigned_integer(port);
    writer.end_array();
    writer.end_object();
  }
  return out;
}

}  // namespace quillmere::windows
