// The errors a launch can see of the shared proxy ingress, and the labels of
// its two listeners. ProxyIngressError: obtaining, starting and binding the
// ingress and registering a route; IngressRuntimeError: the end of the
// ingress thread; IngressLifecycleError: an ingress found not running. The
// nested errors of the first and last appear inside their messages; only
// IngressRuntimeError gives its I/O error as a cause.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error_form.h"
#include "base/error_list.h"
#include "network-proxy/gateway_error.h"
#include "network-proxy/io_error.h"
#include "policy/ip_address.h"

namespace quillmere::windows::network {

using network_proxy::GatewayError;
using network_proxy::IoError;
using network_proxy::RandomSourceError;

// Which listener a connection came in on.
enum class IngressProtocol : uint8_t { Http, Socks5 };
// "HTTP" or "SOCKS5".
std::string_view label_of(IngressProtocol protocol);
std::string_view name_of(IngressProtocol protocol);

// The kinds of IngressRuntimeError, one row each: name and message.
#define QM_INGRESS_RUNTIME_ERROR_KINDS(X)                                             \
  X(RuntimeConstruction, "failed to construct the Windows proxy ingress runtime: {}") \
  X(ListenerRegistration, "failed to register the Windows {} proxy listener: {}")     \
  X(StartupReceiverClosed, "Windows proxy ingress startup receiver closed")           \
  X(Listener, "Windows {} proxy listener failed after startup: {}")                   \
  X(ConnectionTaskPanicked, "Windows proxy ingress connection task panicked")

struct IngressRuntimeError {
  enum class Kind : uint8_t { QM_INGRESS_RUNTIME_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::RuntimeConstruction;
  IngressProtocol protocol = IngressProtocol::Http;  // ListenerRegistration, Listener
  IoError io;  // RuntimeConstruction, ListenerRegistration, Listener

  static IngressRuntimeError runtime_construction(IoError source);
  static IngressRuntimeError listener_registration(IngressProtocol protocol, IoError source);
  static IngressRuntimeError startup_receiver_closed() { return of(Kind::StartupReceiverClosed); }
  static IngressRuntimeError listener(IngressProtocol protocol, IoError source);
  static IngressRuntimeError connection_task_panicked() { return of(Kind::ConnectionTaskPanicked); }

  std::string display() const;
  std::string debug() const;
  // The variant's fields in declaration order.
  std::vector<ErrorField> fields() const;
  // The I/O error of the variants that carry one.
  const IoError* source() const;

 private:
  static IngressRuntimeError of(Kind kind) {
    IngressRuntimeError error;
    error.kind = kind;
    return error;
  }
};

// The kinds of IngressLifecycleError, one row each: name and message.
#define QM_INGRESS_LIFECYCLE_ERROR_KINDS(X)                                             \
  X(StatePoisoned, "Windows proxy ingress runtime state is poisoned")                   \
  X(Failed, "Windows proxy ingress runtime failed: {}")                                 \
  X(StoppedBeforeProcess, "Windows proxy ingress stopped before the sandboxed process") \
  X(Panicked, "Windows proxy ingress runtime thread panicked")                          \
  X(ShutdownTimeout, "Windows proxy ingress did not shut down within {} ms")

struct IngressLifecycleError {
  enum class Kind : uint8_t { QM_INGRESS_LIFECYCLE_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::StatePoisoned;
  IngressRuntimeError runtime;  // Failed; shown inside the message, not given as a cause
  uint64_t timeout_ms = 0;      // ShutdownTimeout

  static IngressLifecycleError state_poisoned() { return of(Kind::StatePoisoned); }
  static IngressLifecycleError failed(IngressRuntimeError source);
  static IngressLifecycleError stopped_before_process() { return of(Kind::StoppedBeforeProcess); }
  static IngressLifecycleError panicked() { return of(Kind::Panicked); }
  static IngressLifecycleError shutdown_timeout(uint64_t timeout_ms);

  std::string display() const;
  std::string debug() const;
  // The variant's fields in declaration order.
  std::vector<ErrorField> fields() const;

