/*
 * Checks how many positional parameters are counted in the text of a signature, and which texts
 * are declined. Declining gives an empty optional, which differs from 0, the valid answer for
 * "()".
 */
#include "core/textsig.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(TextSig, CountsPositionalParametersOrDeclines) {
  struct Case {
    std::string text;
    std::optional<int> want;
  };
  // Counting stops at the first star: "(self, job=1, *args, x, **kw)" gives 2, as x can only be
  // passed by keyword. Defaults still count, and "/" does not.
  std::vector<Case> cases = {
      {"()", 0},
      {"( )", 0},
      {"(self)", 1},
      {"(self, job, reporter)", 3},
      {"(self, job, reporter=None)", 3},
      {"(self, job=1, *args, x, **kw)", 2},
      {"(self, *, job)", 1},
      {"(self, /, job)", 2},
      {"(a, b, /)", 2},
      {"(*args, **kwargs)", 0},
      {"(**kw)", 0},
      {" (self, task) ", 2},
      {"($self, job)", std::nullopt},
      {"(self, x=(1, 2))", std::nullopt},
      {"(self, x='a,b')", std::nullopt},
      {"(self, x=[1])", std::nullopt},
      {"(self,)", std::nullopt},
      {"(self, , job)", std::nullopt},
      {"(1x)", std::nullopt},
      {"(self, /, /)", std::nullopt},
      {"(*, /)", std::nullopt},
      {"(*1)", std::nullopt},
      {"self, job", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(core::textsig::positional_count(c.text), c.want) << c.text;
}
