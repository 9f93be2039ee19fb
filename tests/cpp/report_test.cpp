/*
 * Follows reports from bytes to result files: length-prefixed frames, the JSON parser, the tree
 * that records are applied to, the socket server and the files written from the tree. The tree
 * tests call apply with a connection number, an operation, its fields and a time, then read the
 * outcome from a snapshot. The connection number matters as much as the operation, since a stop
 * acts on what is open on its own connection. The server tests run the server on a thread and
 * reach it over a Unix socket, where an answer must reflect the records sent before the query,
 * whichever connection carried them.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/report/client.hpp"
#include "core/report/parse.hpp"
#include "core/report/server.hpp"
#include "core/report/tree.hpp"
#include "core/report/wire.hpp"

using core::report::json;
using core::report::Tree;

namespace {

json result(const char* name) { return json{{"$vornik", "result"}, {"name", name}}; }

struct Logged {
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, so a Logged must outlive the tree that
  // logs through it and must not be moved meanwhile. The tests declare it before the tree for that
  // reason.
  Tree::Log sink() {
    return [this](const char* level, const std::string& text) {
      lines.push_back(std::string(level) + ": " + text);
    };
  }
};

}  // namespace

TEST(ReportWire, FramesSplitAcrossReads) {
  std::string stream;
  core::report::append_frame(stream, "{\"a\":1}");
  core::report::append_frame(stream, "[2]");
  core::report::FrameReader r;
  std::vector<std::string> got;
  // One byte per feed puts a read boundary at every position, inside the length as well as inside
  // the text. The inner loop takes out whatever has become whole, so nothing may be left pending
  // at the end.
  for (char c : stream) {
    r.feed(&c, 1);
    while (auto f = r.next()) got.emplace_back(*f);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "[2]"}));
  EXPECT_EQ(r.pending(), 0u);
}

TEST(ReportWire, BadLengthsAreRefused) {
  for (std::uint32_t n : {0u, core::report::kMaxFrame + 1}) {
    core::report::FrameReader r;
    // The length travels as four bytes, low byte first. The reader has to refuse it on these
    // alone, before any text has arrived.
    char head[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)};
    r.feed(head, 4);
    EXPECT_THROW(r.next(), core::report::FrameError) << n;
  }
}

TEST(ReportParse, AgreesWithNlohmann) {
  // Nlohmann's own result is the reference. The cases include the largest unsigned and the
  // smallest signed 64-bit integer, a surrogate pair, raw UTF-8, blanks around an empty array and
  // a key given twice.
  const char* cases[] = {
      R"({"op":"start_section","t":1766117223.123456,"kw":{"id":"s","n":[1,-2,3.5e3,true,false,null]}})",
      R"("esc \" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00")",
      "\"snow \xe2\x98\x83\"",
      "18446744073709551615",
      "-9223372036854775808",
      "  [ ]  ",
      "{}",
      R"({"a":1,"a":2})",
  };
  std::string wide = "{";
  // Twenty pairs share eighteen names: i % 18 brings k0 and k1 back at 18 and 19, so a wide object
  // must settle repeated keys as nlohmann does.
  for (int i = 0; i < 20; ++i) wide += "\"k" + std::to_string(i % 18) + "\":" + std::to_string(i) + ",";
  wide += "\"nested\":{\"a\":[{\"b\":1},{}]}}";
  EXPECT_EQ(core::report::parse_json(wide), json::parse(wide));
  for (const char* c : cases) {
    json want = json::parse(c);
    json got = core::report::parse_json(c);
    EXPECT_EQ(got, want) << c;
  }
  // out of range: infinity, where nlohmann throws (the wire never carries one)
  EXPECT_TRUE(std::isinf(core::report::parse_json("1e400").get<double>()));
}

TEST(ReportParse, RefusesBadInput) {
  const char* cases[] = {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "-", "tru", "\"\\x\"",
                         "\"\x01\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
                         "\"\\ud800\"", "\"\\udc00x\"", "\"open", "1 2", "nul"};
  for (const char* c : cases)
    EXPECT_THROW(core::report::parse_json(c), core::report::ParseError) << c;
  std::string deep(300, '[');
  EXPECT_THROW(core::report::parse_json(deep), core::report::ParseError);
}

TEST(ReportTree, PlacementPerConnection) {
  Logged log;
  Tree t(log.sink());
  t.apply(1, "start_testsuite", {{"name", "job"}}, 1);
  t.apply(1, "start_plugin", {{"id", "pre"}, {"type", "PreJob"}}, 2);
  t.apply(1, "stop_plugin", json::object(), 3);
  // a task process: a plugin names the task before the task is started
  t.apply(2, "start_plugin", {{"id", "tp"}, {"task_id", "T1"}}, 4);
  // Plugin 'tp' is still open on this connection, so the section goes inside it and gets the full
  // id 'tp.in-plugin', although its record names the task as well.
  t.apply(2, "start_section", {{"id", "in-plugin"}, {"task_id", "T1"}}, 4);
  t.apply(2, "stop_section", json::object(), 5);
  t.apply(2, "stop_plugin", json::object(), 5);
  t.apply(2, "start_task", {{"id", "T1"}, {"name", "first"}}, 6);
  t.apply(2, "start_section", {{"id", "cs"}}, 6);
  t.apply(3, "start_section", {{"id", "elsewhere"}}, 6);  // another process: not in T1
  t.apply(2, "start_section", {{"id", "sub"}}, 7);
  // The id picks 'cs' although 'sub' was opened after it. An inner section cannot stay open in a
  // closed one, so 'sub' gets a stop time too and the log one line about it.
  t.apply(2, "stop_section", {{"id", "cs"}, {"result", result("passed")}}, 8);  // closes sub too
  // The stop carries no result; the task still has to end up passed, from the section inside it.
  t.apply(2, "stop_task", json::object(), 9);
  // The task is closed by now, yet a detail sent on its connection must still reach it.
  t.apply(2, "add_detail", {{"detail", "late"}}, 9);
  t.apply(1, "stop_testsuite", {{"num_tasks", 1}}, 10);

  json s = t.snapshot();
  ASSERT_EQ(s["tasks"].size(), 1u);
  const json& task = s["tasks"][0];
  EXPECT_EQ(task["name"], "first");
  EXPECT_EQ(task["details"], json::array({"late"}));
  ASSERT_EQ(task["sections"].size(), 2u);
  EXPECT_EQ(task["sections"][0]["id"], "tp");
  EXPECT_EQ(task["sections"][0]["sections"][0]["fullid"], "tp.in-plugin");
  EXPECT_EQ(task["sections"][1]["sections"][0]["fullid"], "cs.sub");
  EXPECT_FALSE(task["sections"][1]["sections"][0]["stoptime"].is_null());
  EXPECT_EQ(task["result"], result("passed"));
  // Neither section belongs to a task: 'pre' came on the job's connection, 'elsewhere' on one that
  // never named a task. Both therefore hang directly under the suite.
  ASSERT_EQ(s["sections"].size(), 2u);
  EXPECT_EQ(s["sections"][0]["id"], "pre");
  EXPECT_EQ(s["sections"][1]["id"], "elsewhere");
  EXPECT_EQ(s["runtime"], 9.0);
  EXPECT_EQ(s["num_tasks"], 1);
  // Only the forced close of 'sub' is logged. 'elsewhere' is still open as well, but its
  // connection has not ended and nothing around it was closed.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("closing section 'sub' left open inside 'cs'"), std::string::npos);
}

namespace {

// Returns the keys in the order the object yields them, so that comparing two lists checks the
// layout and not just which keys are present.
std::vector<std::string> keys_of(const json& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

// Each kind of node has one field layout: the fixed fields in their place, the record's other
// keys after the first fixed ones. The JSON tree and the query text (tagged "node") agree.
TEST(ReportTree, EachKindHasOneFieldLayoutInBothForms) {
  Tree t;
  t.apply(1, "start_testsuite", {{"name", "S"}, {"owner", "me"}}, 1.0);
  t.apply(1, "start_section", {{"id", "top"}, {"note", 1}, {"logs", {{"file", "L"}}}}, 1.0);
  t.apply(1, "stop_section", {{"result", result("passed")}}, 2.0);
  t.apply(2, "start_task", {{"id", "A"}, {"testscript", "/s.py"}, {"host", "h"}}, 1.0);
  t.apply(2, "add_detail", {{"detail", "d"}}, 1.5);
  t.apply(2, "stop_task", {{"result", result("failed")}}, 2.0);
  using Keys = std::vector<std::string>;
  struct Row {
    const char* what;
    json node;
    Keys keys;
  };
  json s = t.snapshot();
  // The records' own keys are 'owner' in the suite, 'testscript' and 'host' in the task, 'note'
  // and 'logs' in the section. Each group sits right after the first fixed fields, in the order it
  // was sent.
  const Row rows[] = {
      {"suite", s,
       Keys{"name", "owner", "starttime", "stoptime", "runtime", "summary", "tasks", "sections",
            "extra"}},
      {"task", s["tasks"][0],
       Keys{"id", "name", "result", "testscript", "host", "details", "extra", "starttime",
            "stoptime", "runtime", "sections"}},
      {"section", s["sections"][0],
       Keys{"id", "fullid", "name", "type", "result", "logfile", "note", "logs", "extra",
            "starttime", "stoptime", "runtime", "sections"}},
  };
  std::string text;
  t.write_snapshot(text);
  json parsed = json::parse(text);
  // Must keep the order of rows, since the loop below pairs the two by index.
  const json* in_text[] = {&parsed, &parsed["tasks"][0], &parsed["sections"][0]};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(keys_of(rows[i].node), rows[i].keys);
    // The text form puts its tag first and then the very same keys, so a field added to one form
    // alone fails here.
    Keys tagged = {"$vornik"};
    tagged.insert(tagged.end(), rows[i].keys.begin(), rows[i].keys.end());
    EXPECT_EQ(keys_of(*in_text[i]), tagged);
    EXPECT_EQ((*in_text[i])["$vornik"], "node");
  }
  // An object held inside a node is tagged as a record, even when it is empty, while an array such
  // as the details is written without a tag.
  EXPECT_EQ(parsed["sections"][0]["logs"], (json{{"$vornik", "record"}, {"file", "L"}}));
  EXPECT_EQ(parsed["extra"], (json{{"$vornik", "record"}}));
  EXPECT_EQ(parsed["tasks"][0]["details"], json::array({"d"}));
  EXPECT_EQ(s["tasks"][0]["details"], json::array({"d"}));
}

TEST(ReportTree, StopsOfWhatIsNotOpenAreLogged) {
  Logged log;
  Tree t(log.sink());
  t.apply(1, "stop_section", json::object(), 1);
  t.apply(1, "stop_task", {{"id", "nope"}}, 1);
  t.apply(1, "start_section", {{"id", "s"}}, 1);
  t.apply(1, "stop_plugin", json::object(), 1);  // a section is open, not a plugin
  t.apply(1, "bogus", json::object(), 1);
  t.apply(1, "start_section", json::array(), 1);
  std::vector<std::string> want = {
      "error: stop_section: no section is open on this connection",
      "error: stop_task: task 'nope' is not open on this connection",
      "error: stop_plugin: no plugin is open on this connection",
      "error: unknown operation 'bogus' ignored",
      "error: start_section: the record is not a mapping"};
  EXPECT_EQ(log.lines, want);
  // Section 's' is still open here, so the refused stop_plugin did not close it. A null id means
  // the section open on the asking connection, which is why connection 2 gets an error, while an
  // explicit id is found from any of the two.
  EXPECT_EQ(t.get_section(1, nullptr)["id"], "s");
  EXPECT_THROW(t.get_section(2, nullptr), core::report::QueryError);
  EXPECT_EQ(t.get_section(2, "s")["id"], "s");
}

TEST(ReportTree, SummaryAndRollUp) {
  Tree t;
  const char* results[] = {"passed", "failed", "passx", "skipped", "blocked"};
  t.apply(1, "start_task", {{"id", "A"}}, 0);
  // Each section has a child that errored but closes with a result of its own. If children were
  // counted, the summary would show errored sections.
  for (const char* r : results) {
    t.apply(1, "start_section", {{"id", r}}, 0);
    t.apply(1, "start_section", {{"id", "child"}}, 0);
    t.apply(1, "stop_section", {{"result", result("errored")}}, 0);
    t.apply(1, "stop_section", {{"result", result(r)}}, 0);
  }
  t.apply(1, "stop_task", {{"result", nullptr}}, 0);
  t.apply(1, "start_task", {{"id", "B"}}, 0);
  t.apply(1, "stop_task", {{"result", result("aborted")}}, 0);
  json s = t.snapshot();
  // A null result asks for a roll-up of the task's sections, and among these five failed wins.
  // Task B has no sections and keeps the result it was given.
  EXPECT_EQ(s["tasks"][0]["result"], result("failed"));
  EXPECT_EQ(s["tasks"][1]["result"], result("aborted"));
  // Five sections stand directly under task A, one per result, and two of the five count as
  // success: 2 / 5 gives 40. Task B's own aborted result is not counted, because the summary
  // counts sections, not tasks.
  json want = {{"passed", 1}, {"passx", 1}, {"failed", 1}, {"errored", 0}, {"aborted", 0},
               {"blocked", 1}, {"skipped", 1}, {"success_rate", 40.0}};
  EXPECT_EQ(s["summary"], want);
  // the text written for queries carries the same tree
  std::string text;
  t.write_snapshot(text);
  json parsed = json::parse(text);
  EXPECT_EQ(parsed["tasks"][0]["sections"].size(), 5u);
  EXPECT_EQ(parsed["summary"]["failed"], 1);
}

json aborted(const std::string& reason) {
  return json{{"$vornik", "result"}, {"name", "aborted"}, {"reason", reason}};
}

// A task process (pid 42, connection 2) leaves its task and a testcase open; a passed setup and
// a closed subsection stay as they are. The job process is connection 1.
TEST(ReportTree, ConnectionEndClosesWhatItLeftOpenAsAborted) {
  const std::string cause = "Task 'T' has exceeded its max runtime of '2' seconds. It has been "
                            "terminated forcefully.";
  // The hello ties connection 2 to pid 42, and the job's cause names that pid. Only the case with
  // both gets the cause as its reason; the other two fall back to Tree::kEndedOpen.
  struct Case {
    const char* name;
    bool job_gives_cause;
    bool hello;
    std::string reason;
  };
  const Case cases[] = {
      {"no cause", false, true, Tree::kEndedOpen},
      {"the job process's cause", true, true, cause},
      {"a cause for another process", true, false, Tree::kEndedOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logged log;
    Tree t(log.sink());
    t.apply(1, "start_testsuite", {{"name", "job"}}, 1);
    if (c.hello) t.apply(2, "hello", {{"pid", 42}}, 2);
    t.apply(2, "start_task", {{"id", "T"}}, 2);
    t.apply(2, "start_section", {{"id", "setup"}}, 3);
    t.apply(2, "stop_section", {{"result", result("passed")}}, 4);
    t.apply(2, "start_section", {{"id", "tc"}}, 5);
    t.apply(2, "start_section", {{"id", "step1"}}, 5);
    t.apply(2, "stop_section", {{"result", result("passed")}}, 6);
    t.apply(2, "start_section", {{"id", "step2"}}, 6);
    // The cause arrives while the task is still open, so the tree has to keep it until the
    // connection ends.
    if (c.job_gives_cause) t.apply(1, "task_cause", {{"task_id", "T"}, {"pid", 42}, {"reason", cause}}, 7);
    t.close_connection(2, 8);
    t.close_connection(2, 9);  // a second end changes nothing
    json s = t.snapshot();
    const json& task = s["tasks"][0];
    EXPECT_EQ(task["result"], aborted(c.reason));
    EXPECT_EQ(task["stoptime"]["t"], 8.0);
    const json& setup = task["sections"][0];
    const json& tc = task["sections"][1];
    // What was closed before the end keeps its result and its time: 'setup' stays passed at 4 and
    // 'step1' stays passed. The open records take the time of the first close, 8, and not the 9 of
    // the second.
    EXPECT_EQ(setup["result"], result("passed"));
    EXPECT_EQ(setup["stoptime"]["t"], 4.0);
    EXPECT_EQ(tc["result"], aborted(c.reason));
    EXPECT_EQ(tc["stoptime"]["t"], 8.0);
    EXPECT_EQ(tc["sections"][0]["result"], result("passed"));
    EXPECT_EQ(tc["sections"][1]["result"], aborted(c.reason));
    EXPECT_EQ(tc["sections"][1]["stoptime"]["t"], 8.0);
    // Only 'setup' and 'tc', directly under the task, are counted: one passed and one aborted give
    // a rate of 50. The steps inside 'tc' are left out.
    EXPECT_EQ(s["summary"]["aborted"], 1);
    EXPECT_EQ(s["summary"]["passed"], 1);
    EXPECT_EQ(s["summary"]["success_rate"], 50.0);
    EXPECT_TRUE(s["stoptime"].is_null());  // another connection's suite stays open
    ASSERT_EQ(log.lines.size(), 1u);
    // The three are the task, 'tc' and 'step2'. They share one log line, and the second close adds
    // none.
    EXPECT_NE(log.lines[0].find("3 records open: closed Aborted (" + c.reason + ")"),
              std::string::npos)
        << log.lines[0];
  }
}

// The job process reports a task process that ended without a sound end.
TEST(ReportTree, TaskEndedRecordsATaskItsHarnessNeverOpened) {
  const std::string why = "Task 'T' ended by signal 9 before reporting a result";
  json ended = {{"task_id", "T"}, {"pid", 42}, {"reason", why}, {"name", "t"}, {"testscript", "/s/t.py"}};
  struct Case {
    const char* name;
    int records;  // what the task process sent: 0 nothing, 1 a pre_task plugin, 2 its task record
    std::size_t sections;
  };
  // The expected section count is 1 only where the plugin was sent, since task_ended itself adds
  // no section.
  for (Case c : {Case{"nothing sent", 0, 0}, Case{"only a pre_task plugin", 1, 1},
                 Case{"the harness's task record", 2, 0}}) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.apply(1, "start_testsuite", {{"name", "job"}}, 1);
    if (c.records) t.apply(2, "hello", {{"pid", 42}}, 2);
    if (c.records == 1) t.apply(2, "start_plugin", {{"id", "log"}, {"task_id", "T"}}, 2);
    if (c.records == 2) t.apply(2, "start_task", {{"id", "T"}, {"name", "t"}}, 2);
    t.close_connection(2, 3);
    // Sent after connection 2 has ended. If the task process never started its task record, this
    // one supplies the result and the reason, and the task must still appear only once.
    t.apply(1, "task_ended", ended, 4);
    json s = t.snapshot();
    ASSERT_EQ(s["tasks"].size(), 1u);
    const json& task = s["tasks"][0];
    EXPECT_EQ(task["id"], "T");
    EXPECT_EQ(task["sections"].size(), c.sections);
    // The end of the connection has already closed this record, so the later task_ended must not
    // replace its reason.
    if (c.records == 2) {
      EXPECT_EQ(task["result"], aborted(Tree::kEndedOpen));  // closed with its connection
    } else {
      EXPECT_EQ(task["result"], aborted(why));
      EXPECT_FALSE(task["stoptime"].is_null());
    }
    // With nothing sent by the task process, the script path can only have come from the
    // task_ended record.
    if (c.records == 0) EXPECT_EQ(task["testscript"], "/s/t.py");
    // the pid is done with: a later process given the same pid starts afresh
    t.apply(3, "hello", {{"pid", 42}}, 5);
    // Same pid and same task id as before, yet a second record is due, hence two tasks in the
    // snapshot below.
    t.apply(3, "start_task", {{"id", "T"}}, 5);
    t.apply(1, "stop_testsuite", json::object(), 6);
    EXPECT_EQ(t.snapshot()["tasks"].size(), 2u);
  }
}

// Two task processes given the same id: each keeps its own task record, pre_task and post_task
// plugin records included, however their records interleave.
TEST(ReportTree, SameTaskIdOnTwoConnectionsKeepsTwoRecords) {
  Tree t;
  for (Tree::ConnId c : {2, 3}) {
    // Connections 2 and 3 report pids 20 and 30, so they are two processes that merely share the
    // id 'dup'. The loops below change which connection goes first, so a tree that looked tasks up
    // by id alone would mix their sections.
    t.apply(c, "hello", {{"pid", int(c) * 10}}, 1);
    t.apply(c, "start_plugin", {{"id", "pre" + std::to_string(c)}, {"task_id", "dup"}}, 1);
  }
  for (Tree::ConnId c : {2, 3}) t.apply(c, "stop_plugin", json::object(), 2);
  for (Tree::ConnId c : {3, 2}) t.apply(c, "start_task", {{"id", "dup"}}, 3);
  for (Tree::ConnId c : {2, 3}) t.apply(c, "start_section", {{"id", "tc" + std::to_string(c)}}, 4);
  for (Tree::ConnId c : {3, 2}) t.apply(c, "stop_section", {{"result", result("passed")}}, 5);
  for (Tree::ConnId c : {2, 3}) t.apply(c, "stop_task", json::object(), 6);
  // Both tasks are closed at this point. A plugin that names the id must go back to the closed
  // record of its own connection instead of starting a third task.
  for (Tree::ConnId c : {3, 2})
    t.apply(c, "start_plugin", {{"id", "post" + std::to_string(c)}, {"task_id", "dup"}}, 7);
  json s = t.snapshot();
  ASSERT_EQ(s["tasks"].size(), 2u);
  auto ids = [](const json& task) {
    std::vector<std::string> out;
    for (const json& sec : task["sections"]) out.push_back(sec["id"]);
    return out;
  };
  // The tasks stand in the order in which they were first named: connection 2's plugin came first,
  // although connection 3 was the first to send start_task.
  EXPECT_EQ(ids(s["tasks"][0]), (std::vector<std::string>{"pre2", "tc2", "post2"}));
  EXPECT_EQ(ids(s["tasks"][1]), (std::vector<std::string>{"pre3", "tc3", "post3"}));
}

// Connections that report for one task process (a process it forked, a reconnect mid-task)
// share its task record; a later process given the same pid starts afresh once the first's
// task is closed.
TEST(ReportTree, ConnectionsOfOneTaskProcessShareItsRecord) {
  // The group tells whose process it is: pid 21 in group 20 belongs to the first connection's
  // process and shares its task, while pid 21 in group 21 is on its own. The same pid shares too,
  // unless first_closed has ended the task before the second hello.
  struct Case {
    const char* name;
    long long second_pid, second_group;
    bool first_closed;
    std::size_t tasks;
  };
  for (const Case& c : {Case{"forked by the task", 21, 20, false, 1},
                        Case{"reconnect mid-task", 20, 20, false, 1},
                        Case{"a process of its own", 21, 21, false, 2},
                        Case{"pid reused after the task closed", 20, 20, true, 2}}) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.apply(2, "hello", {{"pid", 20}, {"group", 20}}, 1);
    t.apply(2, "start_task", {{"id", "T"}}, 1);
    t.apply(2, "start_section", {{"id", "first"}}, 2);
    t.apply(2, "stop_section", {{"result", result("passed")}}, 3);
    if (c.first_closed) t.apply(2, "stop_task", json::object(), 4);
    t.apply(3, "hello", {{"pid", c.second_pid}, {"group", c.second_group}}, 5);
    // The second connection never sends start_task; naming the task is enough to place the
    // section, in the shared record or in a new one.
    t.apply(3, "start_section", {{"id", "second"}, {"task_id", "T"}}, 5);
    t.apply(3, "stop_section", {{"result", result("passed")}}, 6);
    json s = t.snapshot();
    ASSERT_EQ(s["tasks"].size(), c.tasks);
    // With a shared record this is the section after 'first'; otherwise it is the only section of
    // the newly added task.
    EXPECT_EQ(s["tasks"].back()["sections"].back()["id"], "second");
  }
}

namespace {

// Runs a server on a thread of the test process, with its socket, log and result files in a fresh
// directory. The thread has to be joined before that directory is removed, so the destructor calls
// finish unless the test already did.
struct LiveServer {
  std::filesystem::path dir;
  std::string sock;
  int stop[2];
  std::thread loop;

  LiveServer() {
    char templ[] = "/tmp/report-test-XXXXXX";
    dir = ::mkdtemp(templ);
    sock = (dir / "s").string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns; the kernel queues it until the server accepts.
    EXPECT_EQ(::listen(fd, 64), 0);
    EXPECT_EQ(::pipe(stop), 0);
    core::report::ServerOptions o;
    o.listen_fd = fd;
    o.stop_fd = stop[0];
    o.dir = dir.string();
    o.log_path = (dir / "log").string();
    // The options are captured by value, because the local copy is gone once the constructor
    // returns while the thread still uses them.
    loop = std::thread([o] {
      core::report::run_server(o);
      ::close(o.listen_fd);
    });
  }
  ~LiveServer() {
    if (loop.joinable()) finish();
    std::filesystem::remove_all(dir);
  }
  // One byte on the stop pipe asks the server to end, and the join waits until it has. Afterwards
  // the thread is no longer joinable, which keeps the destructor from doing this twice.
  void finish() {
    char b = 1;
    EXPECT_EQ(::write(stop[1], &b, 1), 1);
    loop.join();
  }
  // Best read after finish, when the server thread can add no more lines.
  std::string log() {
    std::ifstream in(dir / "log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

std::string rec(const char* op, const json& kw) {
  return json{{"op", op}, {"t", 1.0}, {"kw", kw}}.dump();
}

}  // namespace

TEST(ReportServer, ReadsEveryConnectionDryBeforeAnswering) {
  LiveServer srv;
  core::report::Connection a, bad;
  a.open(srv.sock);
  std::vector<std::unique_ptr<core::report::Connection>> others;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<core::report::Connection>();
    c->open(srv.sock);
    for (int j = 0; j < 50; ++j) {
      c->send(rec("start_section", {{"id", std::to_string(i) + "-" + std::to_string(j)}}));
      c->send(rec("stop_section", json::object()));
    }
    c->close();  // gone before anyone asks
    others.push_back(std::move(c));
  }
  bad.open(srv.sock);
  bad.send(rec("start_section", {{"id", "kept"}}));
  std::string garbage;
  core::report::append_frame(garbage, "{\"op\":");
  // The first four bytes, the length that append_frame wrote, are cut off because send frames its
  // text itself. What arrives is a well-formed frame around broken JSON.
  bad.send(std::string_view(garbage).substr(4));
  json reply = json::parse(a.query(rec("tree", json::object())));
  ASSERT_TRUE(reply["ok"].get<bool>());
  // Twenty connections with fifty sections each, plus 'kept', which came in ahead of the malformed
  // record and must survive the loss of its connection.
  EXPECT_EQ(reply["value"]["sections"].size(), 20u * 50u + 1u);
  // This connection has opened nothing yet, so a null id finds no section. That is an error answer
  // and not the end of the connection, which goes on to be used below.
  reply = json::parse(a.query(rec("get_section", {{"id", nullptr}})));
  EXPECT_FALSE(reply["ok"].get<bool>());
  EXPECT_EQ(reply["kind"], "lookup");
  a.send(rec("start_section", {{"id", "mine"}}));
  reply = json::parse(a.query(rec("get_section", {{"id", nullptr}})));
  EXPECT_EQ(reply["value"]["id"], "mine");
  reply = json::parse(a.query(rec("generate_xml", json::object())));
  EXPECT_TRUE(reply["ok"].get<bool>());
  EXPECT_TRUE(std::filesystem::exists(srv.dir / "ResultsSummary.xml"));
  srv.finish();
  EXPECT_NE(srv.log().find("dropped: malformed record"), std::string::npos) << srv.log();
}

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The result files are written node by node; they must read exactly as the whole tree dumped at
// once: the same layout (two-space pretty form), the same values, the same XML.
TEST(ReportFiles, WrittenNodeByNodeAsTheWholeTree) {
  Tree t;
  t.apply(1, "start_testsuite", {{"name", "suite \xc3\xa9"}}, 1.0);
  t.apply(1, "start_section", {{"id", "top"}, {"extra", json::object()}}, 1.0);
  t.apply(1, "stop_section", {{"result", result("passed")}}, 2.0);
  t.apply(2, "start_task", {{"id", "A"}, {"testscript", "/s.py"}}, 1.0);
  t.apply(2, "start_section", {{"id", "tc"}, {"logs", {{"file", "L"}, {"begin", 0}}}}, 1.0);
  t.apply(2, "start_section", {{"id", "deep"}, {"extra", {{"k", json::array({1, "x"})}}}}, 1.0);
  t.apply(2, "stop_section",
          {{"result", json{{"$vornik", "result"}, {"name", "failed"}, {"reason", "no <good> & \"x\""}}}},
          2.0);
  t.apply(2, "start_section", {{"id", "bad"}, {"name", std::string("ctl \x01 ok")}}, 1.0);
  t.apply(2, "stop_section", {{"result", result("errored")}}, 2.0);
  // This stop gives 'logs' again with only a size. It has to be merged into what the start gave,
  // so that file, begin and size all stand in the result.
  t.apply(2, "stop_section", {{"result", result("failed")}, {"logs", {{"size", 10}}}}, 3.0);
  t.apply(2, "add_detail", {{"detail", "one"}}, 3.0);
  t.apply(2, "stop_task", {{"result", nullptr}}, 3.0);
  t.apply(3, "start_task", {{"id", "B"}}, 1.0);  // no sections at all
  t.apply(3, "stop_task", {{"result", result("aborted")}}, 2.0);

  char templ[] = "/tmp/report-files-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(templ);
  core::report::write_results(t, dir.string());
  core::report::write_xml(t, dir.string());
  std::string text = slurp(dir / "results.json");
  json parsed = json::parse(text);
  // Parsing the file and dumping it in one go gives the reference text, so any slip in blanks,
  // commas or key order made while writing node by node shows up as a difference.
  EXPECT_EQ(text, parsed.dump(2) + "\n");  // the layout of one pretty-printed dump
  EXPECT_EQ(parsed["name"], "suite \xc3\xa9");
  // In this file a result without a reason is just its name, while one with a reason stays an
  // object, as section 'deep' shows below.
  EXPECT_EQ(parsed["sections"][0]["result"], "passed");
  ASSERT_EQ(parsed["tasks"].size(), 2u);
  const json& tc = parsed["tasks"][0]["sections"][0];
  EXPECT_EQ(tc["result"], "failed");
  EXPECT_EQ(tc["logs"], (json{{"file", "L"}, {"begin", 0}, {"size", 10}}));
  EXPECT_EQ(tc["sections"][0]["result"]["reason"], "no <good> & \"x\"");
  EXPECT_EQ(tc["sections"][0]["extra"], (json{{"k", json::array({1, "x"})}}));
  EXPECT_EQ(tc["sections"][1]["sections"], json::array());
  EXPECT_EQ(parsed["tasks"][0]["details"], json::array({"one"}));
  EXPECT_EQ(parsed["tasks"][1]["sections"], json::array());
  EXPECT_EQ(parsed["summary"]["failed"], 1);

  std::string xml = slurp(dir / "ResultsDetails.xml");
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\"?>\n<ResultsDetails>\n  <testsuite", 0), 0u) << xml;
  EXPECT_NE(xml.find("<reason>no &lt;good&gt; &amp; \"x\"</reason>"), std::string::npos) << xml;
  // XML 1.0 has no way to carry this control character, so it is written out as the visible text
  // \x01.
  EXPECT_NE(xml.find("ctl \\x01 ok"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<detail>one</detail>"), std::string::npos) << xml;
  // Task B was started without a name, and its id stands in for it.
  EXPECT_NE(xml.find("<task id=\"B\" name=\"B\" result=\"aborted\""), std::string::npos) << xml;
  std::string summary = slurp(dir / "ResultsSummary.xml");
  EXPECT_NE(summary.find("<failed>1</failed>"), std::string::npos) << summary;
  // Only 'tc' is counted: 'top' hangs under the suite and not under a task, 'deep' and 'bad' are
  // nested, and task B has no sections.
  EXPECT_NE(summary.find("<total>1</total>"), std::string::npos) << summary;
  std::filesystem::remove_all(dir);
}

// A connection that ends with records open: the next answer, read dry first, already has them
// Aborted, the job process's cause as the reason.
TEST(ReportServer, AnAnswerSeesAnEndedConnectionsRecordsAborted) {
  LiveServer srv;
  core::report::Connection job;
  job.open(srv.sock);
  job.send(rec("start_testsuite", {{"name", "job"}}));
  pid_t child = ::fork();
  // A real process is used so that its exit closes the socket with both records open. It leaves
  // through _exit, which skips destructors; the one of srv would otherwise stop the parent's
  // server and remove its directory.
  if (child == 0) {
    core::report::Connection task;
    task.open(srv.sock);
    task.send(rec("start_task", {{"id", "T"}}));
    task.send(rec("start_section", {{"id", "tc"}}));
    ::_exit(0);  // no stop of either
  }
  ASSERT_GT(child, 0);
  int status = 0;
  // Once the child is reaped, its records and the end of its connection are already waiting at the
  // server, so the query below is sure to come after them.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  json reply = json::parse(job.query(rec("tree", json::object())));
  ASSERT_TRUE(reply["ok"].get<bool>());
  const json& task = reply["value"]["tasks"][0];
  EXPECT_EQ(task["result"]["name"], "aborted");
  // No task_cause was sent for this process, so the reason is the tree's default.
  EXPECT_EQ(task["result"]["reason"], Tree::kEndedOpen);
  EXPECT_EQ(task["sections"][0]["result"]["name"], "aborted");
  EXPECT_EQ(reply["value"]["summary"]["aborted"], 1);
  srv.finish();
}
