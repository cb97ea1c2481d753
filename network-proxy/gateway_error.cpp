/*
 * Pairs one static table with one switch to turn a GatewayError into text and into protocol
 * answers. The table, expanded from the kinds macro, gives each kind its name, text, HTTP answer
 * and SOCKS5 code; the switch in fields_of knows which members a kind uses. Display and debug
 * texts join the two, while the HTTP and SOCKS5 answers read the table alone, so no host, port or
 * nested error can alter them. The factories set the members that fields_of later reads for their
 * kind, so the two must change together.
 */
#include "network-proxy/gateway_error.h"

#include <vector>

#include "base/error_form.h"
#include "base/quote.h"

namespace quillmere::network_proxy {
namespace {

using Kind = GatewayError::Kind;

// Coroutine frames hold a few of these across their awaits; the runtime
// recycles a frame only while it stays under about a kilobyte.
static_assert(sizeof(GatewayError) <= 128, "the nested error belongs behind its pointer");

struct Entry {
  std::string_view name;
  // Needs one "{}" for each field that fields_of lists for the kind.
  std::string_view text;
  // The fields in the order the text shows them, as indices into the
  // declaration order; empty when the orders agree.
  std::string_view order;
  HttpErrorResponse http;
  uint8_t socks;
};

// The arguments land in Entry by position, so the macro's columns and Entry's members must keep
// the same order. #Name makes the shown name the enumerator's own spelling.
#define QM_GATEWAY_ENTRY(Name, text, order, status, body, socks) \
  {#Name, text, order, {status, body}, socks},
constexpr Entry kEntries[] = {QM_GATEWAY_ERROR_KINDS(QM_GATEWAY_ENTRY)};
#undef QM_GATEWAY_ENTRY

// The enum and the table expand from the same list, so an enumerator's value is its row:
// PolicyDenied is 16 and finds the seventeenth. The kind must be a declared enumerator, as the
// index is used directly.
const Entry& entry_of(Kind kind) { return kEntries[static_cast<std::size_t>(kind)]; }

// std::visit needs a call for each alternative, so a type added to Source needs an overload here
// and in source_display.
std::string source_debug(const GatewayError::Source& source) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const RandomSourceError& e) const {
      return "RandomSourceError { code: " + std::to_string(e.code) + " }";
    }
    std::string operator()(const IoError& e) const { return e.debug(); }
    std::string operator()(const policy::PolicyError& e) const { return e.debug(); }
    std::string operator()(const policy::CompositionError& e) const { return e.debug(); }
    std::string operator()(const HttpLibraryError& e) const {
      return "HttpLibraryError { message: " + quoted(e.message) + " }";
    }
    std::string operator()(const TaskJoinError& e) const {
      return "TaskJoinError { cancelled: " + std::string(e.cancelled ? "true" : "false") +
             ", message: " + quoted(e.message) + " }";
    }
  };
  return std::visit(Visitor{}, source);
}

// The fields of a variant in declaration order.
std::vector<ErrorField> fields_of(const GatewayError& error) {
  std::vector<ErrorField> fields;
  std::string port = std::to_string(error.port);
  // The first string of a field serves display and stays raw; the second serves debug, where text
  // is quoted.
  auto host = [&] { fields.push_back({"host", error.text, quoted(error.text)}); };
  auto limit = [&] {
    fields.push_back({"limit", std::to_string(error.limit), std::to_string(error.limit)});
  };
  auto source = [&] {
    fields.push_back({"source", error.source_display(), source_debug(error.source())});
  };
  // The order of the pushes is a contract: debug prints it as it stands, and the digits of
  // Entry::order index into it. There is no default label, so a compiler that warns about
  // unhandled enumerators can point out a new kind; without a case it would yield no fields.
  switch (error.kind) {
    case Kind::UnsupportedPolicy:
      fields.push_back({"requirement", std::string(display_text(error.requirement)),
                        std::string(name_of(error.requirement))});
      break;
    case Kind::InvalidHttpRequest:
    case Kind::InvalidHttpResponse:
    case Kind::InvalidSocksRequest:
      fields.push_back({"reason", std::string(error.reason), quoted(error.reason)});
      break;
    case Kind::InvalidAuthority:
      fields.push_back({"authority", error.text, quoted(error.text)});
      break;
    case Kind::DnsTimedOut:
    case Kind::EmptyDnsResult:
      host();
      break;
    case Kind::DnsFailed:
      host();
      source();
      break;
    case Kind::DnsAddressLimitExceeded:
      host();
      limit();
      break;
    case Kind::ResolvedPortMismatch:
      host();
      // This variant keeps the port that was asked for in the shared port member; the one the
      // resolver gave is inside actual.
      fields.push_back({"expected", port, port});
      fields.push_back(
          {"actual", format_socket_address(error.actual), format_socket_address(error.actual)});
      break;
    case Kind::PolicyDenied:
    case Kind::ExternallyEnforced:
    case Kind::ConnectTimedOut:
    case Kind::ResponseHeaderTimedOut:
      host();
      fields.push_back({"port", port, port});
      break;
    case Kind::ConnectFailed:
      host();
      fields.push_back({"port", port, port});
      source();
      break;
    case Kind::RelayByteLimitExceeded:
      limit();
      break;
    case Kind::AuthenticationKeyGeneration:
    case Kind::ResolverInitialization:
    case Kind::InvalidResolvedTarget:
    case Kind::PolicyEvaluation:
    case Kind::Io:
    case Kind::HttpConnection:
    case Kind::HttpUpgrade:
    case Kind::ProtocolTask:
      source();
      break;
    case Kind::AuthenticationFailed:
    case Kind::ConnectionLimitReached:
    case Kind::HandshakeTimedOut:
    case Kind::RelayTimedOut:
      break;
  }
  return fields;
}

}  // namespace

