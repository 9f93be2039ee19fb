#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/slots.hpp"

using core::slots::Entry;
using core::slots::Store;

// Stores made in one process are what a later read in another gives, large values included;
// once a namespace is named, plain stores are refused so that the values live in one place.
TEST(SlotStore, SharedAcrossForksAndNamespaceHandover) {
  Store& st = Store::shared();
  std::uint64_t a = st.make_slot(), b = st.make_slot();
  EXPECT_FALSE(st.get(a, Entry::result));
  std::string big(100000, 'x');
  pid_t child = ::fork();
  if (child == 0) {
    st.put(a, Entry::result, "from child");
    st.put(a, Entry::error, big);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(st.get(a, Entry::result).value_or(""), "from child");
  EXPECT_EQ(st.get(a, Entry::error).value_or(""), big);
  EXPECT_FALSE(st.get(b, Entry::result));  // another slot is untouched
  st.put(a, Entry::result, "again");
  EXPECT_EQ(st.get(a, Entry::result).value_or(""), "again");

  Store::Snapshot at;
  EXPECT_FALSE(st.publish_ns(a, "ns-1", at));
  EXPECT_EQ(at.value[unsigned(Entry::result)].value_or(""), "again");
  Store::Snapshot again;
  EXPECT_EQ(st.publish_ns(a, "ns-2", again).value_or(""), "ns-1");  // the first one stays
  EXPECT_FALSE(st.put_unless_ns(a, Entry::result, "refused"));
  EXPECT_EQ(st.get(a, Entry::result).value_or(""), "again");
  EXPECT_TRUE(st.put_unless_ns(b, Entry::result, "taken"));
  auto all = st.get_all(b);
  EXPECT_EQ(all.value[unsigned(Entry::result)].value_or(""), "taken");
  EXPECT_FALSE(all.value[unsigned(Entry::ns)]);
}
