#include "policy/local_ipc.h"

#include <gtest/gtest.h>

#include <optional>
#include <unordered_set>

#include "base/native_string_testing.h"

namespace quillmere::policy {
namespace {

using quillmere::testing::N;

const char* kNamespace = "named pipe must use the local \\\\.\\pipe\\ namespace";
const char* kUnsafe = "named pipe name is empty or contains an unsafe component";
const char* kLength = "named pipe name exceeds the supported length";

TEST(NamedPipeRules, TableOfNames) {
  struct Case {
    std::string name;
    std::optional<std::string> normalized;  // nothing: refused
    const char* reason;
  };
  const std::string prefix = "\\\\.\\pipe\\";
  const Case cases[] = {
      {prefix + "MyPipe", prefix + "mypipe", nullptr},
      {"\\\\.\\PIPE\\x", prefix + "x", nullptr},
      {prefix + "...", prefix + "...", nullptr},
      {prefix + "a b-c_d", prefix + "a b-c_d", nullptr},
      {prefix, std::nullopt, kUnsafe},
      {"\\\\.\\pipe", std::nullopt, kNamespace},
      {"\\\\?\\pipe\\x", std::nullopt, kNamespace},
      {"\\\\server\\pipe\\x", std::nullopt, kNamespace},
      {"//./pipe/x", std::nullopt, kNamespace},
      {"pipe\\x", std::nullopt, kNamespace},
      {"", std::nullopt, kNamespace},
      {prefix + "a\\b", std::nullopt, kUnsafe},
      {prefix + "a/b", std::nullopt, kUnsafe},
      {prefix + ".", std::nullopt, kUnsafe},
      {prefix + "..", std::nullopt, kUnsafe},
      {prefix + "a:b", std::nullopt, kUnsafe},
      {prefix + std::string("a\0b", 3), std::nullopt, kUnsafe},
      {prefix + "\xc3\xa9", std::nullopt, kUnsafe},
      {prefix + std::string(247, 'a'), prefix + std::string(247, 'a'), nullptr},
      {prefix + std::string(248, 'a'), std::nullopt, kLength},
  };
  for (const auto& c : cases) {
    auto endpoint = validate_named_pipe_name(N(c.name));
    auto checked = LocalIpcEndpoint::validate(LocalIpcEndpoint::windows_named_pipe(N(c.name)));
    if (c.normalized) {
      ASSERT_TRUE(endpoint.has_value()) << c.name << ": " << endpoint.error().display();
      EXPECT_TRUE(endpoint->is_named_pipe());
      EXPECT_EQ(endpoint->name().wtf8(), *c.normalized) << c.name;
      EXPECT_TRUE(checked.has_value()) << c.name;
    } else {
      ASSERT_FALSE(endpoint.has_value()) << c.name;
      // A refused name appears in the error exactly as given.
      EXPECT_EQ(endpoint.error(), PolicyError::invalid_local_ipc_endpoint(c.name, c.reason))
          << c.name;
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), endpoint.error());
    }
  }
}

