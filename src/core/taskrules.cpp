/*
 * Both functions depend on their arguments alone; counting the tasks of a run is left to the
 * caller.
 */
#include "core/taskrules.hpp"

#include <algorithm>

namespace core::taskrules {

std::string task_id(const std::optional<std::string>& given, std::uint64_t registered,
                    std::uint64_t skipped) {
  // With two tasks registered and one skipped, a task without an id becomes "Task-4".
  std::string id = given && !given->empty() ? *given
                                            : "Task-" + std::to_string(registered + skipped + 1);
  std::replace(id.begin(), id.end(), '/', '_');
  return id;
}

bool rerun_selected(const std::vector<RerunEntry>& selection, const std::string& taskid,
                    const std::string& testscript) {
  return std::any_of(selection.begin(), selection.end(), [&](const RerunEntry& e) {
    return e.taskid == taskid && e.testscript == testscript;
  });
}

}  // namespace core::taskrules
