// GatewayError: the one error of the network gateway. Its variant alone
// decides what a client is told: an HTTP status with a fixed plain-text body
// (http_response) or a SOCKS5 reply code (socks5_reply_code). The display
// texts serve the host side only, and none of them holds the ingress key.
//
//   GatewayError error = GatewayError::policy_denied("example.com", 443);
//   error.display();            // "effective network policy denied example.com:443"
//   error.http_response();      // 403 "destination denied\n"
//   error.socks5_reply_code();  // 2
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_list.h"
#include "network-proxy/io_error.h"
#include "policy/composition_error.h"
#include "policy/error.h"
#include "policy/ip_address.h"

namespace quillmere::network_proxy {

// What the gateway cannot enforce.
enum class GatewayRequirement : uint8_t { DisabledMode, ExternalMode };
std::string_view display_text(GatewayRequirement requirement);
std::string_view name_of(GatewayRequirement requirement);

// A failure of the system's random source; the system gives no text for it.
struct RandomSourceError {
  uint32_t code = 0;
  std::string display() const { return "unexpected situation"; }
  friend bool operator==(const RandomSourceError&, const RandomSourceError&) = default;
};

// An error of the HTTP/1 library, by its own text.
struct HttpLibraryError {
  std::string message;
  friend bool operator==(const HttpLibraryError&, const HttpLibraryError&) = default;
};

// The end of a protocol task that did not return: it failed or was cancelled.
struct TaskJoinError {
  bool cancelled = false;
  std::string message;
  std::string display() const {
    return cancelled ? "task was cancelled" : "task panicked: " + message;
  }
  friend bool operator==(const TaskJoinError&, const TaskJoinError&) = default;
};

// The status and fixed body of the HTTP answer to a failure.
struct HttpErrorResponse {
  uint16_t status = 502;
  std::string_view body;  // ends in one line feed
};

// "1.2.3.4:80", "[::1]:443" (an IPv6 scope as "%n" inside the brackets).
std::string format_socket_address(const policy::SocketAddress& address);

// The gateway's kinds, one row each: the name, the display text (its "{}"
// filled by the fields in declaration order, or in the order of the third
// column's field indices), the HTTP status and body a client is answered
// with, and the SOCKS5 reply code.
#define QM_GATEWAY_ERROR_KINDS(X)                                                                 \
  X(UnsupportedPolicy, "network gateway cannot enforce {}", "", 403, "destination denied\n", 1)   \
  X(AuthenticationKeyGeneration, "failed to generate gateway ingress authentication key: {}", "", \
    502, "upstream failed\n", 1)                                                                  \
  X(ResolverInitialization, "failed to initialize the system DNS resolver: {}", "", 502,          \
    "upstream failed\n", 1)                                                                       \
  X(AuthenticationFailed, "gateway ingress authentication failed", "", 502, "upstream failed\n",  \
    1)                                                                                            \
  X(ConnectionLimitReached, "gateway concurrent connection limit reached", "", 429,               \
    "connection limit exceeded\n", 1)                                                             \
  X(HandshakeTimedOut, "gateway handshake timed out", "", 502, "upstream failed\n", 1)            \
  X(InvalidHttpRequest, "invalid HTTP proxy request: {}", "", 400, "invalid proxy request\n", 1)  \
  X(InvalidHttpResponse, "invalid upstream HTTP response: {}", "", 502,                           \
    "invalid upstream response\n", 1)                                                             \
  X(InvalidSocksRequest, "invalid SOCKS5 request: {}", "", 502, "upstream failed\n", 1)           \
  X(InvalidAuthority, "invalid network authority: {}", "", 400, "invalid proxy request\n", 1)     \
  X(DnsTimedOut, "DNS resolution timed out for {}", "", 504, "upstream timed out\n", 4)           \
  X(DnsFailed, "DNS resolution failed for {}: {}", "", 502, "upstream failed\n", 4)               \
  X(EmptyDnsResult, "DNS returned no addresses for {}", "", 502, "upstream failed\n", 4)          \
  X(DnsAddressLimitExceeded, "DNS returned more than {} addresses for {}", "10", 502,             \
    "upstream failed\n", 4)                                                                       \
  X(ResolvedPortMismatch, "DNS resolver returned {} for {}, but port {} was requested", "201",    \
    502, "upstream failed\n", 1)                                                                  \
  X(InvalidResolvedTarget, "resolved target is invalid: {}", "", 403, "destination denied\n", 1)  \
  X(PolicyDenied, "effective network policy denied {}:{}", "", 403, "destination denied\n", 2)    \
  X(ExternallyEnforced, "effective network policy delegates {}:{} to an external owner", "", 403, \
    "destination denied\n", 2)                                                                    \
  X(PolicyEvaluation, "effective network policy evaluation failed: {}", "", 403,                  \
    "destination denied\n", 1)                                                                    \
  X(ConnectFailed, "failed to connect to any authorized address for {}:{}: {}", "", 502,          \
    "upstream failed\n", 5)                                                                       \
  X(ConnectTimedOut, "authorized connection attempts timed out for {}:{}", "", 504,               \
    "upstream timed out\n", 6)                                                                    \
  X(ResponseHeaderTimedOut, "upstream HTTP response headers timed out for {}:{}", "", 504,        \
    "upstream timed out\n", 1)                                                                    \
  X(RelayTimedOut, "gateway relay timed out after inactivity", "", 502, "upstream failed\n", 1)   \
  X(RelayByteLimitExceeded, "gateway relay exceeded its {}-byte limit", "", 413,                  \
    "transfer limit exceeded\n", 1)                                                               \
  X(Io, "gateway stream I/O failed: {}", "", 502, "upstream failed\n", 1)                         \
  X(HttpConnection, "HTTP proxy connection failed: {}", "", 502, "upstream failed\n", 1)          \
  X(HttpUpgrade, "HTTP CONNECT upgrade failed: {}", "", 502, "upstream failed\n", 1)              \
  X(ProtocolTask, "gateway protocol task failed: {}", "", 502, "upstream failed\n", 1)

struct GatewayError {
  enum class Kind : uint8_t { QM_GATEWAY_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  static constexpr std::size_t kVariantCount = 0 QM_GATEWAY_ERROR_KINDS(QM_KIND_COUNT);

