#include "windows/network/ingress_error.h"

#include <gtest/gtest.h>

namespace quillmere::windows::network {
namespace {

using policy::IpAddress;
using policy::SocketAddress;

IoError io(std::string text) { return IoError::of(IoError::Kind::Other, std::move(text)); }

TEST(IngressProtocolTest, Labels) {
  EXPECT_EQ(label_of(IngressProtocol::Http), "HTTP");
  EXPECT_EQ(label_of(IngressProtocol::Socks5), "SOCKS5");
}

TEST(ProxyIngressErrorTest, EveryVariantHasItsMessage) {
  SocketAddress socks = SocketAddress::v4(IpAddress::v4(127, 0, 0, 1), 40001);
  struct Row {
    ProxyIngressError error;
    std::string_view message;
  };
  const Row rows[] = {
      {ProxyIngressError::invalid_proxy_ports({8080, 8080}),
       "Windows proxy ingress requires two distinct non-zero ports, found [8080, 8080]"},
      {ProxyIngressError::shared_registry_poisoned(),
       "process-wide Windows proxy ingress registry is poisoned"},
      {ProxyIngressError::port_owned_by_different_setup(40000),
       "Windows proxy ingress port 40000 is already owned by another setup identity"},
      {ProxyIngressError::winsock_initialization(10091),
       "failed to initialize Winsock 2.2 for Windows proxy ingress: error 10091"},
      {ProxyIngressError::winsock_version(0x0101),
       "Winsock 2.2 is unavailable; runtime reported version 0x0101"},
      {ProxyIngressError::listener_socket(IngressProtocol::Http, 10047),
       "failed to create the Windows HTTP proxy ingress socket: error 10047"},
      {ProxyIngressError::listener_exclusive_address(IngressProtocol::Socks5, 10022),
       "failed to require exclusive ownership for Windows SOCKS5 proxy ingress: error 10022"},
      {ProxyIngressError::listener_bind(IngressProtocol::Socks5, socks, 10048),
       "failed to bind Windows SOCKS5 proxy ingress at 127.0.0.1:40001: error 10048"},
      {ProxyIngressError::listener_listen(IngressProtocol::Http, socks, 10055),
       "failed to listen on Windows HTTP proxy ingress at 127.0.0.1:40001: error 10055"},
      {ProxyIngressError::listener_nonblocking(IngressProtocol::Http, socks, io("bad descriptor")),
       "failed to configure Windows HTTP proxy ingress at 127.0.0.1:40001: bad descriptor"},
      {ProxyIngressError::thread_spawn(io("out of threads")),
       "failed to start the Windows proxy ingress thread: out of threads"},
      {ProxyIngressError::runtime_startup(
           IngressRuntimeError::runtime_construction(io("no reactor"))),
       "Windows proxy ingress failed during startup: failed to construct the Windows proxy ingress "
       "runtime: no reactor"},
      {ProxyIngressError::startup_channel_closed(),
       "Windows proxy ingress startup channel closed unexpectedly"},
      {ProxyIngressError::startup_wait_timeout(),
       "Windows proxy ingress startup did not complete within the safety deadline"},
      {ProxyIngressError::startup_thread_panicked(),
       "Windows proxy ingress thread panicked during startup"},
      {ProxyIngressError::existing_runtime(
           IngressLifecycleError::failed(IngressRuntimeError::connection_task_panicked())),
       "shared Windows proxy ingress is unavailable: Windows proxy ingress runtime failed: Windows "
       "proxy ingress "
       "connection task panicked"},
      {ProxyIngressError::gateway_initialization(
           GatewayError::unsupported_policy(network_proxy::GatewayRequirement::ExternalMode)),
       "failed to initialize the Windows policy gateway: network gateway cannot enforce external "
       "network enforcement"},
      {ProxyIngressError::route_sid_generation(RandomSourceError{31}),
       "failed to generate a Windows proxy route SID: unexpected situation"},
      {ProxyIngressError::route_sid_collision_limit(64),
       "all 64 generated Windows proxy route SIDs collided"},
      {ProxyIngressError::route_registry_poisoned(), "Windows proxy route registry is poisoned"},
  };
  ASSERT_EQ(std::size(rows), ProxyIngressError::kVariantCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].error.kind), i);
    EXPECT_EQ(rows[i].error.display(), rows[i].message);
  }
}

TEST(IngressRuntimeErrorTest, MessagesAndCauses) {
  struct Row {
    IngressRuntimeError error;
    std::string_view message;
    bool has_source;
  };
  const Row rows[] = {
      {IngressRuntimeError::runtime_construction(io("no reactor")),
       "failed to construct the Windows proxy ingress runtime: no reactor", true},
      {IngressRuntimeError::listener_registration(IngressProtocol::Socks5, io("bad socket")),
       "failed to register the Windows SOCKS5 proxy listener: bad socket", true},
      {IngressRuntimeError::startup_receiver_closed(),
       "Windows proxy ingress startup receiver closed", false},
      {IngressRuntimeError::listener(IngressProtocol::Http, io("accept failed")),
       "Windows HTTP proxy listener failed after startup: accept failed", true},
      {IngressRuntimeError::connection_task_panicked(),
       "Windows proxy ingress connection task panicked", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.display(), row.message);
    EXPECT_EQ(row.error.source() != nullptr, row.has_source);
  }
}

TEST(IngressLifecycleErrorTest, Messages) {
  struct Row {
    IngressLifecycleError error;
    std::string_view message;
  };
  const Row rows[] = {
      {IngressLifecycleError::state_poisoned(), "Windows proxy ingress runtime state is poisoned"},
      {IngressLifecycleError::failed(IngressRuntimeError::startup_receiver_closed()),
       "Windows proxy ingress runtime failed: Windows proxy ingress startup receiver closed"},
      {IngressLifecycleError::stopped_before_process(),
       "Windows proxy ingress stopped before the sandboxed process"},
      {IngressLifecycleError::panicked(), "Windows proxy ingress runtime thread panicked"},
      {IngressLifecycleError::shutdown_timeout(5000),
       "Windows proxy ingress did not shut down within 5000 ms"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.error.display(), row.message);
}

TEST(IngressErrorTest, DebugForms) {
  SocketAddress socks = SocketAddress::v4(IpAddress::v4(127, 0, 0, 1), 40001);
  EXPECT_EQ(ProxyIngressError::listener_bind(IngressProtocol::Socks5, socks, 10048).debug(),
            "ListenerBind { protocol: Socks5, address: 127.0.0.1:40001, code: 10048 }");
  EXPECT_EQ(ProxyIngressError::startup_wait_timeout().debug(), "StartupWaitTimeout");
  EXPECT_EQ(IngressLifecycleError::failed(IngressRuntimeError::connection_task_panicked()).debug(),
            "Failed { source: ConnectionTaskPanicked }");
  EXPECT_EQ(ProxyIngressError::winsock_version(0x0101).debug(), "WinsockVersion { actual: 257 }");
}

}  // namespace
}  // namespace quillmere::windows::network
