#include "windows/network/ingress_error.h"

#include <array>
#include <cstdio>

#include "base/quote.h"

namespace quillmere::windows::network {
namespace {

using network_proxy::format_socket_address;

struct Entry {
  std::string_view name;
  std::string_view text;
};

constexpr Entry kRuntimeEntries[] = {QM_INGRESS_RUNTIME_ERROR_KINDS(QM_KIND_ENTRY)};

constexpr Entry kLifecycleEntries[] = {QM_INGRESS_LIFECYCLE_ERROR_KINDS(QM_KIND_ENTRY)};

constexpr Entry kIngressEntries[] = {QM_PROXY_INGRESS_ERROR_KINDS(QM_KIND_ENTRY)};

template <std::size_t N, class Kind>
const Entry& entry_of(const Entry (&entries)[N], Kind kind) {
  return entries[static_cast<std::size_t>(kind)];
}

std::string port_list(const std::vector<uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out + "]";
}

// The version word in lower-case hexadecimal, six characters with "0x".
std::string version_word(uint16_t word) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(word));
  return text;
}

std::string nested_display(const ProxyIngressError::Nested& nested) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const IoError& e) const { return e.display(); }
    std::string operator()(const IngressRuntimeError& e) const { return e.display(); }
    std::string operator()(const IngressLifecycleError& e) const { return e.display(); }
    std::string operator()(const GatewayError& e) const { return e.display(); }
    std::string operator()(const RandomSourceError& e) const { return e.display(); }
  };
  return std::visit(Visitor{}, nested);
}

std::string nested_debug(const ProxyIngressError::Nested& nested) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const IoError& e) const { return e.debug(); }
    std::string operator()(const IngressRuntimeError& e) const { return e.debug(); }
    std::string operator()(const IngressLifecycleError& e) const { return e.debug(); }
    std::string operator()(const GatewayError& e) const { return e.debug(); }
    std::string operator()(const RandomSourceError& e) const {
      return "RandomSourceError { code: " + std::to_string(e.code) + " }";
    }
  };
  return std::visit(Visitor{}, nested);
}

ErrorField protocol_field(IngressProtocol protocol) {
  return {"protocol", std::string(label_of(protocol)), std::string(name_of(protocol))};
}

template <class Number>
ErrorField number_field(std::string_view name, Number value) {
  return {name, std::to_string(value), std::to_string(value)};
}

std::string display_of(const Entry& entry, const std::vector<ErrorField>& fields) {
  std::vector<std::string_view> values;
  for (const ErrorField& field : fields) values.push_back(field.display);
  return fill(entry.text, values);
}

}  // namespace

std::string_view label_of(IngressProtocol protocol) {
  return protocol == IngressProtocol::Http ? "HTTP" : "SOCKS5";
}
std::string_view name_of(IngressProtocol protocol) {
  return protocol == IngressProtocol::Http ? "Http" : "Socks5";
}
std::string_view name_of(IngressRuntimeError::Kind kind) {
  return entry_of(kRuntimeEntries, kind).name;
}
std::string_view name_of(IngressLifecycleError::Kind kind) {
  return entry_of(kLifecycleEntries, kind).name;
}
std::string_view name_of(ProxyIngressError::Kind kind) {
  return entry_of(kIngressEntries, kind).name;
}

// IngressRuntimeError

IngressRuntimeError IngressRuntimeError::runtime_construction(IoError source) {
  IngressRuntimeError error = of(Kind::RuntimeConstruction);
  error.io = std::move(source);
  return error;
}

IngressRuntimeError IngressRuntimeError::listener_registration(IngressProtocol protocol,
                                                               IoError source) {
  IngressRuntimeError error = of(Kind::ListenerRegistration);
  error.protocol = protocol;
  error.io = std::move(source);
  return error;
}

IngressRuntimeError IngressRuntimeError::listener(IngressProtocol protocol, IoError source) {
  IngressRuntimeError error = of(Kind::Listener);
  error.protocol = protocol;
  error.io = std::move(source);
  return error;
}