  using Source = std::variant<std::monostate, RandomSourceError, IoError, policy::PolicyError,
                              policy::CompositionError, HttpLibraryError, TaskJoinError>;

  // Small fields first, so that no padding falls between them.
  Kind kind = Kind::UnsupportedPolicy;
  GatewayRequirement requirement = GatewayRequirement::DisabledMode;  // UnsupportedPolicy
  uint16_t port = 0;             // the requested port (expected of ResolvedPortMismatch)
  policy::SocketAddress actual;  // ResolvedPortMismatch
  std::string_view reason;       // the Invalid*Request/Response variants: a fixed text
  std::string text;              // the authority of InvalidAuthority, else the host
  uint64_t limit = 0;            // DnsAddressLimitExceeded, RelayByteLimitExceeded

  static GatewayError unsupported_policy(GatewayRequirement requirement);
  static GatewayError authentication_key_generation(RandomSourceError source);
  static GatewayError resolver_initialization(IoError source);
  static GatewayError authentication_failed() { return of(Kind::AuthenticationFailed); }
  static GatewayError connection_limit_reached() { return of(Kind::ConnectionLimitReached); }
  static GatewayError handshake_timed_out() { return of(Kind::HandshakeTimedOut); }
  static GatewayError invalid_http_request(std::string_view reason) {
    return with_reason(Kind::InvalidHttpRequest, reason);
  }
  static GatewayError invalid_http_response(std::string_view reason) {
    return with_reason(Kind::InvalidHttpResponse, reason);
  }
  static GatewayError invalid_socks_request(std::string_view reason) {
    return with_reason(Kind::InvalidSocksRequest, reason);
  }
  static GatewayError invalid_authority(std::string authority) {
    return with_text(Kind::InvalidAuthority, std::move(authority));
  }
  static GatewayError dns_timed_out(std::string host) {
    return with_text(Kind::DnsTimedOut, std::move(host));
  }
  static GatewayError dns_failed(std::string host, IoError source) {
    return with_source(with_text(Kind::DnsFailed, std::move(host)), std::move(source));
  }
  static GatewayError empty_dns_result(std::string host) {
    return with_text(Kind::EmptyDnsResult, std::move(host));
  }
  static GatewayError dns_address_limit_exceeded(std::string host, uint64_t limit);
  static GatewayError resolved_port_mismatch(std::string host, uint16_t expected,
                                             policy::SocketAddress actual);
  static GatewayError invalid_resolved_target(policy::PolicyError source);
  static GatewayError policy_denied(std::string host, uint16_t port) {
    return with_host_port(Kind::PolicyDenied, std::move(host), port);
  }
  static GatewayError externally_enforced(std::string host, uint16_t port) {
    return with_host_port(Kind::ExternallyEnforced, std::move(host), port);
  }
  static GatewayError policy_evaluation(policy::CompositionError source);
  static GatewayError connect_failed(std::string host, uint16_t port, IoError source) {
    return with_source(with_host_port(Kind::ConnectFailed, std::move(host), port),
                       std::move(source));
  }
  static GatewayError connect_timed_out(std::string host, uint16_t port) {
    return with_host_port(Kind::ConnectTimedOut, std::move(host), port);
  }
  static GatewayError response_header_timed_out(std::string host, uint16_t port) {
    return with_host_port(Kind::ResponseHeaderTimedOut, std::move(host), port);
  }
  static GatewayError relay_timed_out() { return of(Kind::RelayTimedOut); }
  static GatewayError relay_byte_limit_exceeded(uint64_t limit);
  static GatewayError io(IoError source);
  static GatewayError http_connection(HttpLibraryError source);
  static GatewayError http_upgrade(HttpLibraryError source);
  static GatewayError protocol_task(TaskJoinError source);

