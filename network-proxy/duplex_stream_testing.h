// For tests that talk over an in-memory stream: a coroutine that writes all
// of a text to it and expects the write to succeed.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "network-proxy/duplex_stream.h"
#include "network-proxy/io_error.h"
#include "network-proxy/stream_io.h"

namespace quillmere::network_proxy::testing {

inline boost::asio::awaitable<void> send(DuplexStream& stream, std::string bytes) {
  Result<void, IoError> written = co_await write_all(stream, byte_span(bytes));
  EXPECT_TRUE(written) << written.error().display();
}

}  // namespace quillmere::network_proxy::testing
