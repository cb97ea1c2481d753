// Both programs parse frames written by the other end: feeds arbitrary bytes
// to decode_runner_frame (as a frame, and as a bare payload behind a length
// that fits) and checks that the cursor stays inside the input, that every
// refusal has a text and a placed JSON error, and that whatever decodes is
// written back and decodes to the same message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/protocol.h"

namespace {

using namespace quillmere::windows::runner;

void check(const RunnerFrameResult<RunnerMessage>& decoded) {
  if (!decoded) {
    const RunnerFrameError& error = decoded.error();
    if (error.display().empty() || error.debug().empty()) std::abort();
    if (error.kind == RunnerFrameError::Kind::Decode && !error.json_error.placed()) std::abort();
    return;
  }
  auto payload = encode_runner_payload(*decoded);
  if (!payload) std::abort();  // a decoded text is valid UTF-8, so it is written
  if (payload->size() > RUNNER_FRAME_MAX_BYTES) return;
  auto again = decode_runner_payload(*payload);
  if (!again || again->version != RUNNER_PROTOCOL_VERSION || again->message != *decoded)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  check(decode_runner_frame(bytes));
  if (bytes.size() > size) std::abort();

  // The input as a payload, as a message and as the records inside one, so
  // that short inputs reach every reader.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kWrappers[][2] = {
      {"", ""},
      {"{\"version\":2,\"message\":", "}"},
      {"{\"version\":2,\"message\":{\"type\":\"spawn\",\"request\":", "}}"},
      {"{\"version\":2,\"message\":{\"type\":\"failed\",\"failure\":", "}}"},
      {"[2,[\"spawn\",", "]]"},
  };
  // And spliced into well-formed payloads, replacing a stretch whose place
  // and length the input's first two bytes choose.
  static const std::string kSamples[] = {
      R"({"version":2,"message":{"type":"bootstrap_runner","process_id":7,"process_handle":8,"thread_handle":12,"logon_sid":"S-1-5-5-0-1"}})",
      R"({"version":2,"message":{"type":"spawn","request":{"command":[[99,109,100],[47,99]],"working_directory":[67,58],"environment_block":[65,61,49,0,0],"capability_sids":["S-1-15-3-1"],"strict_local_ipc":false,"route_sid":null,"account":"offline","standard_handles":{"stdin":4,"stdout":8,"stderr":12},"job_handle":16}}})",
      R"({"version":2,"message":{"type":"failed","failure":{"stage":"request","code":"request_field","native_code":87,"detail":"d"}}})",
      R"([2,["spawn",[[[112]],[67],[0,0],["S"],true,"S-1-5-9",{"online":null},[4,8,12],16]]])",
  };
  std::vector<std::string> payloads;
  for (const auto& [before, after] : kWrappers)
    payloads.push_back(std::string(before) + std::string(input) + std::string(after));
  if (size >= 2) {
    for (const auto& sample : kSamples) {
      std::size_t at = data[0] % sample.size();
      std::size_t length = std::min<std::size_t>(data[1] % 8, sample.size() - at);
      payloads.push_back(sample.substr(0, at) + std::string(input.substr(2)) +
                         sample.substr(at + length));
    }
  }
  for (const auto& payload : payloads) {
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    std::string framed = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                          static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    framed += payload;
    std::span<const std::uint8_t> whole(reinterpret_cast<const std::uint8_t*>(framed.data()),
                                        framed.size());
    check(decode_runner_frame(whole));
    if (!whole.empty()) std::abort();
  }
  return 0;
}

extern "C" const char* const* quillmere_fuzz_dictionary() {
  static const char* const kFragments[] = {
      "{\"version\":2,\"message\":",
      "{\"type\":\"ready\"}",
      "{\"type\":\"spawned\",\"process_id\":1}",
      "{\"type\":\"exited\",\"exit_code\":0}",
      "\"type\":",
      "\"bootstrap_runner\"",
      "\"parent_identity\"",
      "\"spawn\"",
      "\"failed\"",
      "\"process_id\":",
      "\"process_handle\":",
      "\"thread_handle\":",
      "\"logon_sid\":\"S-1-5-5-0-1\"",
      "\"token_handle\":",
      "\"request\":",
      "\"failure\":",
      "{\"command\":[[99]],\"working_directory\":[67],\"environment_block\":[0,0],\"capability_"
      "sids\":[\"S\"],"
      "\"strict_local_ipc\":false,\"route_sid\":null,\"account\":\"offline\","
      "\"standard_handles\":{\"stdin\":1,\"stdout\":2,\"stderr\":3},\"job_handle\":4}",
      "{\"stage\":\"request\",\"code\":\"request_field\",\"native_code\":null,\"detail\":\"d\"}",
      "{\"online\":null}",
      "{\"offline\":{}}",
      "[2,[\"exited\",0]]",
      "[",
      "]",
      "{",
      "}",
      ",",
      ":",
      "null",
      "true",
      "65535",
      "65536",
      "55296",
      "4294967296",
      "18446744073709551615",
      "-1",
      "1.5",
      "\\u0000",
      "\r\n",
      nullptr,
  };
  return kFragments;
}
