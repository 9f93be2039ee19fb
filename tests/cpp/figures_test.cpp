/*
 * Checks which sections are selected by type and how the selected ones are tallied by result. Both
 * tests walk a table of cases: the first asks is_counted about one type name at a time, the second
 * hands count_sections a name list with whole sections and compares the full tally.
 */
#include "core/figures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::figures::count_sections;
using core::figures::Counts;
using core::figures::is_counted;
using core::figures::Section;
using Names = std::vector<std::string>;

TEST(SectionFigures, WhichSectionsCount) {
  struct Case {
    Names names;
    const char* type;
    bool counted;
  } cases[] = {
      {{}, "testcase", true},  // no configured types: every section counts
      {{}, "", true},
      {{"testcase", "setup"}, "testcase", true},
      {{"testcase", "setup"}, "setup", true},
      {{"testcase", "setup"}, "cleanup", false},
      {{"testcase"}, "testcases", false},  // whole words only
      {{"testcase"}, "test", false},
      {{"testcase"}, "", false},
  };
  // The type is printed on failure because it tells most rows apart.
  for (const auto& c : cases) EXPECT_EQ(is_counted(c.names, c.type), c.counted) << c.type;
}

TEST(SectionFigures, CountsByResultInFirstSeenOrder) {
  struct Case {
    const char* what;
    Names names;
    std::vector<Section> sections;
    // Expected tallies follow first appearance: failed, passed, errored, where sorting by name
    // would put errored first. Different types share a tally, so a passed testcase and a passed
    // check give passed 2, and results seen only in unselected sections get no entry, not a zero.
    Counts counts;
  } cases[] = {
      {"nothing to count", {}, {}, {}},
      {"all counted",
       {},
       {{"testcase", "passed"}, {"setup", "failed"}, {"testcase", "passed"}},
       {{"passed", 2}, {"failed", 1}}},
      {"first seen first",
       {},
       {{"a", "failed"}, {"b", "passed"}, {"c", "failed"}, {"d", "errored"}},
       {{"failed", 2}, {"passed", 1}, {"errored", 1}}},
      {"filtered by type",
       {"testcase", "check"},
       {{"testcase", "passed"}, {"setup", "failed"}, {"check", "passed"}, {"other", "errored"}},
       {{"passed", 2}}},
      {"none selected", {"testcase"}, {{"setup", "passed"}, {"cleanup", "failed"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(count_sections(c.names, c.sections), c.counts) << c.what;
}

}  // namespace
