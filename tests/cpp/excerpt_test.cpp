/*
 * Pins down which bytes core::excerpt returns for a begin and size, which errors it raises, and
 * how its two helpers treat line ends. Tests that need file contents share a fixture: it makes a
 * temporary file before each test, write() replaces its contents, and teardown removes it. The
 * other tests use fixed system paths or strings in memory.
 */
#include "core/excerpt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

class ExcerptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/excerpt_test.XXXXXX";
    // mkstemp fills in the X's in place, so tmpl must be a writable array and path_ can be set
    // only afterwards.
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void write(const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before a test reads it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::string path_;
};

TEST_F(ExcerptFile, ReadsTheSliceItIsAskedFor) {
  write("line one\nline two\nline three\n");
  struct Case {
    std::int64_t begin, size;
    std::string want;
  };
  // The lines start at 0, 9 and 18 and the file ends at 29; size -1 reads to the end.
  const Case cases[] = {
      {0, 8, "line one"},
      {9, 9, "line two\n"},
      {9, -1, "line two\nline three\n"},
      {0, 0, ""},
      {18, 1000, "line three\n"},  // past the end: what is there
      {29, 5, ""},                 // at the end
      {500, 5, ""},                // past the end
      {500, -1, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::excerpt::read(path_, c.begin, c.size), c.want) << c.begin << "+" << c.size;
}

TEST_F(ExcerptFile, KeepsBytesAsTheyAreAndReadsLargeSlices) {
  std::string big(200000, 'x');
  big += "\xc3\xa9nd";
  write(big);
  EXPECT_EQ(core::excerpt::read(path_, 0, -1), big);
  EXPECT_EQ(core::excerpt::read(path_, 200000, 2), "\xc3\xa9");
}

TEST(Excerpt, MissingFileAndNegativePositionRaise) {
  try {
    core::excerpt::read("/nonexistent/dir/log", 0, 10);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_THROW(core::excerpt::read("/dev/null", -1, 10), std::invalid_argument);
  try {
    // Linux lets a directory be opened for reading and fails the read itself, so checking only the
    // open would miss this.
    core::excerpt::read("/tmp", 0, 10);
    FAIL() << "a directory read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
  }
}

TEST(Excerpt, UniversalNewlinesAndLineFeeds) {
  struct Case {
    std::string in, want;
  };
  // In "\r\r\n" the first \r stands alone and the other two bytes form one pair, hence two line
  // feeds.
  const Case cases[] = {
      {"a\r\nb\rc\n", "a\nb\nc\n"}, {"\r", "\n"}, {"\r\r\n", "\n\n"}, {"plain", "plain"}, {"", ""}};
  for (const auto& c : cases) {
    std::string t = c.in;
    core::excerpt::universal_newlines(t);
    EXPECT_EQ(t, c.want);
  }
  EXPECT_EQ(core::excerpt::line_feeds(""), 0u);
  EXPECT_EQ(core::excerpt::line_feeds("a\nb\n\n"), 3u);
}

}  // namespace