TEST(NamedPipeRules, ErrorsShowTheNameAsGiven) {
  auto refused = validate_named_pipe_name(N("\\\\.\\pipe\\A/b"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invalid local-IPC endpoint \"\\\\\\\\.\\\\pipe\\\\A/b\": named pipe name is empty or "
            "contains an unsafe component");
  // validate keeps the spelling; the configuration's constructor lowers it.
  auto upper = LocalIpcEndpoint::windows_named_pipe(N("\\\\.\\PIPE\\Name"));
  EXPECT_TRUE(LocalIpcEndpoint::validate(upper).has_value());
  EXPECT_EQ(upper.name().wtf8(), "\\\\.\\PIPE\\Name");
  EXPECT_EQ(validate_named_pipe_name(N("\\\\.\\Pipe\\MyService"))->display(),
            "pipe:\\\\.\\pipe\\myservice");
}

TEST(UnixSocketEndpoint, ValidatesOnlyParentTraversal) {
  auto traversal = LocalIpcEndpoint::validate(LocalIpcEndpoint::unix_socket(N("/run/a/../b.sock")));
  ASSERT_FALSE(traversal.has_value());
  EXPECT_EQ(traversal.error(), PolicyError::invalid_local_ipc_endpoint(
                                   "/run/a/../b.sock", "parent traversal is not allowed"));
  for (const char* accepted : {"/run/./b.sock", "run/b.sock", "C:\\run\\b.sock", "/run/a..b"})
    EXPECT_TRUE(LocalIpcEndpoint::validate(LocalIpcEndpoint::unix_socket(N(accepted)))) << accepted;
  EXPECT_EQ(LocalIpcEndpoint::unix_socket(N("/run/app.sock")).display(), "unix:/run/app.sock");
}

TEST(ClassifyLocalIpcPath, TableOfPaths) {
  using K = PolicyError::Kind;
  struct Case {
    std::string path;
    std::optional<K> error;
  };
  const Case cases[] = {
      {"", K::EmptyPath},
      {"run/s.sock", K::ExpectedAbsolute},
      {"C:\\s.sock", K::ExpectedAbsolute},
      {"\\run\\s.sock", K::ExpectedAbsolute},
      {std::string("/run/a\0b", 8), K::PathContainsNul},
      {std::string("run/a\0b", 7), K::PathContainsNul},
      {"/run/../s.sock", K::ParentTraversal},
      {"/run/app.sock", std::nullopt},
      {"/run/./app.sock", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = classify_local_ipc_path(N(c.path));
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << c.path;
      EXPECT_EQ(result->wtf8(), c.path);
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().kind, *c.error) << c.path;
    if (*c.error != K::EmptyPath) {
      EXPECT_EQ(result.error().path, N(c.path)) << c.path;
    }
  }
}

TEST(LocalIpcEndpoint, EqualityAndHash) {
  auto sock = [](const char* path) { return LocalIpcEndpoint::unix_socket(N(path)); };
  auto pipe = [](const char* name) { return LocalIpcEndpoint::windows_named_pipe(N(name)); };
  struct Case {
    LocalIpcEndpoint a, b;
    bool equal;
  };
  const Case cases[] = {
      {pipe("\\\\.\\pipe\\a"), pipe("\\\\.\\pipe\\a"), true},
      {pipe("\\\\.\\pipe\\a"), pipe("\\\\.\\pipe\\A"), false},
      {sock("/run/app.sock"), sock("/run//app.sock"), true},
      {sock("/run/app.sock"), sock("\\run\\app.sock"), true},
      {sock("/run/app.sock"), sock("/run/./app.sock/"), true},
      {sock("/Run/app.sock"), sock("/run/app.sock"), false},
      {sock("c:\\run\\a.sock"), sock("C:/run/a.sock"), true},
      {sock("C:\\Run\\a.sock"), sock("C:\\run\\a.sock"), false},
      {sock("run/a.sock"), sock("./run/a.sock"), false},
      {sock("/run/a/../b"), sock("/run/b"), false},
      {sock("\\\\.\\pipe\\a"), pipe("\\\\.\\pipe\\a"), false},
  };
  LocalIpcEndpointHash hash;
  for (const auto& c : cases) {
    EXPECT_EQ(local_ipc_endpoints_equal(c.a, c.b), c.equal)
        << c.a.display() << " " << c.b.display();
    EXPECT_EQ(local_ipc_endpoints_equal(c.b, c.a), c.equal);
    if (c.equal) {
      EXPECT_EQ(hash(c.a), hash(c.b)) << c.a.display();
    }
  }
  std::unordered_set<LocalIpcEndpoint, LocalIpcEndpointHash> set{sock("/run/app.sock")};
  EXPECT_TRUE(set.contains(sock("\\run\\\\app.sock")));
}

TEST(LocalIpcText, Utf16LengthAndAsciiLowercase) {
  EXPECT_EQ(utf16_len(N("")), 0u);
  EXPECT_EQ(utf16_len(N("\xf0\x9f\x98\x80")), 2u);
  EXPECT_EQ(utf16_len(N("\\\\.\\pipe\\x")), 10u);
  EXPECT_EQ(utf16_len(NativeString::from_utf16(std::u16string(1, char16_t(0xD800)) + u"a")), 2u);
  EXPECT_EQ(ascii_lowercase("AbC\xc3\x84Z"), "abc\xc3\x84z");
}

}  // namespace
}  // namespace quillmere::policy
