#include "windows/network/mod.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <vector>

#include "network-proxy/authentication.h"
#include "network-proxy/deadline.h"
#include "network-proxy/duplex_stream.h"
#include "network-proxy/gateway_service.h"
#include "network-proxy/stream_io.h"

namespace quillmere::windows::network {
namespace asio = boost::asio;
using asio::ip::tcp;
using network_proxy::Clock;
using network_proxy::deadline_after;
using network_proxy::DuplexStream;
using network_proxy::kAsTuple;
using network_proxy::Notify;
using network_proxy::run_until;
using network_proxy::TaskHandle;
using ConnectionResult = Result<void, IngressConnectionError>;
using Kind = IngressConnectionError::Kind;

namespace {

constexpr uint8_t kSocks5Version = 0x05;

IngressConnectionError io_failure(Kind kind, std::string label,
                                  const boost::system::error_code& ec) {
  IngressConnectionError error = IngressConnectionError::of(kind, std::move(label));
  error.io = IoError::from_error_code(ec);
  return error;
}

// Copies until the reader's end, then ends the writer's output.
template <class Reader, class Writer>
asio::awaitable<ConnectionResult> copy_ingress_direction(std::string label, Reader& reader,
                                                         Writer& writer) {
  std::vector<uint8_t> buffer(kIngressCopyBuffer);
  for (;;) {
    auto [ec, n] = co_await reader.async_read_some(asio::buffer(buffer), kAsTuple);
    if (ec == asio::error::eof || (!ec && n == 0)) break;
    if (ec) co_return Err(io_failure(Kind::RelayCopy, label, ec));
    if (auto written = co_await network_proxy::write_all(writer, std::span(buffer.data(), n));
        !written) {
      IngressConnectionError error = IngressConnectionError::of(Kind::RelayCopy, label);
      error.io = std::move(written).error();
      co_return Err(std::move(error));
    }
  }
  if (boost::system::error_code ec = network_proxy::shutdown_write(writer))
    co_return Err(io_failure(Kind::RelayCopy, label, ec));
  co_return ConnectionResult();
}

// What the three operations of a joined connection share.
struct Joined {
  explicit Joined(tcp::socket s, DuplexStream ingress_end)
      : socket(std::move(s)), ingress(std::move(ingress_end)) {}
  tcp::socket socket;
  DuplexStream ingress;
  Notify changed;
};

asio::awaitable<ConnectionResult> client_to_gateway(std::shared_ptr<Joined> joined) {
  co_return co_await copy_ingress_direction("client-to-gateway", joined->socket, joined->ingress);
}
asio::awaitable<ConnectionResult> gateway_to_client(std::shared_ptr<Joined> joined) {
  co_return co_await copy_ingress_direction("gateway-to-client", joined->ingress, joined->socket);
}
asio::awaitable<ConnectionResult> gateway_service(
    std::shared_ptr<const network_proxy::Gateway> gateway, DuplexStream gateway_end) {
  Result<void, GatewayError> served =
      co_await network_proxy::serve_connection(std::move(gateway), std::move(gateway_end));
  if (!served) {
    IngressConnectionError error = IngressConnectionError::of(Kind::Gateway);
    error.gateway = std::move(served).error();
    co_return Err(std::move(error));
  }
  co_return ConnectionResult();
}

ConnectionResult joined_outcome(Result<ConnectionResult, network_proxy::TaskJoinError> joined) {
  if (!joined) return Err(IngressConnectionError::of(Kind::RelayCopy, "cancelled"));
  return std::move(joined).value();
}

// The gateway's buffered output goes on to the client for at most `limit`.
asio::awaitable<ConnectionResult> drain(TaskHandle<ConnectionResult>& copy,
                                        const policy::TimeoutDuration& limit) {
  auto drained = co_await run_until(deadline_after(Clock::now(), limit), copy.join());
  if (!drained) co_return Err(IngressConnectionError::of(Kind::TimedOut, "gateway response relay"));
  co_return joined_outcome(std::move(*drained));
}

asio::awaitable<Result<uint8_t, IngressConnectionError>> peek_first_byte(tcp::socket& socket) {
  uint8_t byte = 0;
  auto [ec, n] =
      co_await socket.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek, kAsTuple);
  if (ec == asio::error::eof || (!ec && n == 0))
    co_return Err(IngressConnectionError::of(Kind::ProtocolMismatch));
  if (ec) co_return Err(io_failure(Kind::FirstByteRead, "", ec));
  co_return byte;
}

}  // namespace