const IoError* IngressRuntimeError::source() const {
  switch (kind) {
    case Kind::RuntimeConstruction:
    case Kind::ListenerRegistration:
    case Kind::Listener:
      return &io;
    case Kind::StartupReceiverClosed:
    case Kind::ConnectionTaskPanicked:
      break;
  }
  return nullptr;
}

std::vector<ErrorField> IngressRuntimeError::fields() const {
  std::vector<ErrorField> out;
  switch (kind) {
    case Kind::ListenerRegistration:
    case Kind::Listener:
      out.push_back(protocol_field(protocol));
      [[fallthrough]];
    case Kind::RuntimeConstruction:
      out.push_back({"source", io.display(), io.debug()});
      break;
    case Kind::StartupReceiverClosed:
    case Kind::ConnectionTaskPanicked:
      break;
  }
  return out;
}

std::string IngressRuntimeError::display() const {
  return display_of(entry_of(kRuntimeEntries, kind), fields());
}
std::string IngressRuntimeError::debug() const { return debug_form(name_of(kind), fields()); }

// IngressLifecycleError

IngressLifecycleError IngressLifecycleError::failed(IngressRuntimeError source) {
  IngressLifecycleError error = of(Kind::Failed);
  error.runtime = std::move(source);
  return error;
}

IngressLifecycleError IngressLifecycleError::shutdown_timeout(uint64_t timeout_ms) {
  IngressLifecycleError error = of(Kind::ShutdownTimeout);
  error.timeout_ms = timeout_ms;
  return error;
}

std::vector<ErrorField> IngressLifecycleError::fields() const {
  std::vector<ErrorField> out;
  if (kind == Kind::Failed) out.push_back({"source", runtime.display(), runtime.debug()});
  if (kind == Kind::ShutdownTimeout) out.push_back(number_field("timeout_ms", timeout_ms));
  return out;
}

std::string IngressLifecycleError::display() const {
  return display_of(entry_of(kLifecycleEntries, kind), fields());
}
std::string IngressLifecycleError::debug() const { return debug_form(name_of(kind), fields()); }

// ProxyIngressError

ProxyIngressError ProxyIngressError::invalid_proxy_ports(std::vector<uint16_t> ports) {
  ProxyIngressError error = of(Kind::InvalidProxyPorts);
  error.ports = std::move(ports);
  return error;
}

ProxyIngressError ProxyIngressError::port_owned_by_different_setup(uint16_t port) {
  ProxyIngressError error = of(Kind::PortOwnedByDifferentSetup);
  error.port = port;
  return error;
}

ProxyIngressError ProxyIngressError::winsock_initialization(int32_t code) {
  ProxyIngressError error = of(Kind::WinsockInitialization);
  error.code = code;
  return error;
}

ProxyIngressError ProxyIngressError::winsock_version(uint16_t actual) {
  ProxyIngressError error = of(Kind::WinsockVersion);
  error.actual = actual;
  return error;
}

ProxyIngressError ProxyIngressError::listener_socket(IngressProtocol protocol, int32_t code) {
  ProxyIngressError error = of(Kind::ListenerSocket);
  error.protocol = protocol;
  error.code = code;
  return error;
}

ProxyIngressError ProxyIngressError::listener_exclusive_address(IngressProtocol protocol,
                                                                int32_t code) {
  ProxyIngressError error = listener_socket(protocol, code);
  error.kind = Kind::ListenerExclusiveAddress;
  return error;
}

ProxyIngressError ProxyIngressError::listener_bind(IngressProtocol protocol,
                                                   policy::SocketAddress address, int32_t code) {
  ProxyIngressError error = listener_socket(protocol, code);
  error.kind = Kind::ListenerBind;
  error.address = address;
  return error;
}

