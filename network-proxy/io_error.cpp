/*
 * Turns system and stream error codes, and resolver failures, into one IoError value and renders
 * it as text. A code gets its kind from kind_of and keeps its number only when it belongs to the
 * system category. A resolver error is held behind a shared pointer, and display and debug both
 * look there as well as at the error's own fields.
 */
#include "network-proxy/io_error.h"

#include <boost/asio/error.hpp>

#include "base/quote.h"

namespace quillmere::network_proxy {
namespace {

// Built from the same list as the enumerators, so a kind's value is its index here and name_of
// needs no search.
constexpr std::string_view kIoKindNames[] = {QM_IO_ERROR_KINDS(QM_KIND_NAME)};
constexpr std::string_view kResolverKindNames[] = {QM_RESOLVER_ERROR_KINDS(QM_KIND_NAME)};

IoError::Kind kind_of(const boost::system::error_code& code) {
  using Kind = IoError::Kind;
  struct Mapping {
    boost::system::errc::errc_t condition;
    Kind kind;
  };
  static constexpr Mapping kMappings[] = {
      {boost::system::errc::connection_refused, Kind::ConnectionRefused},
      {boost::system::errc::connection_reset, Kind::ConnectionReset},
      {boost::system::errc::connection_aborted, Kind::ConnectionAborted},
      {boost::system::errc::not_connected, Kind::NotConnected},
      {boost::system::errc::address_in_use, Kind::AddrInUse},
      {boost::system::errc::address_not_available, Kind::AddrNotAvailable},
      {boost::system::errc::broken_pipe, Kind::BrokenPipe},
      {boost::system::errc::timed_out, Kind::TimedOut},
      {boost::system::errc::invalid_argument, Kind::InvalidInput},
      {boost::system::errc::permission_denied, Kind::PermissionDenied},
      {boost::system::errc::no_such_file_or_directory, Kind::NotFound},
  };
  // The end of a stream, as a stream reports it.
  if (code == boost::asio::error::eof) return Kind::UnexpectedEof;
  // Comparing with a portable condition, not a raw number, lets the platform's own codes match: on
  // Linux, system code 111 equals connection_refused.
  for (const Mapping& mapping : kMappings) {
    if (code == mapping.condition) return mapping.kind;
  }
  return Kind::Other;
}

}  // namespace

std::string_view name_of(IoError::Kind kind) {
  return kIoKindNames[static_cast<std::size_t>(kind)];
}
std::string_view name_of(ResolverError::Kind kind) {
  return kResolverKindNames[static_cast<std::size_t>(kind)];
}

IoError IoError::from_error_code(const boost::system::error_code& code) {
  IoError error = of(kind_of(code), code.message());
  // Other categories number their errors separately, so Asio's end of stream leaves os_code at 0
  // and display adds no "(os error N)".
  if (code.category() == boost::system::system_category()) error.os_code = code.value();
  return error;
}

std::string IoError::display() const {
  if (resolver) return resolver->display();
  if (os_code == 0) return message;
  return message + " (os error " + std::to_string(os_code) + ")";
}

std::string IoError::debug() const {
  std::string out =
      "IoError { kind: " + std::string(name_of(kind)) + ", message: " + quoted(message);
  if (os_code != 0) out += ", os_code: " + std::to_string(os_code);
  if (resolver) out += ", source: " + resolver->debug();
  return out + " }";
}

std::string ResolverError::debug() const {
  return "ResolverError { kind: " + std::string(name_of(kind)) + ", message: " + quoted(message) +
         " }";
}

IoError resolver_error_to_io(ResolverError error) {
  // Copies the message first, since the next line moves error into the shared object.
  IoError io = IoError::of(IoError::Kind::Other, error.message);
  io.resolver = std::make_shared<const ResolverError>(std::move(error));
  return io;
}

}  // namespace quillmere::network_proxy
