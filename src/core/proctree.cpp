#include "core/proctree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

namespace core::proctree {
namespace {

bool g_use_pidfd = true;

int pidfd_open(pid_t pid) {
  if (!g_use_pidfd) {
    errno = ENOSYS;
    return -1;
  }
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_send_signal(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool read_file(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  out.clear();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return !out.empty();
}

// The command name sits in parentheses and may itself hold blanks and parentheses: the fields
// resume after the last ')'.
std::optional<Stat> parse_stat(pid_t pid, const std::string& text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat st;
  st.pid = pid;
  st.name = text.substr(open + 1, close - open - 1);
  const char* p = text.c_str() + close + 1;
  // Field 3 is the state, 4 the parent, 22 the start time.
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return std::nullopt;
    char* end = nullptr;
    if (field == 3) {
      st.state = *p;
      end = const_cast<char*>(p) + 1;
    } else if (field == 4) {
      st.ppid = static_cast<pid_t>(std::strtol(p, &end, 10));
    } else if (field == 22) {
      st.start_time = std::strtoull(p, &end, 10);
    } else {
      end = const_cast<char*>(p);
      while (*end && *end != ' ') ++end;
    }
    if (end == p) return std::nullopt;
    p = end;
  }
  return st;
}

bool is_dead_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

void use_pidfd(bool on) { g_use_pidfd = on; }

int open_pidfd(pid_t pid) {
  if (pid <= 0) return -1;
  return pidfd_open(pid);
}

std::optional<pid_t> pidfd_pid(int pidfd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
  std::string text;
  if (!read_file(path, text)) return std::nullopt;
  auto at = text.find("\nPid:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::strtol(text.c_str() + at + 5, nullptr, 10));
}

bool pidfd_exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::optional<Stat> read_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::string text;
  if (!read_file(path, text)) return std::nullopt;
  return parse_stat(pid, text);
}

std::optional<std::uint64_t> start_time(pid_t pid) {
  auto st = read_stat(pid);
  if (!st) return std::nullopt;
  return st->start_time;
}

std::optional<Process> Process::open(pid_t pid, std::uint64_t start, std::string name) {
  if (pid <= 0) return std::nullopt;
  int fd = pidfd_open(pid);
  if (fd < 0 && errno == ESRCH) return std::nullopt;
  // With the pidfd held the id can no longer move to another process, so one check of the start
  // time made after opening it settles which process we hold.
  auto st = read_stat(pid);
  if (!st || st->start_time != start) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  if (name.empty()) name = st->name;
  return Process(pid, start, std::move(name), fd);
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), start_(o.start_), name_(std::move(o.name_)), pidfd_(o.pidfd_) {
  o.pidfd_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = o.pid_;
    start_ = o.start_;
    name_ = std::move(o.name_);
    pidfd_ = o.pidfd_;
    o.pidfd_ = -1;
  }
  return *this;
}

Process::~Process() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Process::same_process() const {
  auto st = read_stat(pid_);
  return st && st->start_time == start_;
}

int Process::signal(int sig) const {
  if (pidfd_ >= 0) return pidfd_send_signal(pidfd_, sig) == 0 ? 0 : errno;
  // Without a pidfd the check and the signal are two steps; the window is the time of one
  // system call.
  if (!same_process()) return ESRCH;
  return ::kill(pid_, sig) == 0 ? 0 : errno;
}

bool Process::ended() const {
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    return n > 0;
  }
  auto st = read_stat(pid_);
  return !st || st->start_time != start_ || is_dead_state(st->state);
}

std::vector<Process> descendants(pid_t root, std::uint64_t root_start) {
  std::vector<Process> out;
  auto root_stat = read_stat(root);
  if (!root_stat || root_stat->start_time != root_start) return out;

  DIR* dir = ::opendir("/proc");
  if (!dir) throw std::runtime_error(std::string("cannot list /proc: ") + std::strerror(errno));
  std::multimap<pid_t, Stat> by_parent;
  while (dirent* ent = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    if (auto st = read_stat(static_cast<pid_t>(pid))) by_parent.emplace(st->ppid, std::move(*st));
  }
  ::closedir(dir);

  // Breadth first: children before grandchildren, the order signals should go in.
  std::vector<Stat> level;
  auto [b, e] = by_parent.equal_range(root);
  for (auto it = b; it != e; ++it) level.push_back(it->second);
  while (!level.empty()) {
    std::vector<Stat> next;
    for (Stat& st : level) {
      auto [cb, ce] = by_parent.equal_range(st.pid);
      for (auto it = cb; it != ce; ++it) next.push_back(it->second);
      if (auto p = Process::open(st.pid, st.start_time, st.name)) out.push_back(std::move(*p));
    }
    level = std::move(next);
  }
  return out;
}

std::vector<std::size_t> wait_all(const std::vector<Process>& procs,
                                  std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  std::vector<std::size_t> alive;
  for (std::size_t i = 0; i < procs.size(); ++i) alive.push_back(i);
  for (;;) {
    std::vector<std::size_t> still;
    for (std::size_t i : alive)
      if (!procs[i].ended()) still.push_back(i);
    alive = std::move(still);
    auto now = clock::now();
    if (alive.empty() || now >= deadline) return alive;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Sleep until one of them ends where pidfds allow it; otherwise poll /proc in short steps.
    std::vector<pollfd> fds;
    for (std::size_t i : alive)
      if (procs[i].pidfd() >= 0) fds.push_back(pollfd{procs[i].pidfd(), POLLIN, 0});
    auto step = std::chrono::milliseconds(5);
    if (fds.size() == alive.size()) {
      int ms = static_cast<int>(std::max<long long>(1, left.count()));
      int n = ::poll(fds.data(), fds.size(), ms);
      if (n < 0 && errno != EINTR)
        throw std::runtime_error(std::string("waiting for processes: ") + std::strerror(errno));
    } else {
      std::this_thread::sleep_for(std::min(step, left + std::chrono::milliseconds(1)));
    }
  }
}

}  // namespace core::proctree
