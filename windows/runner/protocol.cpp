// The frame operations over byte streams and memory.
#include "windows/runner/protocol.h"

#include <array>
#include <utility>
#include <vector>

namespace quillmere::windows::runner {
namespace {

using Bytes = std::span<const std::uint8_t>;

Result<void, RunnerIoError> write_all(RunnerByteSink& pipe, Bytes data) {
  while (!data.empty()) {
    auto written = pipe.write(data);
    if (!written) return Err(RunnerIoError::os(written.error()));
    // A stream that takes nothing would otherwise keep this loop going forever.
    if (*written == 0) return Err(RunnerIoError{RunnerIoError::Kind::WriteZero, 0});
    // Drops what was taken: with 10 bytes offered and 4 written, the next round offers the last 6.
    // The minimum keeps subspan within range should a stream report more than it was given.
    data = data.subspan(std::min(*written, data.size()));
  }
  return {};
}

// Repeats partial reads until buffer is full; the end of the stream before
// that is an unexpected end.
Result<void, RunnerIoError> read_exact(RunnerByteSource& pipe, std::span<std::uint8_t> buffer) {
  // An empty buffer returns without a read, so a payload of length 0 is not mistaken for the end
  // of the stream.
  while (!buffer.empty()) {
    auto got = pipe.read(buffer);
    if (!got) return Err(RunnerIoError::os(got.error()));
    if (*got == 0) return Err(RunnerIoError::unexpected_eof());
    buffer = buffer.subspan(std::min(*got, buffer.size()));
  }
  return {};
}

// Needs at least four bytes. The bytes 00 01 00 00 give 256. Each byte is widened before its
// shift, because a plain uint8_t would become a signed int and 0x80 or more shifted by 24 would
// not fit in it.
std::uint32_t little_endian(Bytes four) {
  return static_cast<std::uint32_t>(four[0]) | static_cast<std::uint32_t>(four[1]) << 8 |
         static_cast<std::uint32_t>(four[2]) << 16 | static_cast<std::uint32_t>(four[3]) << 24;
}

// Steps common to both readers once the payload is in hand: decode, then
// compare the version (so a frame of another version whose message cannot be
// decoded is a decode error).
RunnerFrameResult<RunnerMessage> finish(std::string_view payload) {
  auto frame = decode_runner_payload(payload);
  if (!frame) return Err(RunnerFrameError::decode(std::move(frame).error()));
  if (frame->version != RUNNER_PROTOCOL_VERSION)
    return Err(RunnerFrameError::version_mismatch(frame->version));
  return std::move(frame->message);
}

}  // namespace

win32::Win32Result<std::size_t> HandleByteStream::read(std::span<std::uint8_t> buffer) {
  auto got = win32::ReadFile(handle_, buffer);
  if (!got) {
    // The writer closed its end: the end of the stream.
    if (got.error() == ERROR_BROKEN_PIPE || got.error() == ERROR_HANDLE_EOF) return std::size_t{0};
    return Err(got.error());
  }
  return static_cast<std::size_t>(*got);
}

win32::Win32Result<std::size_t> HandleByteStream::write(std::span<const std::uint8_t> data) {
  auto put = win32::WriteFile(handle_, data);
  if (!put) return Err(put.error());
  return static_cast<std::size_t>(*put);
}

RunnerFrameResult<void> write_runner_frame(RunnerByteSink& pipe, RunnerMessage message) {
  auto payload = encode_runner_payload(message);
  if (!payload) return Err(RunnerFrameError::encode(std::move(payload).error()));
  std::size_t n = payload->size();
  if (n > RUNNER_FRAME_MAX_BYTES) return Err(RunnerFrameError::frame_too_large(n));
  // The limit checked above guarantees that four bytes are enough. The largest length, 8388608 or
  // 0x00800000, goes out as 00 00 80 00; each cast keeps the low eight bits.
  const std::array<std::uint8_t, 4> length = {
      static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
      static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  // Once any part of the length is out, a failure leaves a broken frame in the stream. The reader
  // could not tell where a following frame starts, so nothing more may be written after an error.
  if (auto put = write_all(pipe, length); !put) return Err(RunnerFrameError::write(put.error()));
  Bytes bytes(reinterpret_cast<const std::uint8_t*>(payload->data()), n);
  if (auto put = write_all(pipe, bytes); !put) return Err(RunnerFrameError::write(put.error()));
  return {};
}

RunnerFrameResult<void> write_runner_frame(const win32::Handle& pipe, RunnerMessage message) {
  HandleByteStream stream(pipe);
  // The cast selects the sink overload. The stream only refers to the handle and lasts for this
  // call, so the caller keeps ownership of the pipe.
  return write_runner_frame(static_cast<RunnerByteSink&>(stream), std::move(message));
}

RunnerFrameResult<RunnerMessage> read_runner_frame(RunnerByteSource& pipe) {
  std::array<std::uint8_t, 4> length{};
  if (auto got = read_exact(pipe, length); !got)
    return Err(RunnerFrameError::length_read(got.error()));
  std::uint32_t n = little_endian(length);
  if (n > RUNNER_FRAME_MAX_BYTES) return Err(RunnerFrameError::frame_too_large(n));
  std::string payload(n, '\0');
  std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(payload.data()), n);
  if (auto got = read_exact(pipe, buffer); !got)
    return Err(RunnerFrameError::payload_read(got.error()));
  return finish(payload);
}

RunnerFrameResult<RunnerMessage> read_runner_frame(const win32::Handle& pipe) {
  HandleByteStream stream(pipe);
  return read_runner_frame(static_cast<RunnerByteSource&>(stream));
}

RunnerFrameResult<RunnerMessage> decode_runner_frame(std::span<const std::uint8_t>& bytes) {
  if (bytes.size() < 4) {
    // Using up the remainder lets a caller that loops until bytes is empty come to an end after a
    // truncated frame.
    bytes = bytes.subspan(bytes.size());
    return Err(RunnerFrameError::length_read(RunnerIoError::unexpected_eof()));
  }
  std::uint32_t n = little_endian(bytes.first(4));
  bytes = bytes.subspan(4);
  // Only the length has been consumed at this point. What remains in bytes is the start of the
  // refused payload, not another frame.
  if (n > RUNNER_FRAME_MAX_BYTES) return Err(RunnerFrameError::frame_too_large(n));
  if (bytes.size() < n) {
    bytes = bytes.subspan(bytes.size());
    return Err(RunnerFrameError::payload_read(RunnerIoError::unexpected_eof()));
  }
  std::string_view payload(reinterpret_cast<const char*>(bytes.data()), n);
  // Moves on before decoding, so a payload that fails to decode or has another version is still
  // skipped as a whole and the next call starts at the next frame. The payload view stays valid
  // because it points into the caller's memory, not into the span.
  bytes = bytes.subspan(n);
  return finish(payload);
}

}  // namespace quillmere::windows::runner