 private:
  static IngressLifecycleError of(Kind kind) {
    IngressLifecycleError error;
    error.kind = kind;
    return error;
  }
};

// The kinds of ProxyIngressError, one row each: name and message.
#define QM_PROXY_INGRESS_ERROR_KINDS(X)                                                            \
  X(InvalidProxyPorts, "Windows proxy ingress requires two distinct non-zero ports, found {}")     \
  X(SharedRegistryPoisoned, "process-wide Windows proxy ingress registry is poisoned")             \
  X(PortOwnedByDifferentSetup,                                                                     \
    "Windows proxy ingress port {} is already owned by another setup identity")                    \
  X(WinsockInitialization, "failed to initialize Winsock 2.2 for Windows proxy ingress: error {}") \
  X(WinsockVersion, "Winsock 2.2 is unavailable; runtime reported version {}")                     \
  X(ListenerSocket, "failed to create the Windows {} proxy ingress socket: error {}")              \
  X(ListenerExclusiveAddress,                                                                      \
    "failed to require exclusive ownership for Windows {} proxy ingress: error {}")                \
  X(ListenerBind, "failed to bind Windows {} proxy ingress at {}: error {}")                       \
  X(ListenerListen, "failed to listen on Windows {} proxy ingress at {}: error {}")                \
  X(ListenerNonblocking, "failed to configure Windows {} proxy ingress at {}: {}")                 \
  X(ThreadSpawn, "failed to start the Windows proxy ingress thread: {}")                           \
  X(RuntimeStartup, "Windows proxy ingress failed during startup: {}")                             \
  X(StartupChannelClosed, "Windows proxy ingress startup channel closed unexpectedly")             \
  X(StartupWaitTimeout,                                                                            \
    "Windows proxy ingress startup did not complete within the safety deadline")                   \
  X(StartupThreadPanicked, "Windows proxy ingress thread panicked during startup")                 \
  X(ExistingRuntime, "shared Windows proxy ingress is unavailable: {}")                            \
  X(GatewayInitialization, "failed to initialize the Windows policy gateway: {}")                  \
  X(RouteSidGeneration, "failed to generate a Windows proxy route SID: {}")                        \
  X(RouteSidCollisionLimit, "all {} generated Windows proxy route SIDs collided")                  \
  X(RouteRegistryPoisoned, "Windows proxy route registry is poisoned")

struct ProxyIngressError {
  enum class Kind : uint8_t { QM_PROXY_INGRESS_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  static constexpr std::size_t kVariantCount = 0 QM_PROXY_INGRESS_ERROR_KINDS(QM_KIND_COUNT);

  // The nested error of the variants that hold one, shown in the message.
  using Nested = std::variant<std::monostate, IoError, IngressRuntimeError, IngressLifecycleError,
                              GatewayError, RandomSourceError>;

  Kind kind = Kind::InvalidProxyPorts;
  std::vector<uint16_t> ports;  // InvalidProxyPorts
  uint16_t port = 0;            // PortOwnedByDifferentSetup
  int32_t code = 0;     // WinsockInitialization, Listener{Socket,ExclusiveAddress,Bind,Listen}
  uint16_t actual = 0;  // WinsockVersion
  IngressProtocol protocol = IngressProtocol::Http;  // the Listener variants
  policy::SocketAddress address;  // ListenerBind, ListenerListen, ListenerNonblocking
  uint64_t attempts = 0;          // RouteSidCollisionLimit
  Nested nested;

  static ProxyIngressError invalid_proxy_ports(std::vector<uint16_t> ports);
  static ProxyIngressError shared_registry_poisoned() { return of(Kind::SharedRegistryPoisoned); }
  static ProxyIngressError port_owned_by_different_setup(uint16_t port);
  static ProxyIngressError winsock_initialization(int32_t code);
  static ProxyIngressError winsock_version(uint16_t actual);
  static ProxyIngressError listener_socket(IngressProtocol protocol, int32_t code);
  static ProxyIngressError listener_exclusive_address(IngressProtocol protocol, int32_t code);
  static ProxyIngressError listener_bind(IngressProtocol protocol, policy::SocketAddress address,
                                         int32_t code);
  static ProxyIngressError listener_listen(IngressProtocol protocol, policy::SocketAddress address,
                                           int32_t code);
  static ProxyIngressError listener_nonblocking(IngressProtocol protocol,
                                                policy::SocketAddress address, IoError source);
  static ProxyIngressError thread_spawn(IoError source);
  static ProxyIngressError runtime_startup(IngressRuntimeError source);
  static ProxyIngressError startup_channel_closed() { return of(Kind::StartupChannelClosed); }
  static ProxyIngressError startup_wait_timeout() { return of(Kind::StartupWaitTimeout); }
  static ProxyIngressError startup_thread_panicked() { return of(Kind::StartupThreadPanicked); }
  static ProxyIngressError existing_runtime(IngressLifecycleError source);
  static ProxyIngressError gateway_initialization(GatewayError source);
  static ProxyIngressError route_sid_generation(RandomSourceError source);
  static ProxyIngressError route_sid_collision_limit(uint64_t attempts);
  static ProxyIngressError route_registry_poisoned() { return of(Kind::RouteRegistryPoisoned); }

  std::string display() const;
  std::string debug() const;
  // The variant's fields in declaration order.
  std::vector<ErrorField> fields() const;

 private:
  static ProxyIngressError of(Kind kind) {
    ProxyIngressError error;
    error.kind = kind;
    return error;
  }
};

std::string_view name_of(IngressRuntimeError::Kind kind);
std::string_view name_of(IngressLifecycleError::Kind kind);
std::string_view name_of(ProxyIngressError::Kind kind);

}  // namespace quillmere::windows::network
