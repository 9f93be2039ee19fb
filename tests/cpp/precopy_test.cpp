/*
 * Exercises page-level helpers on the test process's own memory: joining page addresses into
 * ranges, listing writable ranges, telling a process's own pages from shared ones, and populating
 * a range. A range is a pair of addresses whose end is exclusive. The fork test depends on its
 * order: the parent checks and populates while the child waits on a pipe, and only then may the
 * child write and check its side.
 */
#include "core/precopy.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace pc = core::precopy;

namespace {

const std::uintptr_t kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

bool has(const std::vector<std::uintptr_t>& pages, std::uintptr_t p) {
  return std::find(pages.begin(), pages.end(), p) != pages.end();
}

// Three written pages of this process's own.
char* three_pages() {
  void* mem = ::mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(mem, MAP_FAILED);
  // Anonymous memory has no page of its own behind it until it is written, so each page is touched
  // here.
  std::memset(mem, 1, 3 * kPage);
  return static_cast<char*>(mem);
}

}  // namespace

TEST(Precopy, JoinsConsecutivePages) {
  struct Case {
    std::vector<std::uintptr_t> pages;
    std::vector<pc::Range> ranges;
  };
  const std::uintptr_t p = kPage;
  // Input order does not matter and a page listed twice counts once: pages 6, 4, 5 give the single
  // range 4p to 7p.
  for (const Case& c : std::vector<Case>{
           {{}, {}},
           {{4 * p}, {{4 * p, 5 * p}}},
           {{6 * p, 4 * p, 5 * p}, {{4 * p, 7 * p}}},
           {{4 * p, 4 * p, 9 * p}, {{4 * p, 5 * p}, {9 * p, 10 * p}}},
       }) {
    EXPECT_EQ(pc::join_pages(c.pages), c.ranges);
  }
}

TEST(Precopy, WritableRangesHoldTheHeapNotTheStack) {
  char* mem = three_pages();
  int on_stack = 0;
  auto in = [](const std::vector<pc::Range>& rs, std::uintptr_t a) {
    return std::any_of(rs.begin(), rs.end(), [a](const pc::Range& r) { return a >= r.first && a < r.second; });
  };
  std::vector<pc::Range> rs = pc::writable_ranges();
  EXPECT_TRUE(in(rs, reinterpret_cast<std::uintptr_t>(mem)));
  EXPECT_FALSE(in(rs, reinterpret_cast<std::uintptr_t>(&on_stack)));
  ::munmap(mem, 3 * kPage);
}

// After a fork only the pages a process wrote are its alone; a copy of a shared page makes the
// copy the copier's own without changing what it holds, and leaves the other process alone with
// the page it had.
TEST(Precopy, TellsWrittenPagesAndCopiesSharedOnes) {
  char* mem = three_pages();
  const auto base = reinterpret_cast<std::uintptr_t>(mem);
  const std::vector<pc::Range> all{{base, base + 3 * kPage}};
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    // Holds the child back until the parent has done its checks; an earlier write here would
    // change which pages the parent still shares.
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    mem[0] = 2;
    std::vector<std::uintptr_t> own = pc::own_pages(all, true);
    bool right = has(own, base) && has(own, base + kPage) && !has(own, base + 2 * kPage);
    ::_exit(right && mem[kPage] == 1 ? 0 : 1);
  }
  EXPECT_TRUE(pc::own_pages(all, true).empty());
  // With false the shared pages are listed too, so all three come back.
  EXPECT_EQ(pc::own_pages(all, false).size(), 3u);
  pc::populate({{base + kPage, base + 2 * kPage}});
  std::vector<std::uintptr_t> own = pc::own_pages(all, true);
  EXPECT_FALSE(has(own, base));
  EXPECT_TRUE(has(own, base + kPage));
  EXPECT_FALSE(has(own, base + 2 * kPage));
  EXPECT_EQ(mem[kPage], 1);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(go[0]);
  ::close(go[1]);
  ::munmap(mem, 3 * kPage);
}
