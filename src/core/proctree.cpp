/*
 * Finds, signals and awaits the processes below a given one, using /proc for the tree and pidfds,
 * where available, to hold on to a process. A pid may be reused, so identity is the pid together
 * with its start time, checked when a handle is opened and again before use when there is no
 * pidfd. The sweep joins these parts: list the descendants, set aside the kept ones, signal, wait,
 * kill, reap. Ending with the parent has its own scanner on static tables, because it runs inside
 * a signal handler.
 */
#include "core/proctree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// Turned off, new pidfds are refused as on a kernel without them, and callers fall back to /proc.
// Pidfds already open stay in use.
bool g_use_pidfd = true;

int pidfd_open(pid_t pid) {
  if (!g_use_pidfd) {
    // ENOSYS rather than ESRCH: Process::open takes ESRCH to mean that the process is gone and
    // would give up.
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
  // Read until the end, since files in /proc do not tell their size beforehand. An empty file
  // counts as a failure.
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
  // For "7 (a) b) S 1" the name is "a) b" and the fields go on at " S 1".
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
    // A number field without digits leaves the end where it began, and the whole text is refused.
    if (end == p) return std::nullopt;
    p = end;
  }
  return st;
}

// A zombie keeps its /proc entry and start time until it is reaped, so those alone would make it
// look alive.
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
  // The line break ties the match to the start of a line; the five characters skipped are the
  // break and "Pid:". For a reaped process the kernel gives -1 here, which equals no real pid.
  auto at = text.find("\nPid:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::strtol(text.c_str() + at + 5, nullptr, 10));
}

bool pidfd_exited(int pidfd) {
  // A pidfd becomes readable when its process ends, reaped or not; the zero timeout makes this a
  // plain query.
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Orphaned descendants then get this process as their parent instead of init, so they stay in its
// tree and the sweep can reap them.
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
  // Any other failure leaves the handle without a pidfd, and its methods then work by pid and
  // start time.
  if (fd < 0 && errno == ESRCH) return std::nullopt;
  // With the pidfd held the id can no longer move to another process, so one check of the start
  // time made after opening it settles which process we hold.
  auto st = read_stat(pid);
  if (!st || st->start_time != start) {
    // No Process owns the descriptor yet, so it is closed by hand.
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  if (name.empty()) name = st->name;
  return Process(*st, std::move(name), fd);
}

void Pidfd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marked as closed, so that a second call cannot close a descriptor that got the same number
  // since.
  fd_ = -1;
}

bool Process::same_process() const {
  auto st = read_stat(pid_);
  return st && st->start_time == start_;
}

// Returns 0 or an errno value; a process that is gone gives ESRCH on either path.
int Process::signal(int sig) const {
  if (pidfd_.get() >= 0) return pidfd_send_signal(pidfd_.get(), sig) == 0 ? 0 : errno;
  // Without a pidfd the check and the signal are two steps; the window is the time of one
  // system call.
  if (!same_process()) return ESRCH;
  return ::kill(pid_, sig) == 0 ? 0 : errno;
}

bool Process::ended() const {
  if (pidfd_.get() >= 0) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    // A failing poll counts as not ended, so the caller goes on waiting instead of taking the
    // process for gone.
    return n > 0;
  }
  auto st = read_stat(pid_);
  return !st || st->start_time != start_ || is_dead_state(st->state);
}

Child Child::pin(pid_t pid) {
  Child c;
  // While the child is unreaped its pid cannot pass to another process, so the start time and the
  // pidfd read here belong together. Either may be missing; owner copes with both cases.
  c.pid_ = pid;
  c.start_ = proctree::start_time(pid);
  c.pidfd_ = Pidfd(open_pidfd(pid));
  return c;
}

void Child::release() {
  // Without a pidfd nothing is marked as released, and owner goes on comparing start times.
  if (pidfd_.get() < 0) return;
  pidfd_.reset();
  released_ = true;
}

Child::Owner Child::owner(pid_t pid) const {
  if (released_) return Owner::gone;
  if (pidfd_.get() >= 0) {
    // When the pidfd's entry cannot be read, the start time decides instead.
    if (auto held = pidfd_pid(pidfd_.get())) {
      if (*held != pid || pidfd_exited(pidfd_.get())) return Owner::gone;
    }
  }
  // Nothing was recorded to compare with, so neither same nor gone can be claimed.
  if (!start_) return Owner::unknown;
  auto now = proctree::start_time(pid);
  return now && *now == *start_ ? Owner::same : Owner::gone;
}