  std::string display() const;
  // The variant name and its fields in declaration order, in braces.
  std::string debug() const;

  // The nested error, if the variant has one.
  const Source& source() const;
  bool has_source() const { return source_ != nullptr; }
  const IoError* io_source() const {
    return source_ ? std::get_if<IoError>(source_.get()) : nullptr;
  }
  const policy::PolicyError* policy_source() const {
    return source_ ? std::get_if<policy::PolicyError>(source_.get()) : nullptr;
  }
  const policy::CompositionError* composition_source() const {
    return source_ ? std::get_if<policy::CompositionError>(source_.get()) : nullptr;
  }
  // The display text of the nested error, empty without one.
  std::string source_display() const;

  // Pure functions of the variant.
  HttpErrorResponse http_response() const;
  uint8_t socks5_reply_code() const;

 private:
  // Held apart and shared by copies, as it never changes once made: the
  // nested errors are large and rare, and every awaited step of a request
  // that returns a GatewayError carries one in its frame, which the runtime
  // recycles only while it stays small.
  template <class E>
  static GatewayError with_source(Kind kind, E source) {
    return with_source(of(kind), std::move(source));
  }
  // `error`, its other fields set, with `source` as its cause.
  template <class E>
  static GatewayError with_source(GatewayError error, E source) {
    error.source_ = std::make_shared<const Source>(std::move(source));
    return error;
  }

  static GatewayError of(Kind kind) {
    GatewayError error;
    error.kind = kind;
    return error;
  }
  static GatewayError with_reason(Kind kind, std::string_view reason) {
    GatewayError error = of(kind);
    error.reason = reason;
    return error;
  }
  static GatewayError with_text(Kind kind, std::string text) {
    GatewayError error = of(kind);
    error.text = std::move(text);
    return error;
  }
  static GatewayError with_host_port(Kind kind, std::string host, uint16_t port) {
    GatewayError error = with_text(kind, std::move(host));
    error.port = port;
    return error;
  }

  std::shared_ptr<const Source> source_;  // null for none
};

std::string_view name_of(GatewayError::Kind kind);

}  // namespace quillmere::network_proxy
