#include "core/proctree.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

namespace pt = core::proctree;
using namespace std::chrono_literals;

namespace {

std::uint64_t own_start() { return *pt::start_time(getpid()); }

// A child that forks a grandchild; both sleep until killed. The grandchild ignores SIGTERM
// when asked to. Returns the child's pid; the grandchild's arrives through the pipe.
pid_t spawn_tree(bool grandchild_ignores_term, pid_t* grandchild) {
  // Two pipes: the child's id message and the grandchild's ready byte must not interleave.
  int ids[2], ready_fds[2];
  if (pipe(ids) != 0) return -1;
  if (pipe(ready_fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    pid_t g = fork();
    if (g == 0) {
      if (grandchild_ignores_term) signal(SIGTERM, SIG_IGN);
      if (write(ready_fds[1], "x", 1) != 1) _exit(3);
      for (;;) pause();
    }
    if (write(ids[1], &g, sizeof g) != sizeof g) _exit(2);
    for (;;) pause();
  }
  char ready = 0;
  bool ok = read(ids[0], grandchild, sizeof *grandchild) == sizeof *grandchild &&
            read(ready_fds[0], &ready, 1) == 1;  // grandchild has set up its signal handling
  for (int fd : {ids[0], ids[1], ready_fds[0], ready_fds[1]}) close(fd);
  return ok ? child : -1;
}

class ProcTree : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { pt::use_pidfd(GetParam()); }
  void TearDown() override { pt::use_pidfd(true); }
};

}  // namespace

TEST(ProcTreeStat, ReadsOwnProcessAndRejectsUnknownIds) {
  auto st = pt::read_stat(getpid());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pid, getpid());
  EXPECT_EQ(st->ppid, getppid());
  EXPECT_EQ(st->state, 'R');
  EXPECT_FALSE(st->name.empty());
  EXPECT_FALSE(pt::read_stat(0));
  EXPECT_FALSE(pt::read_stat(-1));
  EXPECT_FALSE(pt::read_stat(0x3ffffff0));
}

TEST(ProcTreeStat, NameWithBlanksAndParenthesesKeepsTheFieldsRight) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, "a) b (c", 0, 0, 0);
    if (write(fds[1], "x", 1) != 1) _exit(2);
    for (;;) pause();
  }
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  auto st = pt::read_stat(child);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, "a) b (c");
  EXPECT_EQ(st->ppid, getpid());
  EXPECT_GT(st->start_time, 0u);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
}

TEST_P(ProcTree, SweepTerminatesThenKillsWhatIgnoresTheSignal) {
  pid_t grandchild = 0;
  pid_t child = spawn_tree(true, &grandchild);
  ASSERT_GT(child, 0);

  auto procs = pt::descendants(getpid(), own_start());
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(procs[0].pid(), child);  // children come before grandchildren
  EXPECT_EQ(procs[1].pid(), grandchild);
  EXPECT_FALSE(procs[1].name().empty());

  for (auto& p : procs) EXPECT_EQ(p.signal(SIGTERM), 0);
  auto alive = pt::wait_all(procs, 300ms);
  ASSERT_EQ(alive, std::vector<std::size_t>{1});  // the one that ignores SIGTERM
  EXPECT_EQ(procs[1].signal(SIGKILL), 0);
  EXPECT_TRUE(pt::wait_all(procs, 5000ms).empty());
  waitpid(child, nullptr, 0);
}

TEST_P(ProcTree, StaleIdentityListsAndSignalsNothing) {
  pid_t grandchild = 0;
  pid_t child = spawn_tree(false, &grandchild);
  ASSERT_GT(child, 0);
  // Our own id with another start time stands for a reused id: nothing under it is listed.
  EXPECT_TRUE(pt::descendants(getpid(), own_start() + 1).empty());
  EXPECT_FALSE(pt::Process::open(getpid(), own_start() + 1));
  EXPECT_FALSE(pt::Process::open(child, *pt::start_time(child) + 1));

  auto handle = pt::Process::open(child, *pt::start_time(child));
  ASSERT_TRUE(handle);
  kill(grandchild, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Reaped: its id may belong to anyone now, so the handle refuses to signal it.
  EXPECT_EQ(handle->signal(SIGTERM), ESRCH);
  EXPECT_TRUE(handle->ended());
  EXPECT_FALSE(pt::Process::open(child, handle->start_time()));
  EXPECT_TRUE(pt::descendants(child, handle->start_time()).empty());
}

TEST_P(ProcTree, ZombieCountsAsEndedAndHasNoDescendants) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  auto handle = pt::Process::open(child, *pt::start_time(child));
  ASSERT_TRUE(handle);
  std::vector<pt::Process> procs;
  procs.push_back(std::move(*handle));
  // Not reaped yet: a zombie, which a long wait must not hold out for.
  EXPECT_TRUE(pt::wait_all(procs, 60000ms).empty());
  EXPECT_TRUE(procs[0].ended());
  EXPECT_TRUE(pt::descendants(child, procs[0].start_time()).empty());
  waitpid(child, nullptr, 0);
}