std::vector<Process> Child::descendants(pid_t pid) const {
  if (!start_) return {};
  return proctree::descendants(pid, *start_);
}

std::vector<Process> descendants(pid_t root, std::uint64_t root_start) {
  std::vector<Process> out;
  auto root_stat = read_stat(root);
  // If the root's pid has passed to another process, that process's children must not be listed.
  if (!root_stat || root_stat->start_time != root_start) return out;

  DIR* dir = ::opendir("/proc");
  if (!dir) throw std::runtime_error(std::string("cannot list /proc: ") + std::strerror(errno));
  std::multimap<pid_t, Stat> by_parent;
  while (dirent* ent = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    // A process that ends between the listing and this read has no stat and is left out.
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
      // Children are looked up whether or not their parent can still be opened, so a parent that
      // ended since the listing does not hide them. With 11 below the root and 12 below 11, the
      // levels are {11} and {12}.
      auto [cb, ce] = by_parent.equal_range(st.pid);
      for (auto it = cb; it != ce; ++it) next.push_back(it->second);
      if (auto p = Process::open(st.pid, st.start_time, st.name)) out.push_back(std::move(*p));
    }
    level = std::move(next);
  }
  return out;
}

// Returns the indexes into `procs` of those still alive at the deadline, empty if all ended.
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
    // Tested after a look at each process, so a zero timeout still checks them once.
    if (alive.empty() || now >= deadline) return alive;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Sleep until one of them ends where pidfds allow it; otherwise poll /proc in short steps.
    std::vector<pollfd> fds;
    for (std::size_t i : alive)
      if (procs[i].pidfd() >= 0) fds.push_back(pollfd{procs[i].pidfd(), POLLIN, 0});
    auto step = std::chrono::milliseconds(5);
    // A process without a pidfd would not wake the poll, so one such process is enough to switch
    // to short sleeps.
    if (fds.size() == alive.size()) {
      // Less than a millisecond left is cut to 0, which would make the loop spin until the
      // deadline; hence at least 1.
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

// ---- ending with the parent ----
namespace core::proctree {
namespace {

// Static tables, because a signal handler must not allocate memory; they also keep this much off
// the stack.
constexpr int kMaxScan = 1 << 15;
pid_t g_scan_pid[kMaxScan], g_scan_ppid[kMaxScan];
bool g_scan_mark[kMaxScan];
int g_parent_death_signal = 0;

// Only system calls and stack buffers from here on: this runs inside a signal handler.
int scan_proc() {
  int n = 0;
  int dfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  alignas(8) char buf[8192];
  for (;;) {
    // The raw system call stands in for opendir and readdir, which may allocate or take locks.
    long got = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      pid_t pid = 0;
      const char* c = d->d_name;
      if (*c < '1' || *c > '9') continue;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c || n >= kMaxScan) continue;
      char path[48] = "/proc/";
      int len = 6;
      char digits[16];
      int k = 0;
      // The digits come out last first, 123 as 3, 2, 1, and are copied to the path in reverse.
      for (pid_t v = pid; v > 0; v /= 10) digits[k++] = char('0' + v % 10);
      while (k > 0) path[len++] = digits[--k];
      const char tail[] = "/stat";
      // The array includes the closing zero, so this loop also ends the path.
      for (char t : tail) path[len++] = t;
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // The start of the line is enough, as the parent is its fourth field.
      char st[512];
      ssize_t r = ::read(fd, st, sizeof st - 1);
      ::close(fd);
      if (r <= 0) continue;
      st[r] = 0;
      char* close_paren = nullptr;
      for (char* p = st; *p; ++p)
        if (*p == ')') close_paren = p;
      if (!close_paren || !close_paren[1] || !close_paren[2]) continue;
      // The test above ensures two characters after the parenthesis, so this points at most at the
      // closing zero.
      char* p = close_paren + 3;  // ") S "
      while (*p == ' ') ++p;
      pid_t ppid = 0;
      for (; *p >= '0' && *p <= '9'; ++p) ppid = ppid * 10 + (*p - '0');
      g_scan_pid[n] = pid;
      g_scan_ppid[n] = ppid;
      g_scan_mark[n] = false;
      ++n;
    }
  }
  ::close(dfd);
  return n;
}

// Marks the processes below this one, kills the marked ones, and leaves with 128 + 9 = 137. The
// parameter is unused, so end_with_parent can also call it directly.
void kill_tree_and_exit(int) {
  pid_t self = ::getpid();
  // Two rounds: a process forked while the first was under way is met by the second.
  for (int round = 0; round < 2; ++round) {
    int n = scan_proc();
    // A child may be listed before its parent, so passes repeat until one marks nothing. With self
    // 10 and the entries 12 (parent 11) and 11 (parent 10), the first pass marks 11, the second
    // 12, and the third ends the loop.
    for (bool changed = true; changed;) {
      changed = false;
      for (int i = 0; i < n; ++i) {
        if (g_scan_mark[i]) continue;
        bool below = g_scan_ppid[i] == self;
        for (int j = 0; !below && j < n; ++j) below = g_scan_mark[j] && g_scan_pid[j] == g_scan_ppid[i];
        if (below) {
          g_scan_mark[i] = true;
          changed = true;
        }
      }
    }
    for (int i = 0; i < n; ++i)
      if (g_scan_mark[i]) ::kill(g_scan_pid[i], SIGKILL);
  }
  ::_exit(128 + SIGKILL);
}

}  // namespace

