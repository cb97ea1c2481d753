#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quillmere {
namespace {

struct Failure {
  int code;
  bool operator==(const Failure&) const = default;
};
// A wider error type, as a caller's module error that a callee's converts to.
struct OuterFailure {
  OuterFailure(Failure inner) : code(inner.code + 100) {}
  int code;
};

Result<int, Failure> number(bool ok) {
  if (!ok) return Err(Failure{1});
  return 3;
}
Result<void, Failure> check(bool ok) {
  if (!ok) return std::unexpected(Failure{2});
  return {};
}

// Each comparison a test or caller writes, on both sides of ==, for values,
// errors and the void form.
TEST(Result, ComparesAsExpectedDoes) {
  EXPECT_TRUE(number(true) == 3);
  EXPECT_TRUE(3 == number(true));
  EXPECT_FALSE(number(false) == 3);
  EXPECT_TRUE(number(false) == Err(Failure{1}));
  EXPECT_FALSE(number(false) == Err(Failure{2}));
  EXPECT_FALSE(number(true) == Err(Failure{1}));
  EXPECT_TRUE(number(true) == number(true));
  EXPECT_FALSE(number(true) == number(false));
  EXPECT_TRUE(number(false) == number(false));
  EXPECT_TRUE(check(true) == check(true));
  EXPECT_FALSE(check(true) == check(false));
  EXPECT_TRUE(check(false) == std::unexpected(Failure{2}));
  EXPECT_EQ(number(true), 3);
  EXPECT_NE(number(true), number(false));
}

TEST(Result, ConvertsFromAndToExpected) {
  std::expected<int, Failure> raw = number(true);
  Result<int, Failure> back = raw;
  EXPECT_EQ(back, 3);
  back = Err(Failure{5});
  EXPECT_EQ(back.error().code, 5);
  back = 9;
  EXPECT_EQ(back, 9);
  Result<std::unique_ptr<int>, Failure> owned = std::make_unique<int>(4);
  Result<std::unique_ptr<int>, Failure> moved = std::move(owned);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(**moved, 4);
}

Result<std::string, OuterFailure> chain(bool number_ok, bool check_ok) {
  QM_ASSIGN_OR_RETURN(int value, number(number_ok));
  QM_RETURN_IF_ERROR(check(check_ok));
  QM_ASSIGN_OR_RETURN(auto owned,
                      Result<std::unique_ptr<int>, Failure>(std::make_unique<int>(value)));
  return std::to_string(*owned);
}

// The macros return the first error, converted to the caller's error type,
// and go on with the value otherwise.
TEST(Result, PropagationMacrosReturnTheFirstError) {
  EXPECT_EQ(chain(true, true).value(), "3");
  EXPECT_EQ(chain(false, true).error().code, 101);
  EXPECT_EQ(chain(true, false).error().code, 102);
  EXPECT_EQ(chain(false, false).error().code, 101);
}

}  // namespace
}  // namespace quillmere
