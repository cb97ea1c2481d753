// The runner wire protocol: frames of a 4-byte little-endian length and that
// many bytes of compact JSON, each carrying the envelope (protocol version 2)
// and one message. The extension module and the command runner compile this
// same code, so both ends share the limit, the version, the messages and the
// error texts.
//
//   QM_RETURN_IF_ERROR(write_runner_frame(request_pipe, RunnerMessage::ParentIdentity{process,
//   token})); QM_ASSIGN_OR_RETURN(RunnerMessage reply, read_runner_frame(response_pipe)); if (auto*
//   spawned = reply.get_if<RunnerMessage::Spawned>()) ...
//
// The operations keep no state and know no deadline; after a failed read the
// stream may stand anywhere, so nothing more may be read from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error_list.h"
#include "base/json.h"
#include "base/result.h"
#include "win32/error.h"
#include "win32/file.h"
#include "windows/runner/records.h"

namespace quillmere::windows::runner {

inline constexpr std::uint32_t RUNNER_PROTOCOL_VERSION = 2;
// The largest payload, inclusive.
inline constexpr std::size_t RUNNER_FRAME_MAX_BYTES = 8'388'608;

// The variants of RunnerMessage, declared outside it so that they are
// complete types for std::variant's traits.
namespace runner_message {
struct BootstrapRunner {
  std::uint32_t process_id = 0;
  RunnerHandleValue process_handle = 0;
  RunnerHandleValue thread_handle = 0;
  std::string logon_sid;
  friend bool operator==(const BootstrapRunner&, const BootstrapRunner&) = default;
};
struct ParentIdentity {
  RunnerHandleValue process_handle = 0;
  RunnerHandleValue token_handle = 0;
  friend bool operator==(const ParentIdentity&, const ParentIdentity&) = default;
};
struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Spawn {
  RunnerSpawnRequest request;
  friend bool operator==(const Spawn&, const Spawn&) = default;
};
struct Spawned {
  std::uint32_t process_id = 0;
  friend bool operator==(const Spawned&, const Spawned&) = default;
};
struct Exited {
  std::uint32_t exit_code = 0;
  friend bool operator==(const Exited&, const Exited&) = default;
};
struct Failed {
  WindowsRunnerFailure failure;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace runner_message

struct RunnerMessage {
  using BootstrapRunner = runner_message::BootstrapRunner;
  using ParentIdentity = runner_message::ParentIdentity;
  using Ready = runner_message::Ready;
  using Spawn = runner_message::Spawn;
  using Spawned = runner_message::Spawned;
  using Exited = runner_message::Exited;
  using Failed = runner_message::Failed;

  // In declaration order, which is also the order of the wire tags.
  using Variant =
      std::variant<BootstrapRunner, ParentIdentity, Ready, Spawn, Spawned, Exited, Failed>;
  Variant value;

  RunnerMessage() : value(Ready{}) {}
  template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, RunnerMessage>)
  RunnerMessage(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: a message is any of its variants

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* get_if() {
    return std::get_if<V>(&value);
  }
  // "bootstrap_runner", "parent_identity", "ready", "spawn", "spawned",
  // "exited" or "failed".
  std::string_view wire_tag() const;

  friend bool operator==(const RunnerMessage&, const RunnerMessage&) = default;
};

// The envelope of every frame.
struct RunnerFrame {
  std::uint32_t version = RUNNER_PROTOCOL_VERSION;
  RunnerMessage message;
  friend bool operator==(const RunnerFrame&, const RunnerFrame&) = default;
};

// An I/O failure under a frame operation.
struct RunnerIoError {
  enum class Kind : std::uint8_t {
    UnexpectedEof,  // the stream ended (or the pipe closed) inside a frame
    WriteZero,      // a write took no bytes
    Os,             // a Windows call failed with `code`
  };
  Kind kind = Kind::UnexpectedEof;
  win32::DWORD code = 0;

  static RunnerIoError unexpected_eof() { return {Kind::UnexpectedEof, 0}; }
  static RunnerIoError os(win32::DWORD code) { return {Kind::Os, code}; }

