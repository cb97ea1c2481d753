// The resolver over c-ares, configured from the machine's settings (the
// Linux build; resolver_windows.cpp is the Windows one).
#include <ares.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "network-proxy/resolver.h"
#include "network-proxy/resolver_answer.h"

namespace quillmere::network_proxy {
namespace asio = boost::asio;
namespace {

ResolverError::Kind kind_of_status(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return ResolverError::Kind::NotFound;
    case ARES_ETIMEOUT:
      return ResolverError::Kind::TimedOut;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      return ResolverError::Kind::ServerFailure;
    case ARES_EFILE:
    case ARES_ENOMEM:
    case ARES_ENOTINITIALIZED:
    case ARES_ELOADIPHLPAPI:
    case ARES_EADDRGETNETWORKPARAMS:
      return ResolverError::Kind::Configuration;
    default:
      return ResolverError::Kind::Other;
  }
}

ResolverError error_of_status(int status) {
  return ResolverError::of(kind_of_status(status), ares_strerror(status));
}

IoError init_error(int status) { return resolver_error_to_io(error_of_status(status)); }

// c-ares wants its library set up once per process (Winsock on Windows).
int library_status() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

// One lookup: its own channel, copied from the resolver's so that it shares
// the settings read once, and the sockets of that channel watched on the
// caller's executor. Abandoning the lookup destroys the channel, so nothing
// of it outlives the caller's frame.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  explicit Lookup(const asio::any_io_executor& executor) : executor_(executor), wake_(executor) {}

  ~Lookup() { finish(); }

  bool start(ares_channel templ, const std::string& host, uint16_t port) {
    Scope scope(this);
    status_ = ares_dup(&channel_, templ);
    if (status_ != ARES_SUCCESS) {
      channel_ = nullptr;
      done_ = true;
      return false;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Answer order is kept: the target connect judges every address itself.
    hints.ai_flags = ARES_AI_NOSORT | ARES_AI_NUMERICSERV;
    std::string service = std::to_string(port);
    ares_getaddrinfo(channel_, host.c_str(), service.c_str(), &hints, &Lookup::on_answer, this);
    return true;
  }

  bool done() const { return done_; }

  // Waits for the next socket event or the channel's own timeout; false
  // when the caller cancelled the lookup.
  asio::awaitable<bool> step() {
    arm();
    timeval tv{};
    timeval* next = ares_timeout(channel_, nullptr, &tv);
    auto wait = next ? std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec)
                     : std::chrono::microseconds(std::chrono::seconds(1));
    wake_.expires_after(wait);
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    if (!ec && !done_) {
      Scope scope(this);
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    co_return true;
  }

  Result<SocketAddresses, ResolverError> take_result() {
    if (status_ != ARES_SUCCESS) return Err(error_of_status(status_));
    return std::move(addresses_);
  }

  void finish() {
    if (!channel_) return;
    Scope scope(this);
    ares_destroy(channel_);  // closes the sockets through on_socket_state
    channel_ = nullptr;
    for (auto& [fd, watch] : watches_) release(watch);
    watches_.clear();
  }

  // The socket callback of every channel: c-ares gives no channel, so the
  // lookup that made the call says whose socket it is.
  static void on_socket_state(void*, ares_socket_t fd, int readable, int writable) {
    if (Lookup* lookup = current_) lookup->socket_state(fd, readable != 0, writable != 0);
  }

 private:
  struct Watch {
    std::unique_ptr<asio::ip::udp::socket> socket;
    uint64_t serial = 0;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
  };

  // Marks the lookup whose channel is being called into.
  struct Scope {
    explicit Scope(Lookup* lookup) : saved(current_) { current_ = lookup; }
    ~Scope() { current_ = saved; }
    Lookup* saved;
  };

  static void on_answer(void* arg, int status, int, ares_addrinfo* result) {
    auto* lookup = static_cast<Lookup*>(arg);
    lookup->done_ = true;
    lookup->status_ = status;
    if (status == ARES_SUCCESS && result) {
      for (ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
        if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
        asio::ip::tcp::endpoint endpoint;
        if (node->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), node->ai_addr, node->ai_addrlen);
        endpoint.resize(node->ai_addrlen);
        lookup->addresses_.push_back(detail::socket_address_of(endpoint));
      }
    }
    if (result) ares_freeaddrinfo(result);
    lookup->wake_.cancel();
  }

  static void release(Watch& watch) {
    if (!watch.socket) return;
    boost::system::error_code ec;
    // The socket is c-ares's: stop watching it without closing it.
    watch.socket->release(ec);
    watch.socket.reset();
  }