asio::awaitable<ConnectionResult> handle_ingress_connection(
    tcp::socket socket, IngressProtocol protocol, std::shared_ptr<RouteRegistry> routes,
    AdmissionPermit permit, std::shared_ptr<const IngressServices> services) {
  std::optional<AdmissionPermit> admission(std::move(permit));
  const std::string listener(label_of(protocol));
  boost::system::error_code ec;
  tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return Err(io_failure(Kind::AddressQuery, "local", ec));
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return Err(io_failure(Kind::AddressQuery, "peer", ec));

  // Attribution reads system tables and tokens: off the ingress thread.
  using Attributed = Result<std::vector<std::string>, AttributionError>;
  std::optional<Attributed> attributed;
  try {
    attributed = co_await asio::co_spawn(
        services->blocking,
        [services, local, peer]() -> asio::awaitable<std::optional<Attributed>> {
          co_return services->attribute(local, peer);
        },
        asio::use_awaitable);
  } catch (...) {
    attributed.reset();
  }
  if (!attributed) co_return Err(IngressConnectionError::of(Kind::AttributionTask));
  if (!*attributed) {
    IngressConnectionError error = IngressConnectionError::of(Kind::Attribution);
    error.attribution = std::move(*attributed).error();
    co_return Err(std::move(error));
  }
  auto route = routes->lookup(**attributed);
  if (!route) {
    IngressConnectionError error = IngressConnectionError::of(Kind::RouteLookup);
    error.lookup = route.error();
    co_return Err(std::move(error));
  }
  std::shared_ptr<const IngressRoute> found = std::move(route).value();

  auto first = co_await run_until(deadline_after(Clock::now(), found->handshake_timeout),
                                  peek_first_byte(socket));
  admission.reset();  // from here on only the gateway's own limit applies
  if (!first) co_return Err(IngressConnectionError::of(Kind::TimedOut, listener));
  if (!*first) {
    IngressConnectionError error = std::move(*first).error();
    if (error.kind == Kind::ProtocolMismatch) error.label = listener;
    co_return Err(std::move(error));
  }
  if ((**first == kSocks5Version) != (protocol == IngressProtocol::Socks5))
    co_return Err(IngressConnectionError::of(Kind::ProtocolMismatch, listener));

  auto executor = co_await asio::this_coro::executor;
  auto [ingress_end, gateway_end] = DuplexStream::make_pair(executor);
  const auto preamble = network_proxy::ingress_preamble(found->ingress_key);
  if (auto written = co_await network_proxy::write_all(ingress_end, preamble); !written) {
    IngressConnectionError error = IngressConnectionError::of(Kind::PreambleWrite);
    error.io = std::move(written).error();
    co_return Err(std::move(error));
  }

  auto joined = std::make_shared<Joined>(std::move(socket), std::move(ingress_end));
  auto wake = [joined] { joined->changed.notify_one(); };
  network_proxy::AbortingHandles<ConnectionResult> running;
  auto service = network_proxy::spawn_task(
      executor, gateway_service(found->gateway, std::move(gateway_end)), wake);
  auto outward = network_proxy::spawn_task(executor, client_to_gateway(joined), wake);
  auto inward = network_proxy::spawn_task(executor, gateway_to_client(joined), wake);
  // Whatever is still running when this ends goes with it.
  running.push_back(service);
  running.push_back(outward);
  running.push_back(inward);

  bool outward_done = false;
  for (;;) {
    // Looked at from a random one on, so that none is favoured.
    for (std::size_t index : network_proxy::detail::random_order(3)) {
      if (index == 0 && service.is_finished()) {
        ConnectionResult served = joined_outcome(co_await service.join());
        // After a failure too, what the gateway wrote for the client (a
        // SOCKS5 failure reply, a refusal) reaches it, within the
        // handshake time; then the connection closes.
        if (!served) {
          (void)co_await drain(inward, found->handshake_timeout);
          co_return served;
        }
        co_return co_await drain(inward, found->relay_idle_timeout);
      }
      if (index == 1 && inward.is_finished()) co_return joined_outcome(co_await inward.join());
      if (index == 2 && !outward_done && outward.is_finished()) {
        ConnectionResult copied = joined_outcome(co_await outward.join());
        if (!copied) co_return copied;
        outward_done = true;
      }
    }
    co_await joined->changed.wait();
  }
}

AcceptErrorClass classify_accept_error(const boost::system::error_code& ec) {
  namespace error = asio::error;
  if (ec == error::connection_aborted || ec == error::connection_reset || ec == error::try_again ||
      ec == error::would_block || ec == error::interrupted)
    return AcceptErrorClass::ConnectionGone;
  if (ec == error::no_descriptors || ec == error::no_buffer_space || ec == error::no_memory ||
      ec == boost::system::errc::too_many_files_open_in_system)
    return AcceptErrorClass::Shortage;
  return AcceptErrorClass::ListenerFailed;
}

