#include "base/foreign_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmere {
namespace {

struct Cause {
  std::string message() const { return "access denied"; }
};

// Gives its cause as a view.
struct Viewed {
  Cause cause;
  std::string message() const { return "open failed: access denied"; }
  std::string debug() const { return "Open { source: Denied }"; }
  std::optional<ErrorRef> source() const { return ErrorRef(cause); }
};

// Named display(), no debug form, its cause as a text.
struct Texted {
  std::string display() const { return "path is unsafe"; }
  std::optional<std::string> source() const { return "final path differs"; }
};

struct Case {
  ForeignError error;
  std::string message, debug;
  std::optional<std::string> source_view, source_text;
};

TEST(ForeignError, KeepsTheTextsAndTheCauseOfWhatItHolds) {
  const Case cases[] = {
      {ForeignError(Viewed{}), "open failed: access denied", "Open { source: Denied }",
       "access denied", "access denied"},
      {ForeignError(Texted{}), "path is unsafe", "(path is unsafe)", std::nullopt,
       "final path differs"},
      {ForeignError(Cause{}), "access denied", "(access denied)", std::nullopt, std::nullopt},
      {ForeignError(), "", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.display(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    auto view = c.error.source();
    EXPECT_EQ(view ? std::optional(view->message()) : std::nullopt, c.source_view);
    EXPECT_EQ(c.error.source_text(), c.source_text);
    // Viewed itself as a cause, it walks on to what it holds.
    ErrorRef ref(c.error);
    EXPECT_EQ(ref.message(), c.message);
    EXPECT_EQ(ref.source().has_value(), c.source_view.has_value());
  }
}

TEST(ForeignError, CopiesShareTheHeldValue) {
  ForeignError first(Texted{});
  ForeignError copy = first;
  ASSERT_NE(copy.as<Texted>(), nullptr);
  EXPECT_EQ(copy.as<Texted>(), first.as<Texted>());
  EXPECT_EQ(copy.as<Viewed>(), nullptr);
  EXPECT_EQ(copy, first);
  EXPECT_FALSE(copy == ForeignError(Viewed{}));
}

}  // namespace
}  // namespace quillmere
