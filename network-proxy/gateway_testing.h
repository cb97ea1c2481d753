// Test helpers of the gateway: composed network policies from a few rules,
// gateways over a fake resolver, running a coroutine to its end and waiting
// in one on the gateway clock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "network-proxy/deadline.h"
#include "network-proxy/fake_resolver_testing.h"
#include "network-proxy/gateway.h"
#include "policy/network.h"
#include "win32/testing/platform.h"

namespace quillmere::network_proxy::testing {

struct Rule {
  std::string_view pattern;
  policy::NetworkAccess access = policy::NetworkAccess::Allow;
};

inline policy::CompiledNetworkPolicy compiled_policy(
    policy::NetworkMode mode, policy::DomainMode domains, std::vector<Rule> rules = {},
    policy::LocalNetworkAccess local = policy::LocalNetworkAccess::Deny) {
  policy::NetworkPolicy network;
  network.mode = mode;
  if (mode != policy::NetworkMode::External) {
    network.domain_mode = domains;
    network.local_network_access = local;
    for (const Rule& rule : rules)
      network = policy::NetworkPolicy::add_domain_rule(network, rule.pattern, rule.access).value();
  }
  return policy::CompiledNetworkPolicy::compile(network).value();
}

// The same compiled policy as the requested side and the ceiling.
inline policy::ComposedNetworkPolicy both_sides(const policy::CompiledNetworkPolicy& side) {
  return {side, side};
}

inline policy::ComposedNetworkPolicy open_policy(
    policy::LocalNetworkAccess local = policy::LocalNetworkAccess::Deny,
    std::vector<Rule> denies = {}) {
  for (Rule& rule : denies) rule.access = policy::NetworkAccess::Deny;
  return both_sides(compiled_policy(policy::NetworkMode::Enabled, policy::DomainMode::Enabled,
                                    std::move(denies), local));
}

inline std::shared_ptr<const Gateway> make_gateway(policy::ComposedNetworkPolicy policy,
                                                   const GatewayLimits& limits,
                                                   std::shared_ptr<Resolver> resolver) {
  return Gateway::make(std::move(policy), limits,
                       [resolver] { return Result<std::shared_ptr<Resolver>, IoError>(resolver); })
      .value();
}

// An io_context that outlives everything a test gets back from it.
class Runtime {
 public:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      run(as_value(std::move(task)));
      return;
    } else {
      return run_value(std::move(task));
    }
  }

  template <class T>
  T run_value(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    // Stops at the task's end, leaving other work of the test (a server's
    // pending receive) for the next run.
    boost::asio::co_spawn(context_, wrap(std::move(task), out), [&](std::exception_ptr e) {
      failure = e;
      context_.stop();
    });
    context_.restart();
    context_.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  // Runs the task with the gateway clock paused (see VirtualTime): when
  // nothing is ready to run, time moves to the next timer (by `step` when
  // that is unknown), so timers fire in order without anyone waiting for
  // them. Only for tasks whose I/O is in memory.
  template <class T>
  T run_virtual(boost::asio::awaitable<T> task,
                Clock::duration step = std::chrono::milliseconds(1)) {
    if constexpr (std::is_void_v<T>) {
      run_virtual(as_value(std::move(task)), step);
      return;
    } else {
      return run_virtual_value(std::move(task), step);
    }
  }

  template <class T>
  T run_virtual_value(boost::asio::awaitable<T> task, Clock::duration step) {
    std::optional<T> out;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(context_, wrap(std::move(task), out), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    Clock::duration moved{};
    // Since when a due timer's event is waited for (while `waiting`).
    bool waiting = false;
    std::chrono::steady_clock::time_point waiting_since;
    while (!done) {
      context_.restart();
      if (context_.poll() != 0 || done) {
        waiting = false;
        continue;
      }
      Clock::duration until = Clock::next_timer() - Clock::now();
      if (until <= Clock::duration::zero()) {
        // A timer is due: the runtime reports it as soon as the system's
        // timer event arrives. A note left from a timer since cancelled
        // is given up on after a moment.
        auto now = std::chrono::steady_clock::now();
        if (!waiting) {
          waiting = true;
          waiting_since = now;
        }
        if (now - waiting_since < win32::testing::kTimerEventWait) continue;
        until = step;
      }
      waiting = false;
      // A task that waits for nothing the clock can bring never ends.
      if (moved > std::chrono::hours(24)) throw std::runtime_error("task did not end in a day");
      Clock::advance(until);
      moved += until;
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  // Runs whatever is ready now, without moving the clock.
  std::size_t poll() {
    context_.restart();
    return context_.poll();
  }

  boost::asio::io_context& context() { return context_; }

 private:
  static boost::asio::awaitable<std::monostate> as_value(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return std::monostate{};
  }
  template <class T>
  static boost::asio::awaitable<void> wrap(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }

  boost::asio::io_context context_;
};

// Stops the gateway clock for as long as it lives.
class VirtualTime {
 public:
  VirtualTime() { Clock::pause(); }
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;
  ~VirtualTime() { Clock::resume(); }
};

// Waits `duration` on the gateway clock, which Runtime::run_virtual moves on
// instead of waiting.
inline boost::asio::awaitable<void> sleep_for(Clock::duration duration) {
  Timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quillmere::network_proxy::testing
