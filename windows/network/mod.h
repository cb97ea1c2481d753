// The loopback ingress shared by the launches of one installation: the
// connection handler that attributes an accepted connection to its
// launch's route, checks the client's first byte against the listener and
// joins the socket to the launch's gateway through an in-memory stream,
// and the accept loop of the two listeners.
//
//   co_await serve_ingress_listeners(std::move(listeners), routes, shutdown, hooks);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "network-proxy/async.h"
#include "network-proxy/gateway_error.h"
#include "network-proxy/io_error.h"
#include "windows/network/attribution.h"
#include "windows/network/ingress_error.h"
#include "windows/network/route_registry.h"

namespace quillmere::windows::network {

// Connections between their accept and the end of their first-byte check,
// for all launches of an ingress together.
inline constexpr uint64_t kAdmissionPermits = 256;
inline constexpr std::size_t kIngressCopyBuffer = 8192;

// The end of one connection task; the accept loop discards it.
struct IngressConnectionError {
  enum class Kind : uint8_t {
    Gateway,
    AddressQuery,
    Attribution,
    AttributionTask,
    RouteLookup,
    TimedOut,
    FirstByteRead,
    ProtocolMismatch,
    PreambleWrite,
    RelayCopy,
  };
  Kind kind = Kind::Gateway;
  std::string label;  // "local"/"peer", a listener, "gateway response relay", a direction
  std::optional<GatewayError> gateway;
  std::optional<IoError> io;
  std::optional<AttributionError> attribution;
  std::optional<RouteLookupError> lookup;

  static IngressConnectionError of(Kind kind, std::string label = {}) {
    IngressConnectionError error;
    error.kind = kind;
    error.label = std::move(label);
    return error;
  }
};

using Attribute = std::function<Result<std::vector<std::string>, AttributionError>(
    const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer)>;

// What the ingress runs its blocking attribution on, and how it attributes
// (attribute_loopback_connection unless a test says).
struct IngressServices {
  boost::asio::thread_pool::executor_type blocking;
  Attribute attribute;
};

using AdmissionPermit = network_proxy::Semaphore::Permit;

boost::asio::awaitable<Result<void, IngressConnectionError>> handle_ingress_connection(
    boost::asio::ip::tcp::socket socket, IngressProtocol protocol,
    std::shared_ptr<RouteRegistry> routes, AdmissionPermit permit,
    std::shared_ptr<const IngressServices> services);

// How the accept loop takes an accept error: the end of that connection
// alone, a shortage to wait out briefly, or the end of the listener.
enum class AcceptErrorClass : uint8_t { ConnectionGone, Shortage, ListenerFailed };
AcceptErrorClass classify_accept_error(const boost::system::error_code& ec);
inline constexpr std::chrono::milliseconds kAcceptBackOff{50};

struct IngressListeners {
  boost::asio::ip::tcp::acceptor http;
  boost::asio::ip::tcp::acceptor socks5;
};

// Ends the accept loop when notified (from the loop's own thread).
using ShutdownSignal = std::shared_ptr<network_proxy::Notify>;

// Serves both listeners until the shutdown signal, then aborts every
// connection task and waits for them. A listener's own failure ends it
// with Listener; a connection task that throws, with
// ConnectionTaskPanicked.
boost::asio::awaitable<Result<void, IngressRuntimeError>> serve_ingress_listeners(
    IngressListeners listeners, std::shared_ptr<RouteRegistry> routes, ShutdownSignal shutdown,
    std::shared_ptr<const IngressServices> services);

}  // namespace quillmere::windows::network
