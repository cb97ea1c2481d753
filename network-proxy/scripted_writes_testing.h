// A stand-in for a socket whose writes follow a script, for tests of how a
// writer treats a stream that runs out of room: each try and each write
// takes the next share the script gives, and every call is logged, so a
// test sees which writes were tried and where the writer waited for room.
//
//   ScriptedWrites<> stream{executor, {4, kAll}};
//   co_await write_all(stream, byte_span("0123456789"));
//   // stream.calls == {"try 10/4", "wait", "write 6/6"}
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::network_proxy::testing {

// One share of the script: at most `bytes` of what a call is given, or the
// call's error (would_block: no room).
struct WriteTake {
  WriteTake(std::size_t bytes) : bytes(bytes) {}       // NOLINT(google-explicit-constructor)
  WriteTake(boost::system::error_code ec) : ec(ec) {}  // NOLINT(google-explicit-constructor)
  std::size_t bytes = 0;
  boost::system::error_code ec;
};
inline constexpr std::size_t kAll = SIZE_MAX;
inline const WriteTake kNoRoom{make_error_code(boost::asio::error::would_block)};

// `kWaits`: whether the stream can tell when it has room, as a socket can.
// The script's end takes everything.
template <bool kWaits = true>
struct ScriptedWrites {
  using executor_type = boost::asio::any_io_executor;
  executor_type executor;
  std::deque<WriteTake> script;
  std::vector<std::string> calls;  // "try 10/4", "wait", "write 6/no room", "write 6/failed" ...
  std::string written;

  executor_type get_executor() const { return executor; }

  std::size_t try_write_some(boost::asio::const_buffer buffer, boost::system::error_code& ec) {
    return take("try", buffer, ec);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    std::string bytes(boost::asio::buffers_begin(buffers), boost::asio::buffers_end(buffers));
    boost::system::error_code ec;
    std::size_t n = take("write", boost::asio::buffer(bytes), ec);
    return boost::asio::post(executor, boost::asio::append(std::forward<Token>(token), ec, n));
  }
  template <class Token>
    requires kWaits
  auto async_wait_writable(Token&& token) {
    calls.emplace_back("wait");
    return boost::asio::post(
        executor, boost::asio::append(std::forward<Token>(token), boost::system::error_code()));
  }

 private:
  std::size_t take(const char* what, boost::asio::const_buffer buffer,
                   boost::system::error_code& ec) {
    WriteTake next = script.empty() ? WriteTake(kAll) : script.front();
    if (!script.empty()) script.pop_front();
    std::string call = std::string(what) + " " + std::to_string(buffer.size()) + "/";
    ec = next.ec;
    if (ec) {
      calls.push_back(call + (ec == boost::asio::error::would_block ? "no room" : "failed"));
      return 0;
    }
    std::size_t n = std::min(next.bytes, buffer.size());
    written.append(static_cast<const char*>(buffer.data()), n);
    calls.push_back(call + std::to_string(n));
    return n;
  }
};

}  // namespace quillmere::network_proxy::testing
