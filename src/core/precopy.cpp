#include "core/precopy.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace core::precopy {
namespace {

std::uintptr_t page_size() {
  static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// A report from a task process to the job process, in memory both share from the first fork on.
constexpr std::size_t kMaxPages = 16384;
constexpr std::uint64_t kReportEvery = 32;  // forks between two reports
enum : std::uint32_t { kFree = 0, kWriting = 1, kReady = 2 };
struct Report {
  std::atomic<std::uint32_t> state{kFree};
  std::uint32_t count = 0;
  std::uintptr_t pages[kMaxPages];
};

struct State {
  pid_t owner = 0;  // the job process: the only one that copies
  Report* report = nullptr;
  std::uint64_t forks = 0;
  std::vector<pid_t> started;  // task processes forked here, until they are gone
  bool reporting_fork = false;  // what the fork being made asks of its task process
  std::atomic<bool> armed{false};
  std::atomic<bool> disabled{false};
  std::mutex m;
  std::condition_variable cv;
  bool pending = false;
  std::shared_ptr<const std::vector<Range>> ranges = std::make_shared<std::vector<Range>>();
};

// Never destroyed: the copying thread may still wait on it while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

void copy_loop() {
  State& s = state();
  for (;;) {
    std::shared_ptr<const std::vector<Range>> ranges;
    {
      std::unique_lock<std::mutex> lock(s.m);
      s.cv.wait(lock, [&] { return s.pending; });
      s.pending = false;
      ranges = s.ranges;
    }
    populate(*ranges);
  }
}

// Right after a fork, in the process that forked.
void after_fork_in_parent() {
  State& s = state();
  if (::getpid() != s.owner || !s.armed.exchange(false)) return;
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.pending = true;
  }
  s.cv.notify_one();
}

// A forked process copies nothing for the forks it makes itself.
void after_fork_in_child() { state().armed = false; }

// Whether this kernel populates pages writable on request at all.
bool can_populate() {
  const std::size_t ps = page_size();
  void* probe = ::mmap(nullptr, ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  bool ok = ::madvise(probe, ps, MADV_POPULATE_WRITE) == 0;
  ::munmap(probe, ps);
  return ok;
}

bool start(State& s) {
  if (!can_populate()) return false;
  void* mem = ::mmap(nullptr, sizeof(Report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
  if (mem == MAP_FAILED) return false;
  s.report = new (mem) Report();
  try {
    std::thread(copy_loop).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ::pthread_atfork(nullptr, after_fork_in_parent, after_fork_in_child);
  return true;
}

// Takes in a report a task process left, keeping the pages this process has too.
void take_report(State& s) {
  if (s.report->state.load(std::memory_order_acquire) != kReady) return;
  std::size_t n = std::min<std::size_t>(s.report->count, kMaxPages);
  std::vector<std::uintptr_t> pages(s.report->pages, s.report->pages + n);
  s.report->state.store(kFree, std::memory_order_release);
  // A page the task process made for itself may be no page here (yet): copying it would only
  // grow this process.
  auto kept = std::make_shared<std::vector<Range>>(join_pages(own_pages(join_pages(pages), false)));
  std::lock_guard<std::mutex> lock(s.m);
  s.ranges = std::move(kept);
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Copying is only ever a saving: nothing here may keep a task from starting or ending, so a
// failure (memory, say) turns it off and the forks stay plain.
bool arm_once(State& s) {
  if (s.disabled) return false;
  if (s.owner == 0) {
    s.owner = ::getpid();
    if (!start(s)) {
      s.disabled = true;
      return false;
    }
  }
  if (::getpid() != s.owner) return false;
  s.reporting_fork = false;
  s.armed = false;
  // With other task processes still there, this process is busy starting and reaping them, and
  // copies beside them would only take from that.
  s.started.erase(std::remove_if(s.started.begin(), s.started.end(),
                                 [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }),
                  s.started.end());
  if (!s.started.empty()) return false;
  take_report(s);
  bool known;
  {
    std::lock_guard<std::mutex> lock(s.m);
    known = !s.ranges->empty();
  }
  ++s.forks;
  s.reporting_fork = !known || s.forks % kReportEvery == 0;
  // A reporting fork gets no copies: its report is then the task's own writes.
  s.armed = !s.reporting_fork;
  return s.reporting_fork;
}

bool arm() {
  State& s = state();
  try {
    return arm_once(s);
  } catch (...) {
    s.disabled = true;
    s.armed = false;
    s.reporting_fork = false;
    return false;
  }
}

void started(pid_t pid) {
  State& s = state();
  if (pid > 0 && s.owner == ::getpid()) s.started.push_back(pid);
}

void report_written() {
  State& s = state();
  if (!s.reporting_fork || s.report == nullptr || ::getpid() == s.owner) return;
  std::uint32_t free_state = kFree;
  // Several task processes may be asked at once; the first one to end reports.
  if (!s.report->state.compare_exchange_strong(free_state, kWriting)) return;
  try {
    std::vector<std::uintptr_t> pages = own_pages(writable_ranges(), true);
    std::size_t n = std::min(pages.size(), kMaxPages);
    std::copy(pages.begin(), pages.begin() + static_cast<std::ptrdiff_t>(n), s.report->pages);
    s.report->count = static_cast<std::uint32_t>(n);
    s.report->state.store(kReady, std::memory_order_release);
  } catch (...) {
    s.report->state.store(kFree, std::memory_order_release);  // no report this time
  }
}

std::vector<Range> writable_ranges() {
  std::vector<Range> out;
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return out;
  std::string line;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    line += buf;
    if (line.back() != '\n' && !std::feof(f)) continue;  // a long line comes in pieces
    if (line.back() == '\n') line.pop_back();
    std::vector<std::string> w = split(line);
    line.clear();
    if (w.size() < 5 || w[1] != "rw-p") continue;
    if (w.size() > 5 && w[5].front() == '[' && w[5] != "[heap]") continue;  // stack, vdso, ...
    char* end = nullptr;
    std::uintptr_t a = std::strtoull(w[0].c_str(), &end, 16);
    if (*end != '-') continue;
    std::uintptr_t b = std::strtoull(end + 1, &end, 16);
    if (*end != '\0') continue;
    if (b > a) out.emplace_back(a, b);
  }
  std::fclose(f);
  return out;
}

std::vector<std::uintptr_t> own_pages(const std::vector<Range>& ranges, bool alone) {
  constexpr std::uint64_t kPresent = 1ull << 63, kAlone = 1ull << 56;
  std::vector<std::uintptr_t> out;
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  const std::uintptr_t ps = page_size();
  std::vector<std::uint64_t> entries;
  for (const Range& r : ranges) {
    std::size_t n = (r.second - r.first) / ps;
    entries.resize(n);
    ssize_t got = ::pread(fd, entries.data(), n * sizeof(std::uint64_t),
                          static_cast<off_t>(r.first / ps * sizeof(std::uint64_t)));
    if (got <= 0) continue;
    std::size_t read = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < read; ++i) {
      std::uint64_t e = entries[i];
      if ((e & kPresent) && (!alone || (e & kAlone))) out.push_back(r.first + i * ps);
    }
  }
  ::close(fd);
  return out;
}

std::vector<Range> join_pages(std::vector<std::uintptr_t> pages) {
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  const std::uintptr_t ps = page_size();
  std::vector<Range> out;
  for (std::uintptr_t p : pages) {
    if (!out.empty() && out.back().second == p)
      out.back().second = p + ps;
    else
      out.emplace_back(p, p + ps);
  }
  return out;
}

void populate(const std::vector<Range>& ranges) {
  // A range that is no longer (all) mapped fails alone.
  for (const Range& r : ranges)
    ::madvise(reinterpret_cast<void*>(r.first), r.second - r.first, MADV_POPULATE_WRITE);
}

}  // namespace core::precopy
