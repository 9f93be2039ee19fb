// Process trees read from /proc, with an identity that survives process-id reuse.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core::proctree {

// What /proc/<pid>/stat says of one process.
struct Stat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::uint64_t start_time = 0;  // clock ticks after boot: a reused pid gets another one
  std::string name;              // the kernel's command name (comm)
};

// nullopt when no process has that id (or /proc/<pid>/stat cannot be parsed).
std::optional<Stat> read_stat(pid_t pid);

// The start time of `pid`, nullopt when no process has that id.
std::optional<std::uint64_t> start_time(pid_t pid);

// A pidfd held by one owner and closed with it; -1 where none is held.
class Pidfd {
 public:
  Pidfd() = default;
  explicit Pidfd(int fd) : fd_(fd) {}
  Pidfd(Pidfd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Pidfd& operator=(Pidfd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Pidfd() { reset(); }
  int get() const { return fd_; }
  void reset();  // closes it

 private:
  int fd_ = -1;
};

// A process pinned by id and start time. Where the kernel offers it, a pidfd is held so that
// signals and waits reach exactly this process even if its id is reused meanwhile.
class Process {
 public:
  // nullopt when no process with this id and start time exists (never started, reaped, reused).
  static std::optional<Process> open(pid_t pid, std::uint64_t start_time, std::string name = "");
  pid_t pid() const { return pid_; }
  std::uint64_t start_time() const { return start_; }
  const std::string& name() const { return name_; }
  int pidfd() const { return pidfd_.get(); }  // -1 where the kernel has none
  // The parent and the state as /proc said when the handle was opened.
  pid_t ppid() const { return ppid_; }
  char state() const { return state_; }

  // 0 when sent; otherwise an errno value (ESRCH once the process is gone or its id reused).
  int signal(int sig) const;
  // True once the process has exited (a zombie counts as ended) or no longer exists.
  bool ended() const;

 private:
  Process(const Stat& st, std::string name, int pidfd)
      : pid_(st.pid), start_(st.start_time), name_(std::move(name)), pidfd_(Pidfd(pidfd)),
        ppid_(st.ppid), state_(st.state) {}
  bool same_process() const;

  pid_t pid_ = 0;
  std::uint64_t start_ = 0;
  std::string name_;
  Pidfd pidfd_;
  pid_t ppid_ = 0;
  char state_ = '?';
};

// A child of the calling process, pinned right after its fork while it cannot have been reaped:
// a pidfd opened then is certain to be that child, and its start time tells a later look at the
// same process id whether it still is (start times alone tick at 10 ms and cannot tell apart
// two processes started in the same tick).
class Child {
 public:
  // Whether a process id is still this child's (alive or not yet reaped).
  enum class Owner { gone, same, unknown };

  Child() = default;
  // Pins `pid`. Where /proc cannot be read the start time stays unknown; where the kernel has
  // no pidfds none is held.
  static Child pin(pid_t pid);

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  std::optional<std::uint64_t> start_time() const { return start_; }
  void set_start_time(std::optional<std::uint64_t> start) { start_ = start; }

  // Whether `pid`, the id the child is now known by, still is this child: gone once the pidfd
  // was released, refers to another id or has seen the exit, or once the start time differs;
  // unknown when no start time was read.
  Owner owner(pid_t pid) const;
  // Every descendant of `pid` while it is this child (the start time known), else none.
  std::vector<Process> descendants(pid_t pid) const;
  // Closes the pidfd once the child is reaped; from then on the child reads as gone.
  void release();

 private:
  pid_t pid_ = 0;
  std::optional<std::uint64_t> start_;
  Pidfd pidfd_;
  bool released_ = false;
};

// A pidfd for `pid` (close-on-exec), -1 where the kernel has none or no such process exists.
// Opened for an unreaped child of the caller it is certain to refer to that child.
int open_pidfd(pid_t pid);

// The process id a pidfd refers to; -1 once that process has been reaped, nullopt when the
// kernel does not say.
std::optional<pid_t> pidfd_pid(int pidfd);

// True once the process behind the pidfd has exited.
bool pidfd_exited(int pidfd);

// Makes the calling process the reaper of its orphaned descendants, so that a grandchild whose
// parent has exited (a daemon, say) stays in this process's tree. False when the kernel refuses.
bool adopt_orphans();

// Makes the calling process end when its parent `parent` dies (also when that has already
// happened): every descendant is killed, then the process itself exits.
bool end_with_parent(pid_t parent);

// The command line of a process, its words joined by spaces; empty when unreadable.
std::string command_line(pid_t pid);

struct Swept {
  pid_t pid;
  std::string command;
};

// Ends every descendant of the calling process except those in `keep` and what they started:
// the termination signal, one shared wait of `grace`, the kill signal for those left; reaps
// those that are its own children. Returns the processes it ended.
std::vector<Swept> sweep(const std::vector<pid_t>& keep, std::chrono::milliseconds grace);

// Off makes every Process fall back to id-and-start-time checks (kernels without pidfds; tests).
void use_pidfd(bool on);

// Every descendant of the process (root, root_start), children before their own children.
// Empty when that exact process no longer exists, so a stale id never lists a stranger's tree.
// Throws std::runtime_error when /proc cannot be read.
std::vector<Process> descendants(pid_t root, std::uint64_t root_start);

// Waits until every process has ended or `timeout` has passed, whichever comes first; returns
// the indices of those still alive, in order.
std::vector<std::size_t> wait_all(const std::vector<Process>& procs,
                                  std::chrono::milliseconds timeout);

}  // namespace core::proctree
