/*
 * Checks how two results combine into one and how a result converts to text and back. The rollup
 * test works from a table of pairs, while the round trip loops over core::kAllResults, so a result
 * added there is covered without editing the test.
 */
#include "core/results.hpp"

#include <gtest/gtest.h>

using core::Result;

TEST(Results, RollupKeepsTheMoreSevere) {
  struct Case { Result a, b, want; };
  // The first two rows swap the same operands, so argument order must not matter for that pair.
  // Skipped ranks below Passed: it survives only when both sides are Skipped.
  const Case cases[] = {
      {Result::Passed, Result::Blocked, Result::Blocked},
      {Result::Blocked, Result::Passed, Result::Blocked},
      {Result::Skipped, Result::Passed, Result::Passed},
      {Result::Passed, Result::Passx, Result::Passx},
      {Result::Failed, Result::Blocked, Result::Failed},
      {Result::Errored, Result::Failed, Result::Errored},
      {Result::Aborted, Result::Errored, Result::Aborted},
      {Result::Skipped, Result::Skipped, Result::Skipped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::rollup(c.a, c.b), c.want) << core::result_text(c.a) << "+" << core::result_text(c.b);
  }
}

TEST(Results, TextFormsRoundTrip) {
  for (Result r : core::kAllResults) {
    auto parsed = core::parse_result(core::result_text(r));
    // ASSERT leaves the test here on an empty optional, which the next line would otherwise
    // dereference.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, r);
    EXPECT_EQ(core::parse_result(core::result_name(r)), r);
  }
  EXPECT_FALSE(core::parse_result("pass").has_value());
  EXPECT_FALSE(core::parse_result("").has_value());
}
