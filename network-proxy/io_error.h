// The I/O error of the gateway: what a socket, a stream or the resolver
// reports, with a kind that callers test and a text that follows the colon
// of a GatewayError. A resolver failure travels as an I/O error of kind
// Other whose cause is the resolver's own error.
#pragma once

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error_list.h"
#include "network-proxy/resolver_error.h"

namespace quillmere::network_proxy {

// The I/O kinds, one row each (the name); WriteZero is a write that
// accepted no byte.
#define QM_IO_ERROR_KINDS(X) \
  X(Other)                   \
  X(NotFound)                \
  X(ConnectionRefused)       \
  X(ConnectionReset)         \
  X(ConnectionAborted)       \
  X(NotConnected)            \
  X(AddrInUse)               \
  X(AddrNotAvailable)        \
  X(BrokenPipe)              \
  X(TimedOut)                \
  X(UnexpectedEof)           \
  X(InvalidInput)            \
  X(PermissionDenied)        \
  X(WriteZero)

struct IoError {
  enum class Kind : uint8_t { QM_IO_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::Other;
  std::string message;
  // The system's code, shown as " (os error N)"; 0 when the error is not
  // the system's.
  int os_code = 0;
  // The resolver error this I/O error wraps (resolver_error_to_io).
  std::shared_ptr<const ResolverError> resolver;

  static IoError of(Kind kind, std::string message) {
    return IoError{kind, std::move(message), 0, nullptr};
  }
  // The end of a stream before an exact read was filled.
  static IoError early_eof() { return of(Kind::UnexpectedEof, "early eof"); }
  // The same, for a read with no text of its own.
  static IoError unexpected_eof() { return of(Kind::UnexpectedEof, "unexpected end of file"); }
  static IoError write_zero() { return of(Kind::WriteZero, "write zero"); }
  // A system error code, with its kind.
  static IoError from_error_code(const boost::system::error_code& code);

  std::string display() const;
  std::string debug() const;
  // The wrapped resolver error, or null.
  const ResolverError* source() const { return resolver.get(); }
};

std::string_view name_of(IoError::Kind kind);

// Moves the resolver error to the heap and wraps it as an I/O error of kind
// Other whose display text is the resolver error's.
IoError resolver_error_to_io(ResolverError error);

}  // namespace quillmere::network_proxy
