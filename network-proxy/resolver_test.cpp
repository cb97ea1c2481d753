/*
 * The tests resolve names through the real resolver against a small DNS server on loopback, and
 * check literals with a fake that records its queries. A test fills the server's tables, builds a
 * resolver pointed at it, and calls resolve, which runs the shared context until the lookup ends.
 * Server and lookup take turns on that context, so questions are answered only while something
 * runs it. The recorded questions then show what was really asked.
 */
#include "network-proxy/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/udp.hpp>
#include <map>
#include <set>

#include "network-proxy/deadline.h"
#include "network-proxy/gateway_testing.h"
#include "win32/environment.h"

namespace quillmere::network_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using policy::IpAddress;
using policy::SocketAddress;
using namespace std::chrono_literals;

// A DNS server on 127.0.0.1 that answers A and AAAA questions from its
// tables (NXDOMAIN for names in neither) and records every question.
class LoopbackDns {
 public:
  // The pending receive holds this, so the object must stay where it was built.
  explicit LoopbackDns(asio::io_context& context)
      : socket_(context, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    receive();
  }

  std::string server() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }

  // Keys must be lower case, because answer lowers the name before looking it up.
  std::map<std::string, std::vector<std::array<uint8_t, 4>>> a;
  std::map<std::string, std::vector<std::array<uint8_t, 16>>> aaaa;
  std::set<std::string> known;  // names with no address records
  std::vector<std::string> questions;
  // While set, questions are recorded but get no reply.
  bool silent = false;

 private:
  // One receive is pending at a time, since buffer_ and sender_ are shared: the next starts only
  // after answer has used both. An error, such as the abort when the socket closes, ends the chain
  // before any member is touched.
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this](boost::system::error_code ec, std::size_t n) {
                                 if (ec) return;
                                 answer(n);
                                 receive();
                               });
  }

  void answer(std::size_t size) {
    // A DNS header is 12 bytes, and the question follows it.
    if (size < 12) return;
    std::size_t at = 12;
    std::string name;
    // A name is a run of labels, each led by its length and closed by a zero byte: 5 later 4 test
    // 0 becomes "later.test". The inner loop also checks the datagram's size, as a length may
    // point past its end.
    while (at < size && buffer_[at] != 0) {
      std::size_t length = buffer_[at];
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < length && at + 1 + i < size; ++i) {
        name += static_cast<char>(std::tolower(buffer_[at + 1 + i]));
      }
      at += length + 1;
    }
    at += 1;
    // Two bytes of type and two of class must follow the name.
    if (at + 4 > size) return;
    uint16_t type = static_cast<uint16_t>(buffer_[at] << 8 | buffer_[at + 1]);
    at += 4;
    questions.push_back(name);
    if (silent) return;

    // The reply starts as a copy of the header and question, which keeps the query's ID for the
    // resolver to match. Anything after the question is cut off.
    std::vector<uint8_t> out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    bool exists = a.contains(name) || aaaa.contains(name) || known.contains(name);
    out[2] = 0x81;                  // a response to a recursive query
    out[3] = exists ? 0x80 : 0x83;  // recursion available; NXDOMAIN for unknown names
    // Clears the answer, authority and additional counts; the question count in bytes 4 and 5
    // stays.
    std::fill(out.begin() + 6, out.begin() + 12, uint8_t{0});
    uint16_t count = 0;
    // Appends one record. Its name is a compression pointer to offset 12, where the question's
    // name begins; then come type, class, a 60-second lifetime and the data length.
    auto record = [&](uint16_t record_type, const uint8_t* data, std::size_t length) {
      const uint8_t head[] = {
          0xC0, 0x0C,           uint8_t(record_type >> 8), uint8_t(record_type), 0, 1, 0, 0, 0, 60,
          0,    uint8_t(length)};
      out.insert(out.end(), std::begin(head), std::end(head));
      out.insert(out.end(), data, data + length);
      ++count;
    };
    // Type 1 is A and 28 is AAAA. A name that exists without the asked type gets a successful
    // reply with no records, unlike NXDOMAIN.
    if (type == 1 && a.contains(name)) {
      for (const auto& address : a[name]) record(1, address.data(), 4);
    }
    if (type == 28 && aaaa.contains(name)) {
      for (const auto& address : aaaa[name]) record(28, address.data(), 16);
    }
    // Filled in last, once the records are counted.
    out[6] = uint8_t(count >> 8);
    out[7] = uint8_t(count);
    socket_.send_to(asio::buffer(out), sender_);
  }

  udp::socket socket_;
  udp::endpoint sender_;
  std::array<uint8_t, 1500> buffer_{};
};

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() : dns_(runtime_.context()) {}

  // The short timeout and single attempt keep a lost answer from holding up a test for long.
  std::shared_ptr<Resolver> resolver() {
    ResolverSettings settings;
    settings.servers = {dns_.server()};
    settings.query_timeout_ms = 500;
    settings.query_attempts = 1;
    return build_resolver(settings).value();
  }

  Result<SocketAddresses, IoError> resolve(Resolver& resolver, std::string host, uint16_t port) {
    return runtime_.run(resolve_host(resolver, std::move(host), port));
  }

  // Declared before dns_, whose socket is built on this context and must be destroyed before it.
  testing::Runtime runtime_;
  LoopbackDns dns_;
};