namespace {

struct LoopState {
  std::shared_ptr<network_proxy::Semaphore> admission =
      std::make_shared<network_proxy::Semaphore>(kAdmissionPermits);
  std::list<TaskHandle<void>> tasks;
  Notify wake;
  std::optional<IngressRuntimeError> failure;
  bool stop = false;
};

asio::awaitable<void> connection_task(tcp::socket socket, IngressProtocol protocol,
                                      std::shared_ptr<RouteRegistry> routes, AdmissionPermit permit,
                                      std::shared_ptr<const IngressServices> services,
                                      std::shared_ptr<LoopState> state) {
  try {
    (void)co_await handle_ingress_connection(std::move(socket), protocol, std::move(routes),
                                             std::move(permit), std::move(services));
  } catch (const boost::system::system_error& e) {
    // Cancellation at the loop's end is no failure of the task.
    if (e.code() == asio::error::operation_aborted) co_return;
    if (!state->failure) state->failure = IngressRuntimeError::connection_task_panicked();
    state->wake.notify_one();
  } catch (...) {
    if (!state->failure) state->failure = IngressRuntimeError::connection_task_panicked();
    state->wake.notify_one();
  }
}

void spawn_ingress_connection(const std::shared_ptr<LoopState>& state, tcp::socket socket,
                              IngressProtocol protocol, std::shared_ptr<RouteRegistry> routes,
                              std::shared_ptr<const IngressServices> services) {
  std::optional<AdmissionPermit> permit = network_proxy::Semaphore::try_acquire(state->admission);
  if (!permit) {
    // Over the limit: closed at once, nothing read or written.
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto executor = socket.get_executor();
  auto it = state->tasks.insert(state->tasks.end(), TaskHandle<void>());
  std::weak_ptr<LoopState> weak = state;
  *it = network_proxy::spawn_task(executor,
                                  connection_task(std::move(socket), protocol, std::move(routes),
                                                  std::move(*permit), std::move(services), state),
                                  [weak, it] {
                                    if (auto alive = weak.lock()) {
                                      alive->tasks.erase(it);
                                      alive->wake.notify_one();
                                    }
                                  });
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, IngressProtocol protocol,
                                  std::shared_ptr<RouteRegistry> routes,
                                  std::shared_ptr<const IngressServices> services,
                                  std::shared_ptr<LoopState> state) {
  network_proxy::Timer back_off(acceptor.get_executor());
  while (!state->stop) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (state->stop) co_return;
    if (!ec) {
      spawn_ingress_connection(state, std::move(socket), protocol, routes, services);
      continue;
    }
    switch (classify_accept_error(ec)) {
      case AcceptErrorClass::ConnectionGone:
        continue;
      case AcceptErrorClass::Shortage:
        back_off.expires_after(kAcceptBackOff);
        (void)co_await back_off.async_wait(kAsTuple);
        continue;
      case AcceptErrorClass::ListenerFailed:
        if (!state->failure)
          state->failure = IngressRuntimeError::listener(protocol, IoError::from_error_code(ec));
        state->wake.notify_one();
        co_return;
    }
  }
}

}  // namespace

asio::awaitable<Result<void, IngressRuntimeError>> serve_ingress_listeners(
    IngressListeners listeners, std::shared_ptr<RouteRegistry> routes, ShutdownSignal shutdown,
    std::shared_ptr<const IngressServices> services) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<LoopState>();
  auto http = network_proxy::spawn_task(
      executor, accept_loop(listeners.http, IngressProtocol::Http, routes, services, state));
  auto socks5 = network_proxy::spawn_task(
      executor, accept_loop(listeners.socks5, IngressProtocol::Socks5, routes, services, state));
  auto stopper = network_proxy::spawn_task(
      executor,
      [](ShutdownSignal signal, std::shared_ptr<LoopState> state) -> asio::awaitable<void> {
        co_await signal->wait();
        state->stop = true;
        state->wake.notify_one();
      }(shutdown, state));
  while (!state->stop && !state->failure) co_await state->wake.wait();

  // The listeners close first; then every connection task is aborted and
  // awaited.
  state->stop = true;
  boost::system::error_code ignored;
  listeners.http.close(ignored);
  listeners.socks5.close(ignored);
  http.abort();
  socks5.abort();
  stopper.abort();
  for (auto& task : state->tasks) task.abort();
  while (!state->tasks.empty()) co_await state->wake.wait();
  (void)co_await http.join();
  (void)co_await socks5.join();
  (void)co_await stopper.join();
  if (state->failure) co_return Err(std::move(*state->failure));
  co_return Result<void, IngressRuntimeError>();
}

}  // namespace quillmere::windows::network
