#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/report/journal.hpp"
#include "core/report/tree.hpp"

using core::report::Entry;
using core::report::json;
using core::report::JournalWriter;
using core::report::Tree;

namespace {

std::string record(const std::string& op, const json& kw, double t) {
  return json{{"op", op}, {"t", t}, {"kw", kw}}.dump();
}

json passed() { return json{{"$vornik", "result"}, {"name", "passed"}}; }

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "journal-test-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A run as the server journals it: a task that ended, then one whose process was lost with a
// section open.
void write_run(const std::string& path) {
  JournalWriter w;
  w.open(path);
  w.add(Entry::Open, 1, 1, "100");
  w.add(Entry::Record, 1, 1, record("start_testsuite", {{"name", "job"}}, 1));
  w.add(Entry::Open, 2, 2, "200");
  w.add(Entry::Record, 2, 2, record("start_task", {{"id", "done"}}, 2));
  w.add(Entry::Record, 2, 3, record("start_section", {{"id", "s1"}}, 3));
  w.add(Entry::Record, 2, 4, record("stop_section", {{"result", passed()}}, 4));
  w.add(Entry::Record, 2, 5, record("stop_task", {{"result", passed()}}, 5));
  w.add(Entry::End, 2, 5, {});
  w.add(Entry::Open, 3, 6, "300");
  w.add(Entry::Record, 3, 6, record("start_task", {{"id", "running"}}, 6));
  w.add(Entry::Record, 3, 7, record("start_section", {{"id", "open-one"}}, 7));
  w.add(Entry::Record, 3, 7, record("get_section", json::object(), 7));  // never applied
  ASSERT_TRUE(w.write());
}

std::uintmax_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

}  // namespace

TEST(ReportJournal, ReplayRebuildsTheTreeAndClosesWhatWasOpen) {
  TempDir d;
  std::string path = (d.path / "report.journal").string();
  write_run(path);
  const auto whole = size_of(path);

  Tree tree;
  JournalWriter again;
  again.open(path);
  auto st = core::report::replay_journal(path, tree, &again);
  EXPECT_EQ(st.records, 7u);
  EXPECT_EQ(st.cut, 0u);
  EXPECT_EQ(st.closed, 2u);  // the job's connection and the lost task's
  EXPECT_EQ(st.max_conn, 3u);
  EXPECT_EQ(st.good_bytes, whole);
  json s = tree.snapshot();
  ASSERT_EQ(s["tasks"].size(), 2u);
  EXPECT_EQ(s["tasks"][0]["id"], "done");
  EXPECT_EQ(s["tasks"][0]["result"], passed());
  EXPECT_EQ(s["tasks"][1]["id"], "running");
  ASSERT_EQ(s["tasks"][1]["sections"].size(), 1u);
  EXPECT_EQ(s["tasks"][1]["sections"][0]["id"], "open-one");
  // What the lost process left open is closed as a connection that ends is: Aborted.
  EXPECT_EQ(s["tasks"][1]["sections"][0]["result"]["name"], "aborted");
  EXPECT_EQ(s["tasks"][1]["result"]["name"], "aborted");
  EXPECT_FALSE(s["tasks"][1]["stoptime"].is_null());

  // The ends the replay closed are journaled too: a second replay has nothing left open.
  again.close();
  Tree second;
  auto st2 = core::report::replay_journal(path, second);
  EXPECT_EQ(st2.records, 7u);
  EXPECT_EQ(st2.closed, 0u);
  EXPECT_EQ(second.snapshot()["tasks"].size(), 2u);
}

TEST(ReportJournal, AnEntryCutInTheMiddleIsDroppedAndCounted) {
  // Cut at: inside the next length, inside the entry's head, inside the record's text.
  for (std::size_t keep : {2u, 4u + 6u, 4u + 17u + 20u}) {
    SCOPED_TRACE("bytes kept of the last entry: " + std::to_string(keep));
    TempDir d;
    std::string path = (d.path / "report.journal").string();
    write_run(path);
    const auto before = size_of(path);
    {
      JournalWriter w;
      w.open(path);
      w.add(Entry::Record, 3, 8,
            record("stop_section", {{"result", passed()}, {"pad", std::string(100, 'x')}}, 8));
      ASSERT_TRUE(w.write());
    }
    std::filesystem::resize_file(path, before + keep);

    Tree tree;
    auto st = core::report::replay_journal(path, tree);
    EXPECT_EQ(st.cut, 1u);
    EXPECT_EQ(st.records, 7u);
    EXPECT_EQ(st.good_bytes, before);
    EXPECT_EQ(size_of(path), before);  // cut back, so what is appended next stays readable
    json s = tree.snapshot();
    ASSERT_EQ(s["tasks"].size(), 2u);
    EXPECT_EQ(s["tasks"][0]["result"], passed());
    // The cut stop never applied: the section was closed by the replay instead.
    EXPECT_EQ(s["tasks"][1]["sections"][0]["result"]["name"], "aborted");
  }
}

TEST(ReportJournal, AMissingJournalIsEmpty) {
  TempDir d;
  Tree tree;
  auto st = core::report::replay_journal((d.path / "none").string(), tree);
  EXPECT_EQ(st.entries, 0u);
  EXPECT_EQ(tree.snapshot()["tasks"].size(), 0u);
}
