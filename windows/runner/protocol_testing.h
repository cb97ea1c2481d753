// In-memory byte streams and frame builders for the protocol tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/protocol.h"

namespace quillmere::windows::runner::testing {

// Gives its bytes at most `chunk` at a time, then the end of the stream (or
// `failure` once its bytes are gone).
class MemorySource final : public RunnerByteSource {
 public:
  explicit MemorySource(std::string data, std::size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  win32::Win32Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (position_ == data_.size() && failure_) return Err(*failure_);
    std::size_t n = std::min({buffer.size(), data_.size() - position_, chunk_});
    std::copy_n(data_.data() + position_, n, buffer.data());
    position_ += n;
    return n;
  }
  void fail_at_end(win32::DWORD code) { failure_ = code; }
  std::size_t consumed() const { return position_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t position_ = 0;
  std::optional<win32::DWORD> failure_;
};

// Takes at most `chunk` bytes per write; the write numbered `fail_call`
// (from 1) fails with `code`.
class MemorySink final : public RunnerByteSink {
 public:
  explicit MemorySink(std::size_t chunk = SIZE_MAX) : chunk_(chunk) {}
  win32::Win32Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    ++calls_;
    if (calls_ == fail_call_) return Err(code_);
    std::size_t n = std::min(data.size(), chunk_);
    bytes_.append(reinterpret_cast<const char*>(data.data()), n);
    return n;
  }
  void fail_on(int call, win32::DWORD code) {
    fail_call_ = call;
    code_ = code;
  }
  const std::string& bytes() const { return bytes_; }
  int calls() const { return calls_; }

 private:
  std::size_t chunk_;
  std::string bytes_;
  int calls_ = 0;
  int fail_call_ = 0;
  win32::DWORD code_ = 0;
};

// The length prefix of n.
inline std::string length_bytes(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

inline std::string frame_of(std::string_view payload) {
  return length_bytes(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// decode_runner_frame over one frame holding payload.
inline RunnerFrameResult<RunnerMessage> decode_payload_frame(std::string_view payload) {
  std::string frame = frame_of(payload);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                      frame.size());
  return decode_runner_frame(bytes);
}

// {"version":2,"message":MESSAGE}
inline std::string envelope(std::string_view message) {
  return "{\"version\":2,\"message\":" + std::string(message) + "}";
}

// Checks a decoded frame against the value `get` takes from its message or,
// when none is expected, against a decode refusal whose text holds `refusal`.
template <class T, class Get>
void expect_decoded(const RunnerFrameResult<RunnerMessage>& decoded,
                    const std::optional<T>& expected, std::string_view refusal, Get get) {
  if (expected) {
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(get(*decoded), *expected);
    return;
  }
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, RunnerFrameError::Kind::Decode) << decoded.error().debug();
  EXPECT_THAT(decoded.error().display(), ::testing::HasSubstr(std::string(refusal)));
}

}  // namespace quillmere::windows::runner::testing
