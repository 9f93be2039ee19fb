/*
 * Checks the properties a Stage derives from its string value alone: side, scope, counterpart,
 * context type and error key. The first test spells out expected results for declared and
 * undeclared values; the second checks that the declared stages in kStages form consistent pairs.
 */
#include "core/stages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using core::stages::Stage;

TEST(Stages, EachStageReadsFromItsValue) {
  struct Case {
    std::string value;
    // Not opposites of each other: "mid_job" is neither, and its context type then falls back to
    // the "Post" form.
    bool pre, post;
    std::string scope, counterpart, context_type, key;
  };
  std::vector<Case> cases = {
      {"pre_job", true, false, "job", "post_job", "PreJobPlugin", "pre_job"},
      {"post_job", false, true, "job", "pre_job", "PostJobPlugin", "post_job"},
      {"pre_task", true, false, "task", "post_task", "PreTaskPlugin", "4711-pre_task"},
      {"post_task", false, true, "task", "pre_task", "PostTaskPlugin", "4711-post_task"},
      // Values no declared stage has still read the enumeration's way: every "pre"/"post" is
      // replaced, the scope is the last word (the whole value without one), lower-cased after
      // its first letter in the context type.
      {"pre_prepare_task", true, false, "task", "post_postpare_task", "PreTaskPlugin",
       "4711-pre_prepare_task"},
      {"post_TASK", false, true, "TASK", "pre_TASK", "PostTaskPlugin", "post_TASK"},
      {"prejob", true, false, "prejob", "postjob", "PrePrejobPlugin", "prejob"},
      {"mid_job", false, false, "job", "mid_job", "PostJobPlugin", "mid_job"},
      {"pre_", true, false, "", "post_", "PrePlugin", "pre_"},
  };
  for (const auto& c : cases) {
    Stage st(c.value);
    EXPECT_EQ(st.value(), c.value);
    EXPECT_EQ(st.is_pre(), c.pre) << c.value;
    EXPECT_EQ(st.is_post(), c.post) << c.value;
    EXPECT_EQ(st.scope(), c.scope) << c.value;
    EXPECT_EQ(st.counterpart(), c.counterpart) << c.value;
    EXPECT_EQ(st.context_type(), c.context_type) << c.value;
    // The number goes in front only when the scope is exactly "task": "pre_task" gives
    // "4711-pre_task", but "post_TASK" has scope "TASK" and keeps its plain value as key.
    EXPECT_EQ(st.error_key(4711), c.key) << c.value;
  }
}

TEST(Stages, DeclaredStagesPairUpWithinTheirScope) {
  for (auto v : core::stages::kStages) {
    // The braces matter: with parentheses, Stage st(std::string(v)) would declare a function
    // instead of a variable.
    Stage st{std::string(v)};
    Stage other(st.counterpart());
    // Taking the counterpart twice must lead back to the starting stage, so no two declared stages
    // may share one counterpart.
    EXPECT_EQ(Stage(other.counterpart()).value(), st.value()) << v;
    EXPECT_EQ(other.scope(), st.scope()) << v;
    EXPECT_NE(other.is_pre(), st.is_pre()) << v;
    bool known = false;
    for (auto s : core::stages::kScopes) known = known || s == st.scope();
    EXPECT_TRUE(known) << v;
  }
}
