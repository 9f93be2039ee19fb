// Rules of task creation that are pure data: the task id and the rerun selection match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core::taskrules {

// The id of a new task: the given one, or "Task-N" when none (or an empty one) is given, N
// counting the registered and the skipped tasks of the run including this one. A '/' becomes
// '_': the id names the task's log file.
std::string task_id(const std::optional<std::string>& given, std::uint64_t registered,
                    std::uint64_t skipped);

// One entry of a rerun selection: a task id and its test script as the selection gives it.
struct RerunEntry {
  std::string taskid;
  std::string testscript;
};

// Whether a task runs on a rerun: some entry has its id and its (absolute) script path.
bool rerun_selected(const std::vector<RerunEntry>& selection, const std::string& taskid,
                    const std::string& testscript);

}  // namespace core::taskrules