std::string_view display_text(GatewayRequirement requirement) {
  return requirement == GatewayRequirement::DisabledMode ? "disabled network mode"
                                                         : "external network enforcement";
}

std::string_view name_of(GatewayRequirement requirement) {
  return requirement == GatewayRequirement::DisabledMode ? "DisabledMode" : "ExternalMode";
}

std::string_view name_of(GatewayError::Kind kind) { return entry_of(kind).name; }

// Brackets keep the colons of an IPv6 address apart from the one before the port. A scope id of 0
// counts as none and is left out, while scope 3 on port 443 ends in "%3]:443".
std::string format_socket_address(const policy::SocketAddress& address) {
  std::string port = std::to_string(address.port);
  if (address.ip.is_v4()) return address.ip.to_string() + ":" + port;
  std::string out = "[" + address.ip.to_string();
  if (address.scope_id != 0) out += "%" + std::to_string(address.scope_id);
  return out + "]:" + port;
}

GatewayError GatewayError::unsupported_policy(GatewayRequirement requirement) {
  GatewayError error = of(Kind::UnsupportedPolicy);
  error.requirement = requirement;
  return error;
}

GatewayError GatewayError::authentication_key_generation(RandomSourceError source) {
  return with_source(Kind::AuthenticationKeyGeneration, std::move(source));
}

GatewayError GatewayError::resolver_initialization(IoError source) {
  return with_source(Kind::ResolverInitialization, std::move(source));
}

GatewayError GatewayError::dns_address_limit_exceeded(std::string host, uint64_t limit) {
  GatewayError error = with_text(Kind::DnsAddressLimitExceeded, std::move(host));
  error.limit = limit;
  return error;
}

// The expected port travels in the port member, so fields_of must name it "expected" for this kind
// alone.
GatewayError GatewayError::resolved_port_mismatch(std::string host, uint16_t expected,
                                                  policy::SocketAddress actual) {
  GatewayError error = with_host_port(Kind::ResolvedPortMismatch, std::move(host), expected);
  error.actual = actual;
  return error;
}

GatewayError GatewayError::invalid_resolved_target(policy::PolicyError source) {
  return with_source(Kind::InvalidResolvedTarget, std::move(source));
}

GatewayError GatewayError::policy_evaluation(policy::CompositionError source) {
  return with_source(Kind::PolicyEvaluation, std::move(source));
}

GatewayError GatewayError::relay_byte_limit_exceeded(uint64_t limit) {
  GatewayError error = of(Kind::RelayByteLimitExceeded);
  error.limit = limit;
  return error;
}

GatewayError GatewayError::io(IoError source) { return with_source(Kind::Io, std::move(source)); }

GatewayError GatewayError::http_connection(HttpLibraryError source) {
  return with_source(Kind::HttpConnection, std::move(source));
}

GatewayError GatewayError::http_upgrade(HttpLibraryError source) {
  return with_source(Kind::HttpUpgrade, std::move(source));
}

GatewayError GatewayError::protocol_task(TaskJoinError source) {
  return with_source(Kind::ProtocolTask, std::move(source));
}

// The static empty value gives callers a valid reference when there is no nested error. Otherwise
// the reference points into the shared object and holds only while some copy of this error keeps
// it alive.
const GatewayError::Source& GatewayError::source() const {
  static const Source kNone;
  return source_ ? *source_ : kNone;
}

std::string GatewayError::source_display() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const RandomSourceError& e) const { return e.display(); }
    std::string operator()(const IoError& e) const { return e.display(); }
    std::string operator()(const policy::PolicyError& e) const { return e.display(); }
    std::string operator()(const policy::CompositionError& e) const { return e.display(); }
    std::string operator()(const HttpLibraryError& e) const { return e.message; }
    std::string operator()(const TaskJoinError& e) const { return e.display(); }
  };
  return std::visit(Visitor{}, source());
}

// Puts the fields into the order of the text before filling it. For ResolvedPortMismatch the
// fields are host, expected, actual and the order is "201", so the values become actual, host,
// expected. A non-empty order needs one digit per field, which limits it to ten fields.
std::string GatewayError::display() const {
  const Entry& entry = entry_of(kind);
  std::vector<ErrorField> fields = fields_of(*this);
  std::vector<std::string_view> values;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::size_t at = entry.order.empty() ? i : static_cast<std::size_t>(entry.order[i] - '0');
    // The values are views into the strings of fields, so fields must outlive the call to fill.
    values.push_back(fields[at].display);
  }
  return fill(entry.text, values);
}

// Skips Entry::order on purpose of its form: the fields stay in declaration order even where the
// display text swaps them.
std::string GatewayError::debug() const {
  return debug_form(entry_of(kind).name, fields_of(*this));
}

HttpErrorResponse GatewayError::http_response() const { return entry_of(kind).http; }

uint8_t GatewayError::socks5_reply_code() const { return entry_of(kind).socks; }

}  // namespace quillmere::network_proxy
