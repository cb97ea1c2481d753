/*
 * Checks the gateway error against expectations written out by hand. One list holds an error of
 * each kind with its display text, source flag, HTTP answer and SOCKS5 code, and the first test
 * walks it in enumerator order. The later tests cover what that list can't show: answers that
 * ignore field values, the chain of nested errors, debug forms and address forms. The last one
 * checks the texts of the separate limit error.
 */
#include "network-proxy/gateway_error.h"

#include <gtest/gtest.h>

#include "network-proxy/limits/gateway_limit_error.h"

namespace quillmere::network_proxy {
namespace {

using Kind = GatewayError::Kind;
using policy::CompositionError;
using policy::IpAddress;
using policy::PolicyError;
using policy::SocketAddress;

// These bodies are shared by several rows; a body used by one kind alone stands in its row. They
// are spelled out here instead of read from the table, so a changed body there fails the test.
constexpr std::string_view kDenied = "destination denied\n";
constexpr std::string_view kFailed = "upstream failed\n";
constexpr std::string_view kTimedOut = "upstream timed out\n";
constexpr std::string_view kInvalid = "invalid proxy request\n";

// The members are filled by position in every_variant, so their order must match the rows there.
struct Row {
  GatewayError error;
  std::string_view display;
  bool has_source;
  uint16_t status;
  std::string_view body;
  uint8_t socks;
};

// Builds one row per kind in the order of the enum, which the first test relies on. A new kind
// needs its row at the same position as in the kinds macro.
std::vector<Row> every_variant() {
  // An IPv6 address makes the mismatch text show the bracketed form, and port 80 differs from the
  // requested 443, so swapped ports would be noticed.
  SocketAddress v6_actual = SocketAddress::v6(
      IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 80);
  // Nested errors carry texts of their own, so each display shows that the cause's text ends up in
  // the outer one. The policy evaluation row goes two levels deep: the pattern error sits inside
  // the ceiling error, and both prefixes appear.
  return {
      {GatewayError::unsupported_policy(GatewayRequirement::ExternalMode),
       "network gateway cannot enforce external network enforcement", false, 403, kDenied, 1},
      {GatewayError::authentication_key_generation(RandomSourceError{31}),
       "failed to generate gateway ingress authentication key: unexpected situation", true, 502,
       kFailed, 1},
      {GatewayError::resolver_initialization(resolver_error_to_io(
           ResolverError::of(ResolverError::Kind::Configuration, "no settings"))),
       "failed to initialize the system DNS resolver: no settings", true, 502, kFailed, 1},
      {GatewayError::authentication_failed(), "gateway ingress authentication failed", false, 502,
       kFailed, 1},
      {GatewayError::connection_limit_reached(), "gateway concurrent connection limit reached",
       false, 429, "connection limit exceeded\n", 1},
      {GatewayError::handshake_timed_out(), "gateway handshake timed out", false, 502, kFailed, 1},
      {GatewayError::invalid_http_request("missing Host header"),
       "invalid HTTP proxy request: missing Host header", false, 400, kInvalid, 1},
      {GatewayError::invalid_http_response("malformed status line"),
       "invalid upstream HTTP response: malformed status line", false, 502,
       "invalid upstream response\n", 1},
      {GatewayError::invalid_socks_request("unsupported command"),
       "invalid SOCKS5 request: unsupported command", false, 502, kFailed, 1},
      {GatewayError::invalid_authority("user@host:80"), "invalid network authority: user@host:80",
       false, 400, kInvalid, 1},
      {GatewayError::dns_timed_out("example.com"), "DNS resolution timed out for example.com",
       false, 504, kTimedOut, 4},
      {GatewayError::dns_failed("example.com", resolver_error_to_io(ResolverError::not_found())),
       "DNS resolution failed for example.com: Domain name not found", true, 502, kFailed, 4},
      {GatewayError::empty_dns_result("example.com"), "DNS returned no addresses for example.com",
       false, 502, kFailed, 4},
      {GatewayError::dns_address_limit_exceeded("example.com", 64),
       "DNS returned more than 64 addresses for example.com", false, 502, kFailed, 4},
      {GatewayError::resolved_port_mismatch("example.com", 443, v6_actual),
       "DNS resolver returned [2001:db8::1]:80 for example.com, but port 443 was requested", false,
       502, kFailed, 1},
      {GatewayError::invalid_resolved_target(
           PolicyError::resolved_address_mismatch("1.2.3.4", IpAddress::v4(1, 2, 3, 5))),
       "resolved target is invalid: resolved address 1.2.3.5 does not match IP literal 1.2.3.4",
       true, 403, kDenied, 1},
      {GatewayError::policy_denied("example.com", 443),
       "effective network policy denied example.com:443", false, 403, kDenied, 2},
      {GatewayError::externally_enforced("example.com", 443),
       "effective network policy delegates example.com:443 to an external owner", false, 403,
       kDenied, 2},
      {GatewayError::policy_evaluation(
           CompositionError::invalid_ceiling(PolicyError::invalid_domain_pattern("a..b"))),
       "effective network policy evaluation failed: policy ceiling is invalid: invalid domain "
       "pattern: a..b",
       true, 403, kDenied, 1},
      {GatewayError::connect_failed(
           "example.com", 443,
           IoError::of(IoError::Kind::ConnectionRefused, "no address connected")),
       "failed to connect to any authorized address for example.com:443: no address connected",
       true, 502, kFailed, 5},
      {GatewayError::connect_timed_out("example.com", 443),
       "authorized connection attempts timed out for example.com:443", false, 504, kTimedOut, 6},
      {GatewayError::response_header_timed_out("example.com", 443),
       "upstream HTTP response headers timed out for example.com:443", false, 504, kTimedOut, 1},
      {GatewayError::relay_timed_out(), "gateway relay timed out after inactivity", false, 502,
       kFailed, 1},
      {GatewayError::relay_byte_limit_exceeded(1073741824),
       "gateway relay exceeded its 1073741824-byte limit", false, 413, "transfer limit exceeded\n",
       1},
      {GatewayError::io(IoError::of(IoError::Kind::BrokenPipe, "broken pipe")),
       "gateway stream I/O failed: broken pipe", true, 502, kFailed, 1},
      {GatewayError::http_connection({"connection closed before message completed"}),
       "HTTP proxy connection failed: connection closed before message completed", true, 502,
       kFailed, 1},
      {GatewayError::http_upgrade({"no upgrade expected"}),
       "HTTP CONNECT upgrade failed: no upgrade expected", true, 502, kFailed, 1},
      {GatewayError::protocol_task({true, ""}), "gateway protocol task failed: task was cancelled",
       true, 502, kFailed, 1},
  };
}

TEST(GatewayErrorTest, EveryVariantHasItsTextSourceAndProtocolAnswers) {
  std::vector<Row> rows = every_variant();
  // Stops the test on a wrong count. Together with the index check in the loop, this proves that
  // no kind is missing, doubled or out of place.
  ASSERT_EQ(rows.size(), GatewayError::kVariantCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Names the kind in a failure message, since the loop would otherwise show the same source
    // line for any row.
    SCOPED_TRACE(name_of(row.error.kind));
    EXPECT_EQ(static_cast<std::size_t>(row.error.kind), i) << "rows follow the declaration order";
    EXPECT_EQ(row.error.display(), row.display);
    // The flag is true just for kinds built with a nested error; a text such as the reason of an
    // invalid request is not a source.
    EXPECT_EQ(row.error.has_source(), row.has_source);
    HttpErrorResponse response = row.error.http_response();
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.body);
    // Calling back() needs a non-empty body, which holds for the whole table. The check keeps the
    // rule that a body ends in a line feed.
    EXPECT_EQ(response.body.back(), '\n');
    EXPECT_EQ(row.error.socks5_reply_code(), row.socks);
  }
}

TEST(GatewayErrorTest, ProtocolAnswersDependOnTheVariantAlone) {
  // Host and port both differ, with the ports at 1 and 65535, yet the two codes must agree.
  EXPECT_EQ(GatewayError::policy_denied("a", 1).socks5_reply_code(),
            GatewayError::policy_denied("b.example", 65535).socks5_reply_code());
  // "transfer limit exceeded" has 23 characters and the line feed makes 24. The size would grow if
  // the limit's value were ever written into the body.
  EXPECT_EQ(GatewayError::relay_byte_limit_exceeded(1).http_response().body.size(), 24u);
  EXPECT_EQ(GatewayError::dns_address_limit_exceeded("h", 0).http_response().status,
            GatewayError::dns_address_limit_exceeded("other", 9).http_response().status);
}

// The list of variants uses ExternalMode for the display text and the debug test uses DisabledMode
// for the name, so this test takes the opposite pair.
TEST(GatewayErrorTest, RequirementTexts) {
  EXPECT_EQ(GatewayError::unsupported_policy(GatewayRequirement::DisabledMode).display(),
            "network gateway cannot enforce disabled network mode");
  EXPECT_EQ(name_of(GatewayRequirement::ExternalMode), "ExternalMode");
}

// Follows the typed accessors from the outer error to the innermost one. The pointers refer to
// objects owned by the error, so it has to stay in scope while they are used.
TEST(GatewayErrorTest, SourceChainOfPolicyEvaluationReachesThePolicyErrorInTwoSteps) {
  GatewayError error = GatewayError::policy_evaluation(
      CompositionError::invalid_ceiling(PolicyError::invalid_domain_pattern("a..b")));
  const CompositionError* composition = error.composition_source();
  // Fatal checks are needed here and below, because the next statement dereferences the pointer.
  ASSERT_NE(composition, nullptr);
  const PolicyError* policy = composition->policy_source();
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->display(), "invalid domain pattern: a..b");

