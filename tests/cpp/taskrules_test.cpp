#include "core/taskrules.hpp"

#include <gtest/gtest.h>

namespace tr = core::taskrules;

TEST(TaskRules, TaskIdDefaultsCountAndSlashesAreReplaced) {
  struct Case {
    std::optional<std::string> given;
    std::uint64_t registered, skipped;
    std::string want;
  } cases[] = {
      {std::nullopt, 0, 0, "Task-1"},
      {std::nullopt, 2, 3, "Task-6"},      // skipped tasks count too
      {std::string(""), 4, 0, "Task-5"},   // an empty id is no id
      {std::string("mine"), 9, 9, "mine"}, // a given id ignores the counts
      {std::string("a/b/c"), 0, 0, "a_b_c"},
      {std::string("/"), 0, 0, "_"},
      {std::string("t\xc3\xa9st/x"), 0, 0, "t\xc3\xa9st_x"},  // multi-byte text untouched
  };
  for (const Case& c : cases)
    EXPECT_EQ(tr::task_id(c.given, c.registered, c.skipped), c.want)
        << (c.given ? *c.given : "<none>");
}

TEST(TaskRules, RerunSelectsOnlyTheSameIdWithTheSameScript) {
  const std::vector<tr::RerunEntry> selection = {
      {"Task-1", "/jobs/a.py"},
      {"other", "/jobs/b.py"},
  };
  struct Case {
    std::string id, script;
    bool want;
  } cases[] = {
      {"Task-1", "/jobs/a.py", true},
      {"other", "/jobs/b.py", true},
      {"Task-1", "/jobs/b.py", false},  // the id of one entry with the script of another
      {"Task-2", "/jobs/a.py", false},
      {"Task-1", "jobs/a.py", false},   // compared as text: a relative path is another one
      {"task-1", "/jobs/a.py", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tr::rerun_selected(selection, c.id, c.script), c.want) << c.id << " " << c.script;
  EXPECT_FALSE(tr::rerun_selected({}, "Task-1", "/jobs/a.py"));  // an empty selection runs none
}