  void socket_state(ares_socket_t fd, bool readable, bool writable) {
    auto found = watches_.find(fd);
    if (!readable && !writable) {
      if (found != watches_.end()) {
        release(found->second);
        watches_.erase(found);
      }
      return;
    }
    if (found == watches_.end()) {
      Watch watch;
      watch.serial = ++serial_;
      watch.socket = std::make_unique<asio::ip::udp::socket>(executor_);
      boost::system::error_code ec;
      watch.socket->assign(asio::ip::udp::v4(), fd, ec);
      if (ec) watch.socket.reset();  // left to the channel's own timeouts
      found = watches_.emplace(fd, std::move(watch)).first;
    }
    found->second.want_read = readable;
    found->second.want_write = writable;
  }

  std::function<void(const boost::system::error_code&)> ready_handler(ares_socket_t fd,
                                                                      uint64_t serial, bool read) {
    return [self = shared_from_this(), fd, serial, read](const boost::system::error_code& ec) {
      self->ready(fd, serial, read, ec);
    };
  }

  void arm() {
    for (auto& [fd, watch] : watches_) {
      if (!watch.socket) continue;
      if (watch.want_read && !watch.reading) {
        watch.reading = true;
        watch.socket->async_wait(asio::socket_base::wait_read,
                                 ready_handler(fd, watch.serial, true));
      }
      if (watch.want_write && !watch.writing) {
        watch.writing = true;
        watch.socket->async_wait(asio::socket_base::wait_write,
                                 ready_handler(fd, watch.serial, false));
      }
    }
  }

  void ready(ares_socket_t fd, uint64_t serial, bool read, const boost::system::error_code& ec) {
    auto found = watches_.find(fd);
    if (found == watches_.end() || found->second.serial != serial) return;
    (read ? found->second.reading : found->second.writing) = false;
    if (ec || !channel_ || done_) return;
    {
      Scope scope(this);
      ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    }
    wake_.cancel();  // the lookup's loop re-arms
  }

  static thread_local Lookup* current_;

  asio::any_io_executor executor_;
  asio::steady_timer wake_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, Watch> watches_;
  uint64_t serial_ = 0;
  bool done_ = false;
  int status_ = ARES_SUCCESS;
  SocketAddresses addresses_;
};

thread_local Lookup* Lookup::current_ = nullptr;

class CaresResolver final : public Resolver {
 public:
  explicit CaresResolver(ares_channel channel) : channel_(channel) {}
  ~CaresResolver() override { ares_destroy(channel_); }

  asio::awaitable<Result<SocketAddresses, ResolverError>> lookup(std::string host,
                                                                 uint16_t port) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    if (!lookup->start(channel_, host, port)) co_return lookup->take_result();
    while (!lookup->done()) {
      if (!co_await lookup->step()) {
        lookup->finish();
        co_return Err(ResolverError::of(ResolverError::Kind::Other, "lookup abandoned"));
      }
    }
    lookup->finish();
    co_return lookup->take_result();
  }

 private:
  ares_channel channel_;
};

}  // namespace

Result<std::shared_ptr<Resolver>, IoError> build_resolver(const ResolverSettings& settings) {
  if (int status = library_status(); status != ARES_SUCCESS) return Err(init_error(status));
  ares_options options{};
  int mask = ARES_OPT_FLAGS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_DOMAINS;
  // Names are asked for as given, never with the search list appended: the
  // flag alone does not keep every version's getaddrinfo from searching,
  // so the search list is also set empty in place of the system's.
  options.flags = ARES_FLAG_NOSEARCH;
  options.domains = nullptr;
  options.ndomains = 0;
  options.sock_state_cb = &Lookup::on_socket_state;
  options.sock_state_cb_data = nullptr;
  if (settings.query_timeout_ms) {
    options.timeout = *settings.query_timeout_ms;
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (settings.query_attempts) {
    options.tries = *settings.query_attempts;
    mask |= ARES_OPT_TRIES;
  }
  ares_channel channel = nullptr;
  if (int status = ares_init_options(&channel, &options, mask); status != ARES_SUCCESS) {
    return Err(init_error(status));
  }
  if (!settings.servers.empty()) {
    std::string csv;
    for (const std::string& server : settings.servers) {
      if (!csv.empty()) csv += ',';
      csv += server;
    }
    if (int status = ares_set_servers_ports_csv(channel, csv.c_str()); status != ARES_SUCCESS) {
      ares_destroy(channel);
      return Err(init_error(status));
    }
  }
  return std::shared_ptr<Resolver>(std::make_shared<CaresResolver>(channel));
}

}  // namespace quillmere::network_proxy
