/*
 * Joins two ends through two shared pipes, one for each direction, and ends a direction by setting
 * its flag before waking the waiters, which then try again and see it.
 */
#include "network-proxy/duplex_stream.h"

namespace quillmere::network_proxy {

std::pair<DuplexStream, DuplexStream> DuplexStream::make_pair(executor_type executor,
                                                              std::size_t capacity) {
  // With zero capacity no write could ever fit.
  capacity = std::max<std::size_t>(capacity, 1);
  auto forward = std::make_shared<Pipe>(capacity);
  auto backward = std::make_shared<Pipe>(capacity);
  return {DuplexStream(executor, backward, forward), DuplexStream(executor, forward, backward)};
}

DuplexStream& DuplexStream::operator=(DuplexStream&& other) noexcept {
  if (this != &other) {
    close();
    executor_ = std::move(other.executor_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
  }
  return *this;
}

boost::system::error_code DuplexStream::shutdown_write() {
  if (!out_) return boost::asio::error::bad_descriptor;
  out_->write_closed = true;
  out_->readers.wake_all();
  out_->writers.wake_all();
  return {};
}

void DuplexStream::close() {
  if (!in_) return;
  in_->read_closed = true;
  in_->size = 0;
  in_->head = 0;
  in_->readers.wake_all();
  in_->writers.wake_all();
  // Needs out_, so it runs before the resets; a second close stops at the null in_.
  shutdown_write();
  in_.reset();
  out_.reset();
}

}  // namespace quillmere::network_proxy
