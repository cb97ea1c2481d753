#include "base/error_form.h"

#include <gtest/gtest.h>

#include "base/error_list.h"

namespace quillmere {
namespace {

TEST(ErrorFormTest, HexCodesAreLowerCaseWithoutLeadingZeros) {
  EXPECT_EQ(hex_code(0u), "0x0");
  EXPECT_EQ(hex_code(0x1fu), "0x1f");
  EXPECT_EQ(hex_code(0xffffffffu), "0xffffffff");
  EXPECT_EQ(hex_code(std::int32_t{-2147024891}), "0x80070005");  // by its bits
}

TEST(ErrorFormTest, DebugRecordsNameTheFieldsInOrder) {
  EXPECT_EQ(DebugRecord("Empty").finish(), "Empty");
  std::vector<std::uint16_t> ports = {40000, 40001};
  std::optional<std::string> none;
  EXPECT_EQ(
      DebugRecord("Thing")("path", std::string("a\"b"))("code", 5u)("ports", ports)("last", none)(
          "seen", std::optional<std::string>("x"))
          .finish(),
      R"(Thing { path: "a\"b", code: 5, ports: [40000, 40001], last: None, seen: Some("x") })");
  ErrorField fields[] = {{"host", "h", "\"h\""}, {"port", "1", "1"}};
  EXPECT_EQ(debug_form("Denied", fields), R"(Denied { host: "h", port: 1 })");
  EXPECT_EQ(debug_form("Denied", {{"name", quoted("n")}}), R"(Denied { name: "n" })");
}

// The expansions of a list: the enumerators, names and count follow its rows.
#define QM_SAMPLE_KINDS(X) X(First, "first {}") X(Second, "second")
enum class SampleKind { QM_SAMPLE_KINDS(QM_KIND_ENUMERATOR) };
constexpr std::string_view kSampleNames[] = {QM_SAMPLE_KINDS(QM_KIND_NAME)};
static_assert(0 QM_SAMPLE_KINDS(QM_KIND_COUNT) == 2);
static_assert(static_cast<int>(SampleKind::Second) == 1 && kSampleNames[1] == "Second");

}  // namespace
}  // namespace quillmere
