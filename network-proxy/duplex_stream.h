// An in-memory byte stream between two ends, as the ingress hands an
// accepted connection to the gateway of the same process. Each direction
// buffers up to a fixed capacity (64 KiB by default): a write takes what
// fits and waits while the buffer is full, a read takes what is there and
// waits while it is empty. Shutting down an end's writing gives its peer
// the end of the stream after the bytes already written; closing or
// destroying an end also does, and fails the peer's later writes with a
// broken pipe.
//
//   auto [ingress, gateway] = DuplexStream::make_pair(executor);
//   co_await asio::async_write(ingress, asio::buffer(preamble), asio::use_awaitable);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "network-proxy/async.h"

namespace quillmere::network_proxy {

class DuplexStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  static std::pair<DuplexStream, DuplexStream> make_pair(executor_type executor,
                                                         std::size_t capacity = kDefaultCapacity);

  DuplexStream(DuplexStream&& other) noexcept = default;
  DuplexStream& operator=(DuplexStream&& other) noexcept;
  ~DuplexStream() { close(); }

  executor_type get_executor() const { return executor_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<MutableBufferSequence, true>{in_, executor_, buffers}, token, executor_);
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<ConstBufferSequence, false>{out_, executor_, buffers}, token, executor_);
  }

  // The end of this end's output: the peer reads what was written, then
  // the end of the stream; later writes here fail.
  boost::system::error_code shutdown_write();
  // Both directions: as shutdown_write, and what the peer writes from now
  // on fails with a broken pipe. Pending operations of this end end.
  void close();
  bool is_open() const { return in_ != nullptr; }

  // Bytes written here that the peer has not read yet.
  std::size_t pending_output() const { return out_ ? out_->size : 0; }

 private:
  // One direction.
  struct Pipe {
    explicit Pipe(std::size_t capacity) : data(capacity) {}

    template <class Buffers>
    std::size_t read_into(const Buffers& buffers);
    template <class Buffers>
    std::size_t write_from(const Buffers& buffers);

    std::vector<uint8_t> data;
    std::size_t head = 0;
    std::size_t size = 0;
    bool write_closed = false;  // no more bytes come: the end of the stream after these
    bool read_closed = false;   // nobody reads: writes fail
    detail::WaitQueue readers;
    detail::WaitQueue writers;
  };

  // One read or write: `attempt` either completes the operation or tells
  // which queue to wait in; the operation then tries again when woken.
  template <class Buffers, bool kRead>
  struct Op {
    std::shared_ptr<Pipe> pipe;
    executor_type executor;
    Buffers buffers;
    enum class Step : uint8_t { Start, Run, Waiting } step = Step::Start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      // Never complete inside the initiating call.
      if (step == Step::Start) {
        step = Step::Run;
        boost::asio::post(executor, std::move(self));
        return;
      }
      if (step == Step::Waiting && ec) return self.complete(ec, 0);
      step = Step::Run;
      if (!pipe) return self.complete(boost::asio::error::operation_aborted, 0);
      if (boost::asio::buffer_size(buffers) == 0) return self.complete({}, 0);
      if constexpr (kRead) {
        if (pipe->read_closed) return self.complete(boost::asio::error::operation_aborted, 0);
        if (pipe->size > 0) {
          std::size_t n = pipe->read_into(buffers);
          pipe->writers.wake_all();
          return self.complete({}, n);
        }
        if (pipe->write_closed) return self.complete(boost::asio::error::eof, 0);
        step = Step::Waiting;
        pipe->readers.async_wait(std::move(self));
      } else {
        if (pipe->read_closed || pipe->write_closed)
          return self.complete(boost::asio::error::broken_pipe, 0);
        if (pipe->size < pipe->data.size()) {
          std::size_t n = pipe->write_from(buffers);
          pipe->readers.wake_all();
          return self.complete({}, n);
        }
        step = Step::Waiting;
        pipe->writers.async_wait(std::move(self));
      }
    }
  };

  DuplexStream(executor_type executor, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : executor_(std::move(executor)), in_(std::move(in)), out_(std::move(out)) {}

  executor_type executor_;
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

template <class Buffers>
std::size_t DuplexStream::Pipe::read_into(const Buffers& buffers) {
  std::size_t total = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && size > 0; ++it) {
    boost::asio::mutable_buffer target(*it);
    auto* out = static_cast<uint8_t*>(target.data());
    std::size_t want = std::min(target.size(), size);
    std::size_t done = 0;
    while (done < want) {
      std::size_t run = std::min(want - done, data.size() - head);
      std::copy_n(data.data() + head, run, out + done);
      head = (head + run) % data.size();
      size -= run;
      done += run;
    }
    total += done;
  }
  if (size == 0) head = 0;
  return total;
}

template <class Buffers>
std::size_t DuplexStream::Pipe::write_from(const Buffers& buffers) {
  std::size_t total = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && size < data.size(); ++it) {
    boost::asio::const_buffer source(*it);
    const auto* in = static_cast<const uint8_t*>(source.data());
    std::size_t want = std::min(source.size(), data.size() - size);
    std::size_t done = 0;
    while (done < want) {
      std::size_t tail = (head + size) % data.size();
      std::size_t run = std::min(want - done, data.size() - tail);
      std::copy_n(in + done, run, data.data() + tail);
      size += run;
      done += run;
    }
    total += done;
  }
  return total;
}

inline boost::system::error_code shutdown_write(DuplexStream& stream) {
  return stream.shutdown_write();
}

}  // namespace quillmere::network_proxy