ProxyIngressError ProxyIngressError::listener_listen(IngressProtocol protocol,
                                                     policy::SocketAddress address, int32_t code) {
  ProxyIngressError error = listener_bind(protocol, address, code);
  error.kind = Kind::ListenerListen;
  return error;
}

ProxyIngressError ProxyIngressError::listener_nonblocking(IngressProtocol protocol,
                                                          policy::SocketAddress address,
                                                          IoError source) {
  ProxyIngressError error = of(Kind::ListenerNonblocking);
  error.protocol = protocol;
  error.address = address;
  error.nested = std::move(source);
  return error;
}

ProxyIngressError ProxyIngressError::thread_spawn(IoError source) {
  ProxyIngressError error = of(Kind::ThreadSpawn);
  error.nested = std::move(source);
  return error;
}

ProxyIngressError ProxyIngressError::runtime_startup(IngressRuntimeError source) {
  ProxyIngressError error = of(Kind::RuntimeStartup);
  error.nested = std::move(source);
  return error;
}

ProxyIngressError ProxyIngressError::existing_runtime(IngressLifecycleError source) {
  ProxyIngressError error = of(Kind::ExistingRuntime);
  error.nested = std::move(source);
  return error;
}

ProxyIngressError ProxyIngressError::gateway_initialization(GatewayError source) {
  ProxyIngressError error = of(Kind::GatewayInitialization);
  error.nested = std::move(source);
  return error;
}

ProxyIngressError ProxyIngressError::route_sid_generation(RandomSourceError source) {
  ProxyIngressError error = of(Kind::RouteSidGeneration);
  error.nested = source;
  return error;
}

ProxyIngressError ProxyIngressError::route_sid_collision_limit(uint64_t attempts) {
  ProxyIngressError error = of(Kind::RouteSidCollisionLimit);
  error.attempts = attempts;
  return error;
}

std::vector<ErrorField> ProxyIngressError::fields() const {
  std::vector<ErrorField> out;
  auto address_field = [&] {
    out.push_back({"address", format_socket_address(address), format_socket_address(address)});
  };
  auto nested_field = [&] {
    out.push_back({"source", nested_display(nested), nested_debug(nested)});
  };
  switch (kind) {
    case Kind::InvalidProxyPorts:
      out.push_back({"ports", port_list(ports), port_list(ports)});
      break;
    case Kind::PortOwnedByDifferentSetup:
      out.push_back(number_field("port", port));
      break;
    case Kind::WinsockInitialization:
      out.push_back(number_field("code", code));
      break;
    case Kind::WinsockVersion:
      out.push_back({"actual", version_word(actual), std::to_string(actual)});
      break;
    case Kind::ListenerSocket:
    case Kind::ListenerExclusiveAddress:
      out.push_back(protocol_field(protocol));
      out.push_back(number_field("code", code));
      break;
    case Kind::ListenerBind:
    case Kind::ListenerListen:
      out.push_back(protocol_field(protocol));
      address_field();
      out.push_back(number_field("code", code));
      break;
    case Kind::ListenerNonblocking:
      out.push_back(protocol_field(protocol));
      address_field();
      nested_field();
      break;
    case Kind::ThreadSpawn:
    case Kind::RuntimeStartup:
    case Kind::ExistingRuntime:
    case Kind::GatewayInitialization:
    case Kind::RouteSidGeneration:
      nested_field();
      break;
    case Kind::RouteSidCollisionLimit:
      out.push_back(number_field("attempts", attempts));
      break;
    case Kind::SharedRegistryPoisoned:
    case Kind::StartupChannelClosed:
    case Kind::StartupWaitTimeout:
    case Kind::StartupThreadPanicked:
    case Kind::RouteRegistryPoisoned:
      break;
  }
  return out;
}

std::string ProxyIngressError::display() const {
  return display_of(entry_of(kIngressEntries, kind), fields());
}
std::string ProxyIngressError::debug() const { return debug_form(name_of(kind), fields()); }

}  // namespace quillmere::windows::network