  // "failed to fill whole buffer", "failed to write whole buffer", or the
  // system message with " (os error N)".
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const RunnerIoError&, const RunnerIoError&) = default;
};

// The kinds of RunnerFrameError, one row each: name and message.
#define QM_RUNNER_FRAME_ERROR_KINDS(X)                                                  \
  X(FrameTooLarge, "Windows runner frame is too large: {} bytes exceeds {}")            \
  X(Encode, "failed to encode Windows runner frame: {}")                                \
  X(LengthRead, "failed to read Windows runner frame length: {}")                       \
  X(PayloadRead, "failed to read Windows runner frame payload: {}")                     \
  X(Decode, "failed to decode Windows runner frame: {}")                                \
  X(Write, "failed to write Windows runner frame: {}")                                  \
  X(VersionMismatch, "Windows runner protocol version mismatch: expected {}, found {}") \
  X(UnexpectedMessage, "unexpected Windows runner message during {}: {}")

struct RunnerFrameError {
  enum class Kind : std::uint8_t { QM_RUNNER_FRAME_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::Decode;
  // FrameTooLarge: the announced or produced payload length and the limit.
  std::uint64_t actual_size = 0;
  std::uint64_t maximum = 0;
  // Encode, Decode: the JSON error.
  json::Error json_error;
  // LengthRead, PayloadRead, Write: the I/O error.
  RunnerIoError io_error;
  // VersionMismatch: 2 and the version the frame carried.
  std::uint32_t expected_version = 0;
  std::uint32_t actual_version = 0;
  // UnexpectedMessage: static texts naming the step and the tag that came.
  std::string_view phase;
  std::string_view actual_tag;

  static RunnerFrameError frame_too_large(std::uint64_t actual);
  static RunnerFrameError encode(json::Error source);
  static RunnerFrameError decode(json::Error source);
  static RunnerFrameError length_read(RunnerIoError source);
  static RunnerFrameError payload_read(RunnerIoError source);
  static RunnerFrameError write(RunnerIoError source);
  static RunnerFrameError version_mismatch(std::uint32_t actual);
  // A correctly decoded message that the consumer's step does not accept.
  static RunnerFrameError unexpected_message(std::string_view phase, const RunnerMessage& actual);

  // "failed to decode Windows runner frame: missing field `type` at line 1
  // column 24", ...
  std::string display() const;
  // "FrameTooLarge { actual: 8388609, maximum: 8388608 }", ...
  std::string debug() const;
  // The nested error's text (JSON or I/O), for error chains.
  std::optional<std::string> source() const;

  friend bool operator==(const RunnerFrameError&, const RunnerFrameError&) = default;
};

std::string_view name_of(RunnerFrameError::Kind kind);

template <class T>
using RunnerFrameResult = Result<T, RunnerFrameError>;

// The byte streams frames travel on: the ends of the runner pipes, or
// anything else that reads and writes bytes (files, memory in tests).
class RunnerByteSource {
 public:
  // Bytes read into the start of buffer; 0 at the end of the stream.
  virtual win32::Win32Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;

 protected:
  ~RunnerByteSource() = default;
};

class RunnerByteSink {
 public:
  // Bytes taken from the start of data (possibly fewer than offered).
  virtual win32::Win32Result<std::size_t> write(std::span<const std::uint8_t> data) = 0;

 protected:
  ~RunnerByteSink() = default;
};

// A pipe end or file, through ReadFile and WriteFile. A broken pipe reads as
// the end of the stream.
class HandleByteStream final : public RunnerByteSource, public RunnerByteSink {
 public:
  explicit HandleByteStream(const win32::Handle& handle) : handle_(handle) {}
  win32::Win32Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  win32::Win32Result<std::size_t> write(std::span<const std::uint8_t> data) override;

 private:
  const win32::Handle& handle_;
};

// Builds the whole frame in memory, then writes the length and the payload
// in two complete writes (never interleave two writers on one pipe). Refuses
// a payload above the limit before writing anything.
RunnerFrameResult<void> write_runner_frame(RunnerByteSink& pipe, RunnerMessage message);
RunnerFrameResult<void> write_runner_frame(const win32::Handle& pipe, RunnerMessage message);

// Blocks until a whole frame has arrived or the stream ends or fails. The
// payload buffer is allocated only after its length passed the limit.
RunnerFrameResult<RunnerMessage> read_runner_frame(RunnerByteSource& pipe);
RunnerFrameResult<RunnerMessage> read_runner_frame(const win32::Handle& pipe);

// The frame at the start of bytes; bytes is advanced past what was consumed
// (to its end when the frame is cut short), so what follows stays.
RunnerFrameResult<RunnerMessage> decode_runner_frame(std::span<const std::uint8_t>& bytes);

// The payload alone: the compact JSON of the envelope around message, and
// the envelope read back under the protocol's reader rules (the version is
// not checked here).
json::JsonResult<std::string> encode_runner_payload(const RunnerMessage& message);
json::JsonResult<RunnerFrame> decode_runner_payload(std::string_view payload);

}  // namespace quillmere::windows::runner
