// Copying in the job process, beside a task process, the pages that task processes write.
//
// After a fork every private page is shared, and the first of the two processes to write one
// copies it. A task process writes much of what it inherits (each object it reads gets its
// reference count raised), and on this path a copy in the task process costs several times what
// a write to a page the job process already copied does. So the job process learns which pages
// task processes write (one task process now and then reports them) and, as soon as it has
// forked the next one, copies those pages itself on a thread of its own while the task runs.
// The copies never change what a page holds (the kernel populates them writable), so nothing the
// job process runs sees a difference.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace core::precopy {

// [first, end) of page-aligned addresses.
using Range = std::pair<std::uintptr_t, std::uintptr_t>;

// Called in the job process right before it forks a task process. The fork that follows gets the
// learned pages copied beside it, when no other task process of this one is there. Returns whether the task process is to report the pages it
// writes (a report is asked for now and then, and that fork gets no copying, so that the report
// is the task's own writes); `report_written` then makes the report.
bool arm();

// Called in the job process once the task process `pid` is forked. While one is there, the
// forks that follow are made plain.
void started(pid_t pid);

// Called in a task process at its end: when its fork asked for a report, the pages it holds
// alone are handed to the job process, which uses them from its next fork on.
void report_written();

// The private writable mappings of this process (not its stack), as read from /proc/self/maps.
std::vector<Range> writable_ranges();

// The pages of `ranges` that are present and mapped by this process alone, per
// /proc/self/pagemap (with `alone` false: every present page).
std::vector<std::uintptr_t> own_pages(const std::vector<Range>& ranges, bool alone);

// Consecutive pages joined into ranges.
std::vector<Range> join_pages(std::vector<std::uintptr_t> pages);

// Populates `ranges` writable in this process, copying what is shared; what they hold stays.
void populate(const std::vector<Range>& ranges);

}  // namespace core::precopy
