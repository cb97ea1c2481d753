// The wait for a listener's connections on Windows: its FD_ACCEPT event.
// Asio (Boost 1.81) waits for a Windows socket's readability with a
// zero-byte overlapped receive, which a listening socket refuses or never
// completes. The enumeration that resets the event comes before the
// accepts, and each round's last accept re-enables FD_ACCEPT, so a
// connection that comes after it signals again. FD_ACCEPT is an edge,
// though, and a socket layer may lose one when connections reset in the
// backlog (seen under a storm of them): the accepts are also tried after
// kAcceptRecheck without a signal, so that a lost one delays the waiting
// connections instead of stranding them until another comes.
// (accept_wait_readiness.cpp elsewhere.)
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <cstdint>

#include "network-proxy/deadline.h"
#include "network-proxy/stream_io.h"
#include "win32/process.h"
#include "windows/network/accept_wait.h"

namespace quillmere::windows::network {
namespace asio = boost::asio;
using asio::ip::tcp;
using network_proxy::Clock;
using network_proxy::deadline_after;
using network_proxy::kAsTuple;

namespace {

// How long the wait lasts without a signal before the accepts are tried
// anyway.
constexpr std::chrono::milliseconds kAcceptRecheck{500};

boost::system::error_code windows_error(win32::DWORD code) {
  return boost::system::error_code(static_cast<int>(code), boost::system::system_category());
}

// The wait on the event, ended by the task's abort too: Asio's object
// handle takes no cancellation slot of its own (Boost 1.81), so the slot
// cancels the handle's wait, as the abort cancels the readiness wait
// elsewhere.
template <class Token>
auto async_wait_abortable(asio::windows::object_handle& ready, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&ready](auto handler) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&ready](asio::cancellation_type) {
            boost::system::error_code ignored;
            ready.cancel(ignored);
          });
        }
        auto executor = asio::get_associated_executor(handler, ready.get_executor());
        ready.async_wait(asio::bind_executor(
            executor, [handler = std::move(handler), slot](boost::system::error_code ec) mutable {
              // The slot's canceller refers to the handle: gone before the
              // handle can be.
              if (slot.is_connected()) slot.clear();
              std::move(handler)(ec);
            }));
      },
      token);
}

}  // namespace

// The listener's FD_ACCEPT, signalled through an event: the layer's handle
// for the association and its enumeration, and Asio's wait on a duplicate
// (Asio closes the handle it is given).
struct AcceptWait::State {
  State(tcp::acceptor& listener, win32::Handle event, HANDLE copy)
      : listener(&listener),
        event(std::move(event)),
        ready(listener.get_executor(), copy),
        recheck(listener.get_executor()) {}
  tcp::acceptor* listener;
  win32::Handle event;
  asio::windows::object_handle ready;
  network_proxy::StepDeadline recheck;
};

AcceptWait::AcceptWait(std::unique_ptr<State> state) : state_(std::move(state)) {}
AcceptWait::AcceptWait(AcceptWait&&) noexcept = default;
AcceptWait& AcceptWait::operator=(AcceptWait&&) noexcept = default;
AcceptWait::~AcceptWait() = default;

Result<AcceptWait, boost::system::error_code> AcceptWait::watch(tcp::acceptor& listener) {
  // A connection that waited before the association is recorded at once.
  win32::Win32Result<win32::Handle> event = win32::WSACreateEvent();
  if (!event) return Err(windows_error(event.error()));
  if (auto selected = win32::WSAEventSelect(listener.native_handle(), *event, FD_ACCEPT);
      !selected) {
    return Err(windows_error(selected.error()));
  }
  win32::Win32Result<win32::HandleValue> copy =
      win32::DuplicateHandle(win32::GetCurrentProcess(), *event, win32::GetCurrentProcess(), 0,
                             false, DUPLICATE_SAME_ACCESS);
  if (!copy) return Err(windows_error(copy.error()));
  return AcceptWait(std::make_unique<State>(
      listener, std::move(*event), reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(*copy))));
}

asio::awaitable<boost::system::error_code> AcceptWait::until_ready(const bool& stop) {
  State& state = *state_;
  for (;;) {
    win32::Win32Result<win32::WSANETWORKEVENTS> events =
        win32::WSAEnumNetworkEvents(state.listener->native_handle(), state.event);
    if (!events) co_return windows_error(events.error());
    if (events->lNetworkEvents & FD_ACCEPT) {
      // FD_ACCEPT's only error is the network's failure under the listener.
      if (int code = events->iErrorCode[FD_ACCEPT_BIT]; code != 0) {
        co_return windows_error(static_cast<win32::DWORD>(code));
      }
      co_return boost::system::error_code();
    }
    network_proxy::StepDeadline::Step step = state.recheck.start(
        deadline_after(Clock::now(), kAcceptRecheck), co_await asio::this_coro::cancellation_state);
    auto [ec] = co_await async_wait_abortable(state.ready, step.bind(kAsTuple));
    const bool unsignalled = step.finish();
    if (stop || unsignalled) co_return boost::system::error_code();
    if (ec) co_return ec;
  }
}

// The connection took its listener's association; its I/O is Asio's own.
bool AcceptWait::adopt(win32::SOCKET accepted) {
  return static_cast<bool>(win32::WSAEventSelect(accepted, win32::Handle(), 0));
}

}  // namespace quillmere::windows::network
