// Spawn requests near the frame limit: about two million UTF-16 code units of
// command line and environment, encoded into a frame and decoded from one
// (from the object form that writers produce, read in two passes, and from
// the positional form that only a foreign writer would send).
#include <benchmark/benchmark.h>

#include <span>
#include <string>

#include "windows/runner/protocol.h"

namespace {

using namespace quillmere::windows::runner;

// Claims every byte as written but keeps only the count, so the encoding time holds no cost of
// storing the frame.
class DiscardSink final : public RunnerByteSink {
 public:
  quillmere::win32::Win32Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    bytes += data.size();
    return data.size();
  }
  std::size_t bytes = 0;
};

// Keeps the bytes in order, for the decode benchmark that needs a whole frame in memory.
class CollectSink final : public RunnerByteSink {
 public:
  quillmere::win32::Win32Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  std::string out;
};

// `units` code units in all: an eighth in 64 command arguments, the rest in
// environment entries of letters and digits.
RunnerSpawnRequest large_request(std::size_t units) {
  RunnerSpawnRequest request;
  request.command.push_back(u"C:\\Tools\\build.exe");
  // For 2,000,000 units this is 3906 per argument; the division rounds down, so the 64 arguments
  // together stay just under their eighth.
  std::size_t argument_units = units / 8 / 64;
  for (int i = 0; i < 64; ++i) {
    std::u16string argument;
    for (std::size_t k = 0; k < argument_units; ++k)
      argument.push_back(static_cast<char16_t>(u'a' + (k + i) % 26));
    request.command.push_back(std::move(argument));
  }
  std::size_t remaining = units - units / 8;
  // Each entry adds 212 units: an 11-unit name with its equals sign, 200 of value and a null. The
  // size is tested only before an entry is added, so the block may end slightly over: for
  // 1,750,000 it takes 8255 entries, 1,750,060 units.
  while (request.environment_block.size() + 2 < remaining) {
    std::u16string entry =
        u"VARIABLE_" +
        std::u16string(1, static_cast<char16_t>(u'A' + request.environment_block.size() % 26)) +
        u"=";
    // The 75 codes run from '0' to 'z' and so take in the punctuation between, such as the equals
    // sign and the backslash.
    for (int k = 0; k < 200; ++k) entry.push_back(static_cast<char16_t>(u'0' + k % 75));
    entry.push_back(u'\0');
    request.environment_block += entry;
  }
  // The second null in a row, after the one ending the last entry, closes a Windows environment
  // block.
  request.environment_block.push_back(u'\0');
  request.working_directory = u"C:\\work\\repository";
  request.capability_sids = {"S-1-15-3-1024-1-2-3-4-5-6-7-8",
                             "S-1-15-3-1024-9-10-11-12-13-14-15-16"};
  request.route_sid = "S-1-5-21-1-2-3-4";
  request.standard_handles = {0x104, 0x108, 0x10C};
  request.job_handle = 0x110;
  return request;
}

std::string frame_bytes(const RunnerSpawnRequest& request) {
  CollectSink sink;
  // Runs as setup with no benchmark state at hand to report an error, so a failed write ends the
  // process.
  if (!write_runner_frame(sink, RunnerMessage::Spawn{request})) std::abort();
  return sink.out;
}

void BM_EncodeSpawn(benchmark::State& state) {
  RunnerSpawnRequest request = large_request(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    DiscardSink sink;
    // The message is consumed: the copy stands for the caller's request.
    auto written = write_runner_frame(sink, RunnerMessage::Spawn{request});
    benchmark::DoNotOptimize(written);
    // Copied out because the sink dies with the iteration. Each pass encodes the same request, so
    // the last count stands for all of them in the totals below.
    bytes = sink.bytes;
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_DecodeSpawn(benchmark::State& state) {
  std::string frame = frame_bytes(large_request(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                        frame.size());
    auto message = decode_runner_frame(bytes);
    // Stops at the first frame that fails to decode, so that the time of a rejection is never
    // reported as that of a decode.
    if (!message) std::abort();
    benchmark::DoNotOptimize(message);
  }
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// The same request as the positional array of its values.
std::string positional_frame(const RunnerSpawnRequest& request) {
  std::string payload;
  {
    // This scope ends the writer and its sink before the payload is measured for the length
    // prefix.
    quillmere::json::StringSink sink(payload);
    quillmere::json::Writer w(sink);
    // The nesting is version, then an array of "spawn" and the array of fields. The fields carry
    // no names, so their order here is all that tells them apart and has to change along with the
    // decoder's.
    w.begin_array();
    w.unsigned_integer(RUNNER_PROTOCOL_VERSION);
    w.begin_array();
    w.string("spawn");
    w.begin_array();
    w.begin_array();
    for (const auto& argument : request.command) serialize_utf16_array(argument, w);
    w.end_array();
    serialize_utf16_array(request.working_directory, w);
    serialize_utf16_array(request.environment_block, w);
    w.begin_array();
    for (const auto& sid : request.capability_sids) w.string(sid);
    w.end_array();
    w.boolean(request.strict_local_ipc);
    // Dereferenced without a test, so the request must have a route SID, as large_request gives
    // it.
    w.string(*request.route_sid);
    w.string("offline");
    w.begin_array();
    w.unsigned_integer(request.standard_handles.stdin_handle);
    w.unsigned_integer(request.standard_handles.stdout_handle);
    w.unsigned_integer(request.standard_handles.stderr_handle);
    w.end_array();
    w.unsigned_integer(request.job_handle);
    w.end_array();
    w.end_array();
    w.end_array();
  }
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  // The length prefix, lowest byte first: a payload of 300 bytes starts with 2C 01 00 00. The
  // braces make a string of exactly these four characters, zeros included.
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)} +
         payload;
}

void BM_DecodeSpawnPositional(benchmark::State& state) {
  std::string frame = positional_frame(large_request(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                        frame.size());
    // The same decoder as in BM_DecodeSpawn, given equal field values, so the two results differ
    // by the form of the payload.
    auto message = decode_runner_frame(bytes);
    if (!message) std::abort();
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// Two sizes a third apart show whether the time grows in step with the request.
BENCHMARK(BM_EncodeSpawn)->Arg(1'500'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSpawn)->Arg(1'500'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSpawnPositional)->Arg(2'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