TEST_P(ProcTree, EmptyListWaitsForNothing) {
  EXPECT_TRUE(pt::wait_all({}, 60000ms).empty());
  EXPECT_TRUE(pt::descendants(getpid(), own_start()).empty());
}

INSTANTIATE_TEST_SUITE_P(PidfdOnOff, ProcTree, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "pidfd" : "procfs"; });

TEST(ProcTreeOrphans, AdoptedOrphanStaysADescendant) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    // The child adopts orphans, then starts a daemon through an intermediate that exits at once.
    if (!pt::adopt_orphans()) _exit(4);
    pid_t middle = fork();
    if (middle == 0) {
      pid_t daemon = fork();
      if (daemon == 0) {
        for (;;) pause();
      }
      if (write(fds[1], &daemon, sizeof daemon) != sizeof daemon) _exit(2);
      _exit(0);
    }
    waitpid(middle, nullptr, 0);
    for (;;) pause();
  }
  pid_t daemon = 0;
  ASSERT_EQ(read(fds[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
  // Wait until the daemon has been handed to the child.
  for (int i = 0; i < 1000 && pt::read_stat(daemon)->ppid != child; ++i) usleep(1000);
  auto procs = pt::descendants(child, *pt::start_time(child));
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].pid(), daemon);
  kill(daemon, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
}

TEST_P(ProcTree, PinnedChildIsOwnedUntilItEndsOrIsReleased) {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  pt::Child pinned = pt::Child::pin(child);
  EXPECT_EQ(pinned.pid(), child);
  EXPECT_EQ(pinned.pidfd() >= 0, GetParam());
  ASSERT_TRUE(pinned.start_time());
  using O = pt::Child::Owner;
  EXPECT_EQ(pinned.owner(child), O::same);
  EXPECT_EQ(pinned.owner(1), O::gone);  // another process is never this child
  pt::Child moved = std::move(pinned);
  EXPECT_EQ(moved.owner(child), O::same);
  EXPECT_EQ(pinned.pidfd(), -1);

  // Without a start time nothing is known; with another process's start time (one started in
  // the same tick) only a held pidfd still tells the two apart.
  auto start = moved.start_time();
  moved.set_start_time(std::nullopt);
  EXPECT_EQ(moved.owner(child), O::unknown);
  EXPECT_TRUE(moved.descendants(child).empty());
  moved.set_start_time(pt::start_time(getpid()));
  EXPECT_EQ(moved.owner(getpid()), GetParam() ? O::gone : O::same);
  moved.set_start_time(start);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(moved.owner(child), O::gone);  // reaped: the id may be anyone's now
  moved.release();
  EXPECT_EQ(moved.pidfd(), -1);
  EXPECT_EQ(moved.owner(child), O::gone);
}

TEST_P(ProcTree, PinnedChildListsItsOwnDescendants) {
  pid_t grandchild = 0;
  pid_t child = spawn_tree(false, &grandchild);
  ASSERT_GT(child, 0);
  pt::Child pinned = pt::Child::pin(child);
  auto procs = pinned.descendants(child);
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].pid(), grandchild);
  EXPECT_EQ(procs[0].ppid(), child);
  kill(grandchild, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_P(ProcTree, SweepEndsAllButTheKeptAndWhatTheyStarted) {
  pid_t kept_grandchild = 0, gone_grandchild = 0;
  pid_t kept = spawn_tree(false, &kept_grandchild);
  pid_t gone = spawn_tree(true, &gone_grandchild);  // its grandchild needs the kill signal
  ASSERT_GT(kept, 0);
  ASSERT_GT(gone, 0);
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  for (int i = 0; i < 1000 && pt::read_stat(zombie)->state != 'Z'; ++i) usleep(1000);

  auto swept = pt::sweep({kept}, 200ms);
  std::vector<pid_t> pids;
  for (auto& s : swept) {
    pids.push_back(s.pid);
    EXPECT_FALSE(s.command.empty());
  }
  std::sort(pids.begin(), pids.end());
  std::vector<pid_t> want = {gone, gone_grandchild};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pids, want);  // the zombie is only reaped, not reported
  EXPECT_EQ(waitpid(zombie, nullptr, WNOHANG), -1);
  EXPECT_EQ(kill(kept, 0), 0);
  EXPECT_EQ(kill(kept_grandchild, 0), 0);
  kill(kept_grandchild, SIGKILL);
  kill(kept, SIGKILL);
  waitpid(kept, nullptr, 0);
}
