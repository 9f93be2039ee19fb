/*
 * Checks core::closes_passx against a table: with the flag set, Passed and Skipped give false and
 * the other results, a missing one included, give true; with the flag clear, the listed cases give
 * false.
 */
#include "core/plugin_sections.hpp"

#include <gtest/gtest.h>

using core::Result;

TEST(PluginSections, PassxOnFailTurnsAllButPassAndSkipIntoPassx) {
  struct Case {
    std::optional<Result> result;
    bool passx_on_fail;
    bool want;
  };
  const Case cases[] = {
      {Result::Passed, true, false},   {Result::Skipped, true, false},
      {Result::Failed, true, true},    {Result::Errored, true, true},
      {Result::Blocked, true, true},   {Result::Aborted, true, true},
      {Result::Passx, true, true},     {std::nullopt, true, true},
      {Result::Failed, false, false},  {Result::Errored, false, false},
      {std::nullopt, false, false},    {Result::Passed, false, false},
  };
  // The message names the case, since one EXPECT line serves the whole table.
  for (const Case& c : cases)
    EXPECT_EQ(core::closes_passx(c.result, c.passx_on_fail), c.want)
        << (c.result ? core::result_text(*c.result) : "no result") << " passx_on_fail="
        << c.passx_on_fail;
}