bool end_with_parent(pid_t parent) {
  // A signal of its own, so that the run's ordinary termination signal keeps its meaning.
  if (!g_parent_death_signal) g_parent_death_signal = SIGRTMIN + 2;
  struct sigaction sa{};
  sa.sa_handler = kill_tree_and_exit;
  // Every signal that can be blocked waits while the handler runs, so no other handler cuts into
  // the killing.
  sigfillset(&sa.sa_mask);
  if (::sigaction(g_parent_death_signal, &sa, nullptr) != 0) return false;
  // A signal mask is inherited through fork and exec; were this signal blocked, the parent's end
  // would go unnoticed.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, g_parent_death_signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  // Asked for only once the handler is in place, since the signal's default action would end this
  // process and leave its descendants running. A forked child does not inherit the request and has
  // to make its own.
  if (::prctl(PR_SET_PDEATHSIG, g_parent_death_signal, 0, 0, 0) != 0) return false;
  // The parent may have gone before the request was made.
  if (parent > 0 && ::getppid() != parent) kill_tree_and_exit(0);
  return true;
}

}  // namespace core::proctree

// ---- the end-of-run sweep ----
namespace core::proctree {

std::string command_line(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  std::string text;
  if (!read_file(path, text)) return {};
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // The arguments are separated by zero bytes: "sh", "-c", "x" becomes "sh -c x".
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// Returns what was swept, including processes that ended on the first signal; kept ones and those
// found already ended are left out.
std::vector<Swept> sweep(const std::vector<pid_t>& keep, std::chrono::milliseconds grace) {
  std::vector<Swept> out;
  pid_t self = ::getpid();
  auto me = start_time(self);
  if (!me) return out;
  std::vector<Process> all = descendants(self, *me);
  std::vector<Process> procs;
  std::vector<pid_t> kept(keep);
  // What a kept process started is kept with it. The parent and the state are those read when
  // the handle was opened, right after the listing: /proc is not read again for them.
  for (Process& p : all) {
    bool keep_it = false;
    // This relies on parents being listed before their children: with 20 kept, its child 21 joins
    // the list in time for 21's own child 22 to be kept as well.
    for (pid_t k : kept) keep_it = keep_it || k == p.pid() || p.ppid() == k;
    if (keep_it) {
      kept.push_back(p.pid());
      continue;
    }
    if (p.state() == 'Z') {  // already ended: only to be reaped
      ::waitpid(p.pid(), nullptr, WNOHANG);
      continue;
    }
    // Read before any signal is sent, since an ended process no longer shows its command line; the
    // name then stands in.
    std::string cmd = command_line(p.pid());
    out.push_back(Swept{p.pid(), cmd.empty() ? p.name() : cmd});
    procs.push_back(std::move(p));
  }
  // All are asked to end before the waiting starts, so they share one grace period instead of
  // having one each.
  for (auto& p : procs) p.signal(SIGTERM);
  for (std::size_t i : wait_all(procs, grace)) procs[i].signal(SIGKILL);
  // Those adopted by this process are reaped here; the others by their own parents.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& p : procs) {
    for (;;) {
      pid_t r = ::waitpid(p.pid(), nullptr, WNOHANG);
      // 0 means a child that is still ending, the one case worth another try; a pid is one just
      // reaped, and -1 is usually no child of this process. The two seconds are shared by all of
      // them.
      if (r != 0 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return out;
}

}  // namespace core::proctree