TEST_F(ResolverTest, NamesAreLookedUpAsGivenNeverWithTheSearchList) {
  dns_.a["secret.corp.example"] = {{93, 184, 216, 34}};
  // The machine's search list, as the resolver reads it from its settings.
  ASSERT_TRUE(win32::SetEnvironmentVariableW(u"LOCALDOMAIN", u"corp.example"));
  // The search list has to be set while the resolver is built, as that is when settings are read.
  // The explicit this is needed because the new variable hides the method of the same name.
  auto resolver = this->resolver();
  ASSERT_TRUE(win32::SetEnvironmentVariableW(u"LOCALDOMAIN", std::nullopt));
  Result<SocketAddresses, IoError> bare = resolve(*resolver, "secret", 443);
  ASSERT_FALSE(bare);
  ASSERT_NE(bare.error().source(), nullptr);
  EXPECT_EQ(bare.error().source()->kind, ResolverError::Kind::NotFound);
  for (const std::string& question : dns_.questions) EXPECT_EQ(question, "secret");
  // The loop above would pass with no questions at all, so this proves that the server was asked.
  EXPECT_FALSE(dns_.questions.empty());

  // The full name does resolve, so the failure above comes from asking for the bare one.
  Result<SocketAddresses, IoError> full = resolve(*resolver, "secret.corp.example", 443);
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(*full, (SocketAddresses{SocketAddress::v4(IpAddress::v4(93, 184, 216, 34), 443)}));
}

TEST_F(ResolverTest, AnswersKeepTheirOrderAndTakeTheRequestedPort) {
  dns_.a["multi.test"] = {{1, 1, 1, 1}, {2, 2, 2, 2}};
  dns_.aaaa["multi.test"] = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  auto resolver = this->resolver();
  Result<SocketAddresses, IoError> addresses = resolve(*resolver, "multi.test", 443);
  ASSERT_TRUE(addresses) << addresses.error().display();
  ASSERT_EQ(addresses->size(), 3u);
  // Only the order among the IPv4 addresses is checked; where the IPv6 one falls between them is
  // left open.
  std::vector<IpAddress> v4;
  for (const SocketAddress& address : *addresses) {
    EXPECT_EQ(address.port, 443);
    EXPECT_EQ(address.flow_label, 0u);
    EXPECT_EQ(address.scope_id, 0u);
    if (address.ip.is_v4()) v4.push_back(address.ip);
  }
  EXPECT_EQ(v4, (std::vector<IpAddress>{IpAddress::v4(1, 1, 1, 1), IpAddress::v4(2, 2, 2, 2)}));
}

// The first name gets NXDOMAIN, the second a successful reply without records. Both must surface
// as errors that keep the resolver's own text.
TEST_F(ResolverTest, UnknownNamesAndNamesWithoutAddressesAreErrors) {
  dns_.known.insert("noaddress.test");
  auto resolver = this->resolver();
  for (std::string name : {"missing.test", "noaddress.test"}) {
    Result<SocketAddresses, IoError> answer = resolve(*resolver, name, 80);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().kind, IoError::Kind::Other);
    ASSERT_NE(answer.error().source(), nullptr);
    EXPECT_EQ(answer.error().display(), answer.error().source()->display());
  }
}

TEST_F(ResolverTest, LiteralsNeedNoQuery) {
  auto fake = std::make_shared<testing::FakeResolver>();
  Result<SocketAddresses, IoError> v6 = resolve(*fake, "::1", 80);
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ(format_socket_address(v6->front()), "[::1]:80");
  Result<SocketAddresses, IoError> zoned = resolve(*fake, "fe80::1%eth0", 443);
  ASSERT_TRUE(zoned);
  // The zone is accepted in the literal but not kept in the address.
  EXPECT_EQ(format_socket_address(zoned->front()), "[fe80::1]:443");
  EXPECT_TRUE(fake->queries.empty());
}

TEST_F(ResolverTest, HostsFileIsStillRead) {
  auto resolver = this->resolver();
  Result<SocketAddresses, IoError> local = resolve(*resolver, "localhost", 80);
  ASSERT_TRUE(local) << local.error().display();
  // Either loopback address will do, as hosts files differ in which they list.
  EXPECT_TRUE(std::any_of(local->begin(), local->end(), [](const SocketAddress& address) {
    return address.ip == IpAddress::v4(127, 0, 0, 1) || address.ip.to_string() == "::1";
  }));
  EXPECT_EQ(std::count(dns_.questions.begin(), dns_.questions.end(), "localhost"), 0);
}

TEST_F(ResolverTest, AnAbandonedLookupLeavesTheResolverUsable) {
  dns_.silent = true;
  dns_.a["later.test"] = {{5, 6, 7, 8}};
  auto resolver = this->resolver();
  // The 50 ms deadline falls well inside the 500 ms query timeout, so the lookup is cut off while
  // its query is still open.
  auto abandoned = runtime_.run(run_until(deadline_after(Clock::now(), Clock::duration(50ms)),
                                          resolve_host(*resolver, "later.test", 80)));
  EXPECT_FALSE(abandoned);
  dns_.silent = false;
  // Uses the same resolver and name again: the abandoned lookup must leave nothing behind that
  // spoils this one.
  Result<SocketAddresses, IoError> answer = resolve(*resolver, "later.test", 80);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->size(), 1u);
}

}  // namespace
}  // namespace quillmere::network_proxy