  GatewayError dns =
      GatewayError::dns_failed("h", resolver_error_to_io(ResolverError::not_found()));
  ASSERT_NE(dns.io_source(), nullptr);
  // Converting a resolver error gives the kind Other even for a name that was not found. The
  // precise kind is kept one level down, in the source, so code that must tell the cases apart has
  // to look there.
  EXPECT_EQ(dns.io_source()->kind, IoError::Kind::Other);
  ASSERT_NE(dns.io_source()->source(), nullptr);
  EXPECT_EQ(dns.io_source()->source()->kind, ResolverError::Kind::NotFound);
}

// DnsAddressLimitExceeded is the telling case: its display text shows the limit first, but its
// debug form must start with the host. Strings appear in quotes while numbers, addresses and
// enumerator names stay bare, and a kind without fields prints its name with no braces.
TEST(GatewayErrorTest, DebugFormsNameTheFieldsInDeclarationOrder) {
  SocketAddress actual = SocketAddress::v4(IpAddress::v4(10, 0, 0, 1), 80);
  struct Case {
    GatewayError error;
    std::string_view debug;
  };
  const Case cases[] = {
      {GatewayError::relay_timed_out(), "RelayTimedOut"},
      {GatewayError::unsupported_policy(GatewayRequirement::DisabledMode),
       "UnsupportedPolicy { requirement: DisabledMode }"},
      {GatewayError::dns_address_limit_exceeded("h", 2),
       "DnsAddressLimitExceeded { host: \"h\", limit: 2 }"},
      {GatewayError::resolved_port_mismatch("h", 443, actual),
       "ResolvedPortMismatch { host: \"h\", expected: 443, actual: 10.0.0.1:80 }"},
      {GatewayError::invalid_http_request("bad"), "InvalidHttpRequest { reason: \"bad\" }"},
      {GatewayError::authentication_key_generation(RandomSourceError{7}),
       "AuthenticationKeyGeneration { source: RandomSourceError { code: 7 } }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

// The kind names the debug forms show, every kind of both.
TEST(GatewayErrorTest, IoAndResolverDebugFormsNameEveryKind) {
  // The position in this array is cast to the kind, so the names must follow the enumerators'
  // order.
  constexpr std::string_view kIoNames[] = {
      "Other",         "NotFound",     "ConnectionRefused", "ConnectionReset", "ConnectionAborted",
      "NotConnected",  "AddrInUse",    "AddrNotAvailable",  "BrokenPipe",      "TimedOut",
      "UnexpectedEof", "InvalidInput", "PermissionDenied",  "WriteZero"};
  // The macro adds one for each kind, so adding a kind stops the build until its name is listed
  // above.
  static_assert(std::size(kIoNames) == 0 QM_IO_ERROR_KINDS(QM_KIND_COUNT));
  for (std::size_t i = 0; i < std::size(kIoNames); ++i) {
    // Made with only a kind and a message, the error prints no os_code and no source field.
    IoError error = IoError::of(static_cast<IoError::Kind>(i), "m");
    EXPECT_EQ(error.debug(), "IoError { kind: " + std::string(kIoNames[i]) + ", message: \"m\" }");
  }
  // Works like the array above: position is kind, and the assertion below ties its length to the
  // macro.
  constexpr std::string_view kResolverNames[] = {"NotFound", "TimedOut", "ServerFailure",
                                                 "Configuration", "Other"};
  static_assert(std::size(kResolverNames) == 0 QM_RESOLVER_ERROR_KINDS(QM_KIND_COUNT));
  for (std::size_t i = 0; i < std::size(kResolverNames); ++i) {
    ResolverError error = ResolverError::of(static_cast<ResolverError::Kind>(i), "m");
    EXPECT_EQ(error.debug(),
              "ResolverError { kind: " + std::string(kResolverNames[i]) + ", message: \"m\" }");
  }
  // Covers the two optional fields together. The code is set by hand on a converted error, and
  // must print before the source, whose own debug form is nested whole.
  IoError wrapped = resolver_error_to_io(ResolverError::not_found());
  wrapped.os_code = 5;
  EXPECT_EQ(wrapped.debug(),
            "IoError { kind: Other, message: \"Domain name not found\", os_code: 5, source: "
            "ResolverError { kind: NotFound, message: \"Domain name not found\" } }");
}

TEST(GatewayErrorTest, SocketAddressForms) {
  // The last four bytes 1, 2, 3, 4 form the groups 0102 and 0304, which print as 102 and 304
  // without leading zeros; the run of zeros before them shrinks to "::".
  IpAddress v6 = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4});
  EXPECT_EQ(format_socket_address(SocketAddress::v6(v6, 443)), "[::102:304]:443");
  // The last argument is the scope id and shows as "%3" inside the brackets. The 0 before it
  // leaves no trace in the text.
  EXPECT_EQ(format_socket_address(SocketAddress::v6(v6, 443, 0, 3)), "[::102:304%3]:443");
  EXPECT_EQ(format_socket_address(SocketAddress::v4(IpAddress::v4(127, 0, 0, 1), 8080)),
            "127.0.0.1:8080");
}

TEST(GatewayLimitErrorTest, Texts) {
  // 8191 is one below the minimum, the closest value that breaks the limit.
  EXPECT_EQ(GatewayLimitError::http_header_limit_too_small(8191, 8192).display(),
            "HTTP header limit 8191 is below the minimum 8192");
  // The values are 2^61 and 2^61 - 1, one apart. Both must print exactly; passing through a double
  // would round the smaller up to the larger and make the message contradict itself.
  EXPECT_EQ(
      GatewayLimitError::exceeds_maximum("maximum concurrent connections", 2305843009213693952ull,
                                         2305843009213693951ull)
          .display(),
      "maximum concurrent connections 2305843009213693952 exceeds the maximum 2305843009213693951");
}

}  // namespace
}  // namespace quillmere::network_proxy
